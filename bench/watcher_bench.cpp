// The watcher's cost per poll over a KIVO tree of 1,000 files (a few scripts at the top, the
// rest in mod folders): with nothing changed, the work its thread does every second; and with
// one file changed in a mod folder, the path of a poll that has something to report (the time
// of setting the file's write time is included). "allocs/poll" counts heap allocations per
// poll: the same figure at any iteration count means nothing grows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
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

// The tree and a watcher that took its snapshot; both gone at the end of the benchmark.
class WatchedTree {
 public:
  WatchedTree() : root_(fs::temp_directory_path() / ("kivo-watcher-bench-" + std::to_string(std::rand()))) {
    const fs::path kivo = root_ / "KIVO";
    for (int i = 0; i < 1000; ++i) {
      // 40 files straight in KIVO, then 24 mod folders of 40 files each
      const fs::path dir = i < 40 ? kivo : kivo / ("mod" + std::to_string(i / 40)) / (i % 2 ? "lib" : "");
      fs::create_directories(dir);
      std::ofstream(dir / ("file" + std::to_string(i) + (i % 3 ? ".js" : ".mjs"))) << "log(1);\n";
    }
    auto watcher = kivo::watcher::Watcher::create(std::chrono::hours(1));
    if (watcher && (*watcher)->add_root(kivo)) watcher_ = std::move(*watcher);
  }
  ~WatchedTree() {
    watcher_.reset();
    fs::remove_all(root_);
  }

  kivo::watcher::Watcher* watcher() const { return watcher_.get(); }
  fs::path file(const char* relative) const { return root_ / "KIVO" / relative; }

 private:
  fs::path root_;
  std::unique_ptr<kivo::watcher::Watcher> watcher_;
};

void count_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs/poll"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_WatcherIdlePoll(benchmark::State& state) {
  const WatchedTree tree;
  if (!tree.watcher()) return state.SkipWithError("the watcher could not start");
  const std::size_t before = g_allocations.load();
  for (auto _ : state) tree.watcher()->poll_now();
  count_allocations(state, before);
}
BENCHMARK(BM_WatcherIdlePoll)->Unit(benchmark::kMillisecond);

void BM_WatcherPollAfterOneChange(benchmark::State& state) {
  const WatchedTree tree;
  if (!tree.watcher()) return state.SkipWithError("the watcher could not start");
  const fs::path file = tree.file("mod7/lib/file281.js");
  auto time = fs::last_write_time(file);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    time += std::chrono::seconds(1);
    fs::last_write_time(file, time);
    tree.watcher()->poll_now();
  }
  count_allocations(state, before);
}
BENCHMARK(BM_WatcherPollAfterOneChange)->Unit(benchmark::kMillisecond);

}  // namespace
