// The cost of the JavaScript turn: handing the turn to a script and getting it back, passing
// over sleeping scripts, and starting a script.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "runtime/core/core.h"
#include "runtime/js/js.h"

namespace {

namespace fs = std::filesystem;
namespace js = kivo::runtime::js;
using namespace std::chrono_literals;

fs::path script_file(const std::string& name, const std::string& source) {
  const fs::path dir = fs::temp_directory_path() / "kivo-bench";
  fs::create_directories(dir);
  const fs::path path = dir / name;
  std::ofstream(path) << source;
  return path;
}

std::uint32_t g_time = 0;

void tick() {
  g_time += 16;
  kivo::runtime::tick(g_time, 16);
}

void start_scripts(int count, const std::string& source) {
  const fs::path path = script_file("bench.js", source);
  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    for (int i = 0; i < count; ++i) js::create_script(path, {"bench", {}}, {}, std::nullopt);
  }
  for (;;) {
    {
      std::lock_guard lock(kivo::runtime::script_list_lock());
      if (js::all_scripts_started()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  tick();  // every script runs up to its first wait
}

void stop_scripts() {
  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    js::dispose_all();
  }
  while (js::live_script_threads() != 0) std::this_thread::sleep_for(1ms);
}

// ScriptStats on or off for the scripts started from now on, through kivo.ini as a user sets it.
void set_script_stats(bool on) {
  kivo::config::reset_for_tests();
  if (!on) return;
  const fs::path dir = fs::temp_directory_path() / "kivo-bench" / "config";
  fs::create_directories(dir);
  std::ofstream(dir / "kivo.ini") << "[Debug]\nScriptStats=1\n";
  kivo::config::load_config(dir);
}

// Per script turn: the tick gives each of N scripts the turn; each calls wait(0) at once. With
// stats, each turn is timed as well.
void BM_TurnHandOver(benchmark::State& state) {
  js::TurnGate::set_spin_enabled(state.range(1) != 0);
  set_script_stats(state.range(2) != 0);
  const int scripts = static_cast<int>(state.range(0));
  start_scripts(scripts, "for (;;) wait(0);\n");
  for (auto _ : state) tick();
  // turns per second; a turn's cost is its inverse
  state.SetItemsProcessed(state.iterations() * scripts);
  stop_scripts();
  set_script_stats(false);
  js::TurnGate::set_spin_enabled(true);
}
BENCHMARK(BM_TurnHandOver)
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}, {0, 1}})
    ->ArgNames({"scripts", "spin", "stats"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// What ScriptStats adds to a turn on the driving thread: two clock reads and the histogram.
void BM_TurnTiming(benchmark::State& state) {
  js::TurnStats stats;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::ClobberMemory();
    stats.add(std::chrono::steady_clock::now() - start);
  }
  benchmark::DoNotOptimize(stats.median());
}
BENCHMARK(BM_TurnTiming);

// A pass over 1,000 scripts whose wake time is far ahead: no thread is woken.
void BM_PassOverSleepingScripts(benchmark::State& state) {
  start_scripts(1000, "for (;;) wait(100000000);\n");
  for (auto _ : state) tick();
  stop_scripts();
}
BENCHMARK(BM_PassOverSleepingScripts)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

// From create_script until the script waits for its first turn (thread, runtime, context,
// bindings, a one-line module).
void BM_ScriptStart(benchmark::State& state) {
  const fs::path path = script_file("start.js", "log;\n");
  for (auto _ : state) {
    std::shared_ptr<js::JsScript> script;
    {
      std::lock_guard lock(kivo::runtime::script_list_lock());
      js::create_script(path, {"bench", {}}, {}, std::nullopt);
      script = js::scripts().back();
    }
    while (script->status.load() == js::ScriptStatus::Created) std::this_thread::yield();
    state.PauseTiming();
    stop_scripts();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ScriptStart)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace
