#include "runtime/ts/ts.h"
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace kivo::runtime::ts {

bool operator==(const SourceMapToken& a, const SourceMapToken& b) {
  return std::tie(a.generated_line, a.generated_column, a.source_line, a.source_column) ==
         std::tie(b.generated_line, b.generated_column, b.source_line, b.source_column);
}

void PrintTo(const SourceMapToken& t, std::ostream* os) {
  *os << "{" << t.generated_line << ":" << t.generated_column << " -> " << t.source_line << ":"
      << t.source_column << "}";
}

void PrintTo(SourceMapProblem problem, std::ostream* os) {
  switch (problem) {
    case SourceMapProblem::NoReference: *os << "NoReference"; return;
    case SourceMapProblem::NotEmbedded: *os << "NotEmbedded"; return;
    case SourceMapProblem::Undecodable: *os << "Undecodable"; return;
  }
}

namespace {

using Tokens = std::vector<SourceMapToken>;

// Encoding is not the runtime's job; the tests need it to build embedded maps from readable JSON.
std::string encode_base64(std::string_view bytes) {
  constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

std::string map_json(std::string_view mappings) {
  return R"({"version":3,"file":"main.js","sourceRoot":"","sources":["file:///KIVO/main.ts"],)"
         R"("names":[],"mappings":")" + std::string(mappings) + R"("})";
}

std::string inline_reference(std::string_view json) {
  return "//# sourceMappingURL=data:application/json;base64," + encode_base64(json);
}

// ---- Base64 ---------------------------------------------------------------------------------

TEST(Base64, DecodesTheStandardVectors) {
  const struct {
    std::string_view text;
    std::string decoded;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},  // the last two digits of the alphabet
      {"AAEC/w==", std::string("\x00\x01\x02\xFF", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo::utils::decode_base64(c.text), c.decoded) << c.text;
}

TEST(Base64, RejectsBadCharactersPaddingAndLength) {
  const std::string_view cases[] = {
      "Zg",         // no padding
      "Zm9vY",      // length not a multiple of four
      "Zg=",        // short padding
      "Z===",       // three padding characters
      "====",       // padding only
      "Zg==Zm9v",   // padding in the middle
      "Z=g=",       // padding between digits
      "Zh==",       // leftover bits not zero
      "Zm9=",       // the same with one padding character
      "Zm9v\n",     // white space
      "Zm 9v",      //
      "Zm9-",       // the URL-safe alphabet is not standard Base64
      "Zm9_",       //
      "Zm9\xC3\xA9",  // a byte outside ASCII
  };
  for (const auto text : cases) EXPECT_EQ(kivo::utils::decode_base64(text), std::nullopt) << text;
}

// ---- mappings -------------------------------------------------------------------------------

TEST(SourceMapMappings, DecodesRelativeValuesAcrossSegmentsAndLines) {
  const struct {
    std::string_view mappings;
    Tokens tokens;
  } cases[] = {
      {"", {}},
      {";;", {}},
      {"AAAA;AACA", {{0, 0, 0, 0}, {1, 0, 1, 0}}},
      // source line and column carry over lines; the generated column restarts per line
      {"AAAA,IAAI;;AAEA", {{0, 0, 0, 0}, {0, 4, 0, 4}, {2, 0, 2, 4}}},
      {"KAAK;CAAC", {{0, 5, 0, 5}, {1, 1, 0, 6}}},
      // negative deltas that stay at or above zero
      {"AAUU,EAAH", {{0, 0, 10, 10}, {0, 2, 10, 7}}},
      // one field: a column with no source; it moves the column but is no token
      {"A", {}},
      {"E,AAAA", {{0, 2, 0, 0}}},
      {"AACA,U;AAAA", {{0, 0, 1, 0}, {1, 0, 1, 0}}},
      // the names index is read but not needed, so its value does not matter
      {"AAAAA,CAACD", {{0, 0, 0, 0}, {0, 1, 0, 1}}},
      // a column stepping back within a line: tokens come out in generated order
      {"KAAA,DAAA", {{0, 4, 0, 0}, {0, 5, 0, 0}}},
      // the largest value the format allows, and a value written with needless zero digits
      {"AA+/////DA", {{0, 0, 2147483647, 0}}},
      {"AAgAA", {{0, 0, 0, 0}}},
      // empty segments carry nothing
      {"AAAA,,CAAC,", {{0, 0, 0, 0}, {0, 1, 0, 1}}},
  };
  for (const auto& c : cases) {
    const auto map = decode_mappings(c.mappings);
    ASSERT_TRUE(map.has_value()) << c.mappings;
    EXPECT_EQ(map->tokens, c.tokens) << c.mappings;
  }
}

TEST(SourceMapMappings, RejectsMalformedInput) {
  const std::string_view cases[] = {
      "AA",              // two fields
      "AAA",             // three fields
      "AAAAAA",          // six fields
      "AAAA,AA!A",       // not a Base64 digit
      "AAA=",            // padding is not a digit here
      "AAAA\n",          // white space
      "AAAg",            // cut off inside a continued value
      "ggggggggA",       // more digits than a 32-bit value needs
      "AAggggggEA",      // 2^31 is too large
      "AAAAggggggE",     // ... also for the names index, which is otherwise not checked
      "AA+/////DA,AACA", // a valid line that grows past 2^31 - 1
      "AAAA;AAAD",       // source column below zero
      "AAAA;AADA",       // source line below zero
      "AAAA;ADAA",       // source index below zero
      "DAAA",            // generated column below zero
      "IAAA;DAAA",       // ... because the generated column restarts at zero on each line
      "D",               // ... also for a one-field segment
  };
  for (const auto mappings : cases) {
    const auto map = decode_mappings(mappings);
    ASSERT_FALSE(map.has_value()) << mappings;
    EXPECT_EQ(map.error(), SourceMapProblem::Undecodable) << mappings;
  }
}

// ---- looking up a line ----------------------------------------------------------------------

TEST(SourceMapLookup, TakesTheLastTokenAtOrBeforeThePosition) {
  const SourceMap map{{{1, 4, 0, 0}, {1, 10, 1, 0}, {3, 4, 5, 2}, {6, 0, 9, 0}}};
  const struct {
    std::uint32_t line, column;
    std::optional<std::uint32_t> source_line;
  } cases[] = {
      {0, 0, std::nullopt},  // before the first token
      {0, 99, std::nullopt},
      {1, 3, std::nullopt},
      {1, 4, 0},             // exactly on a token
      {1, 9, 0},             // between tokens of one line
      {1, 10, 1},
      {2, 0, 1},             // a line without tokens: the last token of an earlier line
      {3, 3, 1},
      {3, 4, 5},
      {6, 0, 9},
      {6, 500, 9},           // past the end
      {4000000000u, 0, 9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map.source_line(c.line, c.column), c.source_line) << c.line << ":" << c.column;

  EXPECT_EQ(SourceMap{}.source_line(0, 0), std::nullopt);
}

// Reports name lines, not columns: an indented line is mapped through its own first token, not
// through the previous line's last one.
TEST(SourceMapLookup, MapsAWholeLineThroughItsFirstToken) {
  const SourceMap map{{{1, 4, 0, 0}, {1, 10, 1, 0}, {3, 4, 5, 2}, {3, 9, 4, 0}, {6, 0, 9, 0}}};
  const struct {
    std::uint32_t line;
    std::optional<std::uint32_t> source_line;
  } cases[] = {
      {0, std::nullopt},  // before the first token
      {1, 0},
      {2, 1},             // no tokens: the last token of an earlier line
      {3, 5},             // the first token, though a later one names an earlier source line
      {6, 9},
      {7, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(map.line_source(c.line), c.source_line) << c.line;
}

// The transpiler's output for a module whose line 3 holds a ten-line interface:
//
//    1 const limit: number = 3;     ->  1 const limit = 3;
//    2 let count = 0;               ->  2 let count = 0;
//    3 interface Options {          ->  (gone, to line 12)
//   13 count += limit;              ->  3 count += limit;   (and so on to line 19 -> 9)
//   20 throw new Error("fail");     -> 10 throw new Error("fail");
//
// An error on generated line 10 must be reported as line 20; reports ask for (line - 1, 0).
TEST(SourceMapLookup, MapsPastARemovedInterfaceToTheSourceLine) {
  std::string javascript = "const limit = 3;\nlet count = 0;\n";
  for (int line = 3; line < 10; ++line) javascript += "count += limit;\n";
  javascript +=
      "throw new Error(\"fail\");\n"
      "//# sourceMappingURL=data:application/json;base64,"
      "eyJ2ZXJzaW9uIjozLCJmaWxlIjoibWFpbi5qcyIsInNvdXJjZVJvb3QiOiIiLCJzb3VyY2VzIjpbIm1haW4udHMiXS"
      "wibmFtZXMiOltdLCJtYXBwaW5ncyI6IkFBQUEsTUFBTSxLQUFLLEdBQVcsQ0FBQyxDQUFDO0FBQ3hCLElBQUksS0FB"
      "SyxHQUFHLENBQUMsQ0FBQztBQVdkLEtBQUssSUFBSSxLQUFLLENBQUM7QUFDZixLQUFLLElBQUksS0FBSyxDQUFDO0"
      "FBQ2YsS0FBSyxJQUFJLEtBQUssQ0FBQztBQUNmLEtBQUssSUFBSSxLQUFLLENBQUM7QUFDZixLQUFLLElBQUksS0FB"
      "SyxDQUFDO0FBQ2YsS0FBSyxJQUFJLEtBQUssQ0FBQztBQUNmLEtBQUssSUFBSSxLQUFLLENBQUM7QUFDZixNQUFNLE"
      "lBQUksS0FBSyxDQUFDLE1BQU0sQ0FBQyxDQUFDIn0=";

  const auto map = extract_source_map(javascript);
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->tokens.size(), 55u);
  EXPECT_EQ(map->source_line(9, 0), 19u);  // line 20, not 10
  EXPECT_EQ(map->source_line(2, 0), 12u);  // the first line after the interface
  EXPECT_EQ(map->source_line(1, 0), 1u);
  // "number" dropped from line 1: the columns after it move left
  EXPECT_EQ(map->tokens[3], (SourceMapToken{0, 14, 0, 22}));
  EXPECT_EQ(map->tokens.back(), (SourceMapToken{9, 24, 19, 24}));
}

// ---- extracting the map from the output -----------------------------------------------------

TEST(SourceMapExtract, ReportsWhyThereIsNoMap) {
  const std::string valid = inline_reference(map_json("AAAA"));
  const std::string data = "//# sourceMappingURL=data:application/json;base64,";
  const struct {
    std::string javascript;
    SourceMapProblem problem;
  } cases[] = {
      {"", SourceMapProblem::NoReference},
      {"let a = 1;\n", SourceMapProblem::NoReference},
      {valid + "\nlet a = 1;\n", SourceMapProblem::NoReference},  // not at the end
      {"let a = 1; " + valid, SourceMapProblem::NoReference},     // not on its own line
      {"/* " + valid + " */", SourceMapProblem::NoReference},
      {"//# sourceMappingURL=main.js.map\n", SourceMapProblem::NotEmbedded},
      {"//# sourceMappingURL=file:///KIVO/main.js.map", SourceMapProblem::NotEmbedded},
      {"//# sourceMappingURL=data:application/json," + map_json("AAAA"),
       SourceMapProblem::NotEmbedded},
      {"//# sourceMappingURL=data:text/plain;base64," + encode_base64(map_json("AAAA")),
       SourceMapProblem::NotEmbedded},
      {"//# sourceMappingURL=data:application/json;charset=latin1;base64," +
           encode_base64(map_json("AAAA")),
       SourceMapProblem::NotEmbedded},
      {data + "e30", SourceMapProblem::Undecodable},           // Base64 of bad length
      {data + "e3!=", SourceMapProblem::Undecodable},          // a bad Base64 character
      {data, SourceMapProblem::Undecodable},                   // nothing at all
      {data + encode_base64("{\"version\":3,"), SourceMapProblem::Undecodable},
      {data + encode_base64("[3]"), SourceMapProblem::Undecodable},
      {data + encode_base64(R"({"version":2,"mappings":"AAAA"})"), SourceMapProblem::Undecodable},
      {data + encode_base64(R"({"version":"3","mappings":"AAAA"})"), SourceMapProblem::Undecodable},
      {data + encode_base64(R"({"mappings":"AAAA"})"), SourceMapProblem::Undecodable},
      {data + encode_base64(R"({"version":3})"), SourceMapProblem::Undecodable},
      {data + encode_base64(R"({"version":3,"mappings":["AAAA"]})"), SourceMapProblem::Undecodable},
      {inline_reference(map_json("AAA")), SourceMapProblem::Undecodable},  // bad mappings
  };
  for (const auto& c : cases) {
    const auto map = extract_source_map(c.javascript);
    ASSERT_FALSE(map.has_value()) << c.javascript;
    EXPECT_EQ(map.error(), c.problem) << c.javascript;
  }
}

TEST(SourceMapExtract, AcceptsTheFormsOfTheReference) {
  const std::string payload = encode_base64(map_json("AAAA;AACA"));
  const std::string cases[] = {
      "let a = 1;\n//# sourceMappingURL=data:application/json;base64," + payload,
      "let a = 1;\r\n//# sourceMappingURL=data:application/json;base64," + payload + "\r\n",
      // a lone carriage return ends a line too, also after the last line feed
      "let a = 1;\nlet b = 2;\r//# sourceMappingURL=data:application/json;base64," + payload,
      "//# sourceMappingURL=data:application/json;base64," + payload + " \t\n\n  \n",
      "//@ sourceMappingURL=data:application/json;base64," + payload + "\n",
      "//# sourceMappingURL=data:application/json;charset=utf-8;base64," + payload,
      "//# sourceMappingURL=data:application/JSON;charset=UTF-8;base64," + payload,
      // only the last reference counts
      inline_reference(map_json("AAAA,AAAA")) +
          "\n//# sourceMappingURL=data:application/json;base64," + payload,
  };
  for (const auto& javascript : cases) {
    const auto map = extract_source_map(javascript);
    ASSERT_TRUE(map.has_value()) << javascript;
    EXPECT_EQ(map->tokens, (Tokens{{0, 0, 0, 0}, {1, 0, 1, 0}})) << javascript;
  }
}

}  // namespace
}  // namespace kivo::runtime::ts
