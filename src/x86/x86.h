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

}  // namespace kivo::x86
