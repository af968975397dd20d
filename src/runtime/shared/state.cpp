// The runtime-wide cells: the record, the frame's clock, the script-list lock, the API version
// and the spawner the core registers.
#include <atomic>
#include <mutex>

#include "runtime/shared/shared.h"

namespace kivo::runtime {
namespace {

std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<std::uint32_t> g_current_time{0};

// Set once during set-up, before any script runs; read by script threads afterwards, so it is
// never destroyed.
struct ApiVersion {
  std::mutex lock;
  std::optional<std::string> text;
};
ApiVersion& api_version_state() {
  static auto* instance = new ApiVersion();
  return *instance;
}

// Written at set-up before any script exists, read by script threads afterwards.
ScriptSpawner g_spawner;

}  // namespace

Runtime* runtime() { return g_runtime.load(std::memory_order_acquire); }
Runtime* exchange_runtime(Runtime* record) { return g_runtime.exchange(record, std::memory_order_acq_rel); }

std::uint32_t current_time() { return g_current_time.load(std::memory_order_relaxed); }
void set_current_time(std::uint32_t time_ms) { g_current_time.store(time_ms, std::memory_order_relaxed); }

std::mutex& script_list_lock() {
  static auto* lock = new std::mutex();  // never destroyed: the watcher and script threads use it
  return *lock;
}

std::optional<std::string> api_version() {
  std::lock_guard lock(api_version_state().lock);
  return api_version_state().text;
}

void set_api_version(std::string version) {
  std::lock_guard lock(api_version_state().lock);
  api_version_state().text = std::move(version);
}

void set_script_spawner(const ScriptSpawner& spawner) { g_spawner = spawner; }
const ScriptSpawner& script_spawner() { return g_spawner; }

}  // namespace kivo::runtime
