// The private-profile functions. The same tables run against the Linux stand-in and, in the
// Windows stage, against the system's functions: a row that passes on one and fails on the
// other is a place where the stand-in does not behave like the real thing.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test. The system caches profiles by name and time stamp, so every
// case uses a file of its own instead of rewriting one between reads.
class Profile : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() /
           ("kivo-profile-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path file(const std::string& name) const { return dir_ / name; }

  fs::path make(const std::string& name, std::string_view bytes) const {
    std::ofstream(file(name), std::ios::binary) << bytes;
    return file(name);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path dir_;
};

TEST_F(Profile, ReadsStringsByTheSystemsRules) {
  struct Case {
    const char* content;  // null: no file
    const char* section;
    const char* key;
    std::size_t capacity;
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"[Settings]\nVolume=5\n", "Settings", "Volume", 128, "5", 1},
      {"[Settings]\nVolume=5\n", "sETTINGS", "VOLUME", 128, "5", 1},
      {"  [Settings]  \n   Volume   =   very loud  \n", "Settings", "Volume", 128, "very loud", 9},
      {"[Settings]\nVolume=5\n", " Settings ", "\tVolume ", 128, "5", 1},
      {"[a]\r\nk=v\r\n", "a", "k", 128, "v", 1},
      {"[a]\nk=last", "a", "k", 128, "last", 4},
      {"[a]\rk=old mac\r", "a", "k", 128, "old mac", 7},
      {"k=top\n[a]\nk=inside\n", "a", "k", 128, "inside", 6},
      {"[a] ; note\nk=3\n", "a", "k", 128, "3", 1},
      {"[a]\nk=x=y\n", "a", "k", 128, "x=y", 3},
      {"[a]\nk=1\nk=2\n", "a", "k", 128, "1", 1},
      {"[a]\n;k=1\nk=2\n", "a", "k", 128, "2", 1},
      // quotes
      {"[a]\nk=\"quoted value\"\n", "a", "k", 128, "quoted value", 12},
      {"[a]\nk='x y'\n", "a", "k", 128, "x y", 3},
      {"[a]\nk=\"  pad  \"\n", "a", "k", 128, "  pad  ", 7},
      {"[a]\nk=\"open\n", "a", "k", 128, "\"open", 5},
      {"[a]\nk=\"mixed'\n", "a", "k", 128, "\"mixed'", 7},
      {"[a]\nk=\"\n", "a", "k", 128, "\"", 1},
      {"[a]\nk=\"\"\n", "a", "k", 128, "", 0},
      // nothing there
      {nullptr, "a", "k", 128, "", 0},
      {"", "a", "k", 128, "", 0},
      {"[a]\nk=1\n", "b", "k", 128, "", 0},
      {"[a]\nk=1\n", "a", "other", 128, "", 0},
      {"[a]\nk=\n", "a", "k", 128, "", 0},
      {"[a]\nk\n", "a", "k", 128, "", 0},
      {"[a]\n;k=1\n", "a", "k", 128, "", 0},
      {"[a]\nx=1\n[b]\nk=2\n", "a", "k", 128, "", 0},
      {"[a]\nx=1\n[b]\n[a]\nk=2\n", "a", "k", 128, "", 0},
      // the buffer
      {"[a]\nk=abcdefghij\n", "a", "k", 5, "abcd", 4},
      {"[a]\nk=\"abcdefghij\"\n", "a", "k", 5, "abcd", 4},
      {"[a]\nk=abcdefghij\n", "a", "k", 1, "", 0},
      {"[a]\nk=abcdefghij\n", "a", "k", 0, "", 0},
      // a byte-order mark makes the file UTF-8 for the system too; lengths are UTF-16 units
      {"\xEF\xBB\xBF[a]\nk=h\xC3\xA9llo \xE6\x97\xA5\n", "a", "k", 128, "h\xC3\xA9llo \xE6\x97\xA5", 7},
      {"\xEF\xBB\xBF[a]\nk=a\xF0\x9F\x98\x80z\n", "a", "k", 128, "a\xF0\x9F\x98\x80z", 4},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string name = "read-" + std::to_string(index++) + ".ini";
    const fs::path path = c.content != nullptr ? make(name, c.content) : file(name);
    ProfileString got = profile_string(path, c.section, c.key, c.capacity);
    EXPECT_EQ(got.text, c.text) << "file " << testing::PrintToString(c.content ? c.content : "(none)")
                                << " [" << c.section << "] " << c.key << " capacity " << c.capacity;
    EXPECT_EQ(got.length, c.length) << "file " << testing::PrintToString(c.content ? c.content : "(none)");
  }
}

