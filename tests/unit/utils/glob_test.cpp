/*
 * Compiles glob patterns and checks either the answer for a path or the error text of a rejected
 * pattern. The matching tests are tables of MatchCase rows handed to expect_matches, which
 * compiles each pattern with the row's options. Two option sets run through the tests and differ
 * in whether a star may cross '/'. The later tests cover malformed patterns, the cap on brace
 * expansion, running time and copies.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "utils/utils.h"

namespace kivo::utils {
namespace {

constexpr GlobOptions kWalk{.star_matches_separator = false};
constexpr GlobOptions kResolver{.star_matches_separator = true};

struct MatchCase {
  const char* pattern;
  GlobOptions options;
  const char* path;
  bool expected;
};

template <std::size_t N>
void expect_matches(const MatchCase (&cases)[N]) {
  for (const MatchCase& c : cases) {
    const auto glob = Glob::compile(c.pattern, c.options);
    // A pattern that fails to compile is reported and skipped, since the result then holds no glob
    // to dereference; the remaining rows still run.
    if (!glob) {
      ADD_FAILURE() << c.pattern << ": " << glob.error();
      continue;
    }
    EXPECT_EQ(glob->matches(c.path), c.expected)
        << "pattern '" << c.pattern << "' (star crosses '/': "
        << c.options.star_matches_separator << ") against '" << c.path << "'";
  }
}

TEST(Glob, MatchesWildcardsAgainstTheWholePath) {
  // The match covers the path from first to last character, so "*.js" rejects "a.js.map" and
  // "a.js" rejects "xa.js". A backslash in the path counts as a separator.
  const MatchCase cases[] = {
      {"*.js", kWalk, "a.js", true},
      {"*.js", kWalk, ".js", true},
      {"*.js", kWalk, "src/a.js", false},
      {"*.js", kWalk, "a.js.map", false},
      {"*.js", kWalk, "a.JS", false},
      {"a.js", kWalk, "xa.js", false},
      {"src/*.js", kWalk, "src/a.js", true},
      {"src/*.js", kWalk, "src/deep/a.js", false},
      {"src/*.js", kWalk, "src\\a.js", true},
      {"?.js", kWalk, "a.js", true},
      {"?.js", kWalk, "ab.js", false},
      {"?.js", kWalk, "\xC3\xA9.js", true},  // one character, two bytes
      {"a?b", kWalk, "a/b", false},
      {"a?b", kResolver, "a/b", true},
      {"*a*a*b", kWalk, "aXaYab", true},
      {"*", kWalk, "", true},
      {"", kWalk, "", true},
      {"", kWalk, "a", false},
      // The resolver's globs see whole absolute paths.
      {"*.js", kResolver, "C:/games/KIVO/a.js", true},
      {"*.txt", kResolver, "C:\\games\\KIVO\\notes.txt", true},
      {"*.txt", kResolver, "C:/games/KIVO/notes.txt.js", false},
      {"*.json", kResolver, "/w/KIVO/a.JSON", false},
  };
  expect_matches(cases);
}

TEST(Glob, MatchesDoubleStarAcrossDirectories) {
  const MatchCase cases[] = {
      {"**/*.ts", kWalk, "a.ts", true},
      {"**/*.ts", kWalk, "x/y/a.ts", true},
      {"**/*.ts", kWalk, "x/y/a.js", false},
      {"src/**/*.js", kWalk, "src/a.js", true},
      {"src/**/*.js", kWalk, "src/x/y/a.js", true},
      {"src/**/*.js", kWalk, "srcx/a.js", false},
      {"src/**/*.js", kWalk, "lib/src/a.js", false},
      {"src/**", kWalk, "src/a/b.js", true},
      {"src/**", kWalk, "src", false},
      {"a**b", kWalk, "a/x/b", true},
      {"**", kWalk, "a/b/c", true},
      {"**/*.js", kResolver, "a.js", true},
      {"**/**/*.js", kWalk, "a/b.js", true},
  };
  expect_matches(cases);
}

TEST(Glob, MatchesCharacterClasses) {
  // A ']' directly after '[' or '[!' is a member instead of the end, so "[!]]" accepts "a" and
  // rejects "]". A '-' at the end is literal too, and wildcards lose their meaning inside a class.
  const MatchCase cases[] = {
      {"[abc].js", kWalk, "b.js", true},
      {"[abc].js", kWalk, "d.js", false},
      {"[a-c][0-9].js", kWalk, "c7.js", true},
      {"[a-c][0-9].js", kWalk, "d7.js", false},
      {"[!a-c].js", kWalk, "d.js", true},
      {"[!a-c].js", kWalk, "b.js", false},
      {"[^x]", kWalk, "y", true},
      {"[]]", kWalk, "]", true},
      {"[!]]", kWalk, "]", false},
      {"[!]]", kWalk, "a", true},
      {"[a-]", kWalk, "-", true},
      {"[\\]x]", kWalk, "]", true},
      {"[\xC3\xA9\xE2\x82\xAC]", kWalk, "\xE2\x82\xAC", true},
      {"[*?]", kWalk, "?", true},
      {"[*?]", kWalk, "a", false},
      // A class, even a negated one, stays inside a directory unless stars cross them.
      {"a[!x]b", kWalk, "a/b", false},
      {"a[!x]b", kResolver, "a/b", true},
  };
  expect_matches(cases);
}

