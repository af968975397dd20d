// Command definitions at set-up on host gta3 with the real files: both ensures (present and
// current, so no network), the enums index, the library load, generating the runtime API and
// the typings, compiling the API's parts and writing the typings file. Then what a context would
// pay for the whole API: reading its bytecode and running it, against parsing the text.
#include <benchmark/benchmark.h>
#include <quickjs.h>

#include <filesystem>

#include "definitions/definitions.h"
#include "definitions/internal.h"
#include "runtime/js/js.h"
#include "utils/log.h"

namespace {

namespace fs = std::filesystem;
namespace definitions = kivo::definitions;
using kivo::utils::HostId;

// A KIVO/.config with the fixtures, and the log open beside it as at start-up.
struct ConfigDir {
  ConfigDir() {
    root = fs::temp_directory_path() / "kivo-bench-definitions";
    fs::remove_all(root);
    fs::create_directories(root / ".config");
    for (const char* name : {"gta3.json", "gta3.enums.mts", "unknown_x86.json", "unknown_x86.enums.mts"})
      fs::copy_file(fs::path(KIVO_FIXTURES_DIR) / "definitions" / name, root / ".config" / name);
    kivo::log::init_log(root);
  }
  ~ConfigDir() {
    kivo::log::close_log_for_tests();
    fs::remove_all(root);
  }
  fs::path root;
};

// The upper bound: every extension's commands (set-up includes fewer on gta3).
const definitions::ExtensionPredicate all_extensions = [](const definitions::Command&) { return true; };

void BM_DefinitionsAtSetUp(benchmark::State& state) {
  ConfigDir dir;
  const definitions::internal::Site site{dir.root / ".config", {}, /*merge_shared=*/true};
  const definitions::Endpoints endpoints;
  const definitions::Fetch offline = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("offline"));
  };
  std::size_t commands = 0;
  for (auto _ : state) {
    if (!definitions::internal::ensure_definitions(HostId::Gta3, false, endpoints, offline, site) ||
        !definitions::internal::ensure_definitions(HostId::Unknown, false, endpoints, offline, site)) {
      state.SkipWithError("the fixtures are not current");
      return;
    }
    const auto names = definitions::internal::write_enums_index({HostId::Gta3, HostId::Unknown}, site);
    auto library = definitions::internal::load_library(site.definitions_path(HostId::Gta3), site.shared_path());
    if (!library || names.empty()) {
      state.SkipWithError("the fixtures did not load");
      return;
    }
    auto api = definitions::generate_runtime_api_parts(*library, HostId::Gta3, all_extensions);
    const auto typings = definitions::generate_typings(*library, names, HostId::Gta3, all_extensions);
    if (!api || !typings) {
      state.SkipWithError("generation failed");
      return;
    }
    kivo::runtime::js::set_runtime_api(*std::move(api));  // compiles every part
    kivo::utils::write_file(site.config_dir / "gta3.d.ts", *typings);
    commands = 0;
    for (const auto& extension : library->extensions) commands += extension.commands.size();
  }
  kivo::runtime::js::set_runtime_api("");
  state.counters["commands"] = static_cast<double>(commands);
}
BENCHMARK(BM_DefinitionsAtSetUp)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The gta3 runtime API text, generated once.
const std::string& gta3_api() {
  static const std::string text = [] {
    const fs::path dir = fs::path(KIVO_FIXTURES_DIR) / "definitions";
    auto library = definitions::internal::load_library(dir / "gta3.json", dir / "unknown_x86.json");
    if (!library) return std::string();
    return definitions::generate_runtime_api(*library, HostId::Gta3, all_extensions).value_or("");
  }();
  return text;
}

// Generating each text from the loaded gta3 library (range 0: runtime API, 1: typings).
void BM_Generate(benchmark::State& state) {
  const fs::path dir = fs::path(KIVO_FIXTURES_DIR) / "definitions";
  const auto library = definitions::internal::load_library(dir / "gta3.json", dir / "unknown_x86.json");
  if (!library) {
    state.SkipWithError("the fixtures did not load");
    return;
  }
  const std::set<std::string> enums = {"PedType", "WeaponType"};
  std::size_t size = 0;
  for (auto _ : state) {
    const auto text = state.range(0) == 0
                          ? definitions::generate_runtime_api(*library, HostId::Gta3, all_extensions)
                          : definitions::generate_typings(*library, enums, HostId::Gta3, all_extensions);
    size = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_KiB"] = static_cast<double>(size) / 1024;
}
BENCHMARK(BM_Generate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

double memory_used(JSRuntime* runtime) {
  JSMemoryUsage usage;
  JS_ComputeMemoryUsage(runtime, &usage);
  return static_cast<double>(usage.memory_used_size);
}

// A script context's start with the API: bytecode (range 1) or text (range 0).
void BM_ContextWithRuntimeApi(benchmark::State& state) {
  const bool from_bytecode = state.range(0) == 1;
  const std::string& text = gta3_api();
  const std::vector<std::uint8_t> bytecode = kivo::runtime::js::compile_runtime_api(text);
  if (text.empty() || bytecode.empty()) {
    state.SkipWithError("no runtime API");
    return;
  }
  double memory = 0;
  for (auto _ : state) {
    JSRuntime* runtime = JS_NewRuntime();
    JSContext* context = JS_NewContext(runtime);
    JSValue result = from_bytecode
        ? JS_EvalFunction(context, JS_ReadObject(context, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE))
        : JS_Eval(context, text.c_str(), text.size(), "eval_script", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
    if (JS_IsException(result)) state.SkipWithError("the API threw");
    JS_FreeValue(context, result);
    state.PauseTiming();
    memory = memory_used(runtime);
    state.ResumeTiming();
    JS_FreeContext(context);
    JS_FreeRuntime(runtime);
  }
  state.counters["context_KiB"] = memory / 1024;
  state.counters["api_KiB"] = static_cast<double>(text.size()) / 1024;
  state.counters["bytecode_KiB"] = static_cast<double>(bytecode.size()) / 1024;
}
BENCHMARK(BM_ContextWithRuntimeApi)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A context without any API, for the difference.
void BM_ContextAlone(benchmark::State& state) {
  double memory = 0;
  for (auto _ : state) {
    JSRuntime* runtime = JS_NewRuntime();
    JSContext* context = JS_NewContext(runtime);
    state.PauseTiming();
    memory = memory_used(runtime);
    state.ResumeTiming();
    JS_FreeContext(context);
    JS_FreeRuntime(runtime);
  }
  state.counters["context_KiB"] = memory / 1024;
}
BENCHMARK(BM_ContextAlone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