TEST_F(Profile, ReadsIntegersByTheSystemsRules) {
  constexpr std::int32_t kFallback = -99;
  struct Case {
    std::optional<std::string> value;  // none: no such key
    std::int32_t expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-13", -13},
      {"077", 77},
      {"0x1F", 31},
      {"0x1f", 31},
      {"-0x10", -16},
      {"0X1F", 0},
      {"0b101", 5},
      {"0o17", 15},
      {"0x", 0},
      {"12abc", 12},
      {"3.9", 3},
      {"1e3", 1},
      {"abc", 0},
      {"-", 0},
      {"- 5", 0},
      {"+-5", 0},
      {"\" 12\"", 12},
      {"4294967295", -1},
      {"2147483648", INT_MIN},
      {"-2147483648", INT_MIN},
      {"99999999999", 1215752191},
      // only the first 29 characters are read
      {std::string(40, '0') + "42", 0},
      {"", kFallback},
      {std::nullopt, kFallback},
  };
  int index = 0;
  for (const auto& c : cases) {
    std::string content = "[n]\n";
    if (c.value) content += "k=" + *c.value + "\n";
    const fs::path path = make("int-" + std::to_string(index++) + ".ini", content);
    EXPECT_EQ(profile_int(path, "n", "k", kFallback), c.expected)
        << "value " << testing::PrintToString(c.value.value_or("(no key)"));
  }
  EXPECT_EQ(profile_int(file("missing.ini"), "n", "k", kFallback), kFallback);
}

// What a written file holds, read back through the profile functions: every "key=value" line
// of `expected` under its section (lines are simple here: no quotes but a whole-value pair).
void expect_reads(const fs::path& path, std::string_view expected) {
  std::istringstream lines{std::string(expected)};
  std::string line, section;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t") + 1);
      return s;
    };
    std::string key = trim(line.substr(0, equals)), value = trim(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    EXPECT_EQ(profile_string(path, section, key, 256).text, value)
        << "[" << section << "] " << key << " in " << testing::PrintToString(std::string(expected));
  }
}

