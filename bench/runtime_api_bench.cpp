// What the generated runtime API costs every script: heap per script (100 scripts that log
// once and wait) and the start of one script until it waits for its first turn, with
// no API, the shared library's and the gta3 host's (its fixture merged with the shared one),
// each evaluated whole in every context or made class by class on first use. A row whose
// scripts touch ten classes shows what using part of the API costs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "definitions/definitions.h"
#include "definitions/internal.h"
#include "runtime/core/core.h"
#include "runtime/js/js.h"

namespace {

namespace fs = std::filesystem;
namespace js = kivo::runtime::js;
namespace definitions = kivo::definitions;
using kivo::utils::HostId;
using namespace std::chrono_literals;

enum Api : int { kNoApi = 0, kShared = 1, kGta3 = 2 };
enum Form : int { kWhole = 0, kLazy = 1 };

// Every extension's commands: the most a host's API holds.
const definitions::ExtensionPredicate all_extensions = [](const definitions::Command&) { return true; };

// Sets the API: whole, evaluated in every context, or in parts whose classes a context makes
// on first use, as the runtime's set-up does. False when the fixtures do not load.
bool use_api(Api api, Form form) {
  if (api == kNoApi) {
    js::set_runtime_api("");
    return true;
  }
  const fs::path dir = fs::path(KIVO_FIXTURES_DIR) / "definitions";
  auto library = api == kGta3 ? definitions::internal::load_library(dir / "gta3.json", dir / "unknown_x86.json")
                              : definitions::internal::load_library(dir / "unknown_x86.json", std::nullopt);
  if (!library) return false;
  const HostId host = api == kGta3 ? HostId::Gta3 : HostId::Unknown;
  if (form == kWhole) {
    auto text = definitions::generate_runtime_api(*library, host, all_extensions);
    if (!text) return false;
    js::set_runtime_api(*std::move(text));
    return true;
  }
  auto parts = definitions::generate_runtime_api_parts(*library, host, all_extensions);
  if (!parts) return false;
  js::set_runtime_api(*std::move(parts));
  return true;
}

fs::path script_file(const std::string& name, const std::string& source) {
  const fs::path dir = fs::temp_directory_path() / "kivo-bench-api";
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

void wait_until_started() {
  for (;;) {
    {
      std::lock_guard lock(kivo::runtime::script_list_lock());
      if (js::all_scripts_started()) return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

void stop_scripts() {
  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    js::dispose_all();
  }
  while (js::live_script_threads() != 0) std::this_thread::sleep_for(1ms);
}

// Bytes the allocator has handed out and not got back, over every arena: unlike the resident
// size it does not depend on what earlier rounds left cached (kivo-host measures that).
double heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

constexpr const char* kLogAndWait = "log('ready');\nwait(100000000);\n";
// Ten classes, an instance method, a static method and a class output each way.
constexpr const char* kTenClasses =
    "const used = [Car, Char, Player, Blip, Pickup, Garage, Camera, Hud, Text, World];\n"
    "log(used.length, typeof Car.Create, typeof Char.prototype.setHeading);\n"
    "wait(100000000);\n";

// Heap per script: 100 scripts started and run to their first wait.
void BM_MemoryPerScript(benchmark::State& state) {
  if (!use_api(static_cast<Api>(state.range(0)), static_cast<Form>(state.range(1)))) {
    state.SkipWithError("the fixtures did not load");
    return;
  }
  constexpr int kScripts = 100;
  const fs::path path = script_file("memory.js", state.range(2) ? kTenClasses : kLogAndWait);
  double per_script = 0;
  for (auto _ : state) {
    const double before = heap_bytes();
    {
      std::lock_guard lock(kivo::runtime::script_list_lock());
      for (int i = 0; i < kScripts; ++i) js::create_script(path, {"bench", {}}, {}, std::nullopt);
    }
    wait_until_started();
    tick();
    per_script = (heap_bytes() - before) / kScripts;
    state.PauseTiming();
    stop_scripts();
    state.ResumeTiming();
  }
  state.counters["heap_per_script_KiB"] = per_script / 1024;
  js::set_runtime_api("");
}
BENCHMARK(BM_MemoryPerScript)
    ->Args({kNoApi, kLazy, 0})
    ->ArgsProduct({{kShared, kGta3}, {kWhole, kLazy}, {0}})
    ->Args({kGta3, kWhole, 1})
    ->Args({kGta3, kLazy, 1})
    ->ArgNames({"api", "lazy", "ten_classes"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// From create_script until the script waits for its first turn: thread, engine, context, the
// API, the bindings and the compiled module. The time depends on the scheduler as much as on
// the work; `script_cpu_us` is the processor time of every thread but this one meanwhile (the
// script's), which does not.
void BM_ScriptStartWithApi(benchmark::State& state) {
  if (!use_api(static_cast<Api>(state.range(0)), static_cast<Form>(state.range(1)))) {
    state.SkipWithError("the fixtures did not load");
    return;
  }
  const fs::path path = script_file("start.js", kLogAndWait);
  double script_cpu = 0;
  for (auto _ : state) {
    const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), self = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::shared_ptr<js::JsScript> script;
    {
      std::lock_guard lock(kivo::runtime::script_list_lock());
      js::create_script(path, {"bench", {}}, {}, std::nullopt);
      script = js::scripts().back();
    }
    while (script->status.load() == js::ScriptStatus::Created) std::this_thread::yield();
    script_cpu += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process) - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - self);
    state.PauseTiming();
    stop_scripts();
    state.ResumeTiming();
  }
  state.counters["script_cpu_us"] = script_cpu / static_cast<double>(state.iterations()) * 1e6;
  js::set_runtime_api("");
}
BENCHMARK(BM_ScriptStartWithApi)
    ->Args({kNoApi, kLazy})
    ->ArgsProduct({{kShared, kGta3}, {kWhole, kLazy}})
    ->ArgNames({"api", "lazy"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// What set-up pays once per process to compile the API (range 0: whole, 1: in parts), and
// what the compiled API keeps.
void BM_CompileApi(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  for (auto _ : state)
    if (!use_api(kGta3, form)) {
      state.SkipWithError("the fixtures did not load");
      return;
    }
  const auto api = js::runtime_api();
  std::size_t bytes = api->bytecode.size();
  for (const auto& global : api->globals) {
    bytes += global.bytecode.size();
    for (const auto& member : global.member_bytecode) bytes += member.size();
  }
  state.counters["bytecode_KiB"] = static_cast<double>(bytes) / 1024;
  js::set_runtime_api("");
}
BENCHMARK(BM_CompileApi)->Arg(kWhole)->Arg(kLazy)->ArgName("lazy")->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);

// The same work without the thread: a boot script's context set up, its module compiled and
// run on the calling thread (what the scheduler adds to a start is left out).
void BM_ContextStartWithApi(benchmark::State& state) {
  if (!use_api(static_cast<Api>(state.range(0)), static_cast<Form>(state.range(1)))) {
    state.SkipWithError("the fixtures did not load");
    return;
  }
  const fs::path path = script_file("start.boot.mjs", "log('ready');\n");
  for (auto _ : state) js::run_boot_script(path, {"bench", {}});
  js::set_runtime_api("");
}
BENCHMARK(BM_ContextStartWithApi)
    ->Args({kNoApi, kLazy})
    ->ArgsProduct({{kShared, kGta3}, {kWhole, kLazy}})
    ->ArgNames({"api", "lazy"})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
