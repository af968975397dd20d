// The Parvin plug-in's INI commands without a runtime: what each stores and flags, the texts it
// writes and the buffers it must not overflow. Runs on Linux and, in the Windows stage, over
// the system's profile functions.
#include "ini_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace kivo::parvin {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class ParvinFiles : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() /
           ("kivo-parvin-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }

  fs::path make(const std::string& name, std::string_view bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }

 private:
  fs::path dir_;
};

TEST(ParvinText, WrittenNumbersLookLikePrintf) {
  struct Case {
    float value;
    const char* text;
  };
  const Case floats[] = {
      {0.5f, "0.5"},           {1e20f, "1e+20"},          {3.0f, "3"},
      {-0.25f, "-0.25"},       {1.0f / 3.0f, "0.333333"}, {123456789.0f, "1.23457e+08"},
      {1e-5f, "1e-05"},        {0.1f, "0.1"},             {0.0f, "0"},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  for (const auto& c : floats) EXPECT_EQ(format_float(c.value), c.text);
  EXPECT_EQ(format_int(-5), "-5");
  EXPECT_EQ(format_int(INT32_MIN), "-2147483648");
}

TEST(ParvinText, ReadNumbersTakeTheLeadingNumber) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    float value;
  };
  const Case cases[] = {
      {"2.5", 2.5f},      {" \t-1.5e3xyz", -1500.0f}, {"+.5", 0.5f},   {"7.", 7.0f},
      {"1e", 1.0f},       {"1e+", 1.0f},              {"3,5", 3.0f},   {"0x10", 16.0f},
      {"-0x1p-1", -0.5f}, {"0x", 0.0f},               {"0xg", 0.0f},   {"inf", inf},
      {"-Infinity", -inf}, {"1e400", inf},            {"-1e400", -inf}, {"1e-400", 0.0f},
      {"1e39", inf},      {"3.4028235e38", 3.4028235e38f},  {"abc", 0.0f},              {"", 0.0f},      {"--5", 0.0f},
      {"+-5", 0.0f},      {"- 5", 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(parse_float("nan")));
}

