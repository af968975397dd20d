#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>

#include "temp_tree.h"
#include "utils/utils.h"

namespace kivo::utils {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", true},  // 2, 3 and 4 bytes
      {std::string("nul\0inside", 10), true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},              // a lone continuation byte
      {"ok\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(utf8_or_empty(c.text), c.valid ? c.text : "") << testing::PrintToString(c.text);
  }
}

TEST(Utf8, ReplacesEachIllFormedSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string text;
    std::string valid;     // valid_utf8
    std::u16string utf16;  // utf8_to_utf16
  } cases[] = {
      {"", "", u""},
      {"caf\xC3\xA9 \xF0\x9D\x84\x9E", "caf\xC3\xA9 \xF0\x9D\x84\x9E", u"caf\u00E9 \U0001D11E"},
      {std::string("a\0b", 3), std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"a\xFF" "b", "a" + r + "b", u"a\uFFFD" "b"},
      {"\xE2\x82" "!", r + "!", u"\uFFFD!"},            // cut short: one replacement
      {"\xF0\x9F\x98", r, u"\uFFFD"},                  // cut short at the end
      {"\xC0\xAF", r + r, u"\uFFFD\uFFFD"},            // overlong: no lead can start it
      {"\xE0\x80\xAF", r + r + r, u"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", r + r + r + r, u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\x80", r + r, u"\uFFFD\uFFFD"},
      // A surrogate on its own: not UTF-8, but the script engine's spelling of a lone one.
      {"\xED\xA0\x80", r + r + r, u"\xD800"},
      {"\xED\xBF\xBF" "x", r + r + r + "x", u"\xDFFF" "x"},
      {"\xED\xA0\x80\xED\xB0\x80", r + r + r + r + r + r, u"\xD800\xDC00"},
      {"\xED\xA0", r + r, u"\uFFFD"},                   // cut short even as a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(utf8_to_utf16(c.text), c.utf16) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, PathsRoundTripAndRejectNonUnicode) {
  const std::string text = "KIVO/m\xC3\xB6" "d/\xF0\x9D\x84\x9E.js";
  EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);

  fs::path not_unicode;
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>)
    not_unicode = fs::path(std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'});
  else
    not_unicode = fs::path(std::string("a\xFF" "b"));
  EXPECT_EQ(path_to_utf8(not_unicode), std::nullopt);
}

// Bytes that are not UTF-8 are text: an overlong form of a space is no space.
TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x"},  // NBSP, ideographic, U+2028, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                      // U+200B is no White_Space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},                // overlong spaces
      {" \xFF ", "\xFF"},
      {" \xE2\x80", "\xE2\x80"},                                // cut short at the end
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim(text), trimmed) << testing::PrintToString(text);
}

TEST(Utf8Prefix, CutsOnlyBetweenCharacters) {
  const struct {
    std::string_view text;
    std::size_t bytes;
    std::string_view prefix;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xE2\x82\xAC", 3, "a"},  // the euro sign would be cut
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
      {"\xF0\x9D\x84\x9Ex", 4, "\xF0\x9D\x84\x9E"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.bytes), c.prefix) << c.text << " " << c.bytes;
}

// Only A-Z and a-z fold: other bytes, UTF-8 letters included, stay whatever the locale says.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  const std::string mixed = "Index.JS_09@[`{\xC3\x89\xC3\xA9";
  EXPECT_EQ(ascii_lower(mixed), "index.js_09@[`{\xC3\x89\xC3\xA9");
  EXPECT_EQ(ascii_upper(mixed), "INDEX.JS_09@[`{\xC3\x89\xC3\xA9");
  static_assert(ascii_lower('Z') == 'z' && ascii_upper('a') == 'A' && ascii_lower('@') == '@');

  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"CameraSetXYZ", "camerasetxyz", true},
      {"", "", true},
      {"index.js", "index.j", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
      {"@", "`", false},              // neighbours of the letter ranges
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(Hex, ReadsDigitsAfterAnOptionalPlusOrNothing) {
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0", 0u},
      {"52C5A0", 0x52C5A0u},
      {"52c5a0", 0x52C5A0u},
      {"+10", 0x10u},
      {"FFFFFFFF", 0xFFFFFFFFu},
      {"000000000401000", 0x401000u},  // leading zeros: only the value must fit
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"100000000", std::nullopt},
      {"FFFFFFFFF", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"1 0", std::nullopt},
      {"G1", std::nullopt},
      {"10h", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex(c.text), c.value) << '"' << c.text << '"';
}

