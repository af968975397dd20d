// The runtime's watcher over a live KIVO folder: text dictionaries reloaded on a change, and a
// soak of script files created, saved and deleted while frames run (run under ThreadSanitizer
// in the x64-tsan preset).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "config/config.h"
#include "fxt/fxt.h"
#include "runtime/core/core.h"
#include "runtime/js/js.h"
#include "runtime/kivo_tree.h"
#include "runtime/live_runtime.h"
#include "utils/log.h"
#include "watcher/watcher.h"

namespace kivo::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

using test::remove_file;
using test::tick_until;
using test::wait_until;
using test::write_file;

class Watching : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_kivo_tree()) GTEST_SKIP() << "the process's roots were fixed elsewhere";
    ASSERT_TRUE(log::init_log(logs_.root()));
    config::set_allow_js(true);
    config::set_allow_fxt(true);
    threads_ = js::live_script_threads();
  }
  void TearDown() override {
    if (!test::in_kivo_tree()) return;
    stop_watcher();
    {
      std::lock_guard lock(script_list_lock());
      js::dispose_all();
    }
    EXPECT_TRUE(wait_until([] { return watcher::running_threads() == 0; })) << "the watcher's thread was left";
    EXPECT_TRUE(wait_until([&] { return js::live_script_threads() == threads_; })) << "script threads were left";
    log::close_log_for_tests();
  }
  std::string log_text() { return read_all(logs_.root() / "kivo_vesk.log"); }
  fs::path kivo() { return test::kivo_tree().root() / "KIVO"; }

  test::TempTree logs_;
  int threads_ = 0;
};

TEST_F(Watching, DictionaryChangesReloadTheTexts) {
  const fs::path dictionary = kivo() / "KIVO_TEXT" / "w.fxt";
  write_file(dictionary, "WT_KEY first");
  load_dictionaries();
  start_watcher(5ms);
  const auto reloads = [&] {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log_text().find("FXT files successfully reloaded", at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  const auto text = [] { return fxt::global_store().get("WT_KEY"); };

  // Each change is reported under both roots (KIVO and KIVO_TEXT): one reload each, the same
  // texts. Waiting for both keeps a late second reload out of the count below.
  write_file(dictionary, "WT_KEY second");
  ASSERT_TRUE(wait_until([&] { return reloads() >= 2; }));
  EXPECT_NE(text(), nullptr);
  remove_file(dictionary);
  ASSERT_TRUE(wait_until([&] { return text() == nullptr && reloads() >= 4; }));

  // With texts off, neither a saved nor a deleted dictionary reloads anything.
  const std::size_t before = reloads();
  config::set_allow_fxt(false);
  write_file(kivo() / "KIVO_TEXT" / "off.fxt", "WT_OFF x");
  remove_file(kivo() / "KIVO_TEXT" / "off.fxt");
  write_file(kivo() / "KIVO_TEXT" / "off2.fxt", "WT_OFF x");
  // The watcher's reaction to a later file in another extension marks that it has seen these.
  std::atomic<int> seen{0};
  watcher::register_watch_handler("wtmark", watcher::HandlerMap::OnChanged, [&](const fs::path&) { seen = 1; });
  write_file(kivo() / "mark.wtmark", "");
  ASSERT_TRUE(wait_until([&] { return seen == 1; }));
  EXPECT_EQ(reloads(), before);
  EXPECT_EQ(fxt::global_store().get("WT_OFF"), nullptr);
  remove_file(kivo() / "KIVO_TEXT" / "off2.fxt");
  remove_file(kivo() / "mark.wtmark");
  watcher::register_watch_handler("wtmark", watcher::HandlerMap::OnChanged, {});
}

// Most users have no text folder: with texts on, its absence must not switch hot reload off.
TEST_F(Watching, AMissingTextFolderStillWatchesTheScripts) {
  const fs::path text_dir = kivo() / "KIVO_TEXT";
  const fs::path aside = kivo() / "KIVO_TEXT.aside";
  // (a watcher thread may still be listing the folder: Windows refuses to move it meanwhile)
  const auto move = [](const fs::path& from, const fs::path& to) {
    std::error_code error;
    EXPECT_TRUE(wait_until([&] { return !fs::exists(from) || (fs::rename(from, to, error), !error); })) << error.message();
  };
  move(text_dir, aside);
  start_watcher(5ms);
  std::atomic<int> seen{0};
  watcher::register_watch_handler("wtmark", watcher::HandlerMap::OnChanged, [&](const fs::path&) { seen = 1; });
  write_file(kivo() / "mark.wtmark", "");
  EXPECT_TRUE(wait_until([&] { return seen == 1; }));
  remove_file(kivo() / "mark.wtmark");
  watcher::register_watch_handler("wtmark", watcher::HandlerMap::OnChanged, {});
  stop_watcher();
  move(aside, text_dir);
}

// Files s0.js .. s15.js created, saved and deleted at random, 1000 times, while frames run. In
// the end every file left runs its latest text, once, and nothing else runs.
TEST_F(Watching, SoakOfScriptFilesChangingWhileFramesRun) {
  register_script_watchers();
  start_watcher(2ms);
  std::map<std::string, int> versions;  // file stem -> the version its file holds
  std::mt19937 random(12345);
  std::atomic<bool> mutating{true};
  std::thread mutator([&] {
    for (int step = 0; step < 1000; ++step) {
      const std::string stem = "s" + std::to_string(random() % 16);
      const fs::path path = kivo() / (stem + ".js");
      if (versions.contains(stem) && random() % 3 == 0) {
        remove_file(path);
        versions.erase(stem);
      } else {
        const int version = step;
        write_file(path, "log(\"v" + std::to_string(version) + "\");\nfor (;;) wait(1000);\n");
        versions[stem] = version;
      }
      if (step % 2 == 0) std::this_thread::sleep_for(1ms);  // lets polls fall between changes
    }
    mutating = false;
  });
  ASSERT_TRUE(tick_until([&] { return !mutating.load(); }, 120s));
  mutator.join();

  const auto running = [] {
    std::lock_guard lock(script_list_lock());
    std::set<std::string> names;
    for (const auto& script : js::scripts())
      if (!script->disposed.load()) names.insert(script->base.name);
    return names;
  };
  std::set<std::string> expected;
  for (const auto& [stem, version] : versions) expected.insert(stem);
  const auto latest_ran = [&] {
    const std::string text = log_text();
    for (const auto& [stem, version] : versions)
      if (text.find("[\"" + stem + "\"] \"v" + std::to_string(version) + "\"") == std::string::npos) return false;
    return true;
  };
  EXPECT_TRUE(tick_until([&] { return running() == expected && latest_ran(); }))
      << "running " << testing::PrintToString(running()) << ", expected " << testing::PrintToString(expected);
  {
    std::lock_guard lock(script_list_lock());
    EXPECT_EQ(js::script_count(), static_cast<int>(expected.size())) << "a file runs once";
  }
  // Error lines are expected on the way: a script thread reads its file after the spawn, and the
  // mutator may have deleted or be rewriting it by then ("Error loading module"), as an editor
  // saving twice in a row would. Only the state reached counts.
  for (const auto& [stem, version] : versions) remove_file(kivo() / (stem + ".js"));
}

}  // namespace
}  // namespace kivo::runtime
