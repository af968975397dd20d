// Placeholders for the subsystems that are not built yet; see pending.h.
#include "runtime/core/pending.h"

namespace kivo::runtime::pending {

void load_text_dictionaries() {}
void start_watcher() {}

void register_script_watchers() {}

void stop_watcher() {}

}  // namespace kivo::runtime::pending
