// Which files in KIVO become scripts, the boot scripts, and every script's short name and
// permission tokens.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "config/config.h"
#include "runtime/core/core.h"
#include "runtime/js/js.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::runtime {

namespace fs = std::filesystem;
namespace {

// Scanning passes the scripts directly in the folder and the entries of its mod folders to the
// start functions, which spawn them. Boot scripts take a separate path: they are picked by file
// name and run at once, the root folder's before those of the mods. Both scans log a listing error
// and go on. A script's identity is worked out from its path, its mod's manifest and the names
// already taken, and carries the permission tokens found in square brackets.
constexpr std::size_t kNameBytes = 7;
// Room left for the counter of a name already in use ("longn01").
constexpr std::size_t kCountedPrefixBytes = 5;

// A path that cannot be converted gives an empty string, so it matches no extension and, as a
// stem, yields no identity.
std::string utf8_of(const fs::path& path) { return utils::path_to_utf8(path).value_or(""); }

// "JS", "TS", "MJS": extensions as the log lines show them.
std::string upper_extension(const fs::path& path) {
  const std::string ext = utf8_of(path.extension());
  return utils::ascii_upper(std::string_view(ext).substr(ext.starts_with('.') ? 1 : 0));
}

// The comparison is exact: "a.js" matches "js", "a.JS" does not.
bool has_extension(const fs::path& path, std::string_view ext) {
  return path.has_extension() && utf8_of(path.extension()) == fmt::format(".{}", ext);
}

// "mem" is there even before a runtime record exists. The registries may share tokens, so
// duplicates are dropped; otherwise an identity would list the same token twice.
std::vector<std::string> registered_tokens() {
  std::vector<std::string> tokens = {"mem"};
  if (const Runtime* record = runtime()) {
    std::vector<std::string> known = record->cs_commands.token_set();
    for (std::string& token : record->plugin_commands.token_set()) known.push_back(std::move(token));
    for (std::string& token : known)
      if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(std::move(token));
  }
  return tokens;
}

// Listing errors as log lines: the scan goes on without what could not be listed.
void log_listing_error(utils::ListingStep, const std::error_code& error) { log::error("{}", error.message()); }

void run_boot_scripts_in(const fs::path& dir) {
  const auto visit = [](const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    // With an error code the query does not throw; an entry whose type cannot be read counts as
    // not regular and is passed over.
    std::error_code ignored;
    if (!entry.is_regular_file(ignored) || !is_boot_script_file(path)) return;
    if (!config::allow_js()) {
      log::info("Skipped {} script {}", upper_extension(path), utf8_of(path));
      return;
    }
    log::info("Found {} script {}", upper_extension(path), utf8_of(path));
    // Boot scripts join no list, so no name is taken. One without a name (an index file of a
    // nameless mod) is not run.
    if (std::optional<ScriptIdentity> identity = script_identity(path, {}))
      js::run_boot_script(path, std::move(*identity));
  };
  utils::for_each_entry(dir, visit, log_listing_error);
}

}  // namespace

// ---- identity -----------------------------------------------------------------------------

std::optional<ScriptIdentity> script_identity(const utils::Directories& roots, const fs::path& path,
                                              const std::vector<std::string>& names_in_use,
                                              const std::vector<std::string>& known_tokens) {
  const std::optional<fs::path> mod = utils::enclosing_mod_folder(roots, path);
  const std::string stem = utf8_of(path.stem());
  if (stem.empty()) return std::nullopt;
  std::string base = stem;
  std::string marker_source = stem;
  std::optional<utils::ModManifest> manifest;
  if (mod) {
    // A manifest name wins over both the file's stem and the folder's name, even for an index
    // file, so such a file can have a name when its folder gives none.
    manifest = utils::mod_manifest(*mod);
    const std::string folder = utf8_of(mod->stem());
    if (manifest && manifest->name) {
      base = *manifest->name;
    } else if (utils::is_index_file(path)) {
      if (folder.empty()) return std::nullopt;
      base = folder;
    }
    // Inside a mod only the folder's name can carry markers; brackets in the script's own file
    // name count only outside mods.
    marker_source = folder;
  }

  const auto in_use = [&](std::string_view name) {
    return std::find(names_in_use.begin(), names_in_use.end(), name) != names_in_use.end();
  };
  // For the base "longname" the first candidate is "longnam"; if that is taken, "longn01" is
  // tried, then "longn02". A short base keeps all its letters: "ab" becomes "ab01".
  std::string candidate(utils::utf8_prefix(base, kNameBytes));
  for (unsigned counter = 1; in_use(candidate); ++counter)
    candidate = fmt::format("{}{:02}", utils::utf8_prefix(base, kCountedPrefixBytes), counter);

  ScriptIdentity identity;
  // Past 99 the counter no longer fits: its last digit is dropped.
  identity.name = std::string(utils::utf8_prefix(candidate, kNameBytes));
  // With "mem" known, a marker source of "tool[mem]" gets the token "mem"; a bracketed word that
  // is not a known token is ignored.
  for (const std::string& token : known_tokens)
    if (marker_source.find(fmt::format("[{}]", token)) != std::string::npos) identity.tokens.push_back(token);
  // Markers take precedence: the manifest's permissions apply only when none matched, and they are
  // taken as listed, without a check against the known tokens.
  if (identity.tokens.empty() && manifest && manifest->permissions) identity.tokens = *manifest->permissions;
  return identity;
}

