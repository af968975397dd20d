// Threads with a given stack size, and the calling thread's stack bounds.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <process.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace kivo::platform {

namespace {

// _beginthreadex rather than CreateThread: the C run-time sets up its per-thread state.
unsigned __stdcall thread_entry(void* argument) noexcept {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return 0;
}

// Below the reservation's base lie no usable pages; the last pages above it are the guard
// that turns an overflow into an exception, and the system keeps some for handling it.
constexpr std::uintptr_t kGuardReserve = 64 * 1024;

}  // namespace

std::expected<void, Error> start_detached_thread(std::size_t stack_size, std::function<void()> body) {
  std::unique_ptr<std::function<void()>> owned(new (std::nothrow) std::function<void()>(std::move(body)));
  if (!owned) return std::unexpected(Error{"not enough memory to start a thread"});
  // A reservation, not a commitment: the pages are committed as the stack grows. Zero takes the
  // executable's default.
  const std::uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_entry,
                                                 owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return std::unexpected(Error{fmt::format("_beginthreadex failed (errno {})", errno)});
  owned.release();  // the thread frees it
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
  return {};
}

std::optional<std::uintptr_t> stack_low_limit() {
  MEMORY_BASIC_INFORMATION region{};
  const int local = 0;
  if (::VirtualQuery(&local, &region, sizeof region) == 0) return std::nullopt;
  return reinterpret_cast<std::uintptr_t>(region.AllocationBase) + kGuardReserve;
}

bool other_threads_ended() {
  // The loader's own answer: set once the exit has ended the threads and started detaching.
  using Query = BOOLEAN(NTAPI*)();
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return query != nullptr && query() != FALSE;
}

}  // namespace kivo::platform
