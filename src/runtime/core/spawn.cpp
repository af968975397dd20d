// Spawning scripts from files and disposing them by file, together with their descendants.
// Callers hold the script-list lock (or act in a script's turn under the driving thread's hold).
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "runtime/core/core.h"
#include "runtime/js/js.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::runtime {

namespace fs = std::filesystem;
namespace {

// The compiled-script list. Compiled scripts cannot be loaded yet, so it stays empty; the
// disposal rounds and the reload already walk it, and its records grow with the interpreter.
struct CompiledScript {
  std::string name;
  fs::path path;
  std::optional<fs::path> parent;
};

std::vector<std::unique_ptr<CompiledScript>>& cs_list() {
  static auto* instance = new std::vector<std::unique_ptr<CompiledScript>>();
  return *instance;
}
// The list's length, readable without the lock (plug-ins ask from any thread).
std::atomic<std::int32_t> g_cs_count{0};

void update_cs_count() { g_cs_count.store(static_cast<std::int32_t>(cs_list().size()), std::memory_order_relaxed); }

// Loads a compiled script; none when it cannot be loaded (reported here, the caller just
// drops it).
std::unique_ptr<CompiledScript> load_compiled_script(const fs::path& path, std::optional<fs::path>) {
  log::error("Can't load the compiled script {}: compiled scripts are not supported yet",
             utils::path_to_utf8(path).value_or(path.string()));
  return nullptr;
}

void log_disposed(std::string_view name) { log::info("script \"{}\" has been disposed", name); }

// Removes the JavaScript records `matches` selects, logging each; adds their paths to `paths`.
void remove_js(const std::function<bool(const js::JsScript&)>& matches, std::vector<fs::path>& paths) {
  for (const auto& script : js::remove_scripts(matches)) {
    log_disposed(script->base.name);
    paths.push_back(script->base.path);
  }
}

void remove_cs(const std::function<bool(const CompiledScript&)>& matches, std::vector<fs::path>& paths) {
  auto& scripts = cs_list();
  std::vector<std::unique_ptr<CompiledScript>> kept;
  for (auto& script : scripts) {
    if (matches(*script)) {
      log_disposed(script->name);
      paths.push_back(script->path);
    } else {
      kept.push_back(std::move(script));
    }
  }
  scripts = std::move(kept);
  update_cs_count();
}

bool has_parent_in(const std::optional<fs::path>& parent, const std::vector<fs::path>& paths) {
  return parent && std::find(paths.begin(), paths.end(), *parent) != paths.end();
}

// The file's scripts of one kind (`js_first`), then breadth-first every script of either kind
// whose parent left in the round before.
void dispose_file(const fs::path& path, bool js_first) {
  std::vector<fs::path> ignored;
  if (js_first)
    remove_js([&](const js::JsScript& script) { return script.base.path == path; }, ignored);
  else
    remove_cs([&](const CompiledScript& script) { return script.path == path; }, ignored);
  std::vector<fs::path> round = {path};
  while (!round.empty()) {
    std::vector<fs::path> next;
    remove_js([&](const js::JsScript& script) { return has_parent_in(script.base.parent, round); }, next);
    remove_cs([&](const CompiledScript& script) { return has_parent_in(script.parent, round); }, next);
    round = std::move(next);
  }
}

}  // namespace

std::expected<void, std::string> spawn_js(const fs::path& path, bool replace, ScriptGlobals globals,
                                          std::optional<fs::path> parent) {
  if (replace) dispose_js_file(path);
  std::vector<std::string> names;
  for (const auto& script : js::scripts())
    if (!script->disposed.load(std::memory_order_acquire)) names.push_back(script->base.name);
  // Without an identity the script still runs, nameless and without tokens.
  auto created = js::create_script(path, script_identity(path, names).value_or(ScriptIdentity{}),
                                   std::move(globals), std::move(parent));
  if (!created) return std::unexpected(std::move(created.error()));
  return {};
}

void spawn_cs(const fs::path& path, bool replace, ScriptGlobals, std::optional<fs::path> parent) {
  if (replace) dispose_cs_file(path);
  if (auto script = load_compiled_script(path, std::move(parent))) {
    cs_list().push_back(std::move(script));
    update_cs_count();
  }
}

void dispose_js_file(const fs::path& path) { dispose_file(path, /*js_first=*/true); }
void dispose_cs_file(const fs::path& path) { dispose_file(path, /*js_first=*/false); }

void dispose_all_cs() {
  cs_list().clear();
  update_cs_count();
}

std::int32_t cs_script_count() { return g_cs_count.load(std::memory_order_relaxed); }

}  // namespace kivo::runtime
