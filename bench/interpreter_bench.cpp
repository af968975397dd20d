// The interpreter's speed: a compiled script on III's rules counting in a loop of the runtime's
// INT_ADD, a condition of the host's and a conditional GOTO, run through the per-frame pass.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/config.h"
#include "hooks/interfaces/interfaces.h"
#include "host_engine/host_engine.h"
#include "runtime/cs/cs.h"
#include "runtime/record/record.h"

namespace {

namespace fs = std::filesystem;
namespace cs = kivo::runtime::cs;
namespace op = kivo::test::opcode;
using kivo::test::Bytecode;
using kivo::test::Game;

constexpr std::int32_t kLoopsPerFrame = 10000;
constexpr std::uint16_t kIntAdd = 0x0A8E;
constexpr std::uint16_t kGotoIfFalse = 0x004D;
// Commands one frame runs: three per loop (the last loop included), then the reset, the WAIT
// and the jump back.
constexpr std::int64_t kCommandsPerFrame = 3 * (kLoopsPerFrame + 1) + 3;

void BM_InterpreterIntegerLoop(benchmark::State& state) {
  kivo::config::reset_for_tests();
  kivo::config::set_allow_cs(true);
  kivo::config::set_cs_delegated(false);
  kivo::test::Engine engine(Game::Gta3);
  const kivo::hooks::HostInterface previous_interface = kivo::hooks::host_interface();
  kivo::hooks::set_host_interface(engine.host_interface());
  kivo::runtime::record::select_host_for_tests(kivo::utils::HostId::Gta3);
  kivo::runtime::Runtime runtime;
  runtime.cs_commands.set_log_registrations(false);
  runtime.cs_builtins.set_log_registrations(false);
  runtime.js_commands.set_log_registrations(false);
  kivo::runtime::Runtime* previous_runtime = kivo::runtime::exchange_runtime(&runtime);
  cs::register_builtin_commands(runtime, kivo::utils::HostId::Gta3, true, false);

  // 0: GOTO 7; 7: local 0 += 1; 20: local 0 > limit?; 30: if not, GOTO 7; 37: local 0 = 0;
  // 47: WAIT 0; 54: GOTO 7.
  const Bytecode code = Bytecode(Game::Gta3)
                            .op(op::kGoto).i32(-7)
                            .op(kIntAdd).local(0).i32(1).local(0)
                            .op(op::kIsIntLvarGreaterThanNumber).local(0).i32(kLoopsPerFrame)
                            .op(kGotoIfFalse).i32(-7)
                            .op(op::kSetLvarInt).local(0).i32(0)
                            .op(op::kWait).i32(0)
                            .op(op::kGoto).i32(-7);
  const fs::path path = fs::temp_directory_path() / "kivo-bench-interpreter.cs";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(code.bytes().data()), static_cast<std::streamsize>(code.size()));
  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    if (auto added = cs::add_compiled_script(path, {"bench", {}}, {}, std::nullopt); !added) {
      state.SkipWithError(added.error().c_str());
      return;
    }
    cs::run_compiled_scripts(0);  // up to the first WAIT
  }

  for (auto _ : state) {
    {
      std::lock_guard lock(kivo::runtime::script_list_lock());
      cs::run_compiled_scripts(16);
    }
    // The engine journals every host command; that is the test engine's cost, not the runtime's.
    state.PauseTiming();
    engine.clear_journal();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCommandsPerFrame);
  if (!engine.faults().empty()) state.SkipWithError(engine.faults().front().c_str());

  {
    std::lock_guard lock(kivo::runtime::script_list_lock());
    cs::dispose_all();
  }
  kivo::runtime::exchange_runtime(previous_runtime);
  kivo::hooks::set_host_interface(previous_interface);
  kivo::config::reset_for_tests();
  fs::remove(path);
}
BENCHMARK(BM_InterpreterIntegerLoop)->Unit(benchmark::kMillisecond);

}  // namespace
