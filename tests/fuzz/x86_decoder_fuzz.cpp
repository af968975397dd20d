// The instruction-length decoder over any bytes: a decoded instruction lies within the bytes
// and the processor's 15-byte limit, depends on no byte past its end (decoding exactly its bytes
// gives the same answer, one byte fewer is "too few bytes"), and a relative branch's
// displacement lies inside it.
#include "fuzz_support.h"
#include "x86/x86.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto decoded = x86::decode(bytes);
  if (!decoded) {
    KIVO_FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  const x86::Instruction& in = *decoded;
  KIVO_FUZZ_CHECK(in.length >= 1 && in.length <= x86::kMaxInstructionLength && in.length <= size);

  const auto exact = x86::decode(bytes.first(in.length));
  KIVO_FUZZ_CHECK(exact && exact->length == in.length && exact->branch == in.branch &&
                  exact->displacement == in.displacement && exact->ends_function == in.ends_function);
  KIVO_FUZZ_CHECK(!x86::decode(bytes.first(in.length - 1u)));

  if (in.branch != x86::Branch::None) {
    KIVO_FUZZ_CHECK(in.displacement_size == 1 || in.displacement_size == 2 || in.displacement_size == 4);
    KIVO_FUZZ_CHECK(in.displacement_offset + in.displacement_size <= in.length);
    (void)in.target(0x401000);
    (void)in.target(0xFFFFFFF0);
  }
  return 0;
}
