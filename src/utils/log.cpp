// The log file, its records and the panic hook.
#include "utils/log.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "utils/utils.h"

namespace kivo::log {

namespace detail {
std::atomic<Level> max_level{Level::Off};
}  // namespace detail

namespace {

constexpr std::string_view kFileName = "kivo_vesk.log";
constexpr std::string_view kFallbackFolder = "KIVO Vesk";

struct LogFile {
  std::mutex mutex;
  platform::SharedFile file;
  fmt::memory_buffer buffer;  // the record being written; reused so records rarely allocate
};

// Never destroyed: static destructors (the runtime's shut-down) still write records at exit.
LogFile& log_file() {
  static LogFile* const instance = new LogFile();
  return *instance;
}

// Set for the records written at process end (see stop_waiting_for_writers).
std::atomic<bool> g_bounded_waits{false};

// Tries the log lock for two seconds: a holder still there then is stuck (ended inside a write,
// or the fault being recorded struck it), and a torn line beats no line.
std::unique_lock<std::mutex> lock_within_bound(LogFile& log) {
  std::unique_lock lock(log.mutex, std::defer_lock);
  for (int attempt = 0; attempt < 2000 && !lock.try_lock(); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return lock;
}

// Takes the log lock, within the bound once waits are bounded.
std::unique_lock<std::mutex> lock_for_record(LogFile& log) {
  if (!g_bounded_waits.load(std::memory_order_acquire)) return std::unique_lock(log.mutex);
  return lock_within_bound(log);
}

// Whether the calling thread holds the log lock: a panic raised from inside a write must not
// wait for the lock it already holds.
thread_local bool t_holds_lock = false;

// Whether the calling thread has recorded a panic: the abort that follows must not be recorded
// again by the signal path.
thread_local bool t_panicked = false;

struct HoldsLock {
  HoldsLock() { t_holds_lock = true; }
  ~HoldsLock() { t_holds_lock = false; }
  HoldsLock(const HoldsLock&) = delete;
  HoldsLock& operator=(const HoldsLock&) = delete;
};

// A fixed buffer, not a std::string: the signal path reads it and it needs no destructor.
struct ThreadName {
  char text[64];
  std::size_t size = 0;
  bool set = false;
};
thread_local ThreadName t_name;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

void append_prefix(fmt::memory_buffer& out, Level level, std::string_view target,
                   const char* file, int line) {
  auto it = std::back_inserter(out);
  it = fmt::format_to(it, "{} [{}] ", platform::local_time_hms(), level_name(level));
  if (level == Level::Debug || level == Level::Trace) it = fmt::format_to(it, "{}: ", target);
  if (level == Level::Trace) {
    if (file != nullptr && line > 0)
      fmt::format_to(it, "[{}:{}] ", file, line);
    else
      fmt::format_to(it, "[{}:<unknown>] ", file != nullptr ? file : "<unknown>");
  }
}

void flush(LogFile& log) {
  // A failed write loses the record; the runtime carries on.
  (void)log.file.write(std::string_view(log.buffer.data(), log.buffer.size()));
}

std::optional<std::filesystem::path> open_in(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::nullopt;
  std::filesystem::path path = directory / kFileName;
  auto file = platform::create_shared_file(path);
  if (!file) return std::nullopt;

  LogFile& log = log_file();
  {
    std::lock_guard lock(log.mutex);
    log.file = std::move(*file);
  }
  detail::max_level.store(Level::Trace, std::memory_order_relaxed);
  return path;
}

// Writes a finished panic record. The record is formatted outside the lock so that the
// fault path touches the shared buffer never; the lock is only tried, for a bounded time,
// since the fault may have struck a thread while it held the lock or the allocator.
void write_panic_record(std::string_view message) {
  if (!enabled(Level::Error)) return;
  fmt::memory_buffer record;
  append_prefix(record, Level::Error, "panic", nullptr, 0);
  record.append(message);
  record.push_back('\n');
  std::string_view bytes(record.data(), record.size());

  LogFile& log = log_file();
  if (t_holds_lock) {
    // This thread is the writer; nobody else can be.
    (void)log.file.write(bytes);
    return;
  }
  const std::unique_lock lock = lock_within_bound(log);
  (void)log.file.write(bytes);
}

void record_panic(std::string_view message, std::string_view file, int line,
                  const std::vector<std::string>& stack) {
  t_panicked = true;
  write_panic_record(format_panic(thread_name(), message, file, line, stack));
}

// Where the origin of a panic is not known (an escaped exception, a signal) the record names
// no file and line 0, as the record layout does for a missing location.
constexpr std::string_view kUnknownFile = "<unknown>";

[[noreturn]] void on_terminate() {
  if (!t_panicked) {
    std::string message = "Box<Any>";
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (const std::string& text) {
        message = text;
      } catch (const char* text) {
        message = text != nullptr ? text : "";
      } catch (...) {
      }
    } else {
      message = "terminate called without an active exception";
    }
    // Skips this handler only: below the run-time's terminate frames lies the throw site.
    record_panic(message, kUnknownFile, 0, platform::stack_trace(1));
  }
  std::abort();
}

void on_fatal_fault(const char* description) {
  if (t_panicked) return;  // the abort of a panic that has been recorded already
  // Skip this function and the platform's handler.
  record_panic(description, kUnknownFile, 0, platform::stack_trace(2));
}

}  // namespace

namespace detail {

void write(Level level, std::string_view target, std::string_view message, const char* file,
           int line) {
  LogFile& log = log_file();
  const std::unique_lock lock = lock_for_record(log);
  HoldsLock holds;
  log.buffer.clear();
  append_prefix(log.buffer, level, target, file, line);
  log.buffer.append(message);
  log.buffer.push_back('\n');
  flush(log);
}

void vwrite(Level level, std::string_view target, fmt::string_view format,
            fmt::format_args args) {
  LogFile& log = log_file();
  const std::unique_lock lock = lock_for_record(log);
  HoldsLock holds;
  log.buffer.clear();
  append_prefix(log.buffer, level, target, nullptr, 0);
  fmt::vformat_to(std::back_inserter(log.buffer), format, args);
  log.buffer.push_back('\n');
  flush(log);
}

}  // namespace detail

std::optional<std::filesystem::path> init_log(
    const std::optional<std::filesystem::path>& directory) {
  std::optional<std::filesystem::path> primary = directory;
  if (!primary) {
    if (auto cwd = platform::current_directory()) primary = std::move(*cwd);
  }
  if (primary) {
    if (auto path = open_in(*primary)) return path;
  }
  if (auto roaming = platform::roaming_app_data()) {
    if (auto path = open_in(*roaming / kFallbackFolder)) return path;
  }
  return std::nullopt;
}

void stop_waiting_for_writers() { g_bounded_waits.store(true, std::memory_order_release); }

void close_log_for_tests() {
  detail::max_level.store(Level::Off, std::memory_order_relaxed);
  LogFile& log = log_file();
  std::lock_guard lock(log.mutex);
  log.file = platform::SharedFile();
}

void install_panic_hook() {
  std::set_terminate(on_terminate);
  platform::install_fatal_fault_handler(on_fatal_fault);
}

void panic(std::string_view message, const char* file, int line) {
  if (!t_panicked) {
    record_panic(message, file != nullptr ? std::string_view(file) : kUnknownFile, line,
                 platform::stack_trace(1));
  }
  std::abort();
}

std::string format_panic(std::string_view thread_name, std::string_view message,
                         std::string_view file, int line,
                         const std::vector<std::string>& stack) {
  fmt::memory_buffer out;
  auto it = fmt::format_to(std::back_inserter(out), "thread '{}' panicked at '{}': {}:{}",
                           thread_name, message, file, line);
  if (!stack.empty()) {
    *it++ = '\n';
    for (std::size_t i = 0; i < stack.size(); ++i)
      it = fmt::format_to(it, "{}{:>4}: {}", i == 0 ? "" : "\n", i, stack[i]);
  }
  return fmt::to_string(out);
}

void set_thread_name(std::string_view name) {
  // Cut at a character boundary so the name stays valid UTF-8.
  const std::string_view kept = utils::utf8_prefix(name, sizeof t_name.text);
  kept.copy(t_name.text, kept.size());
  t_name.size = kept.size();
  t_name.set = true;
  platform::set_os_thread_name(name);
}

std::string thread_name() {
  if (!t_name.set) return "<unnamed>";
  return std::string(t_name.text, t_name.size);
}

}  // namespace kivo::log
