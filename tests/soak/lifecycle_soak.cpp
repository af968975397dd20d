// A soak of the script lifecycle over a live KIVO folder. For 1,000 rounds script files are
// written (the watcher starts or replaces their scripts), deleted (it disposes them and their
// children), scripts end, throw, fail to compile, exit, time out, spawn children, call a plug-in
// command and keep texts of their own, and every 100th round reloads the runtime (boot scripts
// included); frames run all the while, and a plug-in thread registers commands and callbacks and
// triggers events. Once everything is disposed, the script threads and the allocator's bytes in
// use must be back at the baseline taken after a warm-up. Under ThreadSanitizer in the x64-tsan
// preset, and plainly in the others.
//
// `lifecycle-soak [ROUNDS]` (1,000 by default) prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bytes_in_use.h"
#include "config/config.h"
#include "definitions/definitions.h"
#include "runtime/core/core.h"
#include "runtime/js/js.h"
#include "runtime/kivo_tree.h"
#include "runtime/live_runtime.h"
#include "runtime/record/record.h"
#include "utils/log.h"
#include "watcher/watcher.h"

namespace kivo::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int g_rounds = 1000;

// How far the bytes in use may end above the baseline: 32 bytes a round over 1,000 rounds. What
// legitimately stays is a few KiB: the callbacks the plug-in registered (the lists only grow) and
// containers left at their largest capacity (measured: 1-2 KiB under the sanitizers, 6 KiB with
// glibc's allocator). Leaving out the end of one script's own text store, for comparison, ends
// 220 KiB above.
constexpr std::int64_t kMemoryMargin = 32 * 1024;
// A turn time-out costs the driving thread the whole time-out: shortened so that 50 of them fit.
constexpr auto kSoakTurnTimeout = 100ms;

