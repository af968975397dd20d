// What is inherently 32-bit x86. On other architectures the same calls do nothing or fail
// cleanly, so callers need no conditionals.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

}  // namespace kivo::x86
