/*
 * Checks how the host program is identified and described. identify_host turns a manifest, an
 * executable path and a flag for gta_reversed.asi into a HostId; the name, external number, title
 * and description are then derived from that id. The tests pass these inputs in directly, so one
 * run covers many hosts. The last test instead ties the process-wide getters to the same
 * functions, fed with the test program's own path.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "platform/platform.h"
#include "temp_tree.h"
#include "utils/utils.h"

namespace kivo::utils {
namespace {

// Fields not given stay empty, so comparing a parse result with the whole struct also catches a
// field that was set by mistake.
ManifestFile manifest_of(std::optional<std::string> host,
                         std::optional<std::string> host_name = std::nullopt,
                         bool compound = false) {
  return ManifestFile{.host = std::move(host), .host_name = std::move(host_name),
                      .compound = compound};
}

struct StemCase {
  const char* file_name;
  bool gta_reversed_present;
  HostId expected;
};

TEST(IdentifyHost, ByExecutableName) {
  // The flag turns GTA_SA.exe from Sa into ReSA but leaves gta_sa_steam.exe unknown. reLCS and
  // reVCS are found inside a longer stem, as in my-reVCS-build.exe, whereas GTA-VC-steam.exe gets
  // no such partial match.
  const StemCase cases[] = {
      {"re3.exe", false, HostId::Re3},
      {"reVC.exe", false, HostId::ReVC},
      {"gta3.exe", false, HostId::Gta3},
      {"gta-vc.exe", false, HostId::Vc},
      {"GTA-VC-steam.exe", false, HostId::Unknown},  // whole-stem equality only
      {"GTA_SA.exe", false, HostId::Sa},
      {"GTA_SA.exe", true, HostId::ReSA},
      {"gta-sa.exe", true, HostId::ReSA},
      {"gta_sa_compact.exe", false, HostId::Sa},
      {"gta_sa_steam.exe", true, HostId::Unknown},
      {"LibertyCity.exe", false, HostId::Gta3Unreal},
      {"ViceCity.exe", false, HostId::VcUnreal},
      {"SanAndreas.exe", false, HostId::SaUnreal},
      {"GTAIV.exe", false, HostId::GtaIv},
      {"Bully.exe", false, HostId::Bully},
      {"reLCS_x86_debug.exe", false, HostId::ReLCS},
      {"my-reVCS-build.exe", false, HostId::ReVCS},
      {"re3.dll.exe", false, HostId::Unknown},  // the stem is "re3.dll"
      {"re3", false, HostId::Re3},
      {"kivo-host.exe", false, HostId::Unknown},
  };
  for (const auto& c : cases) {
    const fs::path executable = fs::path("games") / "host" / c.file_name;
    EXPECT_EQ(identify_host({}, executable, c.gta_reversed_present), c.expected)
        << c.file_name << (c.gta_reversed_present ? " with gta_reversed.asi" : "");
  }
}

TEST(IdentifyHost, UnknownWithoutAUsableStem) {
  EXPECT_EQ(identify_host({}, std::nullopt, false), HostId::Unknown);
  // A path that ends in a separator has no file name, so there is no stem to compare.
  EXPECT_EQ(identify_host({}, fs::path("games/"), false), HostId::Unknown);
  fs::path not_unicode;
  // Each branch builds a name that has no valid Unicode form: a lone low surrogate in wide
  // characters, or the byte 0xFF, which UTF-8 does not use. Outside a template both branches must
  // compile, which works because path accepts either string type.
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>)
    not_unicode = fs::path(std::wstring{L'r', L'e', L'3', static_cast<wchar_t>(0xDC00), L'.',
                                        L'e', L'x', L'e'});
  else
    not_unicode = fs::path(std::string("re3\xFF.exe"));
  EXPECT_EQ(identify_host({}, not_unicode, false), HostId::Unknown);
}

TEST(IdentifyHost, ManifestHostOverridesTheExecutableCaseSensitively) {
  // Matching is exact in case: "sa" is a known host, while "SA" becomes Custom, keeps its own text
  // as the name and gets 254 as its external number.
  const struct {
    const char* host;
    HostId id;
    const char* name;
    std::int32_t external;
  } cases[] = {
      {"sa", HostId::Sa, "sa", 5},
      {"reSA", HostId::ReSA, "reSA", 13},
      {"re3", HostId::Re3, "re3", 1},
      {"SA", HostId::Custom, "SA", 254},
      {"my game", HostId::Custom, "my game", 254},
      {"unknown", HostId::Custom, "unknown", 254},  // only ids 0 to 12 are compared
  };
  for (const auto& c : cases) {
    const ManifestFile manifest = manifest_of(c.host);
    // The executable alone would give Gta3, so the expected ids can come just from the manifest.
    const HostId id = identify_host(manifest, fs::path("gta3.exe"), true);
    EXPECT_EQ(id, c.id) << c.host;
    EXPECT_EQ(host_name_of(id, manifest), c.name) << c.host;
    EXPECT_EQ(external_host_id(id), c.external) << c.host;
  }
  EXPECT_EQ(host_name_of(HostId::Unknown, {}), "unknown");
  EXPECT_EQ(external_host_id(HostId::Unknown), 255);
  EXPECT_TRUE(is_known_host(HostId::ReSA));
  EXPECT_FALSE(is_known_host(HostId::Custom));
}

TEST(HostManifest, ParsesFieldsAndFallsBackToEmptyOnAnyFault) {
  const ManifestFile full = manifest_of("my game", "My Game 2", true);
  // A fault in one field discards the whole manifest: {"host": "sa", "compound": "yes"} loses the
  // valid host too. Unknown fields are passed over, even when an object inside them repeats a key,
  // and null counts as absent.
  const struct {
    const char* json;
    ManifestFile expected;
  } cases[] = {
      {R"({"host": "my game", "host_name": "My Game 2", "compound": true})", full},
      {"\xEF\xBB\xBF{\"host\": \"sa\"}", manifest_of("sa")},  // a byte-order mark
      {R"({"host": "sa", "other": [1, {"x": 1, "x": 2}]})", manifest_of("sa")},
      {R"({"host": null, "compound": false})", {}},
      {R"({"host": "sa", "host": "vc"})", {}},  // a duplicate field
      {R"({"compound": true, "compound": true})", {}},
      {R"({"host": 4})", {}},
      {R"({"host": "sa", "compound": "yes"})", {}},
      {R"({"host_name": ["x"]})", {}},
      {R"(["host", "sa"])", {}},
      {R"({"host": "sa",})", {}},
      {"", {}},
      {"{\"host\": \"s\xFF\"}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_host_manifest(c.json), c.expected) << c.json;
}

TEST(HostDescription, TitleAndVersionTextPerHost) {
  kivo::test::TempTree tree;
  const fs::path versioned = tree.file("GTAIV.exe");
  // The expected texts hold no line break, so the newline after the version has to be dropped on
  // reading.
  tree.file("GTAIV.exe.version", "1.2.0.59\n");
  const fs::path plain = tree.file("mygame.exe");

  const struct {
    HostId id;
    std::optional<fs::path> executable;
    std::string expected;
  } cases[] = {
      {HostId::Re3, plain, "re3 (32 bit)"},
      {HostId::ReVC, plain, "reVC (32 bit)"},
      {HostId::Gta3, versioned, "Grand Theft Auto III (1.0)"},
      {HostId::Vc, plain, "Grand Theft Auto: Vice City (1.0)"},
      {HostId::Sa, plain, "Grand Theft Auto: San Andreas (1.0)"},
      {HostId::Bully, plain, "Bully: Scholarship Edition (1.200)"},
      {HostId::GtaIv, versioned, "Grand Theft Auto IV: The Complete Edition (1.2.0.59)"},
      {HostId::SaUnreal, plain,
       "Grand Theft Auto: San Andreas - The Definitive Edition (unknown version)"},
      {HostId::ReSA, versioned, "Grand Theft Auto: San Andreas (RE) (1.2.0.59)"},
      {HostId::ReLCS, std::nullopt, "reLCS (unknown version)"},
      {HostId::Unknown, plain, "mygame (unknown version)"},
      {HostId::Unknown, versioned, "GTAIV (1.2.0.59)"},
      {HostId::Unknown, std::nullopt, "Unknown (unknown version)"},
  };
  // Windows reads the version resource, which a test file cannot have; the Linux stand-in
  // reads the ".version" file beside it.
  const bool versions_readable = platform::file_version(versioned).has_value();
  for (const auto& c : cases) {
    if (!versions_readable && c.expected.find("1.2.0.59") != std::string::npos) continue;
    EXPECT_EQ(host_description_of(c.id, {}, c.executable), c.expected)
        << static_cast<int>(c.id);
  }

  const ManifestFile custom = manifest_of("my game");
  // The title of a Custom host comes from the executable, not from the manifest's "host" text:
  // mygame rather than my game.
  EXPECT_EQ(host_title_of(HostId::Custom, custom, plain), "mygame");
  EXPECT_EQ(host_description_of(HostId::Custom, custom, plain), "mygame (unknown version)");
  // "host_name" replaces the whole description, version included.
  const ManifestFile named = manifest_of("sa", "San Andreas, patched");
  EXPECT_EQ(host_title_of(HostId::Sa, named, plain), "San Andreas, patched");
  EXPECT_EQ(host_description_of(HostId::Sa, named, plain), "San Andreas, patched");
}

TEST(HostIdentity, ProcessValuesFollowTheExecutable) {
  // The tests have no manifest beside them, so the test program's own name decides.
  const auto executable = platform::executable_path();
  ASSERT_TRUE(executable.has_value());
  // host_id() is compared with a fresh call below, so the flag has to be taken from the working
  // directory here as well.
  const bool gta_reversed = platform::path_exists(directories().working / "gta_reversed.asi");
  EXPECT_EQ(host_manifest(), ManifestFile{});
  EXPECT_EQ(host_id(), identify_host({}, *executable, gta_reversed));
  EXPECT_EQ(host_name(), host_name_of(host_id(), {}));
  EXPECT_EQ(host_title(), host_title_of(host_id(), {}, *executable));
  EXPECT_EQ(host_description(), host_description_of(host_id(), {}, *executable));
}

}  // namespace
}  // namespace kivo::utils
