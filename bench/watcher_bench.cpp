// The watcher's idle cost: one poll over a KIVO tree of 1,000 unchanged files (a few scripts at
// the top, the rest in mod folders), the work its thread does every second. "allocs/poll"
// counts heap allocations per poll: the same figure at any iteration count means nothing grows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "watcher/watcher.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

namespace fs = std::filesystem;

void BM_WatcherIdlePoll(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("kivo-watcher-bench-" + std::to_string(std::rand()));
  const fs::path kivo = root / "KIVO";
  for (int i = 0; i < 1000; ++i) {
    // 40 files straight in KIVO, then 24 mod folders of 40 files each
    const fs::path dir = i < 40 ? kivo : kivo / ("mod" + std::to_string(i / 40)) / (i % 2 ? "lib" : "");
    fs::create_directories(dir);
    std::ofstream(dir / ("file" + std::to_string(i) + (i % 3 ? ".js" : ".mjs"))) << "log(1);\n";
  }
  auto watcher = kivo::watcher::Watcher::create(std::chrono::hours(1));
  if (!watcher || !(*watcher)->add_root(kivo)) {
    state.SkipWithError("the watcher could not start");
    return;
  }
  const std::size_t before = g_allocations.load();
  for (auto _ : state) (*watcher)->poll_now();
  state.counters["allocs/poll"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  watcher->reset();
  fs::remove_all(root);
}
BENCHMARK(BM_WatcherIdlePoll)->Unit(benchmark::kMillisecond);

}  // namespace