TEST_F(Profile, WritesChangeOnlyWhatTheyMust) {
  struct Case {
    const char* before;  // null: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;  // the stand-in's bytes; the system may lay the file out its own way
  };
  const Case cases[] = {
      {nullptr, "s", "k", "v", "[s]\nk=v\n"},
      {"", "s", "k", "v", "[s]\nk=v\n"},
      {"; just a note\n", "s", "k", "v", "; just a note\n[s]\nk=v\n"},
      {"; top\n[s]\na=1\n  k = old value\nb=2\n", "s", "k", "new",
       "; top\n[s]\na=1\n  k = new\nb=2\n"},
      {"[Sec]\nKey=1\n", "sec", "KEY", "2", "[Sec]\nKey=2\n"},
      {"[s]\nk=\nz=1\n", "s", "k", "v", "[s]\nk=v\nz=1\n"},
      {"[a]\nx=1\n; end of a\n\n[b]\ny=2\n", "a", "k", "v",
       "[a]\nx=1\n; end of a\nk=v\n\n[b]\ny=2\n"},
      {"[a]\nx=1\n", "b", "k", "v", "[a]\nx=1\n[b]\nk=v\n"},
      {"[a]\r\nx=1\r\n", "a", "k", "v", "[a]\r\nx=1\r\nk=v\r\n"},
      {"[a]\r\nx=1\r\n", "b", "k", "v", "[a]\r\nx=1\r\n[b]\r\nk=v\r\n"},
      {"[a]\nx=1", "a", "k", "v", "[a]\nx=1\nk=v"},
      {"[a]\nx=1", "b", "k", "v", "[a]\nx=1\n[b]\nk=v\n"},
      {"[a]\nx=1\n", "a", "k", "", "[a]\nx=1\nk=\n"},
      {"[a]\nx=1\n", "a", "k", "\"  spaced  \"", "[a]\nx=1\nk=\"  spaced  \"\n"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string name = "write-" + std::to_string(index++) + ".ini";
    const fs::path path = c.before != nullptr ? make(name, c.before) : file(name);
    auto written = write_profile_string(path, c.section, c.key, c.value);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    expect_reads(path, c.after);
#ifndef _WIN32
    EXPECT_EQ(read(path), c.after) << "before " << testing::PrintToString(c.before ? c.before : "(none)");
#endif
  }
}

TEST_F(Profile, WriteFailsWhereNoFileCanBe) {
  fs::create_directories(file("folder"));
  for (const fs::path& path : {file("missing") / "x.ini", file("folder")}) {
    auto written = write_profile_string(path, "s", "k", "v");
    ASSERT_FALSE(written.has_value()) << path;
    EXPECT_FALSE(written.error().message.empty());
  }
  EXPECT_FALSE(fs::exists(file("missing")));
  EXPECT_TRUE(fs::is_directory(file("folder")));
}

TEST_F(Profile, WritersOnSeveralThreadsKeepEachOthersKeys) {
  const fs::path path = file("shared.ini");
  constexpr int kThreads = 4, kWrites = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i)
        (void)write_profile_string(path, "s", "key" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(profile_int(path, "s", "key" + std::to_string(t), -1), kWrites - 1) << t;
}

#ifndef _WIN32

// The stand-in reads whatever is at the path; none of this may crash, hang or take long.
TEST_F(Profile, StandInSurvivesOddFiles) {
  // Binary junk around the entry: bytes that are not UTF-8 read as U+FFFD, one each.
  using namespace std::string_literals;
  const fs::path binary = make("binary.ini", "\x00\xFF\xFE junk\x00\n[a]\nk=\xFF\xFEok\xC3\n"s);
  ProfileString got = profile_string(binary, "a", "k", 128);
  EXPECT_EQ(got.text, "\xEF\xBF\xBD\xEF\xBF\xBDok\xEF\xBF\xBD");
  EXPECT_EQ(got.length, 5u);

  // A value longer than any buffer, and a character that would straddle the cut.
  const fs::path long_value = make("long.ini", "[a]\nk=" + std::string(100000, 'x') + "\nz=\xF0\x9F\x98\x80\n");
  EXPECT_EQ(profile_string(long_value, "a", "k", 128).length, 127u);
  EXPECT_EQ(profile_string(long_value, "a", "z", 2).text, "");

  // One megabyte on one line without a break, then a write behind it.
  const std::string line(1 << 20, 'y');
  const fs::path one_line = make("one-line.ini", line);
  EXPECT_EQ(profile_string(one_line, "a", "k", 128).length, 0u);
  ASSERT_TRUE(write_profile_string(one_line, "a", "k", "v").has_value());
  EXPECT_EQ(read(one_line), line + "\n[a]\nk=v\n");

  // Four million lines ended by CR alone: each line must not scan the rest of the file (that
  // took minutes).
  const fs::path carriage_returns = make("cr.ini", std::string(4 << 20, '\r') + "[a]\rk=end\r");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(profile_string(carriage_returns, "a", "k", 128).text, "end");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The stand-in writes names and value as they are matched and read: trimmed.
TEST_F(Profile, StandInTrimsWhatItWrites) {
  const fs::path path = make("trim.ini", "[a]\nx=1\n");
  ASSERT_TRUE(write_profile_string(path, " a ", "\tk ", " v ").has_value());
  ASSERT_TRUE(write_profile_string(path, " b ", " k ", " w ").has_value());
  EXPECT_EQ(read(path), "[a]\nx=1\nk=v\n[b]\nk=w\n");
}

TEST_F(Profile, StandInRefusesWhatIsNoRegularFile) {
  const fs::path fifo = file("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO that nobody writes would wait forever.
  EXPECT_EQ(profile_string(fifo, "a", "k", 128).length, 0u);
  EXPECT_EQ(profile_int(fifo, "a", "k", 7), 7);
  auto written = write_profile_string(fifo, "a", "k", "v");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "not a regular file");
  EXPECT_EQ(profile_string(file(""), "a", "k", 128).length, 0u);  // the directory itself
}

#endif

}  // namespace
}  // namespace kivo::platform
