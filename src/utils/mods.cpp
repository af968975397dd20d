/*
 * Recognises mod folders, finds the one that encloses a path, and turns a mod's manifest into the
 * list of script files it names. A mod folder is a direct child of the kKivoDir directory with an
 * index file or a mod.json. mod_entries() reads the manifest through mod_manifest(), expands each
 * entry pattern by walking the folder, and falls back to an index file when no entries are given.
 * Results aren't kept here, so each call looks at the disk again.
 */
#include <algorithm>
#include <set>
#include <system_error>

#include "platform/platform.h"
#include "utils/internal.h"
#include "utils/utils.h"

namespace kivo::utils {

namespace {

// The error_code overload doesn't throw on a failed query; a missing path simply gives false.
bool is_existing_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Null counts as absent; any other type but an array of strings makes the manifest malformed.
bool read_string_list(const nlohmann::json& object, const char* field,
                      std::optional<std::vector<std::string>>& out) {
  const auto it = object.find(field);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> list;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    list.push_back(item.get<std::string>());
  }
  // Assigned only once the whole array has passed, so a bad item leaves `out` untouched. An empty
  // array still sets it, to an empty list, which mod_entries() treats differently from an absent
  // field.
  out = std::move(list);
  return true;
}

// Directory depth a pattern without "**" can reach: its number of non-empty "/" parts.
std::size_t depth_limit(std::string_view pattern) {
  std::size_t parts = 0;
  for (std::size_t begin = 0; begin <= pattern.size();) {
    std::size_t end = pattern.find('/', begin);
    if (end == std::string_view::npos) end = pattern.size();
    if (end > begin) ++parts;
    begin = end + 1;
  }
  return std::max<std::size_t>(parts, 1);
}

// Regular files below `dir` (at most `max_depth` levels deep) whose relative path matches.
void collect_matches(const fs::path& dir, const Glob& glob, std::optional<std::size_t> max_depth,
                     std::set<fs::path>& out) {
  std::error_code error;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // depth() is 0 for direct children, so adding 1 gives the number of parts in the relative
    // path. With a limit of 2, "scripts" is entered but "scripts/lib" is not. This has to precede
    // the file check, which skips directories.
    const std::size_t depth = static_cast<std::size_t>(it.depth()) + 1;
    if (max_depth && depth >= *max_depth) it.disable_recursion_pending();
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    const fs::path& path = it->path();
    const fs::path extension = path.extension();
    // Holds whatever the pattern says: "*" doesn't pull in mod.json, and an upper-case ".JS" is
    // left out.
    if (extension != ".js" && extension != ".ts") continue;
    const auto relative = path_to_utf8(path.lexically_relative(dir));
    if (relative && glob.matches(*relative)) out.insert(path);
  }
}

}  // namespace

bool is_index_file(const fs::path& path) {
  const auto name = path_to_utf8(path.filename());
  return name && (equals_ignoring_ascii_case(*name, "index.js") ||
                  equals_ignoring_ascii_case(*name, "index.ts"));
}

bool is_mod_folder(const Directories& roots, const fs::path& dir) {
  // A comparison of path text, done before any disk access: a folder nested deeper, or a path with
  // a trailing separator, doesn't pass.
  if (!dir.has_parent_path() || dir.parent_path() != dir_of(roots, kKivoDir)) return false;
  const fs::path name = dir.filename();
  if (name == "KIVO_TEXT" || name == "KIVO_PLUGINS" || name == ".config") return false;
  if (!is_existing_directory(dir)) return false;
  return platform::path_exists(dir / "index.js") || platform::path_exists(dir / "index.ts") ||
         platform::path_exists(dir / "mod.json");
}

bool is_mod_folder(const fs::path& dir) { return is_mod_folder(directories(), dir); }

std::optional<fs::path> enclosing_mod_folder(const Directories& roots, const fs::path& path) {
  const fs::path kivo = dir_of(roots, kKivoDir);
  // A file, or a path that doesn't exist, starts the climb at its parent. From "my_mod/lib/a.js"
  // the loop rejects "lib", whose parent isn't kKivoDir, then tries "my_mod".
  fs::path dir = is_existing_directory(path) ? path : path.parent_path();
  while (!dir.empty()) {
    if (is_mod_folder(roots, dir)) return dir;
    if (dir == kivo) return std::nullopt;
    fs::path parent = dir.parent_path();
    // A root is its own parent, so without this check the loop would never end.
    if (parent == dir) break;  // the root
    dir = std::move(parent);
  }
  return std::nullopt;
}

std::optional<fs::path> enclosing_mod_folder(const fs::path& path) {
  return enclosing_mod_folder(directories(), path);
}

std::optional<ModManifest> parse_mod_manifest(std::string_view json_text) {
  const auto object = internal::parse_json_object(json_text);
  if (!object) return std::nullopt;
  ModManifest manifest;
  if (const auto it = object->find("name"); it != object->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    const std::string_view name = trim(it->get_ref<const std::string&>());
    if (!name.empty()) manifest.name = std::string(name);
  }
  if (!read_string_list(*object, "permissions", manifest.permissions) ||
      !read_string_list(*object, "entries", manifest.entries))
    return std::nullopt;
  return manifest;
}

// No value can mean a missing, unreadable or malformed file; the caller can't tell which.
std::optional<ModManifest> mod_manifest(const fs::path& dir) {
  const fs::path file = dir / "mod.json";
  if (!platform::path_exists(file)) return std::nullopt;
  const auto text = read_file(file);
  if (!text) {
    // Counts as a malformed manifest: the mod still runs, by its index file.
    log::error("Can't read the mod manifest {}: {}", display_path(file), text.error().message);
    return std::nullopt;
  }
  return parse_mod_manifest(*text);
}

std::vector<fs::path> mod_entries(const fs::path& dir) {
  // Once `entries` is present the index files are out of play, even if the list is empty or
  // matches nothing.
  if (const auto manifest = mod_manifest(dir); manifest && manifest->entries) {
    std::set<fs::path> files;
    for (std::string pattern : *manifest->entries) {
      std::replace(pattern.begin(), pattern.end(), '\\', '/');
      const auto glob = Glob::compile(pattern, GlobOptions{.star_matches_separator = false});
      if (!glob) continue;
      std::optional<std::size_t> max_depth;
      if (pattern.find("**") == std::string::npos) max_depth = depth_limit(pattern);
      collect_matches(dir, *glob, max_depth, files);
    }
    // The set drops files matched by several patterns and yields path order, not the manifest's
    // order.
    return {files.begin(), files.end()};
  }
  for (const char* name : {"index.js", "index.ts"})
    if (platform::path_exists(dir / name)) return {dir / name};
  return {};
}

}  // namespace kivo::utils
