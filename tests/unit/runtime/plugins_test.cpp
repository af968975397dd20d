// A plug-in's command reaches compiled scripts and the host's own scripts by opcode, over the
// test engine's GTA III: its arguments arrive through the host's decoding and its result lands
// in the script's variable.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "definitions/definitions.h"
#include "hooks/interfaces/interfaces.h"
#include "host_engine/host_engine.h"
#include "runtime/core/core.h"
#include "runtime/cs/cs.h"
#include "runtime/record/record.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

namespace kivo::runtime {
namespace {

using test::Bytecode;
using test::Game;

constexpr std::uint16_t kWriteInt = 0x0AF1;  // WRITE_INT_TO_INI_FILE: value, path, section, key

definitions::Command command(std::string name, std::optional<std::uint16_t> id) {
  definitions::Command c;
  c.name = std::move(name);
  c.id = id;
  return c;
}

// What the handlers saw, on the thread that runs the command.
std::string g_seen;

// Reads an int, a float and a label; answers the int plus one into the variable after them.
std::int8_t first_handler(void* script) {
  const std::int32_t value = record::get_int_param(script);
  const float scale = record::get_float_param(script);
  char label[8];
  record::get_string_param(script, label, 4);  // the label's first 7 bytes and a zero, whatever the size says
  g_seen = fmt::format("first {} {} {}", value, scale, label);
  record::set_int_param(script, value + 1);
  record::update_compare_flag(script, true);
  return 0;
}

std::int8_t second_handler(void* script) {
  g_seen = "second";
  record::get_int_param(script);
  record::get_float_param(script);
  char label[8];
  record::get_string_param(script, label, 8);
  record::set_int_param(script, -7);
  return 0;
}

// Reads three arguments more than the command has (on a host without decoding).
std::int8_t greedy_handler(void* script) {
  for (int i = 0; i < 3; ++i) g_seen += std::to_string(record::get_int_param(script));
  return 0;
}

class PluginCommands : public testing::Test {
 protected:
  PluginCommands() : previous_interface_(hooks::host_interface()), engine_(Game::Gta3) {
    log::init_log(logs_.root());
    config::reset_for_tests();
    config::set_allow_cs(true);
    config::set_cs_delegated(false);
    hooks::set_host_interface(engine_.host_interface());
    record::select_host_for_tests(utils::HostId::Gta3);
    map_.insert_or_assign("WRITE_INT_TO_INI_FILE", command("WRITE_INT_TO_INI_FILE", kWriteInt));
    map_.insert_or_assign("JS_ONLY", command("JS_ONLY", std::nullopt));
    previous_map_ = definitions::set_command_map_for_tests(&map_);
    previous_runtime_ = exchange_runtime(&runtime_);
    cs::register_builtin_commands(runtime_, utils::HostId::Gta3, true, true);
    g_seen.clear();
  }

  ~PluginCommands() override {
    {
      std::lock_guard lock(script_list_lock());
      cs::dispose_all();
    }
    exchange_runtime(previous_runtime_);
    definitions::set_command_map_for_tests(previous_map_);
    hooks::set_host_interface(previous_interface_);
    record::select_host_for_tests(utils::host_id());
    config::reset_for_tests();
    log::close_log_for_tests();
  }

  // WRITE_INT_TO_INI_FILE 41, 2.5, "ABCDEFGH" -> global 20.
  Bytecode call() const {
    return Bytecode(Game::Gta3).op(kWriteInt).i32(41).f(2.5f).label("ABCDEFGH").global(20);
  }