TEST(ParvinText, ArgumentsAreCutBeforeACharacterThatDoesNotFit) {
  char buffer[kTextBytes];
  // strncpy left no NUL: the argument filled the buffer
  std::memset(buffer, 'a', sizeof buffer);
  EXPECT_EQ(text_argument(buffer, sizeof buffer), std::string(kTextBytes - 1, 'a'));
  // "é" takes bytes 126 and 127: only its first would fit
  std::memcpy(buffer + 126, "\xC3\xA9", 2);
  EXPECT_EQ(text_argument(buffer, sizeof buffer), std::string(126, 'a'));
  // "é" in bytes 125 and 126 and a NUL after it: the argument fits whole
  std::memcpy(buffer + 125, "\xC3\xA9", 3);
  EXPECT_EQ(text_argument(buffer, sizeof buffer), std::string(125, 'a') + "\xC3\xA9");
  EXPECT_EQ(text_argument("short\0junk", 11), "short");

  EXPECT_EQ(cut_utf8("a\xF0\x9F\x98\x80z", 4), "a");
  EXPECT_EQ(cut_utf8("a\xF0\x9F\x98\x80z", 5), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_units("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), 5u);
}

// What each read stores and flags, for the values a script meets.
TEST_F(ParvinFiles, ReadsStoreAndFlagByTheirRules) {
  const std::string file = utf8(make("game.ini",
                                     "[Game]\n"
                                     "Lives=3\n"
                                     "Speed=2.5\n"
                                     "Name=Player One\n"
                                     "Lowest=-2147483648\n"
                                     "Empty=\n"
                                     "Long=" + std::string(200, 'x') + "\n"));
  struct Case {
    std::string path;
    const char* key;
    IntRead int_read;
    FloatRead float_read;
    StringRead string_read;
  };
  const Case cases[] = {
      {file, "Lives", {3, true}, {3.0f, true}, {"3", true}},
      {file, "lives", {3, true}, {3.0f, true}, {"3", true}},
      {file, "Speed", {2, true}, {2.5f, true}, {"2.5", true}},
      {file, "Name", {0, true}, {0.0f, true}, {"Player One", true}},
      // the value that means "missing" to the integer read is read as a missing key
      {file, "Lowest", {kNoInt, false}, {-2147483648.0f, true}, {"-2147483648", true}},
      {file, "Empty", {kNoInt, false}, {0.0f, false}, {"", false}},
      {file, "Absent", {kNoInt, false}, {0.0f, false}, {"", false}},
      {file, "Long", {0, true}, {0.0f, true}, {std::string(127, 'x'), true}},
      {utf8(dir() / "missing.ini"), "Lives", {kNoInt, false}, {0.0f, false}, {"", false}},
  };
  for (const auto& c : cases) {
    const Entry entry{c.path, "Game", c.key};
    const IntRead i = read_int(entry);
    const FloatRead f = read_float(entry);
    const StringRead s = read_string(entry);
    EXPECT_EQ(i.value, c.int_read.value) << c.key;
    EXPECT_EQ(i.found, c.int_read.found) << c.key;
    EXPECT_EQ(f.value, c.float_read.value) << c.key;
    EXPECT_EQ(f.found, c.float_read.found) << c.key;
    EXPECT_EQ(s.text, c.string_read.text) << c.key;
    EXPECT_EQ(s.found, c.string_read.found) << c.key;
  }
}

// A value of 64 characters (192 bytes) fits the 128-unit read but not the 128-byte result.
TEST_F(ParvinFiles, StringResultIsCutToWholeCharacters) {
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xE6\x97\xA5";
  // the byte-order mark makes the file UTF-8 for the Windows functions too
  const std::string file = utf8(make("wide.ini", "\xEF\xBB\xBF[s]\nk=" + wide + "\n"));
  const StringRead read = read_string(Entry{file, "s", "k"});
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.text, wide.substr(0, 42 * 3));
}

TEST_F(ParvinFiles, WritesReadBackOrFailCleanly) {
  const std::string file = utf8(dir() / "saved.ini");
  struct Case {
    const char* section;
    const char* key;
    std::string value;
    bool written;
  };
  const Case cases[] = {
      {"Game", "Lives", format_int(-5), true},
      {"Game", "Scale", format_float(0.5f), true},
      {"Game", "Name", "Player One", true},
      {"Game", "Lives", format_int(7), true},
      {"Game", "Bad", "two\nlines", false},
      {"Game", "Bad", "carriage\rreturn", false},
      {"Game\n[Other", "Bad", "1", false},
      {"Game", "Bad\nX", "1", false},
      {"Game", "", "1", false},
      {"Game", "  ", "1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_text(Entry{file, c.section, c.key}, c.value), c.written) << c.key;
  EXPECT_EQ(read_int(Entry{file, "Game", "Lives"}).value, 7);
  EXPECT_EQ(read_float(Entry{file, "Game", "Scale"}).value, 0.5f);
  EXPECT_EQ(read_string(Entry{file, "Game", "Name"}).text, "Player One");
  EXPECT_FALSE(read_string(Entry{file, "Game", "Bad"}).found);
  EXPECT_FALSE(read_string(Entry{file, "Other", "Bad"}).found);

  EXPECT_FALSE(write_text(Entry{utf8(dir() / "no-folder" / "x.ini"), "s", "k"}, "1"));
  EXPECT_FALSE(fs::exists(dir() / "no-folder"));
}

// The Windows functions take a path of up to 259 UTF-16 units; a longer one must not reach them.
// The limit counts units, not bytes: "é" is two bytes and one unit.
TEST_F(ParvinFiles, PathsUpTo259UnitsAreUsed) {
  const fs::path folder = dir() / fs::path(std::u8string(100, u8'd') + u8"\u00e9");
  fs::create_directories(folder);
  // a file in the folder whose path takes exactly `units` units (each step adds one)
  auto path_of = [&](std::size_t units) {
    std::u8string name;
    while (utf16_units(utf8(folder / (name + u8".ini"))) < units)
      name += name.size() % 3 == 0 ? u8"\u00e9" : u8"n";
    return utf8(folder / (name + u8".ini"));
  };
  const std::string longest = path_of(kPathUnits - 1), too_long = path_of(kPathUnits);
  ASSERT_EQ(utf16_units(longest), 259u);
  ASSERT_GT(longest.size(), 259u);
  EXPECT_TRUE(write_text(Entry{longest, "s", "k"}, "1"));
  EXPECT_EQ(read_int(Entry{longest, "s", "k"}).value, 1);
  EXPECT_FALSE(write_text(Entry{too_long, "s", "k"}, "1"));
  EXPECT_FALSE(fs::exists(fs::path(std::u8string(too_long.begin(), too_long.end()))));
  EXPECT_FALSE(read_string(Entry{too_long, "s", "k"}).found);
}

}  // namespace
}  // namespace kivo::parvin
