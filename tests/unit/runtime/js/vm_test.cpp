// Script threads against the real tick: every thread ends once its record is gone, whatever
// state the script was in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/js/js.h"
#include "utils/log.h"
#include "utils/temp_tree.h"
#include "x86/x86.h"

namespace {

using namespace std::chrono_literals;
using kivo::runtime::js::ScriptStatus;
namespace js = kivo::runtime::js;

// Ticks the runtime (100 ms a frame) until `done` holds or the deadline passes.
class Driver {
 public:
  bool tick_until(const std::function<bool()>& done, std::chrono::seconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      time_ += 100;
      kivo::runtime::tick(time_, 100);
      std::this_thread::yield();
    }
    return done();
  }

 private:
  std::uint32_t time_ = 0;
};

bool threads_back_to(int baseline, std::chrono::seconds deadline = 20s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (js::live_script_threads() != baseline) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The record stays valid for the test even after the list dropped it.
std::shared_ptr<js::JsScript> create(const std::filesystem::path& path) {
  std::lock_guard lock(kivo::runtime::script_list_lock());
  auto script = js::create_script(path, {path.stem().string(), {}}, {}, std::nullopt);
  EXPECT_TRUE(script) << script.error();
  return script.value_or(nullptr);
}

void dispose_all() {
  std::lock_guard lock(kivo::runtime::script_list_lock());
  js::dispose_all();
}

bool all_started() {
  std::lock_guard lock(kivo::runtime::script_list_lock());
  return js::all_scripts_started();
}

TEST(ScriptThreads, EndWhenTheirScriptsFinishTimeOutOrAreDisposed) {
  kivo::test::TempTree tree;
  const int baseline = js::live_script_threads();
  Driver driver;
  for (int i = 0; i < 4; ++i) create(tree.file("done" + std::to_string(i) + ".js", "let x = 1;\n"));
  for (int i = 0; i < 4; ++i) create(tree.file("wait" + std::to_string(i) + ".js", "for (;;) wait(0);\n"));
  for (int i = 0; i < 4; ++i)
    create(tree.file("sleep" + std::to_string(i) + ".js", "for (;;) wait(100000);\n"));
  for (int i = 0; i < 4; ++i)
    create(tree.file("async" + std::to_string(i) + ".js",
                     "(async () => { for (;;) await asyncWait(0); })();\n"));
  auto runaway = create(tree.file("spin.js", "for (;;) {}\n"));
  auto bad = create(tree.file("bad.js", "throw new Error('x');\n"));
  auto broken = create(tree.file("broken.js", "this is not javascript\n"));

  ASSERT_TRUE(driver.tick_until(all_started));
  ASSERT_TRUE(driver.tick_until([&] { return runaway->timed_out.load(); }));
  EXPECT_EQ(bad->status.load(), ScriptStatus::Finished);
  EXPECT_EQ(broken->status.load(), ScriptStatus::Finished);
  // the finished ones are disposed by the next pass and their threads end
  driver.tick_until([] { return js::script_count() == 12; });
  EXPECT_EQ(js::script_count(), 12);
  EXPECT_TRUE(threads_back_to(baseline + 12));

  dispose_all();
  EXPECT_TRUE(threads_back_to(baseline)) << js::live_script_threads() << " threads still alive";
}

TEST(ScriptThreads, EndWhenDisposedBeforeTheirFirstTurn) {
  kivo::test::TempTree tree;
  const int baseline = js::live_script_threads();
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 5; ++i) create(tree.file(fmt::format("s{}.js", i), "wait(0);\n"));
    dispose_all();  // some are still Created, some Starting
  }
  EXPECT_TRUE(threads_back_to(baseline));
  EXPECT_EQ(js::script_count(), 0);
}

TEST(ScriptThreads, AnInvalidPathEndsTheScriptInsteadOfHoldingEveryoneUp) {
#ifndef _WIN32
  kivo::test::TempTree tree;
  const int baseline = js::live_script_threads();
  Driver driver;
  // not valid UTF-8, so it cannot become a module name
  create(tree.root() / std::filesystem::path(std::string("bad\xff.js")));
  EXPECT_TRUE(driver.tick_until(all_started));
  EXPECT_TRUE(driver.tick_until([&] { return js::script_count() == 0; }));
  EXPECT_TRUE(threads_back_to(baseline));
#endif
}

