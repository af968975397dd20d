// The transpiler service: one compiler for the process, loaded on the first transpile and kept
// on a thread of its own, a queue of requests for it, and the caches of results: in memory for
// the process, on disk (when set up) across starts.
//
// The thread exists for its stack: loading the compiler needs more than the 128 KiB of QuickJS
// stack some threads have, and deeply nested sources megabytes. It parks on the queue until the
// process ends; nothing joins it and nothing waits for it at exit, and its state is never
// destroyed (static destructors run after Windows has ended it).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/platform.h"
#include "runtime/ts/compiler.h"
#include "runtime/ts/disk_cache.h"
#include "runtime/ts/ts.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::runtime::ts {

namespace {

constexpr std::size_t kThreadStackSize = 8 * 1024 * 1024;
// The engine checks its depth only at some calls; native frames between checks use the rest.
constexpr std::size_t kJsStackSize = 6 * 1024 * 1024;
// On a caller's own thread: its stack below here, less this for the native frames.
constexpr std::size_t kCallerStackReserve = 256 * 1024;

using Result = std::expected<std::string, std::string>;

// One caller's request, on the caller's stack; `result` is set under Service::mutex_.
struct Request {
  std::string_view source;
  std::string_view path;
  const Digest& key;
  std::optional<Result> result;
  std::condition_variable done;
};

struct CacheEntry {
  Digest key;
  Result result;
};

thread_local int tls_on_calling_thread = 0;

class Service {
 public:
  Result transpile(std::string_view source, std::string_view path);
  void use_disk_cache(std::shared_ptr<DiskCache> disk);

 private:
  Result transpile_uncached(std::string_view source, std::string_view path, const Digest& key);
  // Under mutex_.
  const Result* cached(std::string_view path, const Digest& key) const;
  void store(std::string_view path, const Digest& key, const Result& result);
  std::expected<void, std::string> start_thread();
  void serve();
  // Runs the compiler on the calling thread, loading it first if need be.
  Result compile(std::string_view source, std::string_view path, std::size_t js_stack_size);

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Request*> queue_;
  bool thread_started_ = false;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::shared_ptr<DiskCache> disk_;  // none until set up

  // Held while the compiler loads or runs: one caller at a time.
  std::mutex compiler_mutex_;
  std::optional<std::expected<std::unique_ptr<Compiler>, std::string>> compiler_;
};

Service& service() {
  static auto* instance = new Service();  // never destroyed: its thread outlives static destructors
  return *instance;
}

const Result* Service::cached(std::string_view path, const Digest& key) const {
  auto found = cache_.find(std::string(path));
  if (found == cache_.end() || found->second.key != key) return nullptr;
  return &found->second.result;
}

void Service::store(std::string_view path, const Digest& key, const Result& result) {
  try {
    cache_.insert_or_assign(std::string(path), CacheEntry{key, result});
  } catch (const std::exception&) {
    // out of memory: the result is still returned, just not kept
  }
}

std::expected<void, std::string> Service::start_thread() {
  auto started = platform::start_detached_thread(kThreadStackSize, [this] { serve(); });
  if (!started) return std::unexpected(started.error().message);
  thread_started_ = true;
  return {};
}

void Service::serve() {
  platform::set_os_thread_name("kivo-typescript");
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return !queue_.empty(); });
    Request& request = *queue_.front();
    queue_.pop_front();
    // An earlier request may have transpiled the same text meanwhile.
    // The thread's entry: an exception here would end the process, and the caller would wait
    // for ever. A failure is the request's result instead.
    try {
      if (const Result* hit = cached(request.path, request.key)) {
        request.result = *hit;
      } else {
        lock.unlock();
        Result result = compile(request.source, request.path, kJsStackSize);
        lock.lock();
        store(request.path, request.key, result);
        request.result = std::move(result);
      }
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      request.result = std::unexpected(std::string("TypeScript transpiler: out of memory"));
    }
    // Under the lock: the caller cannot return (and free the request) before this is done.
    request.done.notify_one();
  }
}

