// A host command called from JavaScript through `native`: the argument conversion, the image in
// the scratch area, the host's command step (the test engine, reached through host-function
// addresses as a game is) and the output read back. Goal: under 1 µs per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "definitions/definitions.h"
#include "host_engine/host_engine.h"
#include "hooks/interfaces/interfaces.h"
#include "runtime/js/js.h"
#include "runtime/record/record.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

// The script's clock: a plug-in command it calls before and after its loop.
std::chrono::steady_clock::time_point g_marks[2];
std::atomic<int> g_next_mark{0};

std::int32_t mark(void*, std::string_view, const void*) {
  g_marks[g_next_mark.fetch_add(1) % 2] = std::chrono::steady_clock::now();
  return 0;
}

definitions::CommandMap gta3_commands() {
  std::ifstream in(std::string(KIVO_FIXTURES_DIR) + "/definitions/gta3.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto library = definitions::parse_library(text);
  definitions::CommandMap map = library ? definitions::build_command_map(*library) : definitions::CommandMap{};
  definitions::Command clock;
  clock.name = "BENCH_MARK";
  map.insert_or_assign(clock.name, clock);
  return map;
}

// GET_GROUND_Z_FOR_3D_COORD: three Float arguments, one Float output, on GTA III's engine.
void BM_NativeHostCommand(benchmark::State& state) {
  test::Engine engine(test::Game::Gta3);
  hooks::set_host_interface(engine.host_interface());
  runtime::record::select_host_for_tests(utils::HostId::Gta3);
  const definitions::CommandMap map = gta3_commands();
  definitions::set_command_map_for_tests(&map);
  runtime::Runtime record;
  record.plugin_commands.set_log_registrations(false);
  record.plugin_commands.register_command("BENCH_MARK", "BENCH_MARK", mark);
  runtime::Runtime* previous = runtime::exchange_runtime(&record);

  constexpr int kCalls = 20000;
  const fs::path dir = fs::temp_directory_path() / "kivo-command-bench";
  fs::create_directories(dir);
  const fs::path script = dir / "bench.boot.mjs";
  std::ofstream(script) << fmt::format(
      "let z = 0;\n"
      "native('BENCH_MARK');\n"
      "for (let i = 0; i < {}; i++) z += native('GET_GROUND_Z_FOR_3D_COORD', 1.5, i, 3);\n"
      "native('BENCH_MARK');\n"
      "if (z !== {} * 2) throw new Error('wrong answers: ' + z);\n",
      kCalls, kCalls);

  while (state.KeepRunningBatch(kCalls)) {
    // The engine journals every command; a game does not. Emptied outside the timed part.
    engine.clear_journal();
    g_next_mark.store(0);
    runtime::js::run_boot_script(script, {"bench", {}});
    if (g_next_mark.load() != 2) {
      state.SkipWithError("the script did not run to its end");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(g_marks[1] - g_marks[0]).count());
  }

  runtime::exchange_runtime(previous);
  definitions::set_command_map_for_tests(nullptr);
  hooks::set_host_interface({});
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_NativeHostCommand)->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace
