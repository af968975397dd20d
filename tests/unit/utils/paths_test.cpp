/*
 * Checks the path helpers: which folder a numeric kind stands for, how a script's path text
 * becomes an absolute path, lexical normalisation, the test for lying in a kind's folder, and
 * one-level listing. Most tests walk a table whose expected paths are written relative to the
 * filesystem root and passed through under_root, so one table serves Windows and POSIX alike. The
 * mapping and resolving tables use made-up roots, while the in_dir and listing tests build a real
 * tree with TempTree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "temp_tree.h"
#include "utils/utils.h"

namespace kivo::utils {
namespace {

// An absolute root that is valid on the platform the tests run on ("/" or "C:\").
fs::path root() { return fs::current_path().root_path(); }

// Turns the literal's slashes into the platform's separator: "w/KIVO" becomes /w/KIVO or
// C:\w\KIVO. An empty string gives the root itself, which the tables below use.
fs::path under_root(const char* relative) { return (root() / relative).make_preferred(); }

// The two roots differ, so a kind answered from host_exe instead of working would fail. Kinds
// without a folder of their own, such as 6, 9 and 0xFFFFFFFF, fall back to the same folder as kind
// 0.
TEST(Directories, KindsAgainstGivenRoots) {
  const Directories roots{.working = under_root("w"), .host_exe = under_root("exe")};
  const struct {
    std::uint32_t kind;
    const char* expected;
  } cases[] = {
      {0, "w/KIVO"},
      {1, "w/KIVO/.config"},
      {2, "w/KIVO/KIVO_TEXT"},
      {3, "w/KIVO/KIVO_PLUGINS"},
      {4, "w"},
      {5, "w"},  // path resolution takes the working directory for kind 5
      {6, "w/KIVO"},
      {9, "w/KIVO"},
      {0xFFFFFFFF, "w/KIVO"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dir_of(roots, c.kind), under_root(c.expected)) << c.kind;
}

// The two lookups disagree on kHostDir only by design of the SDK call: it gives the executable's
// folder, while dir_of gives the working directory.
TEST(Directories, SdkKindFiveIsTheExecutablesDirectory) {
  const auto executable = platform::executable_path();
  ASSERT_TRUE(executable.has_value());
  EXPECT_EQ(sdk_dir_of(kHostDir), executable->parent_path());
  EXPECT_EQ(dir_of(kHostDir), directories().working);
  EXPECT_EQ(sdk_dir_of(kTextDir), directories().working / "KIVO" / "KIVO_TEXT");
  EXPECT_TRUE(directories().working.is_absolute());
}

// Text starting with KIVO and a separator, like other plain relative text, starts at the working
// directory. A leading dot starts at the script's own folder, or at w/KIVO when no script is
// given. So "./../y/x.txt" in w/KIVO/mod/main.js starts at w/KIVO/mod, climbs to w/KIVO and ends
// as w/KIVO/y/x.txt.
TEST(ResolvePath, FollowsTheFiveRules) {
  const Directories roots{.working = under_root("w"), .host_exe = under_root("exe")};
  // Absolute text ignores the roots and the script but is still normalised: abs/.. cancels out and
  // the single dot goes, leaving p/q.txt.
  const std::string absolute = under_root("abs/../p/./q.txt").string();
  const fs::path script = under_root("w/KIVO/mod/main.js");
  const struct {
    std::string text;
    bool in_script;
    const char* expected;
  } cases[] = {
      {"KIVO/data/x.txt", false, "w/KIVO/data/x.txt"},
      {"KIVO\\data\\x.txt", false, "w/KIVO/data/x.txt"},
      {"KIVO/data/x.txt", true, "w/KIVO/data/x.txt"},
      {"./x.txt", false, "w/KIVO/x.txt"},
      {".\\x.txt", false, "w/KIVO/x.txt"},
      {"./x.txt", true, "w/KIVO/mod/x.txt"},
      {"./../y/x.txt", true, "w/KIVO/y/x.txt"},
      {"x.txt", false, "w/x.txt"},
      {"x.txt", true, "w/x.txt"},
      {"kivo/x.txt", false, "w/kivo/x.txt"},  // the prefix is case-sensitive
      {"KIVOx/y", false, "w/KIVOx/y"},
      {"KIVO", false, "w/KIVO"},
      {"KIVO/../a/./b", false, "w/a/b"},
      {"../../../../x", false, "x"},
      {"a/b/", false, "w/a/b"},
      {"data\\x.txt", false, "w/data/x.txt"},
      {"", false, "w"},
      {absolute, false, "p/q.txt"},
      {absolute, true, "p/q.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_path(roots, c.text, c.in_script ? std::optional(script) : std::nullopt),
              under_root(c.expected))
        << c.text << (c.in_script ? " in a script" : "");
  }
}

// Climbing stops at the root: four ".." from w/base use up both folders and the rest have no
// effect. A trailing or doubled separator leaves no empty component behind.
TEST(AbsoluteNormal, RemovesDotsLexically) {
  const fs::path base = under_root("w/base");
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"a/./b/../c", "w/base/a/c"},
      {"..", "w"},
      {"../../../..", ""},
      {"a/b/", "w/base/a/b"},
      {"a//b", "w/base/a/b"},
      {".", "w/base"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(absolute_normal(base, c.path), under_root(c.expected)) << c.path;
  // An absolute path replaces the base, and a ".." directly below the root is dropped.
  EXPECT_EQ(absolute_normal(under_root("x/y"), root() / ".." / "z"), under_root("z"));
}

// An absolute path passes when its parent is exactly the kind's folder, so one in a subfolder
// fails. A relative path is looked up below that folder and passes when it exists there, even
// through a subfolder, as KIVO_TEXT/present.fxt does for kKivoDir.
TEST(InDir, ComparesTheParentOfAbsolutePathsAndTestsRelativeOnes) {
  kivo::test::TempTree tree;
  const Directories roots{.working = tree.root(), .host_exe = tree.root()};
  tree.file("KIVO/KIVO_TEXT/present.fxt");
  const fs::path text_dir = tree.root() / "KIVO" / "KIVO_TEXT";
  const struct {
    std::uint32_t kind;
    fs::path path;
    bool expected;
  } cases[] = {
      {kTextDir, text_dir / "a.fxt", true},  // need not exist
      {kTextDir, text_dir / "sub" / "a.fxt", false},
      {kTextDir, tree.root() / "KIVO" / "a.fxt", false},
      {kKivoDir, tree.root() / "KIVO" / "a.fxt", true},
      {kTextDir, "present.fxt", true},
      {kTextDir, "absent.fxt", false},
      {kKivoDir, fs::path("KIVO_TEXT") / "present.fxt", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_dir(roots, c.kind, c.path), c.expected) << c.kind << " " << c.path;
}

// Every entry once, nothing below them; a directory that is not there is reported, not thrown.
TEST(ForEachEntry, VisitsDirectEntriesAndReportsWhatCannotBeListed) {
  kivo::test::TempTree tree;
  tree.file("a.js");
  tree.file("sub/b.js");
  std::vector<std::string> seen;
  std::vector<ListingStep> failures;
  const auto failed = [&](ListingStep step, const std::error_code& error) {
    EXPECT_TRUE(error);
    failures.push_back(step);
  };
  for_each_entry(tree.root(), [&](const fs::directory_entry& entry) {
    seen.push_back(entry.path().filename().string());
  }, failed);
  // Directory iteration has no specified order.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a.js", "sub"}));
  EXPECT_TRUE(failures.empty());

  // A path that does not exist and one that names a regular file both fail at the opening step,
  // before the entry callback can run.
  for (const fs::path& missing : {tree.root() / "absent", tree.root() / "a.js"}) {
    for_each_entry(missing, [&](const fs::directory_entry& entry) { ADD_FAILURE() << entry.path(); }, failed);
    for_each_entry(missing, [](const fs::directory_entry&) {});  // no one to tell
  }
  // One failure for each path; the calls without a failure callback add nothing.
  EXPECT_EQ(failures, (std::vector<ListingStep>{ListingStep::Open, ListingStep::Open}));
}

}  // namespace
}  // namespace kivo::utils
