/*
 * Checks the log file and the panic records written to it. init_log opens kivo_vesk.log for the
 * whole process, record and the level functions append to it, and close_log_for_tests shuts it, so
 * LogTest gives each test its own directory and closes the log afterwards. Tests read the file
 * back while the log is still open, which needs each record to reach the file at once. The panic
 * tests crash a child process and inspect the log it leaves behind.
 */
#include "utils/log.h"

#include "platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivo::log {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps carriage returns, which text mode on Windows would hide from the line-ending
// check.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts how often it was formatted, to see that disabled records are never formatted.
struct Counted {
  // format() receives a const value, so the count is kept outside, through a pointer to the test's
  // variable.
  int* count;
};

}  // namespace
}  // namespace kivo::log

// A specialisation has to stand in a namespace that encloses the fmt template, so kivo::log is
// closed before it and reopened after.
template <>
struct fmt::formatter<kivo::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const kivo::log::Counted& value, fmt::format_context& ctx) const {
    ++*value.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace kivo::log {
namespace {

// Each test gets a fresh directory and leaves the process-wide log closed. The directory's
// name is the same in a death test's child process, which may be a new run of this program,
// and differs between builds that run the same test at the same time.
class LogTest : public testing::Test {
 protected:
  LogTest() {
    auto program = platform::executable_path().value_or("");
    auto name = fmt::format("kivo-log-{}-{:x}",
                            testing::UnitTest::GetInstance()->current_test_info()->name(),
                            std::hash<std::string>{}(program.generic_string()));
    dir_ = fs::temp_directory_path() / name;
    // Not emptied first: in a death test's child that would delete the parent's open log.
    fs::create_directories(dir_);
  }
  ~LogTest() override {
    // Closed first, because an open file can block its own removal on Windows. The error_code
    // overload below keeps a failed removal from throwing out of the destructor.
    close_log_for_tests();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path open_log() {
    auto path = init_log(dir_);
    EXPECT_EQ(path, dir_ / "kivo_vesk.log");
    return path.value_or(fs::path());
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Strips the leading "HH:MM:SS " of a record, failing when it is not there.
std::string without_time(const std::string& line) {
  static const std::regex time("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ");
  EXPECT_TRUE(std::regex_search(line, time)) << line;
  // The time takes eight characters and a space. A shorter line is returned whole, because substr
  // would throw for a start past the end.
  return line.size() >= 9 ? line.substr(9) : line;
}

TEST_F(LogTest, RecordLayoutPerLevel) {
  struct Case {
    Level level;
    const char* file;
    int line;
    const char* expected;
  };
  // Error, Warn and Info omit the target; Debug adds it, and Trace adds file and line as well. A
  // line of 0 or a null file is printed as <unknown>.
  const Case cases[] = {
      {Level::Error, "a.cpp", 7, "[ERROR] message"},
      {Level::Warn, "a.cpp", 7, "[WARN] message"},
      {Level::Info, "a.cpp", 7, "[INFO] message"},
      {Level::Debug, "a.cpp", 7, "[DEBUG] kivo_vesk::sdk: message"},
      {Level::Trace, "src/a.cpp", 7, "[TRACE] kivo_vesk::sdk: [src/a.cpp:7] message"},
      {Level::Trace, "a.cpp", 0, "[TRACE] kivo_vesk::sdk: [a.cpp:<unknown>] message"},
      {Level::Trace, nullptr, 0, "[TRACE] kivo_vesk::sdk: [<unknown>:<unknown>] message"},
  };
  fs::path path = open_log();
  for (const auto& c : cases) record(c.level, "kivo_vesk::sdk", "message", c.file, c.line);

  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(without_time(lines[i]), cases[i].expected);
}

TEST_F(LogTest, MessagesAreWrittenUnchangedAndEndWithLineFeed) {
  fs::path path = open_log();
  info("{} of {} with {{braces}}", 1, "2");
  // record takes finished text, so its "{}" stays as it is, whereas info and the other level
  // functions treat their first argument as a format string. The embedded line feed spreads this
  // one record over two lines, the second without a time, so four records give five lines.
  record(Level::Info, kTarget, "two\nlines and {} as text");
  warn("{:>5}|", "x");
  error("plain");

  std::string text = read_file(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(without_time(lines[0]), "[INFO] 1 of 2 with {braces}");
  EXPECT_EQ(without_time(lines[1]), "[INFO] two");
  EXPECT_EQ(lines[2], "lines and {} as text");
  EXPECT_EQ(without_time(lines[3]), "[WARN]     x|");
  EXPECT_EQ(without_time(lines[4]), "[ERROR] plain");
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogTest, NothingIsFormattedOrWrittenWhileClosed) {
  int formatted = 0;
  EXPECT_FALSE(enabled(Level::Error));
  error("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);

  fs::path path = open_log();
  EXPECT_TRUE(enabled(Level::Trace));
  EXPECT_FALSE(enabled(Level::Off));
  error("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);

  close_log_for_tests();
  error("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(without_time(lines[0]), "[ERROR] counted");
}

TEST_F(LogTest, SecondStartEmptiesTheLog) {
  fs::path path = open_log();
  info("from the first start");
  close_log_for_tests();
  // Without this check the test would pass even if nothing had been written before the second
  // start.
  ASSERT_FALSE(read_file(path).empty());

  open_log();
  EXPECT_EQ(read_file(path), "");
  info("second");
  EXPECT_EQ(read_lines(path).size(), 1u);
}

TEST_F(LogTest, CreatesMissingDirectoriesWithParents) {
  fs::path nested = dir() / "a" / "b" / "c";
  auto path = init_log(nested);
  ASSERT_EQ(path, nested / "kivo_vesk.log");
  info("here");
  EXPECT_EQ(read_lines(*path).size(), 1u);
}

TEST_F(LogTest, WithoutDirectoryTheWorkingDirectoryIsUsed) {
  fs::path before = fs::current_path();
  fs::current_path(dir());
  auto path = init_log(std::nullopt);
  // The working directory belongs to the whole process, so it is restored before an ASSERT can
  // leave the test.
  fs::current_path(before);
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(fs::equivalent(path->parent_path(), dir()));
  EXPECT_EQ(path->filename(), "kivo_vesk.log");
}

#ifndef _WIN32  // the roaming folder is redirected through $APPDATA only by the Linux stand-in

// Sets $APPDATA for one scope and puts back the earlier state, including the difference between
// unset and empty.
class ScopedAppData {
 public:
  explicit ScopedAppData(const fs::path& value) {
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("APPDATA")) old_ = old;
    setenv("APPDATA", value.c_str(), 1);
  }
  ~ScopedAppData() { old_ ? setenv("APPDATA", old_->c_str(), 1) : unsetenv("APPDATA"); }

 private:
  std::optional<std::string> old_;
};

TEST_F(LogTest, FallsBackToTheRoamingFolderWhenTheDirectoryCannotBeCreated) {
  // A regular file stands where a directory is needed, so creating file/logs fails whatever the
  // user's rights. The temporary stream closes at the end of this statement.
  std::ofstream(dir() / "file") << "a regular file";
  ScopedAppData appdata(dir() / "roaming");

  auto path = init_log(dir() / "file" / "logs");
  ASSERT_EQ(path, dir() / "roaming" / "KIVO Vesk" / "kivo_vesk.log");
  info("fallback");
  EXPECT_EQ(read_lines(*path).size(), 1u);
}

TEST_F(LogTest, LogsNothingWhenTheRoamingFolderFailsToo) {
  std::ofstream(dir() / "file") << "a regular file";
  // The roaming folder is now the regular file itself, so the second location fails as well.
  ScopedAppData appdata(dir() / "file");

  EXPECT_EQ(init_log(dir() / "file" / "logs"), std::nullopt);
  EXPECT_FALSE(enabled(Level::Error));
}

#endif

TEST_F(LogTest, RecordsOfConcurrentThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  fs::path path = open_log();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long enough that a torn write would show.
      std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) info("{} {} {}", t, i, payload);
    });
  }
  for (auto& thread : threads) thread.join();

  auto lines = read_lines(path);
  // 8 threads times 200 records give 1600 lines; a lost or split record changes the count.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kRecords});
  std::set<std::pair<int, int>> seen;
  // The third group takes one letter and \3{299} demands 299 more of it, 300 in all, so a letter
  // from another thread's payload breaks the match.
  static const std::regex record(R"(^\[INFO\] (\d+) (\d+) ([a-z])\3{299}$)");
  for (const auto& line : lines) {
    std::smatch match;
    std::string rest = without_time(line);
    ASSERT_TRUE(std::regex_match(rest, match, record)) << rest.substr(0, 80);
    int t = std::stoi(match[1]);
    EXPECT_EQ(match[3].str()[0], 'a' + t);
    seen.emplace(t, std::stoi(match[2]));
  }
  // The set drops repeats, so equal sizes mean that no pair of thread and record number was
  // written twice.
  EXPECT_EQ(seen.size(), lines.size());
}

// ---- panics ---------------------------------------------------------------------------------

TEST(Panic, FormatsThreadMessageLocationAndOneFramePerLine) {
  EXPECT_EQ(format_panic("worker", "index out of range", "src/a.cpp", 12, {}),
            "thread 'worker' panicked at 'index out of range': src/a.cpp:12");
  std::string text = format_panic("<unnamed>", "boom", "b.cpp", 3, {"first!f+0x1", "second+0x2"});
  EXPECT_THAT(text, testing::StartsWith("thread '<unnamed>' panicked at 'boom': b.cpp:3\n"));
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], testing::EndsWith("first!f+0x1"));
  EXPECT_THAT(lines[2], testing::EndsWith("second+0x2"));
}

TEST(Panic, ThreadNamesAreThreadLocal) {
  std::string unnamed, named, cut;
  // Runs in a thread of its own, so the names set here must leave the name of the test's thread
  // untouched. The join makes the captured strings readable afterwards.
  std::thread([&] {
    unnamed = thread_name();
    set_thread_name("script1");
    named = thread_name();
    // 62 ASCII bytes and then a three-byte character that does not fit into the 64 kept.
    set_thread_name(std::string(62, 'x') + "\xE2\x82\xAC");
    // 62 + 3 = 65 bytes exceed 64, and the cut drops the whole character, leaving 62 bytes rather
    // than a broken sequence.
    cut = thread_name();
  }).join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "script1");
  EXPECT_EQ(cut, std::string(62, 'x'));
  EXPECT_EQ(thread_name(), "<unnamed>");
}

using PanicDeathTest = LogTest;

// The lines of the log that belong to panic records, with the stack lines after each.
std::vector<std::string> panic_lines(const fs::path& path) {
  auto lines = read_lines(path);
  auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[ERROR] thread '") != std::string::npos;
  });
  // With no panic record, first equals the end and the result is empty; otherwise it holds that
  // record and everything after it.
  return std::vector<std::string>(first, lines.end());
}

