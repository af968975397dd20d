// TypeScript: what the first TypeScript script pays to load the compiler, what each new or
// changed module costs, what a reloaded, unchanged module costs (a cache hit), and what it
// costs from the disk cache after a restart.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/ts/compiler.h"
#include "runtime/ts/disk_cache.h"
#include "runtime/ts/ts.h"

namespace {

using kivo::runtime::ts::Compiler;

constexpr std::size_t kJsStackSize = 4 * 1024 * 1024;  // the benchmarks run on the main thread

// A 290-line module with classes, generics, enums, namespaces and async code.
const std::string& sample_module() {
  static const std::string text = [] {
    std::ifstream file(KIVO_BENCH_DATA "/sample_module.ts", std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }();
  return text;
}

void BM_CompilerLoad(benchmark::State& state) {
  std::size_t memory = 0;
  for (auto _ : state) {
    auto compiler = Compiler::load(kJsStackSize);
    if (!compiler) {
      state.SkipWithError(compiler.error().c_str());
      return;
    }
    memory = (*compiler)->memory_used();
    state.PauseTiming();
    compiler->reset();
    state.ResumeTiming();
  }
  state.counters["engine_MiB"] = static_cast<double>(memory) / (1024 * 1024);
  state.counters["bytecode_MiB"] =
      static_cast<double>(kivo::runtime::ts::embedded_bytecode().size()) / (1024 * 1024);
}
BENCHMARK(BM_CompilerLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

// The first transpile in a freshly loaded compiler (its lazy set-up included).
void BM_TranspileFirst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto compiler = Compiler::load(kJsStackSize);
    state.ResumeTiming();
    auto javascript = (*compiler)->transpile(sample_module(), "file:///C:/game/KIVO/sample.ts");
    benchmark::DoNotOptimize(javascript);
    state.PauseTiming();
    compiler->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TranspileFirst)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_TranspileWarm(benchmark::State& state) {
  static auto compiler = Compiler::load(kJsStackSize);
  for (int i = 0; i < 3; ++i) (void)(*compiler)->transpile(sample_module(), "file:///C:/game/KIVO/sample.ts");
  for (auto _ : state) {
    auto javascript = (*compiler)->transpile(sample_module(), "file:///C:/game/KIVO/sample.ts");
    if (!javascript) state.SkipWithError(javascript.error().c_str());
    benchmark::DoNotOptimize(javascript);
  }
}
BENCHMARK(BM_TranspileWarm)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Through the service: path and content seen before.
void BM_TranspileCached(benchmark::State& state) {
  (void)kivo::runtime::ts::transpile(sample_module(), "C:/game/KIVO/sample.ts");
  for (auto _ : state) {
    auto javascript = kivo::runtime::ts::transpile(sample_module(), "C:/game/KIVO/sample.ts");
    benchmark::DoNotOptimize(javascript);
  }
}
BENCHMARK(BM_TranspileCached)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// After a restart: the key of the module's text, and its output read back from the disk cache
// (file read and the hash check of the entry).
void BM_TranspileFromDisk(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / "kivo-bench-ts-cache";
  fs::remove_all(folder);
  auto compiler = Compiler::load(kJsStackSize);
  const std::string path = "C:/game/KIVO/sample.ts";
  auto javascript = (*compiler)->transpile(sample_module(), "file:///" + path);
  kivo::runtime::ts::DiskCache cache(folder);
  cache.store(kivo::runtime::ts::cache_key("bench", path, sample_module()), *javascript);
  for (auto _ : state) {
    auto output = cache.load(kivo::runtime::ts::cache_key("bench", path, sample_module()));
    if (!output) state.SkipWithError("no entry");
    benchmark::DoNotOptimize(output);
  }
  state.counters["entry_KiB"] = static_cast<double>(fs::file_size(cache.entry_path(
                                    kivo::runtime::ts::cache_key("bench", path, sample_module())))) / 1024;
  fs::remove_all(folder);
}
BENCHMARK(BM_TranspileFromDisk)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// What every load of a TypeScript module pays after the output is there, from whichever cache:
// decoding its inline source map for the error reports.
void BM_ExtractSourceMap(benchmark::State& state) {
  auto compiler = Compiler::load(kJsStackSize);
  auto javascript = (*compiler)->transpile(sample_module(), "file:///C:/game/KIVO/sample.ts");
  for (auto _ : state) {
    auto map = kivo::runtime::ts::extract_source_map(*javascript);
    if (!map) state.SkipWithError("no map");
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_ExtractSourceMap)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// What the engine pays to compile the output as a module, with its inline source map (as
// TypeScript loads) and without it (as the same code in a .js file): the map is a long comment.
void BM_CompileOutput(benchmark::State& state) {
  auto compiler = Compiler::load(kJsStackSize);
  auto javascript = *(*compiler)->transpile(sample_module(), "file:///C:/game/KIVO/sample.ts");
  if (state.range(0) == 0) javascript.resize(javascript.rfind("//# sourceMappingURL="));
  // The engine resolves imports as it compiles: the sample's one import becomes local.
  constexpr std::string_view kImport = "import { clamp, lerp } from \"./math\";";
  if (const auto at = javascript.find(kImport); at != std::string::npos)
    javascript.replace(at, kImport.size(), "const clamp = (v) => v, lerp = (a) => a;");
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* context = JS_NewContext(runtime);
  for (auto _ : state) {
    JSValue module = JS_Eval(context, javascript.c_str(), javascript.size(), "sample.js",
                             JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(module)) {
      JSValue exception = JS_GetException(context);
      const char* text = JS_ToCString(context, exception);
      state.SkipWithError(text ? text : "does not compile");
      JS_FreeCString(context, text);
      JS_FreeValue(context, exception);
      break;
    }
    JS_FreeValue(context, module);
  }
  state.counters["KiB"] = static_cast<double>(javascript.size()) / 1024;
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
}
BENCHMARK(BM_CompileOutput)->ArgName("with_map")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
