// The transpiler service: one compiler for the process, loaded on the first transpile and kept
// on a thread of its own, a queue of requests for it, and the cache of results.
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
#include "runtime/ts/ts.h"
#include "utils/log.h"

namespace kivo::runtime::ts {

namespace {

constexpr std::size_t kThreadStackSize = 8 * 1024 * 1024;
// The engine checks its depth only at some calls; native frames between checks use the rest.
constexpr std::size_t kJsStackSize = 6 * 1024 * 1024;
// On a caller's own thread: its stack below here, less this for the native frames.
constexpr std::size_t kCallerStackReserve = 256 * 1024;

using Result = std::expected<std::string, std::string>;

// 64-bit FNV-1a.
std::uint64_t content_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3u;
  return hash;
}

// One caller's request, on the caller's stack; `result` is set under Service::mutex_.
struct Request {
  std::string_view source;
  std::string_view path;
  std::uint64_t hash;
  std::optional<Result> result;
  std::condition_variable done;
};

struct CacheEntry {
  std::uint64_t hash;
  std::size_t size;
  Result result;
};

thread_local int tls_on_calling_thread = 0;

class Service {
 public:
  Result transpile(std::string_view source, std::string_view path);

 private:
  // Under mutex_.
  const Result* cached(std::string_view source, std::string_view path, std::uint64_t hash) const;
  void store(std::string_view source, std::string_view path, std::uint64_t hash, const Result& result);
  std::expected<void, std::string> start_thread();
  void serve();
  // Runs the compiler on the calling thread, loading it first if need be.
  Result compile(std::string_view source, std::string_view path, std::size_t js_stack_size);

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Request*> queue_;
  bool thread_started_ = false;
  std::unordered_map<std::string, CacheEntry> cache_;

  // Held while the compiler loads or runs: one caller at a time.
  std::mutex compiler_mutex_;
  std::optional<std::expected<std::unique_ptr<Compiler>, std::string>> compiler_;
};

Service& service() {
  static auto* instance = new Service();  // never destroyed: its thread outlives static destructors
  return *instance;
}

const Result* Service::cached(std::string_view source, std::string_view path, std::uint64_t hash) const {
  auto found = cache_.find(std::string(path));
  if (found == cache_.end() || found->second.hash != hash || found->second.size != source.size())
    return nullptr;
  return &found->second.result;
}

void Service::store(std::string_view source, std::string_view path, std::uint64_t hash, const Result& result) {
  try {
    cache_.insert_or_assign(std::string(path), CacheEntry{hash, source.size(), result});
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
      if (const Result* hit = cached(request.source, request.path, request.hash)) {
        request.result = *hit;
      } else {
        lock.unlock();
        Result result = compile(request.source, request.path, kJsStackSize);
        lock.lock();
        store(request.source, request.path, request.hash, result);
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

Result Service::transpile(std::string_view source, std::string_view path) {
  const std::uint64_t hash = content_hash(source);
  std::unique_lock lock(mutex_);
  if (const Result* hit = cached(source, path, hash)) return *hit;

  if (tls_on_calling_thread > 0) {
    lock.unlock();
    const auto low = platform::stack_low_limit();
    const auto here = reinterpret_cast<std::uintptr_t>(&lock);
    // Without known bounds, assume the least a Windows thread commonly has (1 MiB).
    const std::size_t available = low && here > *low ? here - *low : 1024 * 1024;
    const std::size_t js_stack_size = available > 2 * kCallerStackReserve ? available - kCallerStackReserve : available / 2;
    Result result = compile(source, path, js_stack_size);
    lock.lock();
    store(source, path, hash, result);
    return result;
  }

  if (!thread_started_) {
    if (auto started = start_thread(); !started)
      return std::unexpected("TypeScript transpiler thread could not start: " + started.error());
  }
  Request request{source, path, hash, std::nullopt, {}};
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

TranspileOnCallingThread::TranspileOnCallingThread() { ++tls_on_calling_thread; }
TranspileOnCallingThread::~TranspileOnCallingThread() { --tls_on_calling_thread; }

}  // namespace kivo::runtime::ts
