/*
 * Builds small KIVO folders on disk and checks which directories count as mods and which files are
 * a mod's entries. TempTree writes the files and roots_ points at its root, so a test first
 * creates files and then asks the functions about them. Manifest text is parsed directly or read
 * from mod.json in the folder. Entries come from the manifest's globs when it has a valid list,
 * and otherwise from an index file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_tree.h"
#include "utils/utils.h"

namespace kivo::utils {
namespace {

class ModFolders : public testing::Test {
 protected:
  ModFolders() : roots_{.working = tree_.root(), .host_exe = tree_.root()} {}

  fs::path kivo() const { return tree_.root() / "KIVO"; }

  // The entries of a mod folder with the given files, relative to the folder, as UTF-8.
  std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> relative;
    for (const fs::path& file : mod_entries(kivo() / folder)) {
      EXPECT_TRUE(file.is_absolute()) << file;
      // lexically_relative works on the text alone, and generic_string gives '/' on Windows too,
      // so one expected list fits both platforms.
      relative.push_back(file.lexically_relative(kivo() / folder).generic_string());
    }
    return relative;
  }

  // Declared before roots_, because members are initialised in declaration order and roots_ is
  // built from tree_.root().
  kivo::test::TempTree tree_;
  Directories roots_;
};

TEST_F(ModFolders, RecognisesDirectSubDirectoriesWithAnIndexOrManifest) {
  tree_.file("KIVO/jsmod/index.js");
  tree_.file("KIVO/tsmod/index.ts");
  tree_.file("KIVO/manifestonly/mod.json", "{}");
  tree_.file("KIVO/textonly/readme.txt");
  tree_.file("KIVO/upper/INDEX.JS");
  tree_.file("KIVO/KIVO_TEXT/index.js");
  tree_.file("KIVO/KIVO_PLUGINS/mod.json");
  tree_.file("KIVO/.config/mod.json");
  tree_.file("KIVO/nested/inner/index.js");
  tree_.file("KIVO/file.js");
  tree_.file("elsewhere/index.js");
  // A mod is a direct child of KIVO that holds an index file or mod.json. KIVO_TEXT, KIVO_PLUGINS
  // and .config are refused although they hold one, nested/inner is one level too deep, and
  // elsewhere lies outside KIVO.
  const struct {
    fs::path dir;
    bool expected;
  } cases[] = {
      {kivo() / "jsmod", true},
      {kivo() / "tsmod", true},
      {kivo() / "manifestonly", true},
      {kivo() / "textonly", false},
      {kivo() / "KIVO_TEXT", false},
      {kivo() / "KIVO_PLUGINS", false},
      {kivo() / ".config", false},
      {kivo() / "nested", false},
      {kivo() / "nested" / "inner", false},
      {kivo() / "file.js", false},
      {kivo() / "missing", false},
      {tree_.root() / "elsewhere", false},
      {kivo(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mod_folder(roots_, c.dir), c.expected) << c.dir;
}

TEST_F(ModFolders, FindsTheEnclosingModFolder) {
  tree_.file("KIVO/mymod/index.js");
  tree_.file("KIVO/mymod/lib/deep/util.js");
  tree_.file("KIVO/plain.js");
  tree_.file("KIVO/nested/inner/index.js");
  tree_.file("outside/mymod/index.js");
  const fs::path mymod = kivo() / "mymod";
  // The answer is the mod directly under KIVO, however deep the path goes, and a mod folder is its
  // own answer. The file itself need not exist: not-yet-written.js still belongs to mymod.
  const struct {
    fs::path path;
    std::optional<fs::path> expected;
  } cases[] = {
      {mymod / "lib" / "deep" / "util.js", mymod},
      {mymod / "lib", mymod},
      {mymod, mymod},
      {mymod / "not-yet-written.js", mymod},
      {kivo() / "plain.js", std::nullopt},
      {kivo() / "nested" / "inner" / "index.js", std::nullopt},
      {tree_.root() / "outside" / "mymod" / "index.js", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(enclosing_mod_folder(roots_, c.path), c.expected) << c.path;
}

TEST(IndexFile, NameComparedAsciiCaseInsensitively) {
  // The last path component decides, so "index.js/x" is refused, and the whole name has to match,
  // so "index.js.bak" is too.
  const struct {
    const char* path;
    bool expected;
  } cases[] = {
      {"index.js", true},      {"INDEX.JS", true},     {"KIVO/mod/Index.Ts", true},
      {"index.mjs", false},    {"index.js.bak", false}, {"xindex.js", false},
      {"index.js/x", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_index_file(c.path), c.expected) << c.path;
}

TEST(ModManifest, ParsesFieldsAndRejectsMalformedOnes) {
  const auto parsed = parse_mod_manifest(
      R"({"name": "  Super Mod \n", "permissions": ["mem", "fs"], "entries": ["src/*.js"],
          "version": 3})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->name, "Super Mod");
  EXPECT_EQ(parsed->permissions, (std::vector<std::string>{"mem", "fs"}));
  EXPECT_EQ(parsed->entries, (std::vector<std::string>{"src/*.js"}));

  const auto names = parse_mod_manifest("{\"name\": \"\xE3\x80\x80 x \xC2\xA0\"}");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->name, "x");  // Unicode white space is trimmed too
  // A name of white space alone becomes absent, while an empty "entries" list stays present.
  // mod_entries depends on that difference: an empty list means no entries, an absent one falls
  // back to the index file.
  const auto blank = parse_mod_manifest(R"({"name": " \t ", "entries": []})");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->name, std::nullopt);
  EXPECT_EQ(blank->permissions, std::nullopt);
  EXPECT_EQ(blank->entries, std::vector<std::string>{});

  for (const char* malformed : {
           R"({"name": 5})",
           R"({"permissions": "mem"})",
           R"({"entries": ["a.js", 1]})",
           R"({"name": "a", "name": "b"})",
           R"([])",
           R"({"entries": ["a.js"])",
       })
    EXPECT_EQ(parse_mod_manifest(malformed), std::nullopt) << malformed;
}

TEST_F(ModFolders, ManifestIsReadAnewEachTime) {
  const fs::path mod = kivo() / "mod";
  EXPECT_EQ(mod_manifest(mod), std::nullopt);
  tree_.file("KIVO/mod/mod.json", R"({"name": "First"})");
  EXPECT_EQ(mod_manifest(mod)->name, "First");
  // Rewritten between calls without any reset, so a cached manifest would still say First and
  // fail.
  tree_.file("KIVO/mod/mod.json", R"({"name": "Second"})");
  EXPECT_EQ(mod_manifest(mod)->name, "Second");
  tree_.file("KIVO/mod/mod.json", R"({"name": )");
  EXPECT_EQ(mod_manifest(mod), std::nullopt);
}

TEST_F(ModFolders, EntriesFromManifestGlobs) {
  for (const char* file :
       {"top.js", "top.ts", "src/b.js", "src/a.js", "src/c.ts", "src/d.mjs", "src/e.JS",
        "src/f.json", "src/g.tsx", "src/deep/h.js", "src/deep/i.ts", "lib/x/y/j.ts"})
    tree_.file(fs::path("KIVO/mod") / file);
  const struct {
    const char* manifest;
    std::vector<std::string> expected;
  } cases[] = {
      {R"({"entries": ["src/*.js"]})", {"src/a.js", "src/b.js"}},
      {R"({"entries": ["src\\*.js"]})", {"src/a.js", "src/b.js"}},
      {R"({"entries": ["**/*.ts"]})", {"lib/x/y/j.ts", "src/c.ts", "src/deep/i.ts", "top.ts"}},
      {R"({"entries": ["src/*"]})", {"src/a.js", "src/b.js", "src/c.ts"}},
      {R"({"entries": ["*.js"]})", {"index.js", "top.js"}},
      {R"({"entries": ["*/*.js"]})", {"src/a.js", "src/b.js"}},
      {R"({"entries": ["src/**"]})",
       {"src/a.js", "src/b.js", "src/c.ts", "src/deep/h.js", "src/deep/i.ts"}},
      {R"({"entries": ["src/*.{js,ts}", "src/a.js", "top.js"]})",
       {"src/a.js", "src/b.js", "src/c.ts", "top.js"}},
      {R"({"entries": ["src/[a.js", "top.ts"]})", {"top.ts"}},  // the bad glob is skipped
      {R"({"entries": []})", {}},
      {R"({"entries": ["missing/*.js"]})", {}},
  };
  // index.js is present throughout, so the rows with an empty result show that a listed but
  // fruitless "entries" does not fall back to it.
  tree_.file("KIVO/mod/index.js");
  for (const auto& c : cases) {
    tree_.file("KIVO/mod/mod.json", c.manifest);
    EXPECT_EQ(entries_of("mod"), c.expected) << c.manifest;
  }
}

TEST_F(ModFolders, EntriesFallBackToTheIndexFile) {
  tree_.file("KIVO/both/index.js");
  tree_.file("KIVO/both/index.ts");
  tree_.file("KIVO/ts/index.ts");
  tree_.file("KIVO/ts/mod.json", R"({"name": "Typed"})");
  tree_.file("KIVO/broken/index.js");
  tree_.file("KIVO/broken/mod.json", R"({"entries": "src/*.js"})");
  tree_.file("KIVO/unreadable/index.js");
  // A directory named mod.json cannot be read as a file, so this mod is treated as having no
  // manifest.
  tree_.dir("KIVO/unreadable/mod.json");
  tree_.file("KIVO/none/mod.json", "{}");
  tree_.file("KIVO/none/main.js");
  // With both files present, index.js wins over index.ts. A manifest that is malformed or lacks
  // "entries" leads to the same fallback, and none has no index file, so its list is empty.
  EXPECT_EQ(entries_of("both"), std::vector<std::string>{"index.js"});
  EXPECT_EQ(entries_of("ts"), std::vector<std::string>{"index.ts"});
  EXPECT_EQ(entries_of("broken"), std::vector<std::string>{"index.js"});
  EXPECT_EQ(entries_of("unreadable"), std::vector<std::string>{"index.js"});
  EXPECT_EQ(entries_of("none"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kivo::utils
