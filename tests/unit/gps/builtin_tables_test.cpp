#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "gps/gps.h"
#include "utils/utils.h"

namespace kivo::gps {
namespace {

namespace fs = std::filesystem;
using utils::HostId;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Shipped {
  std::string_view id;
  HostId host;
  std::size_t names;  // how many the table has
};
const Shipped kShipped[] = {
    {"gta3", HostId::Gta3, 31},
    {"vc", HostId::Vc, 17},
    {"sa", HostId::Sa, 46},
    {"bully", HostId::Bully, 16},
};

// A broken table would only show on the host it belongs to: check each here.
TEST(BuiltinTables, AreTheFilesInTheTreeAndHoldOnlyValidHexadecimalText) {
  for (const auto& table : kShipped) {
    const auto text = builtin_table(table.id);
    ASSERT_TRUE(text) << table.id;
    // (the Windows stage runs the test program where the source tree is not)
    if (fs::is_directory(KIVO_GPS_TABLES_DIR)) {
      EXPECT_EQ(*text, read_text(fs::path(KIVO_GPS_TABLES_DIR) / (std::string(table.id) + ".json")))
          << table.id;
    }
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    ASSERT_TRUE(json.is_object()) << table.id;
    EXPECT_EQ(json.size(), table.names) << table.id;
    for (const auto& [name, value] : json.items()) {
      ASSERT_TRUE(value.is_string()) << table.id << " " << name;
      EXPECT_TRUE(utils::parse_hex(value.get<std::string>())) << table.id << " " << name;
    }
  }
}

// The shared host data the tables were taken from, where it is present beside the tree.
TEST(BuiltinTables, MatchTheHostDataTheyCameFrom) {
  const fs::path data = KIVO_HOST_DATA_DIR;
  if (!fs::is_directory(data)) GTEST_SKIP() << "no host data at " << data;
  for (const auto& table : kShipped) {
    const auto source = nlohmann::json::parse(read_text(data / (std::string(table.id) + ".json")));
    EXPECT_EQ(nlohmann::json::parse(*builtin_table(table.id)), source.at("table")) << table.id;
  }
}

TEST(BuiltinTables, AnswerTheAddressesStartUpAndTheHooksNeed) {
  struct Case {
    HostId host;
    std::string_view name;
    std::optional<std::uint32_t> address;
  };
  const Case cases[] = {
      {HostId::Gta3, "CText::Get", 0x52C5A0u},
      {HostId::Gta3, "CGame::Process", 0x404EE0u},
      {HostId::Gta3, "CTheScripts::ScriptSpace", 0x4387A3u},  // the place holding the pointer
      {HostId::Gta3, "CRunningScript::Process->CRunningScript::ProcessOneCommand", 0x439486u},
      {HostId::Gta3, "CRunningScript::ProcessCommands1100To1199", 0x589D00u},
      {HostId::Sa, "CText::Get", 0x6A0050u},
      {HostId::Sa, "CTheScripts::ScriptSpace", 0x468D5Eu},
      {HostId::Sa, "CTheScripts::Process", 0x53BFC8u},  // a call operand, not the function
      {HostId::Sa, "CRunningScript::ProcessCommands2600To2699", 0x479DA0u},
      {HostId::Vc, "CText::Get", 0x584F30u},
      {HostId::Vc, "CRunningScript::Process->CRunningScript::ProcessOneCommand", 0x44FDB6u},
      {HostId::Vc, "CTheScripts::ScriptSpace", std::nullopt},  // unknown: never guessed
      {HostId::Vc, "CRunningScript::StoreParameters", std::nullopt},
      {HostId::Bully, "CText::Get", 0x68FE80u},
      {HostId::Bully, "gScriptManager", 0xD02850u},
      {HostId::Bully, "lua_close", 0x7420B0u},
      {HostId::Bully, "ScriptParams", std::nullopt},  // stored as "0"
      {HostId::Bully, "CGame::Process", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto source = create_symbol_source(c.host, HostFacts{});
    ASSERT_NE(source, nullptr) << c.name;
    EXPECT_EQ(source->get(c.name), c.address) << static_cast<int>(c.host) << " " << c.name;
  }
}

}  // namespace
}  // namespace kivo::gps
