#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "utils/utils.h"

namespace kivo::utils {

const Directories& directories() {
  // Never destroyed, like every process-wide value a detached thread can reach.
  static const Directories* roots = new Directories([] {
    const auto executable = platform::executable_path();
    const fs::path executable_dir = executable ? executable->parent_path() : fs::path{};
    const auto working = platform::current_directory();
    Directories result;
    // Without a working directory nothing under KIVO can be found; the executable's directory
    // is where a game's working directory usually is, so it is the best remaining guess.
    result.working = working ? *working : executable_dir;
    result.host_exe = executable ? executable_dir : result.working;
    return result;
  }());
  return *roots;
}

fs::path dir_of(const Directories& roots, std::uint32_t kind) {
  const fs::path kivo = roots.working / "KIVO";
  switch (kind) {
    case kConfigDir: return kivo / ".config";
    case kTextDir: return kivo / "KIVO_TEXT";
    case kPluginsDir: return kivo / "KIVO_PLUGINS";
    case kWorkingDir:
    case kHostDir: return roots.working;
    default: return kivo;
  }
}

fs::path dir_of(std::uint32_t kind) { return dir_of(directories(), kind); }

void for_each_entry(const fs::path& dir, const EntryVisitor& visit, const ListingFailure& failed) {
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) {
    if (failed) failed(ListingStep::Open, error);
    return;
  }
  // The error is checked after each step: a failed step also leaves the iterator at the end, so
  // a loop that tests for the end first never sees it.
  while (entries != fs::directory_iterator()) {
    visit(*entries);
    entries.increment(error);
    if (error) {
      if (failed) failed(ListingStep::Next, error);
      return;
    }
  }
}

fs::path sdk_dir_of(std::uint32_t kind) {
  return kind == kHostDir ? directories().host_exe : dir_of(kind);
}

bool in_dir(const Directories& roots, std::uint32_t kind, const fs::path& path) {
  if (path.is_absolute()) return path.parent_path() == dir_of(roots, kind);
  return platform::path_exists(dir_of(roots, kind) / path);
}

bool in_dir(std::uint32_t kind, const fs::path& path) { return in_dir(directories(), kind, path); }

fs::path absolute_normal(const fs::path& base, const fs::path& path) {
  const fs::path absolute = path.is_absolute() ? path : base / path;
  // Lexical, like the rest of path handling here: symbolic links are not looked at.
  std::vector<fs::path> parts;
  for (const fs::path& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute.has_root_directory())
        parts.push_back(part);  // only a base that is itself relative gets here
      continue;
    }
    parts.push_back(part);
  }
  fs::path result = absolute.root_path();
  for (const fs::path& part : parts) result /= part;
  return result.make_preferred();
}

fs::path absolute_normal(const fs::path& path) {
  const auto working = platform::current_directory();
  return absolute_normal(working ? *working : directories().working, path);
}

fs::path resolve_path(const Directories& roots, std::string_view text,
                      const std::optional<fs::path>& current_script_file) {
  std::string slashed(text);
  if constexpr (fs::path::preferred_separator == '/')
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string_view view = slashed;

  fs::path joined;
  const fs::path path = path_from_utf8(view);
  if (path.is_absolute()) {
    joined = path;
  } else if (view.starts_with("KIVO/") || view.starts_with("KIVO\\")) {
    joined = dir_of(roots, kKivoDir) / path_from_utf8(view.substr(5));
  } else if (view.starts_with("./") || view.starts_with(".\\")) {
    if (current_script_file)
      joined = current_script_file->parent_path() / path;
    else
      joined = dir_of(roots, kKivoDir) / path_from_utf8(view.substr(2));
  } else {
    joined = dir_of(roots, kWorkingDir) / path;
  }
  return absolute_normal(roots.working, joined);
}

fs::path resolve_path(std::string_view text, const std::optional<fs::path>& current_script_file) {
  return resolve_path(directories(), text, current_script_file);
}

}  // namespace kivo::utils