  std::vector<std::string> log_lines(std::string_view text) {
    std::ifstream file(logs_.root() / "kivo_vesk.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line.substr(9));
    return lines;
  }

  test::TempTree logs_, files_;
  hooks::HostInterface previous_interface_;
  test::Engine engine_;
  definitions::CommandMap map_;
  const definitions::CommandMap* previous_map_ = nullptr;
  Runtime runtime_;
  Runtime* previous_runtime_ = nullptr;
};

TEST_F(PluginCommands, CompiledAndHostScriptsReachTheHandlerByOpcode) {
  register_plugin_command("WRITE_INT_TO_INI_FILE", first_handler, std::nullopt);
  EXPECT_TRUE(runtime_.plugin_commands.contains("WRITE_INT_TO_INI_FILE")) << "callable by name too";

  // The host's own script.
  engine_.write_code(0, call());
  void* main = engine_.record(engine_.start_script(0, "main"));
  EXPECT_EQ(record::dispatch_host_command(main), 0);
  EXPECT_EQ(g_seen, "first 41 2.5 ABCDEFG");
  EXPECT_EQ(engine_.global_int(20), 42);
  EXPECT_EQ(engine_.view(main).code_offset(), call().size()) << "past the command";

  // A compiled script of the runtime, after a second registration of the name replaced the first.
  register_plugin_command("WRITE_INT_TO_INI_FILE", second_handler, std::nullopt);
  const Bytecode code = call();
  const auto& bytes = code.bytes();
  {
    std::lock_guard lock(script_list_lock());
    ASSERT_TRUE(cs::add_compiled_script(files_.file("plugin.cs", std::string(bytes.begin(), bytes.end())),
                                        ScriptIdentity{"plugin", {}}, {}, std::nullopt));
    cs::run_compiled_scripts(20);
  }
  EXPECT_EQ(g_seen, "second");
  EXPECT_EQ(engine_.global_int(20), -7);
  EXPECT_EQ(log_lines("Registering command WRITE_INT_TO_INI_FILE").size(), 2u) << "one line per registration";
}

TEST_F(PluginCommands, UnknownNamesAndRefusedTokensNeverReachTheHandler) {
  register_plugin_command("NOT_A_COMMAND", first_handler, std::nullopt);
  EXPECT_FALSE(runtime_.plugin_commands.contains("NOT_A_COMMAND"));
  const auto warned = log_lines("Plugin attempted to register an unknown command NOT_A_COMMAND. Check your ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("[WARN]") && warned[0].ends_with(".json file.")) << warned[0];

  // No id: JavaScript only.
  register_plugin_command("JS_ONLY", first_handler, std::nullopt);
  EXPECT_TRUE(runtime_.plugin_commands.contains("JS_ONLY"));

  // Under the Lax level a compiled script without the token is refused; the host's own are not.
  std::ofstream(files_.root() / "kivo.ini") << "[General]\nPermissionLevel=Lax\n[Host]\n";
  config::load_config(files_.root());
  config::set_allow_cs(true);
  register_plugin_command("WRITE_INT_TO_INI_FILE", first_handler, "fs");
  const Bytecode code = call();
  const auto& bytes = code.bytes();
  {
    std::lock_guard lock(script_list_lock());
    ASSERT_TRUE(cs::add_compiled_script(files_.file("nofs.cs", std::string(bytes.begin(), bytes.end())),
                                        ScriptIdentity{"nofs", {}}, {}, std::nullopt));
    cs::run_compiled_scripts(20);
  }
  EXPECT_EQ(g_seen, "") << "refused before the handler";
  EXPECT_EQ(log_lines("2801 is not allowed").size(), 1u);

  engine_.write_code(0, call());
  EXPECT_EQ(record::dispatch_host_command(engine_.record(engine_.start_script(0, "main"))), 0);
  EXPECT_EQ(g_seen, "first 41 2.5 ABCDEFG");
}

TEST_F(PluginCommands, AHandlerReadingPastItsArgumentsOnAHostWithoutDecodingGetsZerosAndOneLine) {
  record::select_host_for_tests(utils::HostId::Unknown);
  register_plugin_command("WRITE_INT_TO_INI_FILE", greedy_handler, std::nullopt);
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(kWriteInt), static_cast<std::uint8_t>(kWriteInt >> 8), 0, 0, 0, 0};
  for (int run = 0; run < 2; ++run) {
    std::lock_guard lock(script_list_lock());
    ASSERT_TRUE(cs::add_compiled_script(files_.file(fmt::format("greedy{}.cs", run), std::string(std::begin(bytes), std::end(bytes))),
                                        ScriptIdentity{"greedy", {}}, {}, std::nullopt));
    cs::run_compiled_scripts(20);
    cs::dispose_all();
  }
  EXPECT_EQ(g_seen, "000000");
  EXPECT_EQ(log_lines("GetIntParam: this host cannot decode what is here (the command has no more arguments)").size(), 2u) << "one line per command";
}

}  // namespace
}  // namespace kivo::runtime