Result Service::compile(std::string_view source, std::string_view path, std::size_t js_stack_size) {
  try {
    std::lock_guard guard(compiler_mutex_);
    if (!compiler_) {
      const auto start = std::chrono::steady_clock::now();
      compiler_ = Compiler::load(js_stack_size);
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (*compiler_)
        log::info("TypeScript compiler loaded in {} ms ({} KiB)", elapsed.count(), (**compiler_)->memory_used() / 1024);
      else
        log::error("TypeScript compiler could not be loaded: {}", compiler_->error());
    }
    if (!*compiler_) return std::unexpected("TypeScript compiler could not be loaded: " + compiler_->error());
    Compiler& compiler = ***compiler_;
    compiler.use_from_this_thread(js_stack_size);
    return compiler.transpile(source, "file:///" + std::string(path));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("TypeScript transpiler: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("TypeScript transpiler: unexpected failure"));
  }
}

void Service::use_disk_cache(std::shared_ptr<DiskCache> disk) {
  std::lock_guard lock(mutex_);
  disk_ = std::move(disk);
}

Result Service::transpile(std::string_view source, std::string_view path) {
  const Digest key = cache_key(compiler_fingerprint(), path, source);
  std::shared_ptr<DiskCache> disk;
  {
    std::lock_guard lock(mutex_);
    if (const Result* hit = cached(path, key)) return *hit;
    disk = disk_;
  }
  // Outside the lock: other scripts' hits need not wait for this file's reading.
  if (disk) {
    if (auto output = disk->load(key)) {
      log_debug("TypeScript output of {} read from the disk cache", path);
      Result result = std::move(*output);
      std::lock_guard lock(mutex_);
      store(path, key, result);
      return result;
    }
  }
  Result result = transpile_uncached(source, path, key);
  // Only output goes to disk: a diagnostic is what the user is about to fix.
  if (disk && result) disk->store(key, *result);
  return result;
}

Result Service::transpile_uncached(std::string_view source, std::string_view path, const Digest& key) {
  std::unique_lock lock(mutex_);
  // Another thread may have transpiled the same text meanwhile.
  if (const Result* hit = cached(path, key)) return *hit;

  if (tls_on_calling_thread > 0) {
    lock.unlock();
    const auto low = platform::stack_low_limit();
    const auto here = reinterpret_cast<std::uintptr_t>(&lock);
    // Without known bounds, assume the least a Windows thread commonly has (1 MiB).
    const std::size_t available = low && here > *low ? here - *low : 1024 * 1024;
    const std::size_t js_stack_size = available > 2 * kCallerStackReserve ? available - kCallerStackReserve : available / 2;
    Result result = compile(source, path, js_stack_size);
    lock.lock();
    store(path, key, result);
    return result;
  }

  if (!thread_started_) {
    if (auto started = start_thread(); !started)
      return std::unexpected("TypeScript transpiler thread could not start: " + started.error());
  }
  Request request{source, path, key, std::nullopt, {}};
  queue_.push_back(&request);
  work_.notify_one();
  request.done.wait(lock, [&request] { return request.result.has_value(); });
  return std::move(*request.result);
}

}  // namespace

std::expected<std::string, std::string> transpile(std::string_view source, std::string_view file_path) {
  try {
    return service().transpile(source, file_path);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("TypeScript transpiler: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("TypeScript transpiler: unexpected failure"));
  }
}

void use_disk_cache(const std::filesystem::path& folder) {
  try {
    auto disk = std::make_shared<DiskCache>(folder);
    disk->prune();
    service().use_disk_cache(std::move(disk));
  } catch (const std::exception& e) {
    log::warn("TypeScript cache {} not used: {}", utils::display_path(folder), e.what());
  }
}

void stop_using_disk_cache() { service().use_disk_cache(nullptr); }

TranspileOnCallingThread::TranspileOnCallingThread() { ++tls_on_calling_thread; }
TranspileOnCallingThread::~TranspileOnCallingThread() { --tls_on_calling_thread; }

}  // namespace kivo::runtime::ts