TEST(JsStringLiteral, EscapesEverythingThatCouldEndTheLiteral) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CREATE_CAR", R"("CREATE_CAR")"},
      {R"(X");globalThis.pwned=1;(")", R"("X\");globalThis.pwned=1;(\"")"},
      {"a'b\\c", R"("a\'b\\c")"},
      {"\r\n\t", R"("\r\n\t")"},
      {std::string_view("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(js_string_literal(text), literal) << text;
}

// Every row must come back at once: a FIFO opened for reading would wait for a writer forever,
// and /dev/zero never ends.
TEST(ReadFile, ReadsRegularFilesOnlyAndSaysWhyNot) {
  kivo::test::TempTree tree;
  const fs::path good = tree.file("good.js", "log(1);\n");
  const fs::path directory = tree.dir("dir.js");
  // Sparse: nothing of it is written or read.
  const fs::path large = tree.file("large.js");
  fs::resize_file(large, kMaxReadBytes + 1);
  const struct {
    fs::path path;
    std::optional<ReadErrorKind> error;  // none: the file is read whole
    std::string text;                    // the bytes, or the error's message
  } common[] = {
      {good, std::nullopt, "log(1);\n"},
      {tree.root() / "missing.js", ReadErrorKind::NotFound, "not found"},
      {good / "below.js", ReadErrorKind::NotFound, "not found"},
      {directory, ReadErrorKind::NotRegular, "not a regular file (a directory)"},
      {large, ReadErrorKind::TooLarge, "larger than 64 MiB"},
  };
  std::vector rows(std::begin(common), std::end(common));
#ifndef _WIN32
  // Links are a privilege on Windows, and FIFOs and devices are not files there.
  const fs::path fifo = tree.root() / "f.js";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tree.root() / "z.js");
  fs::create_symlink(good, tree.root() / "link.js");
  fs::create_symlink(tree.root() / "gone.js", tree.root() / "dangling.js");
  rows.insert(rows.end(), {
      {fifo, ReadErrorKind::NotRegular, "not a regular file (a FIFO)"},
      {tree.root() / "z.js", ReadErrorKind::NotRegular, "not a regular file (a device)"},
      {tree.root() / "link.js", std::nullopt, "log(1);\n"},
      {tree.root() / "dangling.js", ReadErrorKind::NotFound, "not found"},
  });
#endif
  for (const auto& row : rows) {
    const auto result = read_file(row.path);
    if (!row.error) {
      EXPECT_EQ(result.value_or("<error>"), row.text) << row.path;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << row.path;
    EXPECT_EQ(result.error().kind, *row.error) << row.path;
    EXPECT_EQ(result.error().message, row.text) << row.path;
  }
}

// The bound holds for what is read, not only for the size the file reported.
TEST(ReadFile, BoundCountsTheBytesRead) {
  kivo::test::TempTree tree;
  const std::string text(200 * 1024 + 7, 'x');  // several reading chunks
  const fs::path file = tree.file("a.js", text);
  EXPECT_EQ(read_file(file, text.size()).value_or(""), text);
  const auto over = read_file(file, text.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ReadErrorKind::TooLarge);
  EXPECT_EQ(over.error().message, "larger than 204806 bytes");
#ifdef __linux__
  // Reports a size of 0 but has text: read to its end, in chunks.
  const auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  const auto cut = read_file("/proc/self/status", 4);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ReadErrorKind::TooLarge);
#endif
}

}  // namespace
}  // namespace kivo::utils
