#include <array>
#include <fstream>
#include <system_error>
#include <algorithm>

#include "definitions/definitions.h"
#include "definitions/internal.h"

namespace kivo::definitions {

namespace {

struct HostFiles {
  std::string_view stem;     // of the definitions and enums files, and the library folder
  std::string_view typings;  // stem of the typings file, shared by a host's editions
  std::string_view minimum;  // the oldest definitions version the runtime works with
};

// Indexed by HostId; the custom host's row is a placeholder (its names come from the manifest).
constexpr std::array<HostFiles, 15> kHostFiles{{
    {"gta3", "gta3", "0.392"},            // Re3
    {"vc", "vc", "0.406"},                // ReVC
    {"gta3", "gta3", "0.392"},            // Gta3
    {"vc", "vc", "0.406"},                // Vc
    {"sa", "sa", "1.58"},                 // Sa
    {"gta3_unreal", "gta3", "0.309"},     // Gta3Unreal
    {"vc_unreal", "vc", "0.320"},         // VcUnreal
    {"sa_unreal", "sa", "0.498"},         // SaUnreal
    {"gta_iv", "gta_iv", "0.108"},        // GtaIv
    {"bully", "bully", "0.122"},          // Bully
    {"lcs", "lcs", "0.19"},               // ReLCS
    {"vcs", "vcs", "0.51"},               // ReVCS
    {"sa", "sa", "1.58"},                 // ReSA
    {"", "", "0.1"},                      // Custom
    {"unknown_x86", "unknown", "0.236"},  // Unknown
}};

const HostFiles& files_of(utils::HostId host) {
  const auto index = static_cast<std::size_t>(host);
  return kHostFiles[index < kHostFiles.size() ? index
                                              : static_cast<std::size_t>(utils::HostId::Unknown)];
}

// The parts of a dotted number without leading zeros, so that parts of any length compare as
// numbers; none when a part is empty or holds anything but digits.
std::optional<std::vector<std::string_view>> version_parts(std::string_view version) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    part.remove_prefix(std::min(part.find_first_not_of('0'), part.size()));
    parts.push_back(part);
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

int compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return (order > 0) - (order < 0);
}

}  // namespace

FileNames file_names(utils::HostId host, const utils::ManifestFile& manifest) {
  if (host == utils::HostId::Custom) {
    // A custom host is identified by its manifest's "host", so the name is there in practice.
    const std::string name = manifest.host && !manifest.host->empty() ? *manifest.host : "unknown";
    return {name + ".json", name + ".d.ts", name + ".enums.mts"};
  }
  const HostFiles& files = files_of(host);
  return {std::string(files.stem) + ".json", std::string(files.typings) + ".d.ts",
          std::string(files.stem) + ".enums.mts"};
}

FileNames file_names(utils::HostId host) { return file_names(host, utils::host_manifest()); }

std::optional<std::string> library_folder(utils::HostId host) {
  if (host == utils::HostId::Custom) return std::nullopt;
  return std::string(files_of(host).stem);
}

std::string minimum_version(utils::HostId host) { return std::string(files_of(host).minimum); }

bool takes_shared_library(utils::HostId host, const utils::ManifestFile& manifest) {
  if (host == utils::HostId::Custom) return manifest.compound;
  return utils::is_known_host(host);
}

bool takes_shared_library(utils::HostId host) {
  return takes_shared_library(host, utils::host_manifest());
}

fs::path definitions_path(utils::HostId host) {
  return internal::process_site().definitions_path(host);
}

std::expected<std::string, std::string> read_version(const fs::path& path) {
  // The file's own version: the shared library it would be merged with does not change it.
  auto library = internal::load_library(path, std::nullopt);
  if (!library) return std::unexpected(std::move(library.error().message));
  return std::move(library->meta.version);
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto parts_a = version_parts(a);
  const auto parts_b = version_parts(b);
  if (!parts_a || !parts_b) return std::nullopt;
  const std::size_t count = std::max(parts_a->size(), parts_b->size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view part_a = i < parts_a->size() ? (*parts_a)[i] : std::string_view();
    const std::string_view part_b = i < parts_b->size() ? (*parts_b)[i] : std::string_view();
    if (const int order = compare_numbers(part_a, part_b)) return order;
  }
  return 0;
}

bool is_older(std::string_view found, std::string_view minimum) {
  const auto order = compare_versions(found, minimum);
  return !order || *order < 0;
}

namespace internal {

fs::path Site::definitions_path(utils::HostId host) const {
  return config_dir / utils::path_from_utf8(file_names(host, manifest).definitions);
}

fs::path Site::enums_path(utils::HostId host) const {
  return config_dir / utils::path_from_utf8(file_names(host, manifest).enums);
}

std::optional<fs::path> Site::shared_path() const {
  if (!merge_shared) return std::nullopt;
  return definitions_path(utils::HostId::Unknown);
}

Site process_site() {
  const auto& manifest = utils::host_manifest();
  return Site{utils::dir_of(utils::kConfigDir), manifest,
              takes_shared_library(utils::host_id(), manifest)};
}

}  // namespace internal

}  // namespace kivo::definitions
