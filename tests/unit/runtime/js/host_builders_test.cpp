// The native maps that name the host functions GTA IV and Bully commands call.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/js/bindings/jit/jit.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

namespace kivo::runtime::js {
namespace {

using utils::HostId;

// ---- native maps --------------------------------------------------------------------------------------

TEST(NativeMaps, PickTheSourceByHostAndVersionAndCountGtaIvFromTheImageBase) {
  const std::map<std::string_view, std::string_view> sources = {
      {"bully", R"({"GetTimer": "5BFBB0", "Wait": "5BFBD0", "IsButtonPressed": "5BE5F0"})"},
      {"gta_iv_1.2.0.43", R"({"ABORT_ALL_GARAGE_ACTIVITY": "7C47F0", "ABSF": "793520"})"},
      {"gta_iv_1.2.0.59", R"({"STOP_STREAM": "5CC8E0", "SET_SIREN_WITH_NO_DRIVER": "5CC6B0"})"},
  };
  const auto from_test = [&](std::string_view id) -> std::optional<std::string_view> {
    const auto found = sources.find(id);
    if (found == sources.end()) return std::nullopt;
    return found->second;
  };
  using V = jit::ExecutableVersion;
  struct Case {
    jit::NativeMapFacts facts;
    const char* name;
    std::optional<std::uintptr_t> address;
  };
  const Case cases[] = {
      {{HostId::Bully, std::nullopt, 0x400000}, "Wait", 0x5BFBD0},  // the value as written
      {{HostId::Bully, std::nullopt, 0}, "wait", std::nullopt},      // names are exact
      {{HostId::GtaIv, V{1, 2, 0, 43}, 0x400000}, "ABSF", 0xB93520},
      {{HostId::GtaIv, V{1, 2, 0, 59}, 0x400000}, "STOP_STREAM", 0x9CC8E0},
      {{HostId::GtaIv, V{1, 2, 0, 59}, 0x400000}, "ABSF", std::nullopt},
      {{HostId::GtaIv, V{1, 2, 0, 44}, 0x400000}, "ABSF", std::nullopt},
      {{HostId::GtaIv, std::nullopt, 0x400000}, "ABSF", std::nullopt},
      {{HostId::Sa, std::nullopt, 0x400000}, "Wait", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} on host {}", c.name, static_cast<int>(c.facts.host)));
    const jit::NativeMap map = jit::build_native_map(c.facts, from_test);
    const auto found = map.find(std::string_view(c.name));
    EXPECT_EQ(found == map.end() ? std::nullopt : std::optional(found->second), c.address);
  }
}

TEST(NativeMaps, BrokenSourcesGiveAnEmptyMapAndBrokenValuesAreLeftOut) {
  test::TempTree logs;
  log::init_log(logs.root());
  const auto build = [](std::string_view text) {
    return jit::build_native_map({HostId::Bully, std::nullopt, 0},
                                 [&](std::string_view) { return std::optional<std::string_view>(text); });
  };
  EXPECT_TRUE(build("{\"Wait\": ").empty());
  EXPECT_TRUE(build("[\"Wait\"]").empty());
  EXPECT_TRUE(build(R"({"Wait": "5BFBD0", "GetTimer": 5})").empty());
  const jit::NativeMap partial = build(R"({"Wait": "5BFBD0", "Bad": "5BFBZ0", "Big": "100000000", "Empty": ""})");
  EXPECT_EQ(partial, (jit::NativeMap{{"Wait", 0x5BFBD0}}));
  // the shipped sources are well-formed
  for (const jit::NativeMapFacts& facts :
       {jit::NativeMapFacts{HostId::Bully, std::nullopt, 0}, jit::NativeMapFacts{HostId::GtaIv, jit::ExecutableVersion{1, 2, 0, 43}, 0},
        jit::NativeMapFacts{HostId::GtaIv, jit::ExecutableVersion{1, 2, 0, 59}, 0}})
    (void)jit::build_native_map(facts);
  log::close_log_for_tests();

  std::vector<std::string> lines;
  std::ifstream in(logs.root() / "kivo_vesk.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(9));
  ASSERT_EQ(lines.size(), 6u) << fmt::format("{}", fmt::join(lines, "\n"));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(lines[i].starts_with("[ERROR] Failed to deserialize native map: ")) << lines[i];
  EXPECT_EQ(lines[3], "[ERROR] Bad: invalid hexadecimal digit in \"5BFBZ0\"");
  EXPECT_EQ(lines[4], "[ERROR] Big: number too large for 32 bits");
  EXPECT_EQ(lines[5], "[ERROR] Empty: cannot parse a number from an empty text");
}

}  // namespace
}  // namespace kivo::runtime::js
