// What is inherently 32-bit x86. On other architectures the same calls do nothing or fail
// cleanly, so callers need no conditionals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace kivo::x86 {

// The x87 floating-point control word of the calling thread; none off x86-32.
std::optional<std::uint16_t> fpu_control_word();
// Loads a control word into the calling thread's x87 unit (no effect off x86-32).
void load_fpu_control_word(std::uint16_t word);

// ---- calls into host code -----------------------------------------------------------------
//
// The function at `address` with the host's calling convention; address 0 (a symbol the host
// lacks) fails and calls nothing. Off x86-32 there is no game to call: the only host code
// there is a stand-in built for the same machine (the tests' script engine), called with the
// platform's own convention, the script record first.

inline constexpr const char* kUnsupported = "unsupported on this architecture";

template <typename Result>
using CallResult = std::expected<Result, std::string>;

// cdecl: a free or static function.
inline constexpr const char* kNoHostFunction = "the host has no such function";

template <typename Result = void, typename... Args>
CallResult<Result> call_cdecl(std::uintptr_t address, Args... args) {
  if (address == 0) return std::unexpected(std::string(kNoHostFunction));
#if defined(__i386__)
  using Function = Result(__attribute__((cdecl)) *)(Args...);
#else
  using Function = Result (*)(Args...);
#endif
  const auto function = reinterpret_cast<Function>(address);
  if constexpr (std::is_void_v<Result>) {
    function(args...);
    return {};
  } else {
    return function(args...);
  }
}

// thiscall: a member function; `self` is the object.
template <typename Result = void, typename... Args>
CallResult<Result> call_thiscall(std::uintptr_t address, std::uintptr_t self, Args... args) {
  if (address == 0) return std::unexpected(std::string(kNoHostFunction));
#if defined(__i386__)
  using Function = Result(__attribute__((thiscall)) *)(void*, Args...);
#else
  using Function = Result (*)(void*, Args...);
#endif
  const auto function = reinterpret_cast<Function>(address);
  if constexpr (std::is_void_v<Result>) {
    function(reinterpret_cast<void*>(self), args...);
    return {};
  } else {
    return function(reinterpret_cast<void*>(self), args...);
  }
}

// ---- calls chosen at run time ---------------------------------------------------------------
//
// Scripts call host functions by address with a convention and arguments known only at run time.
// Every argument is one 32-bit stack word. The stack pointer is restored after the call whatever
// the callee popped, so a script that names the wrong convention (stdcall for cdecl or the
// reverse) or too many arguments (up to kMaxNativeArgs) gets a wrong result, not a corrupted
// caller. Off x86-32 both calls fail with kUnsupported and call nothing. Any thread may call;
// the callee runs on it.

enum class CallConvention : std::uint8_t {
  Stdcall,   // the callee pops its arguments
  Cdecl,     // the caller pops them
  Thiscall,  // `self` in ECX, the arguments on the stack, the callee pops them
};

inline constexpr std::size_t kMaxNativeArgs = 16;

struct NativeCall {
  std::uintptr_t address = 0;
  CallConvention convention = CallConvention::Cdecl;
  std::uintptr_t self = 0;  // the object of a Thiscall; ignored otherwise
  // In parameter order (first parameter first); at most kMaxNativeArgs. Borrowed for the call.
  std::span<const std::uint32_t> args;
};

// The accumulator (EAX) the function returned. A value it left on the x87 stack (a function
// returning float or double) is discarded, so the unit stays balanced.
std::expected<std::uint32_t, std::string> call_native(const NativeCall& call);

// The x87 st(0) of a function returning float or double, widened to double. A function that left
// nothing there (it returns an integer or nothing) gives an error value after it has run.
std::expected<double, std::string> call_native_float(const NativeCall& call);

// ---- instruction lengths --------------------------------------------------------------------
//
// A length decoder for 32-bit protected-mode code, for the hooks below: it tells where each
// instruction ends and which ones branch relatively or end the function, nothing more. Pure and
// portable (built and tested on every architecture). It knows the one-byte map, the 0F map and
// the 0F 38 / 0F 3A maps with every prefix; it refuses VEX/EVEX encodings, 3DNow! (0F 0F) and
// opcodes undefined in 32-bit mode.

// The longest instruction the processor accepts.
inline constexpr std::size_t kMaxInstructionLength = 15;

