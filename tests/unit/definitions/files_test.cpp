/*
 * Checks the tables and rules that tie a host to its files and decide whether a version is too
 * old. The first test walks one row per host through file_names, library_folder and
 * minimum_version, and the next asks which hosts also get the shared library. The version tests
 * run tables through compare_versions and is_older, which differ in how they treat text that is
 * not a version. The last test joins file names to a config directory through Site and through the
 * free definitions_path.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace kivo::definitions {
namespace {

using utils::HostId;

// One expected row of the host table. An empty folder means that library_folder has no answer for
// the host, which in the table below is the case for Custom.
struct HostRow {
  HostId host;
  const char* definitions;
  const char* typings;
  const char* enums;
  std::optional<std::string> folder;
  const char* minimum;
};

TEST(HostFiles, FollowTheHostTable) {
  const HostRow rows[] = {
      {HostId::Re3, "gta3.json", "gta3.d.ts", "gta3.enums.mts", "gta3", "0.392"},
      {HostId::Gta3, "gta3.json", "gta3.d.ts", "gta3.enums.mts", "gta3", "0.392"},
      {HostId::ReVC, "vc.json", "vc.d.ts", "vc.enums.mts", "vc", "0.406"},
      {HostId::Vc, "vc.json", "vc.d.ts", "vc.enums.mts", "vc", "0.406"},
      {HostId::Sa, "sa.json", "sa.d.ts", "sa.enums.mts", "sa", "1.58"},
      {HostId::ReSA, "sa.json", "sa.d.ts", "sa.enums.mts", "sa", "1.58"},
      {HostId::Gta3Unreal, "gta3_unreal.json", "gta3.d.ts", "gta3_unreal.enums.mts", "gta3_unreal",
       "0.309"},
      {HostId::VcUnreal, "vc_unreal.json", "vc.d.ts", "vc_unreal.enums.mts", "vc_unreal", "0.320"},
      {HostId::SaUnreal, "sa_unreal.json", "sa.d.ts", "sa_unreal.enums.mts", "sa_unreal", "0.498"},
      {HostId::GtaIv, "gta_iv.json", "gta_iv.d.ts", "gta_iv.enums.mts", "gta_iv", "0.108"},
      {HostId::Bully, "bully.json", "bully.d.ts", "bully.enums.mts", "bully", "0.122"},
      {HostId::ReLCS, "lcs.json", "lcs.d.ts", "lcs.enums.mts", "lcs", "0.19"},
      {HostId::ReVCS, "vcs.json", "vcs.d.ts", "vcs.enums.mts", "vcs", "0.51"},
      {HostId::Unknown, "unknown_x86.json", "unknown.d.ts", "unknown_x86.enums.mts", "unknown_x86",
       "0.236"},
      {HostId::Custom, "mygame.json", "mygame.d.ts", "mygame.enums.mts", std::nullopt, "0.1"},
  };
  // The same manifest goes to each row, but "mygame" shows up in the Custom row alone, so the loop
  // also proves that the other hosts ignore the manifest's name.
  const utils::ManifestFile manifest{.host = "mygame", .host_name = {}, .compound = false};
  for (const auto& row : rows) {
    const auto id = static_cast<int>(row.host);
    const FileNames names = file_names(row.host, manifest);
    EXPECT_EQ(names.definitions, row.definitions) << id;
    EXPECT_EQ(names.typings, row.typings) << id;
    EXPECT_EQ(names.enums, row.enums) << id;
    EXPECT_EQ(library_folder(row.host), row.folder) << id;
    EXPECT_EQ(minimum_version(row.host), row.minimum) << id;
  }
  // a custom host without a name in its manifest
  for (const auto& manifest_host : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(file_names(HostId::Custom, utils::ManifestFile{.host = manifest_host, .host_name = {},
                                                             .compound = false})
                  .definitions,
              "unknown.json");
}

TEST(HostFiles, SharedLibraryGoesToKnownAndCompoundCustomHostsOnly) {
  const utils::ManifestFile plain{};
  const utils::ManifestFile compound{.host = "mygame", .host_name = {}, .compound = true};
  // The range covers thirteen values, as many as the table above has hosts besides Unknown and
  // Custom. A plain manifest is enough for them.
  for (int id = 0; id <= 12; ++id)
    EXPECT_TRUE(takes_shared_library(static_cast<HostId>(id), plain)) << id;
  EXPECT_FALSE(takes_shared_library(HostId::Custom, plain));
  EXPECT_TRUE(takes_shared_library(HostId::Custom, compound));
  // Unknown already uses unknown_x86.json as its own definitions, the same file that shared_path
  // names, so even a compound manifest must not add it again.
  EXPECT_FALSE(takes_shared_library(HostId::Unknown, compound));
}

// Expected result for one pair: 1, 0 or -1 for a against b, or no order when one of the two does
// not parse.
struct VersionCase {
  const char* a;
  const char* b;
  std::optional<int> order;
};

TEST(Versions, CompareDottedNumbersPartByPart) {
  const VersionCase cases[] = {
      {"1.58", "1.6", 1},  // parts are numbers, not decimal fractions
      {"0.3", "0.3.0", 0},
      {"0.3.0.0", "0.3", 0},
      {"0.392", "0.393", -1},
      {"0.393", "0.392", 1},
      {"1.10", "1.9", 1},
      {"01.002", "1.2", 0},
      {"2", "1.99", 1},
      {"0.3.1", "0.3", 1},
      {"1.99999999999999999999", "1.100000000000000000000", -1},  // beyond 64 bits
      {"abc", "1.0", std::nullopt},
      {"", "1.0", std::nullopt},
      {"1.0", "", std::nullopt},
      {"1..2", "1.0", std::nullopt},
      {"1.x", "1.0", std::nullopt},
      {".1", "0.1", std::nullopt},
      {"1.", "1", std::nullopt},
      {"+1", "1", std::nullopt},
      {"-1", "1", std::nullopt},
      {" 1", "1", std::nullopt},
      {"1.0 [DE]", "1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, keep 0 as 0 and leave a failed parse without an
    // order.
    const std::optional<int> reversed = c.order ? std::optional(-*c.order) : std::nullopt;
    EXPECT_EQ(compare_versions(c.b, c.a), reversed) << c.b << " vs " << c.a;
  }
}

// Where compare_versions gives no order, is_older must still decide: a found version of "garbage"
// or "" counts as older than the minimum.
TEST(Versions, UnparsableFoundVersionIsOlder) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"0.393", "0.392", false}, {"0.392", "0.392", false}, {"0.391", "0.392", true},
      {"1.58", "1.6", false},    {"0.392.0", "0.392", false}, {"garbage", "0.1", true},
      {"", "0.1", true},
  };
  for (const auto& [found, minimum, older] : cases)
    EXPECT_EQ(is_older(found, minimum), older) << found << " against " << minimum;
}

TEST(Site, PlacesFilesInTheConfigDirectory) {
  const internal::Site site{.config_dir = fs::path("cfg"),
                            .manifest = {.host = "mygame", .host_name = {}, .compound = true},
                            .merge_shared = true};
  EXPECT_EQ(site.definitions_path(HostId::Vc), fs::path("cfg") / "vc.json");
  EXPECT_EQ(site.definitions_path(HostId::Custom), fs::path("cfg") / "mygame.json");
  EXPECT_EQ(site.enums_path(HostId::SaUnreal), fs::path("cfg") / "sa_unreal.enums.mts");
  EXPECT_EQ(site.shared_path(), fs::path("cfg") / "unknown_x86.json");
  // A default Site has merge_shared unset and therefore offers no shared file to load.
  EXPECT_EQ(internal::Site{}.shared_path(), std::nullopt);
  EXPECT_EQ(definitions_path(HostId::Bully), utils::dir_of(utils::kConfigDir) / "bully.json");
}

}  // namespace
}  // namespace kivo::definitions
