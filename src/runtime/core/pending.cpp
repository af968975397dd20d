// Placeholders for the subsystems that are not built yet; see pending.h.
#include "runtime/core/pending.h"

namespace kivo::runtime::pending {

bool ensure_definitions() { return true; }
void register_builtin_commands(Runtime&) {}
void load_plugins() {}
void generate_runtime_api() {}
void check_text_symbol() {}
void load_text_dictionaries() {}
void install_hooks() {}
void run_boot_scripts() {}
void start_watcher() {}
void write_editor_project() {}

void scan_scripts() {}
void register_script_watchers() {}
void capture_fpu_control_word() {}
void dispose_all_cs() {}
void dispose_all_js() {}
void run_cs_pass(std::int32_t) {}
bool all_scripts_started() { return true; }
void run_event_pass() {}
void run_js_pass(std::int32_t) {}
std::int32_t cs_script_count() { return 0; }
std::int32_t js_script_count() { return 0; }

void trigger_event(const char*, const char*) {}
bool has_current_script() { return false; }

void stop_watcher() {}

}  // namespace kivo::runtime::pending