std::optional<ScriptIdentity> script_identity(const fs::path& path,
                                              const std::vector<std::string>& names_in_use) {
  return script_identity(utils::directories(), path, names_in_use, registered_tokens());
}

bool is_boot_script_file(const fs::path& path) {
  if (!path.has_filename()) return false;
  if (!has_extension(path, "mjs") && !has_extension(path, "mts")) return false;
  // Only the lower-case extension got this far, so lowering the name frees just the rest:
  // "X.BOOT.mjs" passes, "x.boot.MJS" was already refused.
  const std::string name = utils::ascii_lower(utf8_of(path.filename()));
  return name.ends_with(".boot.mjs") || name.ends_with(".boot.mts");
}

// ---- discovery ----------------------------------------------------------------------------

void start_js_file(const fs::path& path) {
  if (!config::allow_js()) {
    log::info("Skipped {} script {}", upper_extension(path), utf8_of(path));
    return;
  }
  log::info("Found {} script {}", upper_extension(path), utf8_of(path));
  // Replacing first disposes what already runs from this file, so a repeated start leaves no
  // second copy. A failed spawn is logged and the scan continues.
  if (auto spawned = spawn_js(path, /*replace=*/true, {}, std::nullopt); !spawned)
    log::error("{}", spawned.error());
}

// This does not look at the configuration; the scan checks that compiled scripts are allowed
// before calling it.
void start_cs_file(const fs::path& path) { spawn_cs(path, /*replace=*/true, {}, std::nullopt); }

// The caller holds the script-list lock, since spawning changes the lists.
void scan_scripts() {
  const fs::path kivo = utils::dir_of(utils::kKivoDir);
  log::info("Started scanning the KIVO directory at {}", utf8_of(kivo));
  // In the order the file system gives: scripts must not rely on any other.
  const auto visit = [](const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    std::error_code kind_error;
    if (entry.is_directory(kind_error)) {
      if (utils::is_mod_folder(path))
        for (const fs::path& script : utils::mod_entries(path)) start_js_file(script);
      // Every directory ends here, so a folder named "x.js" is not taken for a script and ordinary
      // subfolders are not searched.
      return;
    }
    if (has_extension(path, "cs")) {
      if (config::allow_cs()) {
        log::info("Found CS script {}", utf8_of(path));
        start_cs_file(path);
      } else {
        log::info("Skipped CS script {}", utf8_of(path));
      }
    } else if (has_extension(path, "js") || has_extension(path, "ts")) {
      start_js_file(path);
    }
  };
  utils::for_each_entry(kivo, visit, log_listing_error);
}

void run_boot_scripts() {
  const fs::path kivo = utils::dir_of(utils::kKivoDir);
  log::info("Started scanning the KIVO directory for boot scripts at {}", utf8_of(kivo));
  run_boot_scripts_in(kivo);
  // (the listing above has reported any error of this one)
  utils::for_each_entry(kivo, [](const fs::directory_entry& entry) {
    std::error_code ignored;
    if (entry.is_directory(ignored) && utils::is_mod_folder(entry.path()))
      run_boot_scripts_in(entry.path());
  });
}

}  // namespace kivo::runtime
