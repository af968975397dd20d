// The one log of the process: kivo_vesk.log.
//
// Any thread may emit records. A record above the maximum level is not formatted at all; the
// maximum level is Off until `init_log` opened the file, then Trace. Each record is formatted
// and written under the file's lock, so records of different threads never interleave.
//
// Layout of a record (one line): "HH:MM:SS [LEVEL] " + (Debug/Trace: "target: ") +
// (Trace: "[file:line] ") + message + "\n".
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The default target of the runtime's own records.
inline constexpr std::string_view kTarget = "kivo_vesk";

namespace detail {
extern std::atomic<Level> max_level;
void write(Level level, std::string_view target, std::string_view message, const char* file,
           int line);
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline bool enabled(Level level) {
  return level != Level::Off &&
         static_cast<std::uint8_t>(level) <=
             static_cast<std::uint8_t>(detail::max_level.load(std::memory_order_relaxed));
}

// Writes one record whose message is `message` unchanged. `file` may be null (no location).
inline void record(Level level, std::string_view target, std::string_view message,
                   const char* file = nullptr, int line = 0) {
  if (enabled(level)) detail::write(level, target, message, file, line);
}

template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Error))
    detail::vwrite(Level::Error, kTarget, format, fmt::make_format_args(args...));
}
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Warn))
    detail::vwrite(Level::Warn, kTarget, format, fmt::make_format_args(args...));
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Info))
    detail::vwrite(Level::Info, kTarget, format, fmt::make_format_args(args...));
}

// Opens the log: in `directory` when given, else in the current working directory; on failure
// in the roaming application-data folder joined with "KIVO Vesk"; on failure there nothing is
// logged for the rest of the process. Creates missing directories and truncates the file.
// Returns the path of the open log, if any. Called once, at start-up.
std::optional<std::filesystem::path> init_log(const std::optional<std::filesystem::path>& directory);

// From now on a record waits for the log lock a bounded time only, then writes anyway: for the
// last records at process end, when a thread ended inside a write may hold the lock for ever.
void stop_waiting_for_writers();

// Closes the log and sets the maximum level back to Off (tests only).
void close_log_for_tests();

// ---- panics -----------------------------------------------------------------------------

// Installs the handlers that turn a panic into an Error record with target "panic":
// std::terminate (an escaped exception), fatal signals or unhandled structured exceptions.
// The process still goes down afterwards.
void install_panic_hook();

// A broken internal invariant: records "thread '{name}' panicked at '{message}': {file}:{line}"
// plus the stack trace, then aborts. Never returns.
[[noreturn]] void panic(std::string_view message, const char* file, int line);

// Formats the panic record's message (pure; the stack lines are appended one per line).
std::string format_panic(std::string_view thread_name, std::string_view message,
                         std::string_view file, int line,
                         const std::vector<std::string>& stack);

// The name the panic record shows for the calling thread: what `set_thread_name` set on it,
// or "<unnamed>".
void set_thread_name(std::string_view name);
std::string thread_name();

}  // namespace kivo::log

#define KIVO_PANIC(message) ::kivo::log::panic((message), __FILE__, __LINE__)
