/*
 * Works out which game the process runs in and gives its name, title, version and description. The
 * manifest's host field decides first; without it, the executable's stem is matched against fixed
 * names. The functions up to the process-wide part take their inputs as arguments. host_identity()
 * feeds them the real manifest, executable path and working directory once, on first use, and
 * keeps the result for the accessors at the end, so a manifest.json edited later has no effect
 * until restart.
 */
#include <array>

#include <fmt/format.h>

#include "platform/platform.h"
#include "utils/internal.h"
#include "utils/utils.h"

namespace kivo::utils {

namespace {

struct KnownHost {
  std::string_view name;
  std::string_view title;
  std::string_view version;  // empty: the executable's file version
};

// Indexed by HostId 0 to 12.
constexpr std::array<KnownHost, 13> kKnownHosts{{
    {"re3", "re3", "32 bit"},
    {"reVC", "reVC", "32 bit"},
    {"gta3", "Grand Theft Auto III", "1.0"},
    {"vc", "Grand Theft Auto: Vice City", "1.0"},
    {"sa", "Grand Theft Auto: San Andreas", "1.0"},
    {"gta3_unreal", "Grand Theft Auto III - The Definitive Edition", ""},
    {"vc_unreal", "Grand Theft Auto: Vice City - The Definitive Edition", ""},
    {"sa_unreal", "Grand Theft Auto: San Andreas - The Definitive Edition", ""},
    {"gta_iv", "Grand Theft Auto IV: The Complete Edition", ""},
    {"bully", "Bully: Scholarship Edition", "1.200"},
    {"reLCS", "reLCS", ""},
    {"reVCS", "reVCS", ""},
    {"reSA", "Grand Theft Auto: San Andreas (RE)", ""},
}};

// Whole-stem names of the executables (lower case).
struct StemRule {
  std::string_view stem;
  HostId id;
};
// Compared for equality with the lower-cased stem. San Andreas stems are missing here because
// their result also depends on gta_reversed_present; reLCS and reVCS are found by substring
// instead.
constexpr std::array<StemRule, 9> kStemRules{{
    {"re3", HostId::Re3},
    {"revc", HostId::ReVC},
    {"gta3", HostId::Gta3},
    {"gta-vc", HostId::Vc},
    {"libertycity", HostId::Gta3Unreal},
    {"vicecity", HostId::VcUnreal},
    {"sanandreas", HostId::SaUnreal},
    {"gtaiv", HostId::GtaIv},
    {"bully", HostId::Bully},
}};

std::optional<std::string> executable_stem(const std::optional<fs::path>& executable) {
  if (!executable || !executable->has_stem()) return std::nullopt;
  return path_to_utf8(executable->stem());
}

// Clears `valid` on a wrong type but never sets it, so one flag can gather the outcome of several
// calls. The returned nullopt alone doesn't tell an absent field from a malformed one.
std::optional<std::string> optional_string(const nlohmann::json& object, const char* field,
                                           bool& valid) {
  const auto it = object.find(field);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    valid = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

ManifestFile parse_host_manifest(std::string_view json_text) {
  const auto object = internal::parse_json_object(json_text);
  if (!object) return {};
  bool valid = true;
  ManifestFile manifest;
  manifest.host = optional_string(*object, "host", valid);
  manifest.host_name = optional_string(*object, "host_name", valid);
  if (const auto it = object->find("compound"); it != object->end() && !it->is_null()) {
    if (it->is_boolean())
      manifest.compound = it->get<bool>();
    else
      valid = false;
  }
  // All or nothing: {"host": "sa", "compound": 1} gives an empty manifest, so the good host is
  // dropped with the bad field.
  return valid ? manifest : ManifestFile{};
}

HostId identify_host(const ManifestFile& manifest, const std::optional<fs::path>& executable,
                     bool gta_reversed_present) {
  // A host in the manifest settles the matter without a look at the executable. The comparison is
  // case-sensitive: "sa" gives the San Andreas row, while "SA" matches no row and becomes Custom.
  if (manifest.host) {
    for (std::size_t id = 0; id < kKnownHosts.size(); ++id)
      if (kKnownHosts[id].name == *manifest.host) return static_cast<HostId>(id);
    return HostId::Custom;
  }
  const auto original = executable_stem(executable);
  if (!original) return HostId::Unknown;
  const std::string stem = ascii_lower(*original);

  // These stems are shared by two hosts, so the name can't decide between them; the caller's flag
  // does.
  if (stem == "gta_sa" || stem == "gta-sa" || stem == "gta_sa_compact")
    return gta_reversed_present ? HostId::ReSA : HostId::Sa;
  for (const auto& rule : kStemRules)
    if (stem == rule.stem) return rule.id;
  // A substring is enough here, so "relcs_test" is ReLCS too. These looser checks come after the
  // exact names.
  if (stem.find("relcs") != std::string::npos) return HostId::ReLCS;
  if (stem.find("revcs") != std::string::npos) return HostId::ReVCS;
  return HostId::Unknown;
}

// Guards the direct lookups in kKnownHosts below. Custom and Unknown must therefore keep values of
// 13 or more, or they would be read as table rows.
bool is_known_host(HostId id) { return static_cast<std::size_t>(id) < kKnownHosts.size(); }

// Known hosts are shifted up by one, so ids 0 to 12 become 1 to 13 and 0 is never returned.
std::int32_t external_host_id(HostId id) {
  if (is_known_host(id)) return static_cast<std::int32_t>(id) + 1;
  return id == HostId::Custom ? 254 : 255;
}

std::string host_name_of(HostId id, const ManifestFile& manifest) {
  if (is_known_host(id)) return std::string(kKnownHosts[static_cast<std::size_t>(id)].name);
  if (id == HostId::Custom) return manifest.host.value_or("");
  return "unknown";
}

// The manifest's host_name wins even for a known host. Without it or a table row, the title is the
// executable's stem in its original case, since only identify_host() lower-cases it.
std::string host_title_of(HostId id, const ManifestFile& manifest,
                          const std::optional<fs::path>& executable) {
  if (manifest.host_name) return *manifest.host_name;
  if (is_known_host(id)) return std::string(kKnownHosts[static_cast<std::size_t>(id)].title);
  return executable_stem(executable).value_or("Unknown");
}

// host_version() compares its value with the text "unknown version" to detect failure, so that
// wording must change in both places together.
std::string file_version_text(const std::optional<fs::path>& executable) {
  if (!executable) return "unknown version";
  const auto version = platform::file_version(*executable);
  if (!version) return "unknown version";
  return fmt::format("{}.{}.{}.{}", (*version)[0], (*version)[1], (*version)[2], (*version)[3]);
}

std::string host_version_text_of(HostId id, const std::optional<fs::path>& executable) {
  // A fixed version in the table hides the file's own: re3 reports "32 bit" whatever the
  // executable says.
  if (is_known_host(id) && !kKnownHosts[static_cast<std::size_t>(id)].version.empty())
    return std::string(kKnownHosts[static_cast<std::size_t>(id)].version);
  return file_version_text(executable);
}

std::string host_description_of(HostId id, const ManifestFile& manifest,
                                 const std::optional<fs::path>& executable) {
  // A title from the manifest stands alone, without a version. Otherwise both parts are joined, as
  // in "Grand Theft Auto III (1.0)".
  if (manifest.host_name) return *manifest.host_name;
  return fmt::format("{} ({})", host_title_of(id, manifest, executable), host_version_text_of(id, executable));
}

// ---- process-wide -----------------------------------------------------------------------

namespace {

std::optional<fs::path> process_executable() {
  auto path = platform::executable_path();
  if (!path) return std::nullopt;
  return *std::move(path);
}

struct HostIdentity {
  HostId id;
  std::string name;
  std::string title;
  std::string description;
  std::string version;
};

// Never destroyed, like every process-wide value a detached thread can reach.
const HostIdentity& host_identity() {
  static const HostIdentity* identity = new HostIdentity([] {
    const ManifestFile& manifest = host_manifest();
    const auto executable = process_executable();
    const bool gta_reversed = platform::path_exists(dir_of(kWorkingDir) / "gta_reversed.asi");
    const HostId id = identify_host(manifest, executable, gta_reversed);
    // The values are matched to the fields of HostIdentity by position. Four of them are strings,
    // so a swapped pair would still compile.
    return HostIdentity{id, host_name_of(id, manifest), host_title_of(id, manifest, executable),
                        host_description_of(id, manifest, executable),
                        host_version_text_of(id, executable)};
  }());
  return *identity;
}

}  // namespace

const ManifestFile& host_manifest() {
  static const ManifestFile* manifest = new ManifestFile([] {
    const fs::path path = dir_of(kConfigDir) / "manifest.json";
    const auto text = read_file(path);
    // An unreadable manifest counts as empty, as a missing one does.
    if (!text && text.error().kind != ReadErrorKind::NotFound)
      log::error("Can't read the host manifest {}: {}", display_path(path), text.error().message);
    return parse_host_manifest(text.value_or(std::string{}));
  }());
  return *manifest;
}

HostId host_id() { return host_identity().id; }
std::string host_name() { return host_identity().name; }
std::string host_title() { return host_identity().title; }
std::string host_description() { return host_identity().description; }
std::optional<std::string> host_version() {
  const std::string& version = host_identity().version;
  if (version == "unknown version") return std::nullopt;
  return version;
}

}  // namespace kivo::utils
