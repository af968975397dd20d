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
// The function at `address` with the host's calling convention. Off x86-32 there is no host
// code to call: the calls fail with kUnsupported and call nothing.

inline constexpr const char* kUnsupported = "unsupported on this architecture";

template <typename Result>
using CallResult = std::expected<Result, std::string>;

// cdecl: a free or static function.
template <typename Result = void, typename... Args>
CallResult<Result> call_cdecl(std::uintptr_t address, Args... args) {
#if defined(__i386__)
  using Function = Result(__attribute__((cdecl)) *)(Args...);
  const auto function = reinterpret_cast<Function>(address);
  if constexpr (std::is_void_v<Result>) {
    function(args...);
    return {};
  } else {
    return function(args...);
  }
#else
  (void)address;
  ((void)args, ...);
  return std::unexpected(std::string(kUnsupported));
#endif
}

// thiscall: a member function; `self` is the object.
template <typename Result = void, typename... Args>
CallResult<Result> call_thiscall(std::uintptr_t address, std::uintptr_t self, Args... args) {
#if defined(__i386__)
  using Function = Result(__attribute__((thiscall)) *)(void*, Args...);
  const auto function = reinterpret_cast<Function>(address);
  if constexpr (std::is_void_v<Result>) {
    function(reinterpret_cast<void*>(self), args...);
    return {};
  } else {
    return function(reinterpret_cast<void*>(self), args...);
  }
#else
  (void)address;
  (void)self;
  ((void)args, ...);
  return std::unexpected(std::string(kUnsupported));
#endif
}

}  // namespace kivo::x86