TEST(Glob, ExpandsBracesAndHonoursEscapes) {
  // Groups may nest and may hold an empty alternative: "a{,.bak}" covers "a" and "a.bak". A
  // backslash makes the next character literal, so "{a\,b,c}" has two alternatives, "a,b" and "c".
  const MatchCase cases[] = {
      {"*.{js,ts}", kWalk, "a.ts", true},
      {"*.{js,ts}", kWalk, "a.mjs", false},
      {"{a,{b,c}}.js", kWalk, "c.js", true},
      {"{a,{b,c}}.js", kWalk, "d.js", false},
      {"a{,.bak}", kWalk, "a", true},
      {"a{,.bak}", kWalk, "a.bak", true},
      {"{src,lib}/**/*.js", kWalk, "lib/x/a.js", true},
      {"{**/,}x.js", kWalk, "d/x.js", true},
      {"{[a,b],c}", kWalk, ",", true},  // the comma inside a class is a member
      {"\\*.js", kWalk, "*.js", true},
      {"\\*.js", kWalk, "a.js", false},
      {"\\{a,b\\}", kWalk, "{a,b}", true},
      {"{a\\,b,c}", kWalk, "a,b", true},
      {"a,b}", kWalk, "a,b}", true},  // outside braces "," and "}" are literal
  };
  expect_matches(cases);
}

TEST(Glob, RejectsMalformedPatternsWithTheReason) {
  // The reasons are fragments searched for in the error. Offsets count from zero: in "src/[abc.js"
  // the '[' sits at 4, and in "{a,{b}" the inner group is closed, so the outer brace at 0 is
  // blamed.
  const struct {
    const char* pattern;
    const char* reason;
  } cases[] = {
      {"src/[abc.js", "unclosed character class '[' at offset 4"},
      {"[", "unclosed character class"},
      {"[!", "unclosed character class"},
      {"[]", "unclosed character class"},
      {"[a\\", "unclosed character class"},
      {"*.{js,ts", "unclosed '{' at offset 2"},
      {"{a,{b}", "unclosed '{' at offset 0"},
      {"a\\", "unfinished escape at offset 1"},
      {"[z-a]", "invalid range 'z-a'"},
      {"\xFF.js", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    for (const GlobOptions options : {kWalk, kResolver}) {
      const auto glob = Glob::compile(c.pattern, options);
      ASSERT_FALSE(glob.has_value()) << c.pattern;
      EXPECT_NE(glob.error().find(c.reason), std::string::npos)
          << c.pattern << " gave: " << glob.error();
    }
  }
}

TEST(Glob, BoundsBraceExpansion) {
  std::string ten, eleven;
  // Each group doubles the alternatives: ten give 2^10 = 1024, which must compile, and an eleventh
  // gives 2048, which must be refused.
  for (int i = 0; i < 10; ++i) ten += "{a,b}";
  eleven = ten + "{a,b}";
  const auto fits = Glob::compile(ten, kWalk);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_TRUE(fits->matches("abababbbba"));
  const auto too_many = Glob::compile(eleven, kWalk);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().find("too many alternatives"), std::string::npos);
}

// Backtracking matchers take exponential time on these; the matcher here is linear in the path
// per pattern position, so each finishes at once.
TEST(Glob, HostilePatternsFinishFast) {
  // Both inputs fail at the very end, which makes a backtracking matcher try each way to share the
  // path among the stars: 300 'a's hold no final 'b', and the deep path ends in 'c'.
  std::string stars, star_runs, path(300, 'a');
  for (int i = 0; i < 40; ++i) stars += "*a";
  stars += "b";
  for (int i = 0; i < 40; ++i) star_runs += "**/";
  star_runs += "b";
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "a/";
  deep += "c";

  const auto start = std::chrono::steady_clock::now();
  for (const GlobOptions options : {kWalk, kResolver}) {
    const auto many_stars = Glob::compile(stars, options);
    ASSERT_TRUE(many_stars.has_value());
    EXPECT_FALSE(many_stars->matches(path));
    const auto many_dirs = Glob::compile(star_runs, options);
    ASSERT_TRUE(many_dirs.has_value());
    EXPECT_FALSE(many_dirs->matches(deep));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Glob, KeepsItsPatternAndCopiesShareTheCompiledForm) {
  const auto glob = Glob::compile("src/{a,b}.js", kWalk);
  ASSERT_TRUE(glob.has_value());
  const Glob copy = *glob;
  EXPECT_EQ(copy.pattern(), "src/{a,b}.js");
  EXPECT_TRUE(copy.matches("src/b.js"));
  // A default-constructed Glob matches nothing, unlike the compiled empty pattern, which accepts
  // the empty path.
  EXPECT_FALSE(Glob{}.matches(""));
}

}  // namespace
}  // namespace kivo::utils
