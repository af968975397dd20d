// Script names and tokens, boot-script files, and spawning and disposing scripts by file.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/js/js.h"
#include "utils/log.h"
#include "utils/temp_tree.h"
#include "utils/utils.h"

namespace {

using namespace std::chrono_literals;
using kivo::runtime::ScriptIdentity;
namespace fs = std::filesystem;
namespace js = kivo::runtime::js;

// Each case gives a path, the names already taken and the identity expected. A name holds at most
// 7 bytes, and a name that is taken gives way to a two-digit counter, cutting the base to 5 bytes
// where needed: "longnam" becomes "longn01", while the short "a" grows to "a01".
TEST(ScriptIdentity, NamesAndTokensFollowTheFileAndItsModFolder) {
  kivo::test::TempTree tree;
  // Both roots are the temporary tree, so the paths under its KIVO folder count as inside KIVO and
  // "outside[mem]", beside that folder, does not.
  const kivo::utils::Directories roots{.working = tree.root(), .host_exe = tree.root()};
  tree.file("KIVO/mymod/index.js");
  tree.file("KIVO/mymod/mod.json", "{}");
  tree.file("KIVO/super/index.js");
  tree.file("KIVO/super/mod.json", R"({"name": "Super Mod"})");
  tree.file("KIVO/named/extra.js");
  tree.file("KIVO/named/mod.json", R"({"name": "Nice", "entries": ["extra.js"]})");
  tree.file("KIVO/tools[mem]/index.js");
  tree.file("KIVO/tools[mem]/helper.js");
  tree.file("KIVO/granted/index.js");
  tree.file("KIVO/granted/mod.json", R"({"permissions": ["mem"]})");
  tree.file("KIVO/marked[fs]/index.js");
  tree.file("KIVO/marked[fs]/mod.json", R"({"permissions": ["mem"]})");
  const fs::path kivo = tree.root() / "KIVO";
  const std::string two_byte = "\xC3\xA9";  // é
  // Seven two-byte characters make 14 bytes. A plain cut at 7 would split the fourth character, so
  // 3 whole ones (6 bytes) stay; with a counter only 5 bytes are free, which leaves 2 characters
  // plus "01".
  std::string seven_two_byte;
  for (int i = 0; i < 7; ++i) seven_two_byte += two_byte;
  // The bare name and the counters 01 to 99 are all taken, so the next counter has three digits.
  std::vector<std::string> hundred = {"longnam"};
  for (int i = 1; i <= 99; ++i) hundred.push_back(fmt::format("longn{:02}", i));

  struct Case {
    fs::path path;
    std::vector<std::string> in_use;
    std::string name;
    std::vector<std::string> tokens;
  };
  // An entry script of a mod takes the name from mod.json, or the folder's name when the file
  // gives none; "helper.js" keeps its own name yet still gets the token of its folder. Markers
  // match in exact case. Where the folder has a marker, it decides alone: "marked[fs]" yields only
  // "fs", although its mod.json lists "mem".
  const Case cases[] = {
      {kivo / "longname1.js", {}, "longnam", {}},
      {kivo / "longname2.js", {"longnam"}, "longn01", {}},
      {kivo / "longname3.js", {"longnam", "longn01"}, "longn02", {}},
      {kivo / "a.js", {"a"}, "a01", {}},
      // past 99 the counter's last digit is dropped
      {kivo / "longname.js", hundred, "longn10", {}},
      {kivo / "mymod" / "index.js", {}, "mymod", {}},
      {kivo / "super" / "index.js", {}, "Super M", {}},
      {kivo / "named" / "extra.js", {}, "Nice", {}},
      {kivo / kivo::utils::path_from_utf8(seven_two_byte + ".js"), {}, two_byte + two_byte + two_byte, {}},
      {kivo / kivo::utils::path_from_utf8(seven_two_byte + ".js"), {two_byte + two_byte + two_byte}, two_byte + two_byte + "01", {}},
      {kivo / "cheat[mem].js", {}, "cheat[m", {"mem"}},
      {kivo / "cheat[MEM].js", {}, "cheat[M", {}},
      {kivo / "both[fs][mem].js", {}, "both[fs", {"mem", "fs"}},
      {kivo / "tools[mem]" / "index.js", {}, "tools[m", {"mem"}},
      {kivo / "tools[mem]" / "helper.js", {}, "helper", {"mem"}},
      {kivo / "granted" / "index.js", {}, "granted", {"mem"}},
      {kivo / "marked[fs]" / "index.js", {}, "marked[", {"fs"}},
      {tree.root() / "outside[mem]" / "index.js", {}, "index", {}},
  };
  for (const Case& c : cases) {
    // Tokens come back in the order of this last list, not of the markers: "both[fs][mem].js"
    // gives "mem" before "fs".
    const auto identity = kivo::runtime::script_identity(roots, c.path, c.in_use, {"mem", "fs"});
    ASSERT_TRUE(identity) << c.path;
    EXPECT_EQ(*identity, (ScriptIdentity{c.name, c.tokens})) << c.path;
  }
  EXPECT_FALSE(kivo::runtime::script_identity(roots, kivo / "", {}, {"mem"})) << "no file name";
  // without a registered permission "fs" the marker is no token
  EXPECT_EQ(kivo::runtime::script_identity(roots, kivo / "x[fs].js", {}, {"mem"})->tokens,
            std::vector<std::string>{});
}

// The last extension must be exactly .mjs or .mts, while the ".boot" before it may be in any case.
// The dot matters: "boot.mjs" is an ordinary script, but ".boot.mjs" counts even with nothing in
// front.
TEST(BootScripts, AreRecognisedByTheirExactExtensionAndTheirNameInAnyCase) {
  const struct {
    const char* path;
    bool boot;
  } cases[] = {
      {"KIVO/loader.boot.mjs", true},  {"KIVO/loader.boot.mts", true}, {"KIVO/Loader.BOOT.mjs", true},
      {"KIVO/loader.BOOT.MJS", false}, {"KIVO/loader.boot.js", false}, {"KIVO/loader.boot.ts", false},
      {"KIVO/loader.mjs", false},      {"KIVO/boot.mjs", false},       {"KIVO/.boot.mjs", true},
      {"KIVO/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo::runtime::is_boot_script_file(c.path), c.boot) << c.path;
}

// Spawns and disposes under the script-list lock, with the log open in a temporary directory.
class Spawning : public testing::Test {
 protected:
  Spawning() { kivo::log::init_log(logs_.root()); }
  ~Spawning() override {
    {
      // The lock is held for the disposal only and released before the wait below.
      std::lock_guard lock(kivo::runtime::script_list_lock());
      js::dispose_all();
    }
    // Disposing a script removes its record at once, but its thread ends some time later. Waiting
    // here keeps leftover threads out of the next test's baseline; the deadline turns a stuck
    // thread into a failed expectation instead of a hang.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (js::live_script_threads() != baseline_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(js::live_script_threads(), baseline_);
    kivo::log::close_log_for_tests();
  }

  // The endless loop keeps the script alive until it is disposed, so the lists and counts the
  // tests check don't change by themselves.
  fs::path script(const std::string& name) { return tree_.file(name, "for (;;) wait(1000);\n"); }

  void spawn(const fs::path& path, std::optional<fs::path> parent = std::nullopt, bool replace = true) {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    const auto spawned = kivo::runtime::spawn_js(path, replace, {}, std::move(parent));
    EXPECT_TRUE(spawned) << spawned.error();
  }

  // Copies the names in list order under the lock, so the caller can compare them after it is
  // released.
  std::vector<std::string> names() {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    std::vector<std::string> result;
    for (const auto& script : js::scripts()) result.push_back(script->base.name);
    return result;
  }

  // The log's messages holding `text`, without their time stamps.
  std::vector<std::string> log_lines(std::string_view text) {
    std::ifstream file(logs_.root() / "kivo_vesk.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line.substr(9));
    return lines;
  }
  std::vector<std::string> disposal_lines() { return log_lines("has been disposed"); }

  kivo::test::TempTree logs_;
  kivo::test::TempTree tree_;
  // Taken before the test spawns anything, so thread counts are compared with this number rather
  // than with zero.
  int baseline_ = js::live_script_threads();
};

TEST_F(Spawning, DisposingAFileTakesItsDescendantsRoundByRound) {
  const fs::path parent = script("parent.js");
  const fs::path child1 = script("child1.js");
  const fs::path child2 = script("child2.js");
  const fs::path grand = script("grand.js");
  spawn(parent);
  spawn(child1, parent);
  // Spawned without a parent, so it must outlive the disposal of the others.
  spawn(script("other.js"));
  spawn(grand, child1);
  spawn(child2, parent);  // listed after the grandchild, yet disposed a round before it
  ASSERT_EQ(names(), (std::vector<std::string>{"parent", "child1", "other", "grand", "child2"}));

  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    kivo::runtime::dispose_js_file(parent);
    kivo::runtime::dispose_js_file(tree_.root() / "missing.js");  // nothing, and no line
    kivo::runtime::dispose_cs_file(parent);  // its scripts are gone already
  }
  EXPECT_EQ(names(), std::vector<std::string>{"other"});
  EXPECT_EQ(js::script_count(), 1);
  // The log shows the rounds: the parent, then both its children in list order, then the
  // grandchild. Going down one branch at a time would have put "grand" before "child2".
  EXPECT_EQ(disposal_lines(), (std::vector<std::string>{
                                  "[INFO] script \"parent\" has been disposed",
                                  "[INFO] script \"child1\" has been disposed",
                                  "[INFO] script \"child2\" has been disposed",
                                  "[INFO] script \"grand\" has been disposed",
                              }));
}

TEST_F(Spawning, ReplacingKeepsOneInstanceAndADuplicateGetsItsOwnName) {
  const fs::path dup = script("dup.js");
  spawn(dup);
  // The default is to replace: the first instance is disposed, and the new one gets the plain name
  // "dup" rather than "dup01".
  spawn(dup);
  EXPECT_EQ(names(), std::vector<std::string>{"dup"});
  spawn(dup, std::nullopt, /*replace=*/false);
  EXPECT_EQ(names(), (std::vector<std::string>{"dup", "dup01"}));
  EXPECT_EQ(disposal_lines(), std::vector<std::string>{"[INFO] script \"dup\" has been disposed"});
}

// A host that stops when no script is left (kivo-host --until-no-scripts) reads the count from
// its own thread while the watcher replaces a saved file's script on another.
TEST_F(Spawning, ReplacingAScriptNeverShowsAnEmptyList) {
  const fs::path only = script("only.js");
  spawn(only);
  std::atomic<bool> replacing{true};
  std::atomic<bool> saw_empty{false};
  // Reads the count without the script-list lock, so it can catch any moment within a replacement.
  // The flag is only ever set, so a single empty reading among the 50 rounds is enough to fail the
  // test.
  std::thread reader([&] {
    while (replacing.load())
      if (js::script_count() == 0) saw_empty = true;
  });
  for (int i = 0; i < 50; ++i) {
    spawn(only);
    // Each replacement leaves a thread that ends by itself: keep far from the thread limit.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (js::live_script_threads() > baseline_ + 8 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
  }
  replacing = false;
  reader.join();
  EXPECT_FALSE(saw_empty.load());
  EXPECT_EQ(js::script_count(), 1);
}

TEST_F(Spawning, AScriptWhoseThreadCannotStartIsRefusedAndLeavesNoRecord) {
  // One thread more than run now may start: the second spawn finds no room.
  struct Bound {
    // Setting the limit returns the former one, which the destructor puts back even when an ASSERT
    // leaves the test early.
    explicit Bound(int count) : previous(js::set_max_script_threads(count)) {}
    ~Bound() { js::set_max_script_threads(previous); }
    int previous;
  } bound(baseline_ + 1);
  const std::string refusal = fmt::format("{} script threads are running, the most there may be", baseline_ + 1);
  spawn(script("first.js"));
  std::expected<void, std::string> second;
  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    // The two calls report a refusal differently: this one hands the error to its caller and logs
    // nothing, while start_js_file writes it to the log. That is why only third.js appears in the
    // log lines below.
    second = kivo::runtime::spawn_js(script("second.js"), /*replace=*/true, {}, std::nullopt);
    kivo::runtime::start_js_file(script("third.js"));  // as the scan and the watcher do
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Can't start the script second.js: " + refusal);
  EXPECT_EQ(log_lines("Can't start"),
            std::vector<std::string>{"[ERROR] Can't start the script third.js: " + refusal});
  EXPECT_EQ(names(), std::vector<std::string>{"first"});
  EXPECT_EQ(js::script_count(), 1);
  // Only first.js holds a thread; the refused scripts left neither a thread nor a record.
  EXPECT_EQ(js::live_script_threads(), baseline_ + 1);

  // the slot comes back once the thread of a disposed record has ended
  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    kivo::runtime::dispose_js_file(tree_.root() / "first.js");
  }
  // The limit counts threads, not records, so spawning right after the disposal could still be
  // refused.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (js::live_script_threads() != baseline_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  spawn(tree_.root() / "second.js");
  EXPECT_EQ(names(), std::vector<std::string>{"second"});
}

TEST_F(Spawning, ACompiledScriptIsListedUnderItsNameOrReportedWhenItCannotLoad) {
  // The length is given because a string built from the bare literal would stop at its first zero
  // byte and be empty.
  const fs::path file = tree_.file("b.cs", std::string("\0\0", 2));
  const fs::path missing = tree_.root() / "missing.cs";
  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    kivo::runtime::spawn_cs(file, /*replace=*/true, {}, std::nullopt);
    // Without replacing, the same file gets a second record, named "b01" since "b" is taken.
    kivo::runtime::spawn_cs(file, /*replace=*/false, {}, std::nullopt);
    kivo::runtime::spawn_cs(missing, /*replace=*/true, {}, std::nullopt);
  }
  EXPECT_EQ(kivo::runtime::cs_script_count(), 2);
  EXPECT_EQ(log_lines("created a script"),
            (std::vector<std::string>{
                fmt::format("[INFO] Loaded {} and created a script with the name \"b\"", kivo::utils::display_path(file)),
                fmt::format("[INFO] Loaded {} and created a script with the name \"b01\"", kivo::utils::display_path(file)),
            }));
  const auto refused = log_lines("Can't load the compiled script");
  // Stops the test here if the line is absent, since refused[0] is read next. Only the start of
  // the message is compared, as the reason for the failure follows the colon.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with(
      fmt::format("[ERROR] Can't load the compiled script {}: ", kivo::utils::path_to_utf8(missing).value())))
      << refused[0];

  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    // Disposal goes by file, so one call takes both records, in the order they were created.
    kivo::runtime::dispose_cs_file(file);
  }
  EXPECT_EQ(kivo::runtime::cs_script_count(), 0);
  EXPECT_EQ(disposal_lines(), (std::vector<std::string>{"[INFO] script \"b\" has been disposed",
                                                        "[INFO] script \"b01\" has been disposed"}));
}

}  // namespace
