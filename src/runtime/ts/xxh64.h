// Inside runtime/ts: XXH64, the fast 64-bit hash that fingerprints a script's text for the
// transpiled-output key. Two seeds give 128 bits: an accidental match of two texts is out of
// reach, and a file that one could craft to match another would need write access to the
// cache folder, where a forged entry needs no match at all.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::runtime::ts {

std::uint64_t xxh64(std::string_view bytes, std::uint64_t seed);

}  // namespace kivo::runtime::ts
