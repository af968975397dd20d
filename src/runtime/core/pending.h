// The set-up and frame steps whose subsystems are not built yet. Each is called from its
// place in the lifecycle so the order stays visible; each later subsystem replaces its body
// here with the real call (and removes the entry). None logs anything.
#pragma once

#include <cstdint>

namespace kivo::runtime::pending {

// set-up
void load_text_dictionaries();                    // *.fxt dictionaries
void start_watcher();

// init, reload and frame
void register_script_watchers();

// shut-down
void stop_watcher();

}  // namespace kivo::runtime::pending