int count_panics(const fs::path& path) {
  int count = 0;
  for (const auto& line : read_lines(path))
    count += line.find(" panicked at ") != std::string::npos;
  return count;
}

TEST_F(PanicDeathTest, BrokenInvariantIsRecordedWithThreadNameAndStack) {
  fs::path path = open_log();
  // The offset leads from this line to the KIVO_PANIC line below; a line added between them needs
  // a new offset.
  int line = __LINE__ + 5;
  // The block runs in a child process, so the hook and the thread name do not reach the test's own
  // process, while the log file on disk can be read by both.
  EXPECT_DEATH(
      {
        install_panic_hook();
        set_thread_name("vm-main");
        KIVO_PANIC("invariant broken");
      },
      "");
  auto lines = panic_lines(path);
  ASSERT_GE(lines.size(), 2u) << "a record and at least one stack line";
  EXPECT_EQ(without_time(lines[0]), fmt::format("[ERROR] thread 'vm-main' panicked at "
                                                "'invariant broken': {}:{}",
                                                __FILE__, line));
  EXPECT_EQ(count_panics(path), 1) << "the abort after the record is not recorded again";
}

TEST_F(PanicDeathTest, EscapedExceptionIsRecordedWithItsMessage) {
  fs::path path = open_log();
  // The exception leaves the thread function, which ends in std::terminate. No source location is
  // known there, so the record says <unknown>:0, but the message is still taken from the
  // exception.
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      "");
  auto lines = panic_lines(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(without_time(lines[0]),
            "[ERROR] thread '<unnamed>' panicked at 'escaped': <unknown>:0");
  EXPECT_EQ(count_panics(path), 1);
}

TEST_F(PanicDeathTest, AbortOutsideAPanicIsRecordedAsAFatalSignal) {
  fs::path path = open_log();
  EXPECT_DEATH(
      {
        install_panic_hook();
        set_thread_name("watcher");
        std::abort();
      },
      "");
  auto lines = panic_lines(path);
  ASSERT_FALSE(lines.empty());
  // abort raises SIGABRT; with no panic under way, the signal's name stands in for the message.
  EXPECT_EQ(without_time(lines[0]),
            "[ERROR] thread 'watcher' panicked at 'SIGABRT': <unknown>:0");
}

TEST_F(PanicDeathTest, PanicBeforeTheLogIsOpenLeavesNoRecord) {
  // Opening creates the empty file and yields its path; closing it leaves the hook without a log
  // to write to, so the file has to stay empty.
  fs::path path = open_log();
  close_log_for_tests();
  EXPECT_DEATH(
      {
        install_panic_hook();
        KIVO_PANIC("too early");
      },
      "");
  EXPECT_EQ(read_file(path), "");
}

}  // namespace
}  // namespace kivo::log