// Exponential backtracking keeps the engine inside the matcher, away from the interpreter's own
// interrupt checks; the match itself must give way.
TEST(ScriptThreads, EndWhenStoppedInsideARunawayRegularExpression) {
  kivo::test::TempTree tree;
  const int baseline = js::live_script_threads();
  Driver driver;
  // test() goes through exec, replace() with "" through the engine's faster delete
  auto exec = create(tree.file("exec.js", "/(a+)+b/.test('a'.repeat(60));\n"));
  auto erase = create(tree.file("erase.js", "'a'.repeat(60).replace(/(a+)+b/g, '');\n"));

  ASSERT_TRUE(driver.tick_until([&] { return exec->timed_out.load() && erase->timed_out.load(); }));
  dispose_all();
  EXPECT_TRUE(threads_back_to(baseline)) << js::live_script_threads() << " threads still alive";
}

// A boot script runs on the loading thread, where a hang would freeze start-up.
TEST(BootScripts, AreStoppedOnceTheyRunLongerThanATurn) {
  const char* sources[] = {"for (;;) {}\n", "/(a+)+b/.test('a'.repeat(60));\n"};
  for (const char* source : sources) {
    auto tree = std::make_shared<kivo::test::TempTree>();
    const auto path = tree->file("x.boot.mjs", source);
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    // Not joined: a boot script that is never stopped would hold the test forever.
    std::thread([tree, path, returned = std::move(returned)]() mutable {
      js::run_boot_script(path, {"x.boot", {}});
      returned.set_value();
    }).detach();
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready) << source;
  }
}

struct TextBoxCallbacks {
  ~TextBoxCallbacks() { kivo::runtime::show_text_box_callbacks().clear_for_tests(); }
};

// The log's messages (without time stamps) once `expected` are all among them, or at the
// deadline.
std::vector<std::string> log_messages_once(const std::filesystem::path& file,
                                           const std::vector<std::string>& expected,
                                           std::chrono::seconds deadline = 20s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::vector<std::string> messages;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) messages.push_back(line.size() > 9 ? line.substr(9) : line);
    const bool all = std::all_of(expected.begin(), expected.end(), [&](const std::string& message) {
      return std::find(messages.begin(), messages.end(), message) != messages.end();
    });
    if (all || std::chrono::steady_clock::now() > until) return messages;
    std::this_thread::sleep_for(1ms);
  }
}

// A script that goes on running after its turn ended (as one whose turn timed out does until it
// is stopped) may change nothing the driving thread walks or reads meanwhile.
TEST(TurnHold, BindingsThatChangeSharedStateRefuseAScriptWithoutTheTurn) {
  kivo::test::TempTree logs;
  ASSERT_TRUE(kivo::log::init_log(logs.root()));
  kivo::test::TempTree tree;
  const int baseline = js::live_script_threads();
  // Called on the script's thread in its turn: hands the turn back and lets the script go on.
  static std::atomic<int> handed_back{0};
  handed_back.store(0);
  // Dropped at the end: the test programs run every test in one process under Windows.
  const TextBoxCallbacks registered;
  kivo::runtime::show_text_box_callbacks().add([](const char* text) {
    if (std::string_view(text) != "give the turn back") return;
    handed_back.fetch_add(1);  // first: the driving thread goes on as soon as the turn is back
    js::current_script()->gate.hand_back();
  });
  tree.file("child.js", "");
  // One script per binding: the halt is uncatchable, so the first refusal ends its script.
  const char* calls[] = {
      R"(KIVO.runScript("./child.js"))",
      R"(KIVO.lastEvents = [{ name: "late" }])",
      R"(FxtStore.insert("LATE", "text"))",
      R"(FxtStore.delete("LATE"))",
      R"(showTextBox("late"))",
  };
  std::vector<std::shared_ptr<js::JsScript>> late;
  for (std::size_t i = 0; i < std::size(calls); ++i)
    late.push_back(create(tree.file(fmt::format("late{}.js", i),
                                    fmt::format("showTextBox(\"give the turn back\");\n"
                                                "try {{ {}; }} finally {{ log(\"went through\"); }}\n",
                                                calls[i]))));
  // One tick, once every script waits for its first turn: a second tick would give a script
  // that already handed its turn back the turn again (a slow machine starts them over several).
  const auto ready_until = std::chrono::steady_clock::now() + 20s;
  const auto all_waiting = [&] {
    return std::all_of(late.begin(), late.end(), [](const auto& s) {
      return s->status.load() == js::ScriptStatus::Starting && s->gate.script_waiting();
    });
  };
  while (!all_waiting() && std::chrono::steady_clock::now() < ready_until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(all_waiting());
  // (the clock goes on from where earlier tests of this process left it: the scripts wait for
  // the time they yielded at)
  kivo::runtime::tick(kivo::runtime::current_time() + 100, 100);
  ASSERT_EQ(handed_back.load(), 5);
  const auto until = std::chrono::steady_clock::now() + 20s;
  const auto all_finished = [&] {
    return std::all_of(late.begin(), late.end(), [](const auto& s) { return s->status.load() == js::ScriptStatus::Finished; });
  };
  while (!all_finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(all_finished());

  // Ended silently: nothing went through, and no error was reported.
  const std::vector<std::string> messages = log_messages_once(logs.root() / "kivo_vesk.log", {}, 0s);
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find("went through"), std::string::npos) << message;
    // (a slow machine may log that a script was not yet waiting when its turn came)
    if (message.find("missed a notification") == std::string::npos) {
      EXPECT_FALSE(message.starts_with("[ERROR]")) << message;
    }
  }
  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    for (const auto& script : js::scripts()) EXPECT_NE(script->base.name, "child");
  }
  const auto events = kivo::runtime::take_events();
  ASSERT_TRUE(events);
  EXPECT_TRUE(std::none_of(events->begin(), events->end(), [](const auto& event) { return event.name == "late"; }));

  dispose_all();
  EXPECT_TRUE(threads_back_to(baseline));
  kivo::log::close_log_for_tests();
}

