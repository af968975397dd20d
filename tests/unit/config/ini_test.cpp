/*
 * Checks the INI reader and writer that the configuration is built on. parse_ini turns text into a
 * document of named sections with ordered key and value pairs, or into an error with a line
 * number, and write_ini turns a document back into text. The reader is tested with tables of
 * texts, one for valid input and one for faults; the writer is tested against exact bytes and by
 * reading its output back. The two halves depend on each other: whatever the reader trims, splits
 * or skips, the writer has to escape or quote.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace kivo::config {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A compact spelling of a document for expectations: "[name]k=v|k=v" per section.
std::string describe(const IniDocument& document) {
  // Adds no escaping of its own, so a section named "a]b" shows as "[a]b]". Keys before the first
  // header belong to a section with an empty name and show after "[]".
  std::string out;
  for (const auto& section : document.sections) {
    out += "[" + section.name + "]";
    for (std::size_t i = 0; i < section.entries.size(); ++i) {
      if (i > 0) out += "|";
      out += section.entries[i].first + "=" + section.entries[i].second;
    }
  }
  return out;
}

struct ReadCase {
  // Last part of the test's name: letters, digits and underscores only, and unique in the list.
  const char* what;
  std::string text;
  std::string expected;  // describe() of the document
};

class IniReader : public testing::TestWithParam<ReadCase> {};

TEST_P(IniReader, Reads) {
  const auto document = parse_ini(GetParam().text);
  // The error is read only when the assertion fails, which matters because a document that parsed
  // has none.
  ASSERT_TRUE(document.has_value()) << document.error().line << ": " << document.error().message;
  EXPECT_EQ(describe(*document), GetParam().expected);
}

// A hex escape takes exactly four digits: \x0041 gives A and \x00e9 gives the two UTF-8 bytes C3
// A9, while \x4g stays as written. Unknown escapes keep their backslash, so C:\Games\logs needs no
// doubling. A repeated header adds to the earlier section, but a repeated key is kept as a second
// entry. One literal is split before "A" because C++ would otherwise read that letter as part of
// the hex escape.
INSTANTIATE_TEST_SUITE_P(
    IniCases, IniReader,
    testing::Values(
        ReadCase{"crlf_and_lf", "[A]\r\nx=1\r\n[B]\ny=2\n", "[A]x=1[B]y=2"},
        ReadCase{"no_final_newline", "[A]\nx=1", "[A]x=1"},
        ReadCase{"comments_and_blank_lines", "; c\n# c\n\n  [A]  \n  ; c\nx=1\n", "[A]x=1"},
        ReadCase{"trims_names_and_values", "[ A ]\n  key  =  some value  \n",
                 "[A]key=some value"},
        // NBSP, ideographic space, em space: white space like everywhere else
        ReadCase{"trims_unicode_white_space",
                 "[\xE3\x80\x80" "A\xC2\xA0]\n\xC2\xA0key\xE2\x80\x83=\xE3\x80\x80value\xC2\xA0\n",
                 "[A]key=value"},
        ReadCase{"keys_before_any_header", "x=1\n[A]\ny=2\n", "[]x=1[A]y=2"},
        ReadCase{"case_sensitive", "[a]\nK=1\n[A]\nk=2\n", "[a]K=1[A]k=2"},
        ReadCase{"repeated_header_continues", "[A]\nx=1\n[B]\n[A]\ny=2\n", "[A]x=1|y=2[B]"},
        ReadCase{"duplicate_keys_kept", "[A]\nx=1\nx=2\n", "[A]x=1|x=2"},
        ReadCase{"empty_value", "[A]\nx=\n", "[A]x="},
        ReadCase{"value_keeps_later_equals", "[A]\nx=a=b\n", "[A]x=a=b"},
        ReadCase{"semicolon_inside_value_is_text", "[A]\nx=1 ; not a comment\n",
                 "[A]x=1 ; not a comment"},
        ReadCase{"double_quotes_keep_spaces", "[A]\nx=\"  a b  \"\n", "[A]x=  a b  "},
        ReadCase{"single_quotes", "[A]\nx='q\"uote'\n", "[A]x=q\"uote"},
        ReadCase{"comment_after_quoted_value", "[A]\nx=\"v\" ; c\n", "[A]x=v"},
        ReadCase{"comment_after_header", "[A] # c\nx=1\n", "[A]x=1"},
        ReadCase{"escapes", "[A]\nx=\\\\\\\"\\'\\;\\#\\=\\:\\t\\x0041\\x00e9\n",
                 "[A]x=\\\"';#=:\tA\xC3\xA9"},
        ReadCase{"escaped_quote_inside_quotes", "[A]\nx=\"a\\\"b\"\n", "[A]x=a\"b"},
        ReadCase{"escaped_equals_in_key", "[A]\na\\=b=c\n", "[A]a=b=c"},
        ReadCase{"escaped_bracket_in_header", "[a\\x005Db]\n", "[a]b]"},
        ReadCase{"unknown_escape_kept", "[A]\nx=C:\\Games\\logs\n", "[A]x=C:\\Games\\logs"},
        ReadCase{"short_hex_escape_kept", "[A]\nx=\\x4g\n", "[A]x=\\x4g"},
        ReadCase{"trailing_backslash_kept", "[A]\nx=a\\\n", "[A]x=a\\"},
        ReadCase{"utf8_byte_order_mark", "\xEF\xBB\xBF[A]\r\nx=1\r\n", "[A]x=1"},
        ReadCase{"empty_text", "", ""}),
    [](const auto& info) { return std::string(info.param.what); });

// Stands outside the table because the expected value needs an explicit length: built from the
// literal alone, the string would end at the zero byte and hold just "a".
TEST(IniReader, ReadsEscapedNul) {
  const auto document = parse_ini("[A]\nx=a\\0b\n");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(*document->sections[0].find("x"), std::string("a\0b", 3));
}

struct FaultCase {
  const char* what;
  std::string text;
  int line;
};

class IniReaderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(IniReaderFault, ReportsLine) {
  const auto document = parse_ini(GetParam().text);
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().line, GetParam().line);
  // The wording of the message is left open; only its presence is checked.
  EXPECT_FALSE(document.error().message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    IniCases, IniReaderFault,
    testing::Values(FaultCase{"unclosed_header", "[A]\r\nx=1\r\n[B\r\n", 3},
                    FaultCase{"text_after_header", "[A] x\n", 1},
                    FaultCase{"line_without_equals", "[A]\n\njust text\n", 3},
                    FaultCase{"unterminated_quote", "[A]\nx=\"abc\n", 2},
                    FaultCase{"text_after_quote", "[A]\nx='a' b\n", 2}),
    [](const auto& info) { return std::string(info.param.what); });

// Duplicates stay in the document, so it is find that decides: the first "x" wins and gives "1".
// Names match by exact case, and a miss gives a null pointer. The "x" of [B] plays no part in a
// search within [A].
TEST(IniReader, FindsFirstSectionAndFirstKey) {
  const auto document = parse_ini("[A]\nx=1\nx=2\n[B]\nx=3\n");
  ASSERT_TRUE(document.has_value());
  const IniSection* a = document->find("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a->find("x"), "1");
  EXPECT_EQ(a->find("X"), nullptr);
  EXPECT_EQ(document->find("a"), nullptr);
}

// The empty line goes between sections only, so the text ends right after the last entry, and a
// section without entries still gets its header.
TEST(IniWriter, WritesCrLfWithEmptyLineBetweenSections) {
  IniDocument document;
  document.sections.push_back({"A", {{"x", "1"}, {"y", ""}}});
  document.sections.push_back({"Empty", {}});
  document.sections.push_back({"B", {{"z", "a b"}}});
  EXPECT_EQ(write_ini(document), "[A]\r\nx=1\r\ny=\r\n\r\n[Empty]\r\n\r\n[B]\r\nz=a b\r\n");
}

TEST(IniWriter, EscapesBackslashesAndControlCharacters) {
  IniDocument document;
  // The explicit length of 8 keeps the final zero byte in the value. Control characters with a
  // short escape use it; the others get four hex digits, as 0x7F does with \x007F.
  document.sections.push_back(
      {"S", {{"path", "C:\\logs\\a"}, {"ctl", std::string("\t\r\n\a\b\x01\x7F\0", 8)}}});
  EXPECT_EQ(write_ini(document),
            "[S]\r\npath=C:\\\\logs\\\\a\r\nctl=\\t\\r\\n\\a\\b\\x0001\\x007F\\0\r\n");
}

// Whatever the writer produces reads back as the same document.
TEST(IniWriter, RoundTripsAwkwardNamesAndValues) {
  IniDocument document;
  // a first key that begins with a byte-order mark, which the reader skips at the file's start
  document.sections.push_back({"", {{"\xEF\xBB\xBFtop", "level"}, {"top", "level"}}});
  document.sections.push_back({" sp ace] [x", {
      {"a=b", "c=d"},
      {";semi", "#hash"},
      {"#hash", ";semi"},
      {"[bracket", "[v]"},
      {" padded ", "  padded  "},
      {"quotes", "\"quoted\""},
      {"single", "'x'"},
      {"nul", std::string("a\0b", 3)},
      {"ctl\n", "line\r\nbreak\x1F"},
      {"unicode", "\xC3\xA9\xE2\x82\xAC"},
      {"backslash\\", "\\x0041\\"},
      {"empty", ""},
      {"\xC2\xA0nbsp\xE3\x80\x80", "\xE2\x80\xA8 \xC2\x85"},  // white space at the ends, or only
      {"\xE3\x80\x80", "\xC2\xA0"},
  }});
  document.sections.push_back({"\xE3\x80\x80wide\xC2\xA0", {}});
  document.sections.push_back({"Empty", {}});
  const std::string text = write_ini(document);
  const auto read = parse_ini(text);
  ASSERT_TRUE(read.has_value()) << read.error().line << ": " << read.error().message << "\n"
                                << text;
  // Must stop the test on failure, because the loop below indexes the read sections by the count
  // of the written ones.
  ASSERT_EQ(read->sections.size(), document.sections.size()) << text;
  for (std::size_t i = 0; i < document.sections.size(); ++i) {
    EXPECT_EQ(read->sections[i].name, document.sections[i].name);
    EXPECT_EQ(read->sections[i].entries, document.sections[i].entries) << text;
  }
}

// The unnamed section stands for keys before any header. With none to write it leaves no trace,
// not even the empty line that would otherwise separate it from [A].
TEST(IniWriter, SkipsEmptyUnnamedLeadingSection) {
  IniDocument document;
  document.sections.push_back({"", {}});
  document.sections.push_back({"A", {{"x", "1"}}});
  EXPECT_EQ(write_ini(document), "[A]\r\nx=1\r\n");
}

}  // namespace
}  // namespace kivo::config
