#include "tessel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "sdk/sdk.h"
#include "utils/temp_tree.h"

namespace kivo::tessel {
namespace {

namespace fs = std::filesystem;

TEST(TesselLines, OneStringPerLineEscapedForJson) {
  struct Case {
    std::string_view file;
    std::string_view json;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", "[]"},
      {"a\n\nb\"c\n", R"(["a","","b\"c"])"},
      {"a\r\n\r\nb\"c\r\n", R"(["a","","b\"c"])"},  // CR LF gives the same array as LF
      {"a\r\nb", R"(["a","b"])"},                   // a last line without a line feed counts
      {"\n", R"([""])"},
      {"\r\n\r\n", R"(["",""])"},
      // A CR that ends no line stays in the text, as does one at the very end.
      {"a\rb\r\n", R"(["a\rb"])"},
      {"a\r", R"(["a\r"])"},
      {"x\ty\\z/", R"(["x\ty\\z/"])"},
      {"\b\f\x01\x1f\x1a after", R"(["\b\f\u0001\u001f\u001a after"])"},
      {"\0\n"sv, R"(["\u0000"])"},
      // From 0x20 up every byte is copied: UTF-8, DEL, and bytes that are no UTF-8 at all.
      {"\x7f \xc3\xa9 \xe2\x82\xac \xff\xfe", "[\"\x7f \xc3\xa9 \xe2\x82\xac \xff\xfe\"]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines_json(c.file), c.json) << testing::PrintToString(std::string(c.file));
}

TEST(TesselSdkCheck, RefusesOnlyAnOlderRuntime) {
  EXPECT_TRUE(check_sdk(KIVO_SDK_VERSION).has_value());
  EXPECT_TRUE(check_sdk(KIVO_SDK_VERSION + 1).has_value());
  const auto older = check_sdk(KIVO_SDK_VERSION - 1);
  ASSERT_FALSE(older.has_value());
  EXPECT_NE(older.error().find("Tessel 1.2"), std::string::npos) << older.error();
  EXPECT_NE(older.error().find(std::to_string(KIVO_SDK_VERSION - 1)), std::string::npos)
      << older.error();
}

TEST(TesselFiles, ReadBackByteForByteUnderANonAsciiFolder) {
  test::TempTree tree;
  // UTF-8 for "日本 é": Windows must not take it in its ANSI code page.
  const std::string folder = "\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9";
  const fs::path dir = tree.root() / path_from_utf8(folder);
  fs::create_directories(dir);
  // The folder carries the name meant, not its bytes read in another code page.
  const std::u8string name = fs::directory_iterator(tree.root())->path().filename().u8string();
  EXPECT_EQ(std::string(name.begin(), name.end()), folder);
  // CR LF and a Ctrl-Z mid-file: text mode would fold the one and stop at the other.
  const std::string bytes = std::string("a\r\nb\x1a\r\nc\0d", 10);
  const fs::path file = dir / path_from_utf8("lines.txt");
  ASSERT_TRUE(write_file(file, "something longer than what follows, to be truncated"));
  ASSERT_TRUE(write_file(file, bytes));
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(lines_json(*read_file(file)), R"(["a","b\u001a","c\u0000d"])");
}

TEST(TesselFiles, WhatIsNoReadableRegularFileFails) {
  test::TempTree tree;
  EXPECT_FALSE(read_file(tree.root() / "missing.txt").has_value());
  EXPECT_FALSE(read_file(tree.dir("folder.txt")).has_value());
  EXPECT_FALSE(write_file(tree.root() / "missing" / "file.d.ts", "x").has_value());
  EXPECT_FALSE(write_file(tree.dir("taken.d.ts"), "x").has_value());
}

// The typings make an import a string array for the type checker: a line is a string, and not
// something that takes any type. One checker run over every file (each start takes seconds):
// the errors must be those of the files that misuse an import, and only those.
TEST(TesselTypings, ImportsOfBothPatternsAreStringArrays) {
  // Every line ends in CR LF, whichever platform wrote the file.
  EXPECT_EQ(std::ranges::count(kTypings, '\n'), std::ranges::count(kTypings, '\r'));
  EXPECT_TRUE(kTypings.ends_with("}\r\n"));
  const char* tsc = std::getenv("KIVO_TSC");
  if (!tsc || !*tsc) GTEST_SKIP() << "KIVO_TSC names no type checker";
  struct Case {
    const char* file;
    const char* source;
    bool accepted;
  };
  const Case cases[] = {
      {"use.ts",
       "import a from './notes.txt';\nimport b from './notes.text';\n"
       "const first: string | undefined = a[0];\nconst all: string[] = b;\n"
       "export { first, all };\n",
       true},
      {"line_as_number.ts",
       "import a from './notes.txt';\nconst wrong: number = a[0];\nexport { wrong };\n", false},
      {"lines_as_numbers.ts",
       "import b from './notes.text';\nconst wrong: number[] = b;\nexport { wrong };\n", false},
  };
  test::TempTree tree;
  ASSERT_TRUE(write_file(tree.root() / std::string(kTypingsFile), kTypings));
  std::string command = fmt::format(
      "\"{}\" --noEmit --strict --module esnext --moduleResolution bundler \"{}\"", tsc,
      (tree.root() / std::string(kTypingsFile)).string());
  for (const auto& c : cases)
    command += fmt::format(" \"{}\"", tree.file(c.file, c.source).string());
  const fs::path output = tree.root() / "tsc.out";
  command += fmt::format(" > \"{}\" 2>&1", output.string());
  EXPECT_NE(std::system(command.c_str()), 0);
  std::ifstream in(output);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  for (const auto& c : cases) {
    const bool has_errors = text.find(std::string(c.file) + "(") != std::string::npos;
    EXPECT_EQ(has_errors, !c.accepted) << c.file << ":\n" << text;
  }
}

}  // namespace
}  // namespace kivo::tessel
