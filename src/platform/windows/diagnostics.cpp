// Stack traces, thread names and the last-chance fault handler on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// DbgHelp after <windows.h>, which it needs.
#include <dbghelp.h>
#include <unwind.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace kivo::platform {

namespace {

// DbgHelp is single-threaded; every call goes through this lock. It is only tried: a trace
// taken while another thread resolves one (or from a fault inside DbgHelp) goes without names.
std::mutex dbghelp_mutex;
bool dbghelp_ready = false;

// The symbol of `address` when its module has real debug information. Without it DbgHelp
// falls back to the nearest export, which for this library would name an unrelated SDK
// function, so those names are not used.
std::string symbol_name(DWORD64 address) {
  std::unique_lock lock(dbghelp_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  HANDLE process = ::GetCurrentProcess();
  if (!dbghelp_ready) {
    ::SymSetOptions(::SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS |
                    SYMOPT_FAIL_CRITICAL_ERRORS);
    dbghelp_ready = ::SymInitialize(process, nullptr, TRUE) != FALSE;
    if (!dbghelp_ready) return {};
  }
  alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 256] = {};
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 255;
  DWORD64 displacement = 0;
  if (!::SymFromAddr(process, address, &displacement, symbol)) return {};
  IMAGEHLP_MODULE64 module{};
  module.SizeOfStruct = sizeof module;
  if (!::SymGetModuleInfo64(process, address, &module) || module.SymType == SymExport ||
      module.SymType == SymNone)
    return {};
  return fmt::format("{}+{:#x}", std::string_view(symbol->Name, symbol->NameLen), displacement);
}

std::string resolve_frame(void* address) {
  auto pc = reinterpret_cast<std::uintptr_t>(address);
  HMODULE module = nullptr;
  // A return address points after the call; look up the call itself.
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(pc - 1), &module))
    return fmt::format("{:#x}", pc);
  wchar_t path[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring_view name(path, length);
  if (auto slash = name.find_last_of(L"\\/"); slash != std::wstring_view::npos)
    name.remove_prefix(slash + 1);
  std::string module_name = to_utf8(name);
  std::string symbol = symbol_name(pc - 1);
  if (!symbol.empty()) return fmt::format("{}!{}", module_name, symbol);
  return fmt::format("{}+{:#x}", module_name, pc - reinterpret_cast<std::uintptr_t>(module));
}

}  // namespace

namespace {

struct UnwindWalk {
  void** frames;
  int capacity;
  int count;
  int skip;
  std::uintptr_t frame_pointer;  // EBP as of the last frame reached
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* data) {
  auto* walk = static_cast<UnwindWalk*>(data);
  _Unwind_Ptr ip = _Unwind_GetIP(context);
  if (ip == 0 || walk->count == walk->capacity) return _URC_END_OF_STACK;
  walk->frame_pointer = _Unwind_GetGR(context, 5);  // DWARF register 5 is EBP on x86
  if (walk->skip > 0)
    --walk->skip;
  else
    walk->frames[walk->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// Follows the saved-EBP chain from `frame_pointer` while it stays inside this thread's stack.
void follow_frame_pointers(std::uintptr_t frame_pointer, void** frames, int capacity, int& count) {
#if defined(__i386__)
  // What NtCurrentTeb() reads, without the compiler's false bounds warning on its intrinsic.
  const NT_TIB* tib;
  asm("movl %%fs:0x18, %0" : "=r"(tib));
#else
  const auto* tib = reinterpret_cast<const NT_TIB*>(::NtCurrentTeb());
#endif
  auto low = reinterpret_cast<std::uintptr_t>(tib->StackLimit);
  auto high = reinterpret_cast<std::uintptr_t>(tib->StackBase);
  while (count < capacity && frame_pointer >= low && frame_pointer <= high - 8 &&
         frame_pointer % sizeof(void*) == 0) {
    const auto* frame = reinterpret_cast<const std::uintptr_t*>(frame_pointer);
    if (frame[1] == 0) break;
    frames[count++] = reinterpret_cast<void*>(frame[1]);
    if (frame[0] <= frame_pointer) break;  // the chain must lead up the stack
    frame_pointer = frame[0];
  }
}

}  // namespace

[[gnu::noinline]] std::vector<std::string> stack_trace(int skip) {
  constexpr int kMaxFrames = 62;  // older systems' limit for one capture
  int skipped = 1 + (skip > 0 ? skip : 0);
  if (skipped >= kMaxFrames) return {};
  // Our optimised code keeps no frame pointers, but the compiler's unwind tables cover it; the
  // host's and the system's code has no such tables but mostly keeps frame pointers. So unwind
  // through our frames and follow the frame pointers from where unwinding stops.
  void* unwound[kMaxFrames];
  UnwindWalk walk{unwound, kMaxFrames, 0, skipped, 0};
  _Unwind_Backtrace(collect_frame, &walk);
  if (walk.count > 0) follow_frame_pointers(walk.frame_pointer, unwound, kMaxFrames, walk.count);

  // The system's walk, in case the tables were missing altogether.
  void* chain[kMaxFrames];
  int chain_count = ::CaptureStackBackTrace(static_cast<DWORD>(skipped),
                                            static_cast<DWORD>(kMaxFrames - skipped), chain,
                                            nullptr);

  void** frames = walk.count >= chain_count ? unwound : chain;
  int count = std::max(walk.count, chain_count);
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) lines.push_back(resolve_frame(frames[i]));
  return lines;
}

void set_os_thread_name(std::string_view name) {
  // Windows 10 1607 and later only (and not every Wine): resolved at run time.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(proc));
  }();
  if (set_description == nullptr) return;
  int size = ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                                   nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  set_description(::GetCurrentThread(), wide.c_str());
}

