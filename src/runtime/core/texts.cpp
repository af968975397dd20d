// The *.fxt dictionaries in the global text store: loaded at set-up, rebuilt when one changes.
#include "config/config.h"
#include "fxt/fxt.h"
#include "runtime/core/core.h"
#include "utils/log.h"
#include "utils/utils.h"
#include "watcher/watcher.h"

namespace kivo::runtime {
namespace {

// A dictionary straight in KIVO_TEXT, or straight in a mod folder (whose texts load when
// JavaScript is allowed).
bool is_dictionary_file(const utils::fs::path& path) {
  if (config::allow_fxt() && utils::in_dir(utils::kTextDir, path)) return true;
  return config::allow_js() && utils::is_mod_folder(path.parent_path());
}

}  // namespace

void load_dictionaries() {
  fxt::global_store().load_all();
  watcher::register_watch_handler("fxt", watcher::HandlerMap::OnChanged, [](const utils::fs::path& path) {
    if (is_dictionary_file(path)) reload_dictionaries();
  });
  watcher::register_watch_handler("fxt", watcher::HandlerMap::OnRemoved, [](const utils::fs::path&) {
    if (config::allow_fxt()) reload_dictionaries();
  });
  log::info("FXT files successfully loaded");
}

void reload_dictionaries() {
  // The new generation is read and encoded in a store of its own, outside every lock; only the
  // swap holds the script-list lock (so it falls between passes, never inside a script's turn,
  // where FxtStore.insert writes the same store) and, briefly, the store's own lock (so a lookup
  // from the game's thread finds the old dictionary or the new one, and waits for no file).
  // Entries scripts inserted into the global store are gone afterwards, as after a clear.
  fxt::TextStore& global = fxt::global_store();
  const std::unique_ptr<fxt::TextStore> fresh = fxt::make_text_store(global.is_wide());
  fresh->load_all();
  {
    std::lock_guard lock(script_list_lock());
    global.adopt(*fresh);
  }
  log::info("FXT files successfully reloaded");
}

}  // namespace kivo::runtime