enum class Branch : std::uint8_t {
  None,
  Call,         // E8 rel32
  Jump,         // E9 rel32, EB rel8
  Conditional,  // 70-7F rel8, 0F 80-8F rel32
  Loop,         // E0-E2 loop, E3 jecxz: rel8 only, counted on ECX
  Other,        // C7 F8 xbegin: relative, but nothing here moves it
};

struct Instruction {
  std::uint8_t length = 0;
  Branch branch = Branch::None;
  // For a relative branch: where its displacement starts in the instruction and how wide it is
  // (1, 2 under an operand-size override, or 4), and its value sign-extended.
  std::uint8_t displacement_offset = 0;
  std::uint8_t displacement_size = 0;
  std::int32_t displacement = 0;
  // ret, ret imm16, far ret, jmp of any form, int3: execution does not fall through.
  bool ends_function = false;

  // The branch target when the instruction sits at `address` (a 16-bit operand size wraps it
  // to 16 bits, as the processor does).
  std::uintptr_t target(std::uintptr_t address) const;
};

// The instruction at the start of `bytes`. An error names what could not be decoded: too few
// bytes, an encoding not supported, or an opcode undefined in 32-bit mode.
std::expected<Instruction, std::string> decode(std::span<const std::uint8_t> bytes);

// ---- code patching ----------------------------------------------------------------------------
//
// Inline hooks and call-site redirection on the host's code. Both ask the platform whether the
// memory is mapped, readable and executable before reading it, so a wrong address comes back
// as an error value; a refused hook leaves the target's bytes as they were. Hooks are never
// removed; their trampolines live until the process ends.
//
// Patching writes a few bytes of code that another thread may be running: install hooks before
// the host calls the functions (at start-up, on the thread that loads us). The calls themselves
// are serialised on one mutex.

// The bytes the inline hook overwrites: jmp rel32.
inline constexpr std::size_t kHookPatchSize = 5;

// Prepares a hook of the function at `target`: copies the whole instructions that cover its
// first kHookPatchSize bytes into an executable trampoline, relative branches among them
// re-aimed (a short jmp or jcc widened to rel32), followed by a jmp back to the first
// instruction not copied. Returns the trampoline: calling it runs the original function. The
// target is not modified until `enable_hook`.
//
// Refused, with an error naming the address and the reason:
// - the target's memory is not mapped, not readable or not executable;
// - an instruction the decoder cannot decode, or a branch it cannot move (loop/jecxz, a 16-bit
//   branch, xbegin);
// - the function is shorter than the patch (a ret, jmp or int3 ends before 5 bytes);
// - a copied relative branch aims inside the patched bytes past the function's start (it would
//   land in the middle of the jmp). A branch to the start itself is kept: like any recursive
//   call, it goes through the hook;
// - the target is already hooked: hooks do not chain (the second replacement would never know
//   the first); hook the function once and dispatch in the replacement.
// Off x86-32 it fails with kUnsupported.
std::expected<std::uintptr_t, std::string> create_hook(std::uintptr_t target, std::uintptr_t replacement);

// Writes the hook's jmp over the target (the rest of the overwritten instructions becomes int3),
// the page made writable for the write and its protection restored, then flushes the
// instruction cache. Enabling an enabled hook does nothing. Refused when no hook was created
// at `target`, when the target's bytes changed since `create_hook` (someone else patched
// them), or when the protection cannot be changed. Off x86-32 it fails with kUnsupported.
std::expected<void, std::string> enable_hook(std::uintptr_t target);

// Re-aims one near call: `operand` is the address of the 32-bit displacement of a call rel32
// (the byte after E8). Writes replacement - operand - 4 there, the 4 bytes made writable for the
// write, and returns the target the call had (operand + 4 + the old displacement). An error when
// the bytes are not mapped or their protection cannot be changed. Works on every architecture
// (the arithmetic sign-extends the displacement to the pointer width).
std::expected<std::uintptr_t, std::string> redirect_call(std::uintptr_t operand, std::uintptr_t replacement);

// How far `find_call` looks from the function's start.
inline constexpr std::size_t kFindCallRange = 5000;

// The operand address (see `redirect_call`) of the first call rel32 to `target` among the first
// kFindCallRange bytes of `function`: at each offset i with an E8 whose displacement is
// target - (function + i + 5), function + i + 1. The scan stops early where readable memory
// ends. None gives "Unable to locate a call to 0x{target} in 0x{function}" (lower-case hex);
// logging it is the caller's business.
std::expected<std::uintptr_t, std::string> find_call(std::uintptr_t function, std::uintptr_t target);

}  // namespace kivo::x86
