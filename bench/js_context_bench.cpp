// Every script gets its own QuickJS runtime and context: what that costs bounds how fast
// scripts start and restart on reload.
#include <benchmark/benchmark.h>
#include <quickjs.h>

static void BM_RuntimeAndContext(benchmark::State& state) {
  for (auto _ : state) {
    JSRuntime* runtime = JS_NewRuntime();
    JSContext* context = JS_NewContext(runtime);
    benchmark::DoNotOptimize(context);
    JS_FreeContext(context);
    JS_FreeRuntime(runtime);
  }
}
BENCHMARK(BM_RuntimeAndContext)->Unit(benchmark::kMicrosecond);
