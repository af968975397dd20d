#include "x86/x86.h"

namespace kivo::x86 {

#if defined(__i386__)

std::optional<std::uint16_t> fpu_control_word() {
  std::uint16_t word = 0;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  return word;
}

// Unmasking an exception already flagged in the status word raises it at the next waiting x87
// instruction.
void load_fpu_control_word(std::uint16_t word) { __asm__ volatile("fldcw %0" : : "m"(word)); }

#else

std::optional<std::uint16_t> fpu_control_word() { return std::nullopt; }

void load_fpu_control_word(std::uint16_t) {}

#endif

}  // namespace kivo::x86
