// What is inherently 32-bit x86. On other architectures the same calls do nothing or fail
// cleanly, so callers need no conditionals.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo::x86 {

// The x87 floating-point control word of the calling thread; none off x86-32.
std::optional<std::uint16_t> fpu_control_word();
// Loads a control word into the calling thread's x87 unit (no effect off x86-32).
void load_fpu_control_word(std::uint16_t word);

}  // namespace kivo::x86
