#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "x86/x86.h"

namespace kivo::x86 {
namespace {

// Off x86-32 nothing is checked: every request fails the same way there.
[[maybe_unused]] std::expected<void, std::string> check(const NativeCall& call) {
  if (call.address == 0) return std::unexpected(std::string("native call to address 0"));
  if (call.args.size() > kMaxNativeArgs) {
    return std::unexpected(fmt::format("native call to 0x{:08X} with {} arguments; at most {}",
                                       call.address, call.args.size(), kMaxNativeArgs));
  }
  return {};
}

struct Returned {
  std::uint32_t eax = 0;
  std::optional<double> st0;  // what the callee left on the x87 stack, if anything
};

#if defined(__i386__)

// What the assembly reads and writes, addressed through one register (ESI, which every one of the
// three conventions preserves): the compiler has few registers to spare around a call on x86-32.
struct CallFrame {
  // Always all of them, the unused ones zero: a callee declared with more parameters than the
  // script passed (up to the maximum) reads zeros and, if it writes its parameters or pops them,
  // stays inside the scratch area instead of our frame.
  std::uint32_t words[kMaxNativeArgs] = {};
  std::uint32_t address = 0;
  std::uint32_t ecx = 0;
  std::uint32_t eax = 0;
  std::uint32_t has_st0 = 0;
  double st0 = 0;
};
// The copy loop indexes the words from the frame's base.
static_assert(offsetof(CallFrame, words) == 0);

Returned invoke(const NativeCall& call) {
  CallFrame frame;
  for (std::size_t i = 0; i < call.args.size(); ++i) frame.words[i] = call.args[i];
  frame.address = static_cast<std::uint32_t>(call.address);
  if (call.convention == CallConvention::Thiscall) frame.ecx = static_cast<std::uint32_t>(call.self);

  // The three conventions share one sequence: they all take the words at [esp] upwards, first
  // parameter lowest, and differ only in who pops them and in ECX. EDI keeps the stack pointer
  // from before the call and is put back afterwards, so what the callee popped does not matter.
  // The words start 16-byte aligned, as the System V i386 ABI wants at a call (Windows asks
  // for only 4).
  //
  // A float or double comes back in x87 st(0). After the call FXAM says whether st(0) holds a
  // value (C3 and C0 set, C2 clear, means empty); if it does it is stored and popped, whichever
  // result the caller asked for, so a function returning a float that was called for its
  // accumulator does not leave the x87 stack one deeper each time (eight times and every
  // x87 load in the thread would fail).
  __asm__ volatile(
      "movl %%esp, %%edi\n\t"
      "subl %[bytes], %%esp\n\t"
      "andl $-16, %%esp\n\t"
      "movl %[count], %%ecx\n"
      "1:\n\t"
      "movl -4(%%esi,%%ecx,4), %%eax\n\t"
      "movl %%eax, -4(%%esp,%%ecx,4)\n\t"
      "decl %%ecx\n\t"
      "jnz 1b\n\t"
      "movl %c[ecx](%%esi), %%ecx\n\t"
      "call *%c[address](%%esi)\n\t"
      "movl %%edi, %%esp\n\t"
      "movl %%eax, %c[eax](%%esi)\n\t"
      "fxam\n\t"
      "fnstsw %%ax\n\t"
      "andw $0x4500, %%ax\n\t"
      "cmpw $0x4100, %%ax\n\t"
      "je 2f\n\t"
      "fstpl %c[st0](%%esi)\n\t"
      "movl $1, %c[has_st0](%%esi)\n"
      "2:"
      :
      : "S"(&frame), [bytes] "i"(sizeof frame.words), [count] "i"(kMaxNativeArgs),
        [ecx] "i"(offsetof(CallFrame, ecx)), [address] "i"(offsetof(CallFrame, address)),
        [eax] "i"(offsetof(CallFrame, eax)), [st0] "i"(offsetof(CallFrame, st0)),
        [has_st0] "i"(offsetof(CallFrame, has_st0))
      // Everything a callee of any of the conventions may change: EBX, ESI, EBP and EDI it
      // preserves, the last of which we change ourselves. The x87 registers are listed so that
      // the compiler holds nothing there (the stack must be empty at a call); the SSE ones are
      // all the caller's to save.
      : "eax", "ecx", "edx", "edi", "memory", "cc", "st", "st(1)", "st(2)", "st(3)", "st(4)",
        "st(5)", "st(6)", "st(7)", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
        "xmm7");

  Returned returned;
  returned.eax = frame.eax;
  if (frame.has_st0 != 0) returned.st0 = frame.st0;
  return returned;
}

#endif

std::expected<Returned, std::string> run(const NativeCall& call) {
#if defined(__i386__)
  if (auto checked = check(call); !checked) return std::unexpected(std::move(checked.error()));
  return invoke(call);
#else
  (void)call;
  return std::unexpected(std::string(kUnsupported));
#endif
}

}  // namespace

std::expected<std::uint32_t, std::string> call_native(const NativeCall& native) {
  auto returned = run(native);
  if (!returned) return std::unexpected(std::move(returned.error()));
  return returned->eax;
}

std::expected<double, std::string> call_native_float(const NativeCall& native) {
  auto returned = run(native);
  if (!returned) return std::unexpected(std::move(returned.error()));
  if (!returned->st0) {
    return std::unexpected(fmt::format("the function at 0x{:08X} returned no floating-point value",
                                       native.address));
  }
  return *returned->st0;
}

}  // namespace kivo::x86
