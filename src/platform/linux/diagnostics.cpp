// The Linux stand-in for stack traces and thread names.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "platform/platform.h"

namespace kivo::platform {

namespace {

std::string resolve_frame(void* address) {
  auto pc = reinterpret_cast<std::uintptr_t>(address);
  Dl_info info{};
  // A return address points after the call; look up the call itself so that a call as the
  // last instruction of a function is not attributed to the next one.
  if (::dladdr(reinterpret_cast<void*>(pc - 1), &info) == 0 || info.dli_fname == nullptr)
    return fmt::format("{:#x}", pc);

  std::string_view module = info.dli_fname;
  if (auto slash = module.rfind('/'); slash != std::string_view::npos)
    module.remove_prefix(slash + 1);
  if (info.dli_sname == nullptr)
    return fmt::format("{}+{:#x}", module, pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));

  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  const char* name = status == 0 && demangled ? demangled.get() : info.dli_sname;
  return fmt::format("{}!{}+{:#x}", module, name,
                     pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
}

}  // namespace

[[gnu::noinline]] std::vector<std::string> stack_trace(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  std::vector<std::string> lines;
  for (int i = 1 + (skip > 0 ? skip : 0); i < count; ++i) lines.push_back(resolve_frame(frames[i]));
  return lines;
}

void set_os_thread_name(std::string_view name) {
  // The kernel keeps at most 15 bytes plus the terminator.
  char buffer[16] = {};
  name.copy(buffer, sizeof buffer - 1);
  ::pthread_setname_np(::pthread_self(), buffer);
}

namespace {

std::atomic<FatalFaultHandler> fault_handler{nullptr};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// A signal may arrive with the stack aligned to 4 bytes only (32-bit x86), while optimised
// code assumes 16 for its SSE spills: realign on entry.
#if defined(__i386__)
[[gnu::force_align_arg_pointer]]
#endif
void on_fatal_signal(int signal, siginfo_t* info, void*) {
  // SA_RESETHAND has put the default action back already; keep errno for the interrupted code.
  int saved_errno = errno;
  if (FatalFaultHandler handler = fault_handler.load()) {
    // No allocation for the description: the fault may have hit inside the allocator.
    char description[64];
    auto result = signal == SIGABRT || info == nullptr
                      ? fmt::format_to_n(description, sizeof description - 1, "{}",
                                         signal_name(signal))
                      : fmt::format_to_n(description, sizeof description - 1, "{} at {:#x}",
                                         signal_name(signal),
                                         reinterpret_cast<std::uintptr_t>(info->si_addr));
    *result.out = '\0';
    handler(description);
  }
  errno = saved_errno;
  // A fault re-executes the instruction and meets the default action; a raised or sent
  // signal would not come back, so raise it again (it stays blocked until we return).
  ::raise(signal);
}

}  // namespace

void install_fatal_fault_handler(FatalFaultHandler handler) {
  fault_handler.store(handler);
  struct sigaction action{};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace kivo::platform
