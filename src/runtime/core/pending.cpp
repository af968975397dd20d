// Placeholders for the subsystems that are not built yet; see pending.h.
#include "runtime/core/pending.h"

#include <algorithm>
#include <system_error>

#include "config/config.h"
#include "runtime/core/core.h"
#include "runtime/js/js.h"
#include "utils/utils.h"

namespace kivo::runtime::pending {
namespace {

// Files directly in KIVO whose names end with `suffix`, in name order. Script discovery
// replaces this minimal start.
std::vector<utils::fs::path> kivo_files_ending_with(std::string_view suffix) {
  std::vector<utils::fs::path> files;
  std::error_code error;
  for (const auto& entry : utils::fs::directory_iterator(utils::dir_of(utils::kKivoDir), error)) {
    const std::string name = utils::path_to_utf8(entry.path().filename()).value_or("");
    if (entry.is_regular_file(error) && name.size() > suffix.size() && name.ends_with(suffix))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

bool ensure_definitions() { return true; }
void register_builtin_commands(Runtime&) {}
void load_plugins() {}
void generate_runtime_api() {}
void check_text_symbol() {}
void load_text_dictionaries() {}
void install_hooks() {}
void start_watcher() {}

void run_boot_scripts() {
  std::vector<utils::fs::path> files = kivo_files_ending_with(".boot.mjs");
  for (auto& path : kivo_files_ending_with(".boot.mts")) files.push_back(std::move(path));
  std::sort(files.begin(), files.end());
  for (const auto& path : files) js::run_boot_script(path);
}

void scan_scripts() {
  if (!config::allow_js()) return;
  std::vector<utils::fs::path> files = kivo_files_ending_with(".js");
  for (auto& path : kivo_files_ending_with(".ts")) files.push_back(std::move(path));
  std::sort(files.begin(), files.end());
  for (const auto& path : files) js::create_script(path, {}, std::nullopt);
}

void register_script_watchers() {}
void dispose_all_cs() {}
void run_cs_pass(std::int32_t) {}
std::int32_t cs_script_count() { return 0; }

void stop_watcher() {}

}  // namespace kivo::runtime::pending
