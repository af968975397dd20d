// Follows the runtime's log file while the host runs: echoes its lines to standard output as
// they are written and tells which of its records report a script that ended with an error.
// The SDK offers no way to read the log, so the host reads the file the runtime writes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivo::host {

// Whether an Error record's message (its first line) tells of a script that ended with an error:
// an error report (uncaught exception, failed load or transpilation), a failed start, a time-out
// or an internal error that ended a script. Scripts' own log lines ("[\"name\"] ...", where the
// unknown host's game commands fail by design) and the runtime's notes about its callers and its
// environment are not.
bool ends_script(std::string_view error_message);

// Where the runtime may have opened its log: the configured LogDirectory (read from
// `config_dir`/kivo.ini), the working directory, then the fallback in the roaming folder.
std::vector<std::filesystem::path> log_candidates(const std::filesystem::path& config_dir);

class LogTail {
 public:
  explicit LogTail(std::FILE* echo) : echo_(echo) {}
  ~LogTail() { stop(); }
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  // Follows the first candidate written since `since` (every start empties the log, so an older
  // file is another run's). False when there is none.
  bool open(const std::vector<std::filesystem::path>& candidates, std::filesystem::file_time_type since);
  // Reads the lines added since the last call. Any thread.
  void poll();
  // Polls on a thread of its own every few milliseconds until `stop`.
  void start();
  void stop();

  // From now on, Error records that end a script are counted.
  void count_script_errors();
  int script_errors() const;
  // The message of the last Error record read, and how many there were.
  std::optional<std::string> last_error() const;
  int errors() const;

 private:
  void take_line(std::string_view line);

  std::FILE* echo_;
  mutable std::mutex mutex_;
  std::ifstream file_;
  std::streamoff offset_ = 0;
  std::string partial_;
  bool counting_ = false;
  int script_errors_ = 0;
  int errors_ = 0;
  std::optional<std::string> last_error_;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kivo::host
