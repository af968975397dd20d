// Memory at fixed addresses, as a game's image occupies it: the one platform-specific part of the
// substitute game.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kivo::test::game {

// Maps [start, start + size) readable, writable and executable, zero-filled, or says why not;
// a range already taken in part is refused, never moved or overwritten. The mapping lives as
// long as the process (the runtime's hooks point into it until the exit).
std::expected<void, std::string> map_fixed(std::uint32_t start, std::uint32_t size);

}  // namespace kivo::test::game