namespace {

std::atomic<FatalFaultHandler> fault_handler{nullptr};
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> previous_filter{nullptr};
std::atomic<bool> filter_installed{false};

const char* exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_FLT_INVALID_OPERATION: return "EXCEPTION_FLT_INVALID_OPERATION";
    case EXCEPTION_FLT_OVERFLOW: return "EXCEPTION_FLT_OVERFLOW";
    case EXCEPTION_FLT_UNDERFLOW: return "EXCEPTION_FLT_UNDERFLOW";
    case EXCEPTION_FLT_STACK_CHECK: return "EXCEPTION_FLT_STACK_CHECK";
    case EXCEPTION_FLT_INEXACT_RESULT: return "EXCEPTION_FLT_INEXACT_RESULT";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case EXCEPTION_INVALID_DISPOSITION: return "EXCEPTION_INVALID_DISPOSITION";
    default: return nullptr;
  }
}

// "module+0xoffset" (or the bare address) of faulting code, into a fixed buffer: the stack
// trace taken in the filter starts in the system's dispatcher, so this is the faulting frame.
void code_location(const void* address, char* out, std::size_t size) {
  auto pc = reinterpret_cast<std::uintptr_t>(address);
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH];
  DWORD length = 0;
  if (::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module))
    length = ::GetModuleFileNameW(module, path, MAX_PATH);
  char name[64];
  int name_size = 0;
  if (length > 0) {
    std::wstring_view file(path, length);
    if (auto slash = file.find_last_of(L"\\/"); slash != std::wstring_view::npos)
      file.remove_prefix(slash + 1);
    name_size = ::WideCharToMultiByte(CP_UTF8, 0, file.data(), static_cast<int>(file.size()),
                                      name, sizeof name, nullptr, nullptr);
  }
  auto result = name_size > 0
                    ? fmt::format_to_n(out, size - 1, "{}+{:#x}", std::string_view(name, name_size),
                                       pc - reinterpret_cast<std::uintptr_t>(module))
                    : fmt::format_to_n(out, size - 1, "{:#010x}", pc);
  *result.out = '\0';
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
  if (FatalFaultHandler handler = fault_handler.load()) {
    // No allocation for the description: the fault may have hit inside the heap.
    char description[256];
    const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
    fmt::format_to_n_result<char*> result{description, 0};
    if (record == nullptr) {
      result = fmt::format_to_n(description, sizeof description - 1, "unhandled exception");
    } else {
      const char* name = exception_name(record->ExceptionCode);
      char at[96];
      code_location(record->ExceptionAddress, at, sizeof at);
      constexpr std::size_t kRoom = sizeof description - 1;
      if (name == nullptr) {
        result = fmt::format_to_n(description, kRoom, "exception {:#010x} at {}",
                                  record->ExceptionCode, at);
      } else if ((record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
                  record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
                 record->NumberParameters >= 2) {
        // Parameter 0: 0 read, 1 write, 8 execute; parameter 1: the inaccessible address.
        ULONG_PTR kind = record->ExceptionInformation[0];
        const char* verb = kind == 1 ? "writing" : kind == 8 ? "executing" : "reading";
        result = fmt::format_to_n(description, kRoom, "{} {} {:#010x} at {}", name, verb,
                                  record->ExceptionInformation[1], at);
      } else {
        result = fmt::format_to_n(description, kRoom, "{} at {}", name, at);
      }
    }
    *result.out = '\0';
    handler(description);
  }
  if (LPTOP_LEVEL_EXCEPTION_FILTER previous = previous_filter.load()) return previous(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The C run-time turns abort() into SIGABRT; it never reaches the exception filter.
void on_abort_signal(int) {
  if (FatalFaultHandler handler = fault_handler.load()) handler("SIGABRT");
  // Returning lets abort() go on and end the process.
}

}  // namespace

void install_fatal_fault_handler(FatalFaultHandler handler) {
  fault_handler.store(handler);
  // Installing twice must not make the filter its own predecessor.
  if (!filter_installed.exchange(true))
    previous_filter.store(::SetUnhandledExceptionFilter(on_unhandled_exception));
  std::signal(SIGABRT, on_abort_signal);
}

}  // namespace kivo::platform
