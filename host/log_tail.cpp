#include "log_tail.h"

#include <array>
#include <chrono>
#include <system_error>

#include "config/config.h"
#include "platform/platform.h"

namespace kivo::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogName = "kivo_vesk.log";
constexpr auto kPollPeriod = std::chrono::milliseconds(20);

// Error records the runtime writes about its callers (plug-ins, the driving host) and its
// environment (files it could not read, a locked queue): none of them ends a script.
constexpr std::array<std::string_view, 22> kNotScriptEnds = {
    "RuntimeInit() ",
    "RuntimeNextTick() ",
    "Runtime has not been initialized",
    "TriggerEvent",
    "Event queue is locked",
    "RegisterCommand",
    "RegisterLoader",
    "GetSymbolAddress",
    "GetCwd failed",
    "SetHostName",
    "Plugin attempted",
    "Can't load plugin",
    "Can't load the compiled script",
    "Can't read the ",
    "Can't register a glob",
    "A file watcher handler failed",
    "Failed to ",
    "Self-hosted frame failed",
    "The self-hosted driver",
    "Runtime set-up",
    "NULL pointer in ",
    "String arguments are not supported",
};

bool is_time_stamp(std::string_view line) {
  // "HH:MM:SS [LEVEL] "
  if (line.size() < 11) return false;
  for (std::size_t i : {0, 1, 3, 4, 6, 7})
    if (line[i] < '0' || line[i] > '9') return false;
  return line[2] == ':' && line[5] == ':' && line[8] == ' ' && line[9] == '[';
}

// The file's bytes; none when it is not a regular file (kivo.ini may be anything a user made).
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer;
  while (file.read(buffer.data(), buffer.size()) || file.gcount() > 0)
    text.append(buffer.data(), static_cast<std::size_t>(file.gcount()));
  return text;
}

}  // namespace

bool ends_script(std::string_view message) {
  // A script's own log line: a command that failed and threw into the script, which may catch it.
  if (message.starts_with("[\"")) return false;
  // Script threads waiting for a turn that came late: the script goes on.
  if (message.starts_with("script ") && message.ends_with(" missed a notification")) return false;
  for (std::string_view prefix : kNotScriptEnds)
    if (message.starts_with(prefix)) return false;
  // What is left is the error report of a script (any text: the exception's), a failed start
  // ("Can't start the script ..."), a time-out ("script NAME, has timed out ...") and a script
  // ended by an internal error.
  return !message.empty();
}

std::vector<fs::path> log_candidates(const fs::path& config_dir) {
  std::vector<fs::path> candidates;
  if (std::optional<std::string> text = read_text(config_dir / "kivo.ini")) {
    if (auto document = config::parse_ini(*text)) {
      const config::IniSection* general = document->find("General");
      const std::string* directory = general ? general->find("LogDirectory") : nullptr;
      if (directory) {
        const auto first = directory->find_first_not_of(" \t");
        const auto last = directory->find_last_not_of(" \t");
        if (first != std::string::npos)
          candidates.push_back(fs::u8path(directory->substr(first, last - first + 1)) / kLogName);
      }
    }
  }
  if (auto cwd = platform::current_directory()) candidates.push_back(*cwd / kLogName);
  if (auto roaming = platform::roaming_app_data()) candidates.push_back(*roaming / "KIVO Vesk" / kLogName);
  return candidates;
}

bool LogTail::open(const std::vector<fs::path>& candidates, fs::file_time_type since) {
  std::lock_guard lock(mutex_);
  for (const fs::path& path : candidates) {
    std::error_code error;
    const auto written = fs::last_write_time(path, error);
    if (error || written < since) continue;
    file_.open(path, std::ios::binary);
    if (file_) return true;
    file_.clear();
  }
  return false;
}

void LogTail::poll() {
  std::lock_guard lock(mutex_);
  if (!file_.is_open()) return;
  file_.clear();
  file_.seekg(offset_);
  std::array<char, 4096> buffer;
  while (file_.read(buffer.data(), buffer.size()) || file_.gcount() > 0) {
    const auto count = file_.gcount();
    offset_ += count;
    partial_.append(buffer.data(), static_cast<std::size_t>(count));
  }
  // Whole lines only: the runtime may be half-way through a record.
  std::size_t start = 0;
  for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
    take_line(std::string_view(partial_).substr(start, end + 1 - start));
  partial_.erase(0, start);
  if (echo_) std::fflush(echo_);
}

void LogTail::take_line(std::string_view line) {
  if (echo_) std::fwrite(line.data(), 1, line.size(), echo_);
  if (!is_time_stamp(line) || !line.substr(9).starts_with("[ERROR] ")) return;
  std::string_view message = line.substr(17);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  ++errors_;
  last_error_ = std::string(message);
  if (counting_ && ends_script(message)) ++script_errors_;
}

void LogTail::start() {
  thread_ = std::thread([this] {
    std::unique_lock lock(wake_mutex_);
    while (!stopping_) {
      lock.unlock();
      poll();
      lock.lock();
      wake_.wait_for(lock, kPollPeriod, [this] { return stopping_; });
    }
  });
}

void LogTail::stop() {
  {
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LogTail::count_script_errors() {
  std::lock_guard lock(mutex_);
  counting_ = true;
}

int LogTail::script_errors() const {
  std::lock_guard lock(mutex_);
  return script_errors_;
}

std::optional<std::string> LogTail::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

int LogTail::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

}  // namespace kivo::host