// A thread started before the word was captured (by a boot script, at set-up) takes it at its
// first turn. The word stays captured for the rest of this process, as in the host.
TEST(ScriptThreads, RunWithTheDrivingThreadsFloatingPointControlWord) {
  const std::optional<std::uint16_t> own = kivo::x86::fpu_control_word();
  if (!own) GTEST_SKIP() << "no x87 control word on this architecture";
  // Called on the script's thread: what its control word is there.
  static std::atomic<int> seen{-1};
  // Dropped at the end: the test programs run every test in one process under Windows.
  const TextBoxCallbacks registered;
  kivo::runtime::show_text_box_callbacks().add([](const char* text) {
    if (std::string_view(text) == "control word") seen.store(kivo::x86::fpu_control_word().value_or(0));
  });
  kivo::test::TempTree tree;
  auto script = create(tree.file("fpu.js", "showTextBox(\"control word\");\n"));
  // compiled and waiting for its first turn
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (script->status.load() == ScriptStatus::Created && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  // single precision (precision control 00), as some hosts' graphics set-up leaves it
  const auto driving = static_cast<std::uint16_t>(*own & ~0x0300);
  kivo::x86::load_fpu_control_word(driving);
  js::capture_fpu_control_word();
  kivo::x86::load_fpu_control_word(*own);

  ASSERT_TRUE(Driver().tick_until([&] { return script->status.load() == ScriptStatus::Finished; }));
  EXPECT_EQ(seen.load(), driving);
  dispose_all();
}

TEST(ErrorReport, FormatsExceptionsAndStaysSilentForHalts) {
  struct Case {
    const char* message;
    const char* file;
    std::int64_t line;
    const char* stack;
    const char* expected;
  };
  const Case cases[] = {
      {"boom", "", -1, "    at f (a.js:3)\n    at <eval> (a.js:5)\n",
       "boom\n      at f (a.js:3)\n      at <eval> (a.js:5)"},
      {"unexpected token", "a.js", 7, "", "[a.js]:7 unexpected token"},
      {"no line", "a.js", -1, "", "[a.js] no line"},
      // halts are told apart by identity before; a message that merely says so is reported
      {"HALTING", "", -1, "    at f (a.js:3)\n", "HALTING\n      at f (a.js:3)"},
      {"Exception generated by quickjs: bad", "", -1, "", "bad"},
      {"x", "", -1, "    at f (a.js:+4)\r\n    at g (a.js:99999999999)\n    at native (native)\n",
       "x\n      at f (a.js:+4)\n      at native (native)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(js::error_report_text(c.message, c.file, c.line, c.stack), c.expected) << c.message;
}

TEST(ErrorReport, MapsLinesThroughTheThreadsSourceMaps) {
  js::register_source_map("m.ts", [](std::uint32_t line) -> std::optional<std::uint32_t> {
    return line == 11 ? std::optional<std::uint32_t>(20) : std::nullopt;
  });
  EXPECT_EQ(js::error_report_text("boom", "m.ts", 12, "    at f (m.ts:12)\n    at g (m.ts:3)\n"),
            "[m.ts]:21 boom\n      at f (m.ts:21)\n      at g (m.ts:3)");
}

}  // namespace
