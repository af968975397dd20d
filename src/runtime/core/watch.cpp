// The file watcher of the running runtime and what a change of a script file does.
#include <atomic>
#include <mutex>

#include "config/config.h"
#include "runtime/core/core.h"
#include "utils/log.h"
#include "utils/utils.h"
#include "watcher/watcher.h"

namespace kivo::runtime {
namespace {

namespace fs = std::filesystem;

// Set at set-up and taken at shut-down, both on the thread that loads the module.
std::atomic<watcher::Watcher*> g_watcher{nullptr};

void respawn_js(const fs::path& path) {
  if (auto spawned = spawn_js(path, /*replace=*/true, {}, std::nullopt); !spawned)
    log::error("{}", spawned.error());
}

// spawn_* and dispose_* expect the caller to hold the script-list lock and take no lock of their
// own, and disposing a script does not wait for its thread: the hold cannot meet a script thread
// that waits for the same lock (boot scripts take it) while the handler waits for that thread.
void js_changed(const fs::path& path) {
  if (!config::allow_js()) return;
  if (const auto mod = utils::enclosing_mod_folder(path)) {
    // Only an entry of the mod restarts, and only itself: a module it imports does not.
    for (const fs::path& entry : utils::mod_entries(*mod)) {
      if (entry.lexically_normal() != path.lexically_normal()) continue;
      std::lock_guard lock(script_list_lock());
      respawn_js(entry);
    }
    return;
  }
  const fs::path extension = path.extension();
  if (utils::in_dir(utils::kKivoDir, path) && (extension == ".js" || extension == ".ts")) {
    std::lock_guard lock(script_list_lock());
    respawn_js(path);
  }
}

void js_removed(const fs::path& path) {
  std::lock_guard lock(script_list_lock());
  dispose_js_file(path);
}

void cs_changed(const fs::path& path) {
  if (!config::allow_cs() || !utils::in_dir(utils::kKivoDir, path)) return;
  std::lock_guard lock(script_list_lock());
  spawn_cs(path, /*replace=*/true, {}, std::nullopt);
}

// A deleted compiled script is disposed even with compiled scripts off: one started before the
// setting changed must not keep running from a file that is gone.
void cs_removed(const fs::path& path) {
  std::lock_guard lock(script_list_lock());
  dispose_cs_file(path);
}

}  // namespace

void start_watcher(std::chrono::milliseconds interval) {
  if (g_watcher.load(std::memory_order_acquire)) return;
  auto created = watcher::Watcher::create(interval);
  if (!created) return;
  // Without KIVO there is nothing to watch. The text folder is optional: most users have none,
  // and its files lie under KIVO anyway, so a missing one must not switch hot reload off.
  if (!(*created)->add_root(utils::dir_of(utils::kKivoDir))) return;
  if (config::allow_fxt()) (void)(*created)->add_root(utils::dir_of(utils::kTextDir));
  g_watcher.store(created->release(), std::memory_order_release);
}

void register_script_watchers() {
  using watcher::HandlerMap;
  watcher::register_watch_handler("cs", HandlerMap::OnChanged, cs_changed);
  watcher::register_watch_handler("cs", HandlerMap::OnRemoved, cs_removed);
  for (const char* extension : {"js", "ts"}) {
    watcher::register_watch_handler(extension, HandlerMap::OnChanged, js_changed);
    watcher::register_watch_handler(extension, HandlerMap::OnRemoved, js_removed);
  }
}

void stop_watcher() {
  // Dropping it only asks its thread to stop: nothing here waits for that thread.
  delete g_watcher.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace kivo::runtime