// Resident memory in KiB, for the record only: under a sanitizer it is mostly shadow memory.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// Threads of the process, whoever started them.
int os_threads() {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it("/proc/self/task", error); !error && it != fs::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

// ---- the plug-in --------------------------------------------------------------------------

std::atomic<int> g_pings{0}, g_before{0}, g_after{0}, g_inits{0}, g_texts{0};

// SOAK_PING n -> n + 1, from JavaScript only (no opcode). Two handlers, so that every
// registration replaces the one before.
std::int8_t ping_a(void* script) {
  record::set_int_param(script, record::get_int_param(script) + 1);
  g_pings.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
std::int8_t ping_b(void* script) { return ping_a(script); }
void on_before(std::uint32_t, std::int32_t) { g_before.fetch_add(1, std::memory_order_relaxed); }
void on_after(std::uint32_t, std::int32_t) { g_after.fetch_add(1, std::memory_order_relaxed); }
void on_init() { g_inits.fetch_add(1, std::memory_order_relaxed); }
void on_text(const char*) { g_texts.fetch_add(1, std::memory_order_relaxed); }

definitions::Command ping_command() {
  definitions::Command command;
  command.name = "SOAK_PING";
  command.input.push_back({"n", definitions::ParamType{definitions::ParamType::Kind::Int, 0, {}}});
  command.output.push_back({"m", definitions::ParamType{definitions::ParamType::Kind::Int, 0, {}}});
  return command;
}

// Registers in step with the rounds, from its own thread, as a plug-in's thread would: the
// command every round (switching handlers), a callback on each list every 50th (the lists only
// grow, by design).
class PluginThread {
 public:
  PluginThread() : thread_([this] { run(); }) {}
  ~PluginThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void next_round() {
    {
      std::lock_guard lock(mutex_);
      ++round_;
    }
    changed_.notify_all();
  }

 private:
  void run() {
    int seen = 0;
    for (;;) {
      {
        // every round once, those it fell behind by included, before it stops
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || round_ > seen; });
        if (round_ == seen) return;
        ++seen;
      }
      register_plugin_command("SOAK_PING", seen % 2 ? ping_a : ping_b, std::nullopt);
      trigger_event("soak", seen % 3 ? "{\"round\": 1}" : nullptr);
      if (seen % 50 == 0) {
        before_scripts_callbacks().add(on_before);
        after_scripts_callbacks().add(on_after);
        runtime_init_callbacks().add(on_init);
        show_text_box_callbacks().add(on_text);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int round_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// ---- the scripts ----------------------------------------------------------------------------

// What a file directly in KIVO does (format strings: `{r}` is the round that wrote it).
constexpr const char* kKinds[] = {
    // ends at once
    "log('ends {r}');\n",
    // throws
    "throw new Error('thrown in round {r}');\n",
    // does not compile
    "this is not javascript {r}\n",
    // leaves through exit after a frame
    "wait(0);\nexit('round {r}');\n",
    // calls the plug-in every frame and keeps a text of its own each time (the script's store
    // goes with its thread)
    "let n = {r};\nfor (;;) {{ n = native('SOAK_PING', n); FxtStore.insert('K' + n, 'text ' + n); wait(0); }}\n",
    // awaits timers
    "(async () => {{ for (let i = 0;; ++i) await asyncWait(i % 3); }})();\n",
    // spawns a child from KIVO/lib, disposed with it
    "KIVO.runScript('./lib/child{c}.js', {{ round: {r} }});\nfor (;;) wait(20);\n",
    // reads the events of event turns and shows a text box (the plug-in takes it)
    "for (;;) {{ const events = KIVO.lastEvents; if (events) showTextBox('events ' + events.length); wait(0); }}\n",
};
constexpr const char* kChild = "for (let i = 0;; ++i) { FxtStore.insert('C' + i, 'child'); wait(i % 2); }\n";
constexpr const char* kSpin = "for (;;) {}\n";
// Run on the driving thread at every RuntimeInit: one spawns a script the reload disposes before
// its first turn, one is stopped after a turn's time.
constexpr const char* kBoot = "KIVO.runScript('./lib/child1.js');\nlog('boot');\n";
constexpr int kStems = 12;
constexpr int kChildren = 4;

std::string source_of(int kind, int round) {
  return fmt::format(fmt::runtime(kKinds[kind]), fmt::arg("r", round), fmt::arg("c", round % kChildren));
}

class LifecycleSoak : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_kivo_tree()) GTEST_SKIP() << "the process's roots were fixed elsewhere";
    ASSERT_TRUE(log::init_log(logs_.root()));
    script_threads_ = js::live_script_threads();
    config::set_allow_js(true);
    previous_timeout_ = js::set_turn_timeout(kSoakTurnTimeout);
    map_.insert_or_assign("SOAK_PING", ping_command());
    previous_map_ = definitions::set_command_map_for_tests(&map_);
    previous_runtime_ = exchange_runtime(&runtime_);
    set_script_spawner({spawn_js, spawn_cs});
    for (int c = 0; c < kChildren; ++c) test::kivo_tree().file(lib() / ("child" + std::to_string(c) + ".js"), kChild);
    test::kivo_tree().file(kivo() / "soak.boot.mjs", kBoot);
    test::kivo_tree().file(kivo() / "spin.boot.mjs", kSpin);
    register_plugin_command("SOAK_PING", ping_a, std::nullopt);
    watcher::register_watch_handler("soakmark", watcher::HandlerMap::OnChanged,
                                    [this](const fs::path&) { marks_.fetch_add(1); });
    // As at set-up, the watcher runs before the first RuntimeInit. With it, every thread that
    // stays is there: the threads counted now are those a quiet runtime keeps.
    start_watcher(2ms);
    os_threads_ = os_threads();
    runtime_init();  // the first: registers the script watchers
  }

  void TearDown() override {
    if (!test::in_kivo_tree()) return;
    stop_watcher();
    {
      std::lock_guard lock(script_list_lock());
      js::dispose_all();
    }
    EXPECT_TRUE(test::wait_until([] { return watcher::running_threads() == 0; })) << "the watcher's thread was left";
    watcher::register_watch_handler("soakmark", watcher::HandlerMap::OnChanged, {});
    before_scripts_callbacks().clear_for_tests();
    after_scripts_callbacks().clear_for_tests();
    runtime_init_callbacks().clear_for_tests();
    show_text_box_callbacks().clear_for_tests();
    set_script_spawner({});
    exchange_runtime(previous_runtime_);
    definitions::set_command_map_for_tests(previous_map_);
    js::set_turn_timeout(previous_timeout_);
    log::close_log_for_tests();
  }

  fs::path kivo() { return test::kivo_tree().root() / "KIVO"; }
  // What RuntimeInit does.
  static void runtime_init() {
    run_boot_scripts();
    init_or_reload();
  }
  fs::path lib() { return kivo() / "lib"; }

  void run_rounds(int first, int count) {
    PluginThread plugin;
    for (int round = first; round < first + count; ++round) {
      const std::string stem = "s" + std::to_string(random_() % kStems);
      const fs::path path = kivo() / (stem + ".js");
      if (files_.contains(stem) && random_() % 3 == 0) {
        test::remove_file(path);
        files_.erase(stem);
      } else {
        const int kind = static_cast<int>(random_() % std::size(kKinds));
        test::write_file(path, source_of(kind, round));
        files_[stem] = kind;
      }
      if (round % 20 == 0) time_out_one();
      if (round % 100 == 99) {
        runtime_init();
        ++reloads_;
      }
      plugin.next_round();
      ASSERT_TRUE(tick_frames(2));
    }
  }

  // A script that never gives its turn back: started by the watcher, timed out by a frame, and
  // its file gone before a reload could start it again.
  void time_out_one() {
    const fs::path spin = kivo() / "spin.js";
    test::write_file(spin, kSpin);
    const auto timed_out = [&] {
      std::lock_guard lock(script_list_lock());
      for (const auto& script : js::scripts())
        if (script->base.path == spin && script->timed_out.load()) return true;
      return false;
    };
    EXPECT_TRUE(test::tick_until(timed_out)) << "the spinning script was never timed out";
    test::remove_file(spin);
    ++time_outs_;
  }

  bool tick_frames(int frames) {
    int ticked = 0;
    return test::tick_until([&] { return ticked++ == frames; });
  }

  // Every file of the rounds deleted and seen so by the watcher, every script disposed, and
  // their threads ended.
  void quiesce() {
    for (const auto& [stem, kind] : files_) test::remove_file(kivo() / (stem + ".js"));
    files_.clear();
    // The watcher reports a poll's changes in order: once the mark is seen, so are the deletions.
    const int marks = marks_.load();
    test::write_file(kivo() / "quiet.soakmark", "");
    EXPECT_TRUE(test::tick_until([&] { return marks_.load() > marks; })) << "the watcher never saw the mark";
    {
      std::lock_guard lock(script_list_lock());
      js::dispose_all();
    }
    ASSERT_TRUE(tick_frames(2));  // drains the events the plug-in queued
    EXPECT_TRUE(test::wait_until([&] { return js::live_script_threads() == script_threads_; }))
        << js::live_script_threads() << " script threads alive, " << script_threads_ << " before";
    // (a script thread is counted out just before it leaves the C library)
    EXPECT_TRUE(test::wait_until([&] { return os_threads() == os_threads_; }))
        << os_threads() << " threads in the process, " << os_threads_ << " before";
  }

  struct Figures {
    int script_threads;
    int os_threads;
    std::int64_t bytes;
    long resident_kib;
  };
  Figures figures() {
    return {js::live_script_threads(), os_threads(), test::bytes_in_use().value_or(0), resident_kib()};
  }

  test::TempTree logs_;
  std::mt19937 random_{20240611};
  std::map<std::string, int> files_;  // stem -> kind its file holds
  std::atomic<int> marks_{0};
  int time_outs_ = 0;
  int reloads_ = 0;
  int script_threads_ = 0;  // before any script was started
  int os_threads_ = 0;

 private:
  std::chrono::milliseconds previous_timeout_{};
  definitions::CommandMap map_;
  const definitions::CommandMap* previous_map_ = nullptr;
  Runtime runtime_;
  Runtime* previous_runtime_ = nullptr;
};

TEST_F(LifecycleSoak, ThreadsAndMemoryReturnToTheirBaseline) {
  // Warm-up: the first use of everything allocates what stays for the process (the allocator's
  // caches, the log's buffer, the watcher's listing, registries at their size).
  run_rounds(0, 50);
  quiesce();
  const Figures before = figures();

  time_outs_ = reloads_ = 0;
  const auto start = std::chrono::steady_clock::now();
  run_rounds(50, g_rounds);
  quiesce();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Figures after = figures();

  std::printf("lifecycle soak: %d rounds in %.1f s (%d time-outs, %d reloads, %d plug-in calls, %d text boxes)\n"
              "  script threads %d -> %d, process threads %d -> %d, bytes in use %lld -> %lld (%+lld),"
              " resident %ld -> %ld KiB\n",
              g_rounds, seconds, time_outs_, reloads_, g_pings.load(), g_texts.load(), before.script_threads,
              after.script_threads, before.os_threads, after.os_threads, static_cast<long long>(before.bytes),
              static_cast<long long>(after.bytes), static_cast<long long>(after.bytes - before.bytes),
              before.resident_kib, after.resident_kib);
  EXPECT_EQ(after.script_threads, before.script_threads);
  EXPECT_EQ(after.os_threads, before.os_threads);
  EXPECT_LE(after.bytes - before.bytes, kMemoryMargin)
      << "bytes in use grew by more than the margin (without a sanitizer, glibc counts the blocks its "
         "per-thread caches keep as in use unless GLIBC_TUNABLES=glibc.malloc.tcache_count=0, as ctest runs it)";
  // The plug-in's paths were taken.
  EXPECT_GT(g_pings.load(), 0);
  EXPECT_GT(g_texts.load(), 0);
  EXPECT_GT(g_before.load(), 0);
  EXPECT_GT(g_inits.load(), 0);
}

}  // namespace
}  // namespace kivo::runtime

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) kivo::runtime::g_rounds = std::max(1, std::atoi(argv[1]));
  return RUN_ALL_TESTS();
}
