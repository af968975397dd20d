// Spawning scripts from files and disposing them by file, together with their descendants.
// Callers hold the script-list lock (or act in a script's turn under the driving thread's hold).
#include <algorithm>
#include <functional>

#include "runtime/core/core.h"
#include "runtime/cs/cs.h"
#include "runtime/js/js.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::runtime {

namespace fs = std::filesystem;
namespace {

void log_disposed(std::string_view name) { log::info("script \"{}\" has been disposed", name); }

// Removes the JavaScript records `matches` selects, logging each; adds their paths to `paths`.
void remove_js(const std::function<bool(const js::JsScript&)>& matches, std::vector<fs::path>& paths) {
  for (const auto& script : js::remove_scripts(matches)) {
    log_disposed(script->base.name);
    paths.push_back(script->base.path);
  }
}

void remove_cs(const std::function<bool(const record::RunningScript&)>& matches, std::vector<fs::path>& paths) {
  for (const auto& script : cs::remove_scripts(matches)) {
    log_disposed(script.name);
    paths.push_back(script.path);
  }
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
    remove_cs([&](const record::RunningScript& script) { return script.path == path; }, ignored);
  std::vector<fs::path> round = {path};
  while (!round.empty()) {
    std::vector<fs::path> next;
    remove_js([&](const js::JsScript& script) { return has_parent_in(script.base.parent, round); }, next);
    remove_cs([&](const record::RunningScript& script) { return has_parent_in(script.parent, round); }, next);
    round = std::move(next);
  }
}

}  // namespace

std::expected<void, std::string> spawn_js(const fs::path& path, bool replace, ScriptGlobals globals,
                                          std::optional<fs::path> parent) {
  js::CountHold count_hold;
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

void spawn_cs(const fs::path& path, bool replace, ScriptGlobals globals, std::optional<fs::path> parent) {
  if (replace) dispose_cs_file(path);
  // Without an identity the script still runs, nameless and without tokens.
  const ScriptIdentity identity = script_identity(path, cs::script_names()).value_or(ScriptIdentity{});
  if (auto added = cs::add_compiled_script(path, identity, globals, std::move(parent)); !added)
    log::error("Can't load the compiled script {}: {}", utils::path_to_utf8(path).value_or(path.string()),
               added.error());
}

void dispose_js_file(const fs::path& path) { dispose_file(path, /*js_first=*/true); }
void dispose_cs_file(const fs::path& path) { dispose_file(path, /*js_first=*/false); }

void dispose_all_cs() { cs::dispose_all(); }

std::int32_t cs_script_count() { return cs::script_count(); }

}  // namespace kivo::runtime
