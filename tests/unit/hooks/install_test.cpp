// The hook plan per host family, against a symbol table made for the test and a patcher that
// records what it was asked to do: which hooks are placed, with which replacement, which slots of
// the host interface are filled, and the lines of the plan.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hooks/hooks.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

namespace kivo::hooks {
namespace {

using utils::HostId;

// Plain numbers that are never called. Each is different, so a recorded action shows which
// replacement was used.
constexpr Replacements kReplacements{.scripts_init = 0xA001,
                                     .scripts_process = 0xA002,
                                     .game_process = 0xA003,
                                     .process_one_command = 0xA004,
                                     .text_get = 0xA005,
                                     .text_get_utf16 = 0xA006};

// A host's symbols: every name maps to a distinct address; "*name" reads the value `pointed`
// holds for it.
struct FakeHost {
  std::map<std::string, Address, std::less<>> symbols;
  // Filled by the tests that need a "*" lookup; a symbol whose address has no entry here can be
  // found by its plain name only.
  std::map<Address, Address> pointed;  // u32 stored at an address
  // What the patcher was asked to do, in call order; the tests compare the order as well as the
  // content.
  std::vector<std::string> actions;
  std::map<std::string, Address, std::less<>> stored;  // set()
  bool refuse_hooks = false;
  bool call_found = true;

  // Turns an address back into a name so that the recorded actions can be read. An address that no
  // symbol has exactly, such as one inside a function, is written in hexadecimal.
  std::string name_of(Address address) const {
    for (const auto& [name, value] : symbols)
      if (value == address) return name;
    return fmt::format("0x{:x}", address);
  }

  // The callbacks hold a pointer to this object, so it must outlive the Patcher and stay where it
  // is. They read refuse_hooks and call_found when called.
  Patcher patcher() {
    Patcher p;
    // For "*CTheScripts::ScriptSpace" the star is dropped, the symbol's address is found, and the
    // value stored at that address is the answer. Either step can fail and then gives nullopt.
    p.lookup = [this](std::string_view name) -> std::optional<Address> {
      const bool through = name.starts_with("*");
      const auto found = symbols.find(through ? name.substr(1) : name);
      if (found == symbols.end()) return std::nullopt;
      if (!through) return found->second;
      const auto value = pointed.find(found->second);
      return value == pointed.end() ? std::nullopt : std::optional<Address>(value->second);
    };
    // Only records the request: symbols is left as it was, so a later lookup still answers the old
    // address.
    p.set = [this](std::string_view name, Address address) {
      stored[std::string(name)] = address;
      actions.push_back(fmt::format("set {} 0x{:x}", name, address));
    };
    p.create_hook = [this](Address target, Address replacement) -> std::expected<Address, std::string> {
      // Returns before anything is recorded, so a refused hook leaves no action.
      if (refuse_hooks) return std::unexpected(std::string("the first instruction cannot be moved"));
      actions.push_back(fmt::format("inline {} -> 0x{:x}", name_of(target), replacement));
      // A different distance from the one redirect_call uses, so a test can tell a trampoline from
      // a call's old target by the number alone.
      return target + 0x10000;  // the trampoline
    };
    // Succeeds without leaving an action, so the expected lists hold no line for enabling.
    p.enable_hook = [](Address) -> std::expected<void, std::string> { return {}; };
    p.redirect_call = [this](Address operand, Address replacement) -> std::expected<Address, std::string> {
      actions.push_back(fmt::format("redirect {} -> 0x{:x}", name_of(operand), replacement));
      return operand + 0x20000;  // the old target
    };
    p.find_call = [this](Address function, Address target) -> std::expected<Address, std::string> {
      if (!call_found) return std::unexpected(fmt::format("Unable to locate a call to 0x{:x} in 0x{:x}", target, function));
      actions.push_back(fmt::format("find {} in {}", name_of(target), name_of(function)));
      // Symbols made by host_with are 0x10 apart, so an address three bytes on belongs to none of
      // them, and the redirect that follows is recorded in hexadecimal.
      return function + 3;  // between two symbols of the table
    };
    // The parameters are destination first, but the action is written source first, as "from ->
    // to".
    p.copy_code = [this](Address to, Address from, std::size_t size) -> std::expected<void, std::string> {
      actions.push_back(fmt::format("copy {} bytes 0x{:x} -> 0x{:x}", size, from, to));
      return {};
    };
    return p;
  }
};

// The names a table of the family holds (ranges up to `last_range` hundreds, minus `missing`).
FakeHost host_with(std::vector<std::string> names, int last_range, int missing_range = -1) {
  // last_range is inclusive: 11 gives twelve ranges, from ProcessCommands0To99 to
  // ProcessCommands1100To1199. The default missing_range of -1 leaves none out.
  FakeHost host;
  Address next = 0x401000;
  for (int i = 0; i <= last_range; ++i)
    if (i != missing_range) names.push_back(fmt::format("CRunningScript::ProcessCommands{}To{}", i * 100, i * 100 + 99));
  // The step is added before the value is stored, so the first name gets 0x401010, the second
  // 0x401020 and so on.
  for (const std::string& name : names) host.symbols[name] = (next += 0x10);
  return host;
}

// The names the tests start from. No "Process->ProcessOneCommand" call operand is among them; a
// test whose host has it in its table adds it.
const std::vector<std::string> kCore = {
    "ScriptParams", "CTheScripts::ScriptSpace", "CTimer::ms_fTimeStep", "CTimer::m_snTimeInMilliseconds",
    "CTheScripts::OnAMissionFlag", "CTimer::m_UserPause", "CTimer::m_CodePause",
    "CRunningScript::CollectParameters", "CRunningScript::StoreParameters",
    "CRunningScript::GetPointerToScriptVariable", "CRunningScript::ProcessOneCommand", "CTheScripts::Init",
    "CTheScripts::Process", "CGame::Process", "CText::Get", "CHud::SetHelpMessage"};

// Takes the list by value, so kCore itself is not changed.
std::vector<std::string> with(std::vector<std::string> names, std::initializer_list<std::string> more) {
  names.insert(names.end(), more);
  return names;
}

// install_hooks fills a host interface that belongs to the whole process. The fixture therefore
// saves the current one, starts each test from an empty one and puts the saved one back at the
// end.
class InstallHooks : public testing::Test {
 protected:
  InstallHooks() : previous_(host_interface()) {
    log::init_log(logs_.root());
    // Emptied after the copy in the initialiser list was taken; zero in a slot then means that the
    // installation under test did not fill it.
    set_host_interface({});
  }
  ~InstallHooks() override {
    set_host_interface(previous_);
    log::close_log_for_tests();
  }

  // Closes the log before the file is removed, then opens a new one, so that lines() returns only
  // what the next installation writes.
  void fresh_log() {
    log::close_log_for_tests();
    std::filesystem::remove(logs_.root() / "kivo_vesk.log");
    log::init_log(logs_.root());
  }

  // Returns only errors and warnings, in the order written. The first nine characters of a line
  // are cut off so that the expected texts can begin at the level tag.
  std::vector<std::string> lines() {
    std::ifstream file(logs_.root() / "kivo_vesk.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(file, line);)
      if (line.find("[ERROR]") != std::string::npos || line.find("[WARN]") != std::string::npos) out.push_back(line.substr(9));
    return out;
  }

  test::TempTree logs_;
  HostInterface previous_;
};

// Turns every kind of content on. With serve_cs false the command step is delegated: its address
// is looked up but it is not hooked.
SetupFlags all_on(HostId host, bool serve_cs = true) {
  return SetupFlags{.serve_cs = serve_cs, .allow_cs = true, .allow_js = true, .allow_fxt = true, .host = host};
}

TEST_F(InstallHooks, ClassicHostsHookTheFrameAndTakeOverTheCommandStep) {
  // GTA III: the script space through its stored pointer, the command step through the table's
  // call operand, twelve command ranges.
  FakeHost host = host_with(with(kCore, {"CRunningScript::Process->CRunningScript::ProcessOneCommand"}), 11);
  // The address the symbol's cell points to. The plan has to report this value, not the symbol's
  // own address, both through set and in the interface.
  host.pointed[host.symbols["CTheScripts::ScriptSpace"]] = 0x74B248;
  ASSERT_TRUE(install_hooks(host.patcher(), kReplacements, all_on(HostId::Gta3)));
  // The text hook comes first, before the script space is resolved, which is why a later failure
  // can leave it in place.
  EXPECT_EQ(host.actions, (std::vector<std::string>{
                              "inline CText::Get -> 0xa005",
                              "set CTheScripts::ScriptSpace 0x74b248",
                              "inline CTheScripts::Init -> 0xa001",
                              "inline CTheScripts::Process -> 0xa002",
                              "inline CGame::Process -> 0xa003",
                              "redirect CRunningScript::Process->CRunningScript::ProcessOneCommand -> 0xa004",
                          }));
  const HostInterface& table = host_interface();
  EXPECT_EQ(table.data.script_space, 0x74B248u);
  EXPECT_EQ(table.data.script_params, host.symbols["ScriptParams"]);
  EXPECT_EQ(table.functions.scripts_init, host.symbols["CTheScripts::Init"] + 0x10000) << "the trampoline";
  // The redirected call gives back its old target, so the replacement can still reach the host's
  // own command step.
  EXPECT_EQ(table.functions.process_one_command,
            host.symbols["CRunningScript::Process->CRunningScript::ProcessOneCommand"] + 0x20000)
      << "the call's old target";
  EXPECT_EQ(table.functions.process_commands[11], host.symbols["CRunningScript::ProcessCommands1100To1199"]);
  // The table has ranges 0 to 11, so entry 12 stays zero and ends the list.
  EXPECT_EQ(table.functions.process_commands[12], 0u);
  EXPECT_EQ(table.functions.read_text_label, 0u) << "only the SA family reads text labels";
  // The message is evaluated only when the expectation fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(lines().empty()) << lines().front();
}

TEST_F(InstallHooks, CommandRangesStopAtTheFirstMissingOne) {
  // Ranges 0 to 14 without 12: 13 and 14 exist in the table but lie behind the gap.
  FakeHost host = host_with(with(kCore, {"CRunningScript::Process->CRunningScript::ProcessOneCommand"}), 14, 12);
  host.pointed[host.symbols["CTheScripts::ScriptSpace"]] = 0x800000;
  ASSERT_TRUE(install_hooks(host.patcher(), kReplacements, all_on(HostId::Vc)));
  const auto& ranges = host_interface().functions.process_commands;
  EXPECT_NE(ranges[11], 0u);
  EXPECT_EQ(ranges[12], 0u);
  EXPECT_EQ(ranges[13], 0u) << "later ranges are not taken: entry i must serve the opcodes i x 100";
}

TEST_F(InstallHooks, SanAndreasRedirectsTheScriptsCallAndCopiesCodeWhenDelegated) {
  FakeHost host = host_with(with(kCore, {"CRunningScript::ReadTextLabelFromScript"}), 26);
  host.pointed[host.symbols["CTheScripts::ScriptSpace"]] = 0xA49960;
  ASSERT_TRUE(install_hooks(host.patcher(), kReplacements, all_on(HostId::Sa)));
  // Entry 3 follows the text hook, the set of the script space and the hook on Init. It is a
  // redirect here, where the classic hosts get an inline hook.
  EXPECT_EQ(host.actions[3], "redirect CTheScripts::Process -> 0xa002");
  // Only a warning: the installation above still returned true.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[WARN] This version of KIVO Vesk does not support custom opcodes in main.scm in sa"}));
  EXPECT_NE(host_interface().functions.read_text_label, 0u);
  // last_range 26 makes 27 ranges, so entry 26 is the last one filled.
  EXPECT_EQ(host_interface().functions.process_commands[26], host.symbols["CRunningScript::ProcessCommands2600To2699"]);

  FakeHost delegated = host_with(with(kCore, {"CRunningScript::ReadTextLabelFromScript"}), 26);
  delegated.pointed[delegated.symbols["CTheScripts::ScriptSpace"]] = 0xA49960;
  // Without this, slots filled by the first installation would still be there and would hide one
  // that the second leaves empty or fills wrongly.
  set_host_interface({});
  ASSERT_TRUE(install_hooks(delegated.patcher(), kReplacements, all_on(HostId::Sa, /*serve_cs=*/false)));
  EXPECT_EQ(delegated.actions.back(), "copy 4 bytes 0x469fee -> 0x469ef0");
  EXPECT_EQ(host_interface().functions.process_one_command, delegated.symbols["CRunningScript::ProcessOneCommand"])
      << "resolved, not hooked";
  EXPECT_EQ(host_interface().functions.process_commands[0], 0u) << "no ranges when delegated";
}

TEST_F(InstallHooks, ReimplementationsFindTheCallInsideTheScriptsStep) {
  // pointed stays empty, so a "*" lookup would find nothing; success shows that this family uses
  // the plain names of its data.
  FakeHost host = host_with(kCore, 11);
  ASSERT_TRUE(install_hooks(host.patcher(), kReplacements, all_on(HostId::Re3)));
  EXPECT_EQ(host.actions[host.actions.size() - 2], "find CRunningScript::ProcessOneCommand in CTheScripts::Process");
  // Three bytes into CTheScripts::Process is what find_call returned, so this ties the redirect to
  // the call that was found.
  EXPECT_EQ(host.actions.back(), fmt::format("redirect 0x{:x} -> 0xa004", host.symbols["CTheScripts::Process"] + 3));
  EXPECT_TRUE(host.stored.empty()) << "the script space is looked up by its plain name";

  FakeHost without_call = host_with(kCore, 11);
  without_call.call_found = false;
  set_host_interface({});
  EXPECT_FALSE(install_hooks(without_call.patcher(), kReplacements, all_on(HostId::ReVC)));
  const auto logged = lines();
  // The log was not restarted after the first installation, so exactly two lines also shows that
  // the Re3 run wrote no error or warning.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("[ERROR] Unable to locate a call to 0x")) << logged[0];
  EXPECT_EQ(logged[1], "[ERROR] call to \"CRunningScript::ProcessOneCommand\" not found in \"CTheScripts::Process\"");
}

// Runs one installation for each set of flags and family, and compares the hooks placed and the
// lines logged.
TEST_F(InstallHooks, PlansPerFlagsAndFamilies) {
  struct Case {
    const char* what;
    HostId host;
    SetupFlags flags;
    std::vector<std::string> extra_names;
    std::vector<std::string> expected_hooks;  // the inline hooks and redirects, in order
    std::vector<std::string> expected_lines;
  };
  // With only allow_fxt set, just the text hook is placed; with nothing allowed, no hook at all.
  // vc_unreal gets the UTF-16 text replacement, 0xa006 instead of 0xa005. In the bully row the
  // four hooks are already in place when the missing Lua function is reported, so both lists are
  // filled.
  const Case cases[] = {
      {"text only", HostId::Gta3, {.serve_cs = true, .allow_fxt = true, .host = HostId::Gta3}, {}, {"inline CText::Get -> 0xa005"}, {}},
      {"nothing", HostId::Sa, {.serve_cs = true, .host = HostId::Sa}, {}, {}, {}},
      {"vc_unreal's text key", HostId::VcUnreal, all_on(HostId::VcUnreal), {},
       {"inline CText::Get -> 0xa006", "inline CTheScripts::Init -> 0xa001", "inline CTheScripts::Process -> 0xa002",
        "inline CGame::Process -> 0xa003"},
       {"[WARN] This version of KIVO Vesk does not support custom opcodes in main.scm in vc_unreal"}},
      {"gta3 without compiled scripts", HostId::Gta3,
       {.serve_cs = true, .allow_js = true, .allow_fxt = false, .host = HostId::Gta3}, {},
       {"inline CTheScripts::Init -> 0xa001", "inline CTheScripts::Process -> 0xa002", "inline CGame::Process -> 0xa003"},
       {}},
      {"gta_iv", HostId::GtaIv, all_on(HostId::GtaIv, false),
       {"CScriptText", "MemAllocator::Init", "ScrThread::ms_pRunningThread", "GtaThread::GtaThread", "GtaThread::Kill"},
       {"inline CText::Get -> 0xa005", "inline CTheScripts::Init -> 0xa001", "inline CTheScripts::Process -> 0xa002",
        "inline CGame::Process -> 0xa003"},
       {}},
      {"bully lacks a Lua function", HostId::Bully, all_on(HostId::Bully, false),
       {"gScriptManager", "CHud::m_HUDComponentPtrArray", "CHud::SetTimeToDisplayMS", "LuaScript::LuaScript",
        "lua_open", "lua_close", "lua_getint", "lua_getfloat", "lua_getstring", "lua_pushint", "lua_pushfloat"},
       {"inline CText::Get -> 0xa005", "inline CTheScripts::Init -> 0xa001", "inline CTheScripts::Process -> 0xa002",
        "inline CGame::Process -> 0xa003"},
       {"[ERROR] \"lua_pushstring\" not found"}},
  };
  for (const Case& c : cases) {
    // Interface, log and host are made anew for each case, so that no case sees what an earlier
    // one left.
    set_host_interface({});
    fresh_log();
    FakeHost host = host_with(with(kCore, {}), 11);
    // The right side of an assignment is evaluated first, so the size is the one before the new
    // name is inserted. It grows by one each time, which keeps the addresses 16 bytes apart and
    // well above those from host_with.
    for (const std::string& name : c.extra_names) host.symbols[name] = 0x600000 + host.symbols.size() * 16;
    host.pointed[host.symbols["CTheScripts::ScriptSpace"]] = 0x74B248;
    install_hooks(host.patcher(), kReplacements, c.flags);
    // Leaves out the set, find and copy actions, so that each expected list names only hooks and
    // redirects.
    std::vector<std::string> hooks;
    for (const std::string& action : host.actions)
      if (action.starts_with("inline") || action.starts_with("redirect")) hooks.push_back(action);
    EXPECT_EQ(hooks, c.expected_hooks) << c.what;
    EXPECT_EQ(lines(), c.expected_lines) << c.what;
  }
}

// Three failures at different points: a symbol missing from the table, a stored pointer that
// cannot be read, and a hook that the patcher refuses.
TEST_F(InstallHooks, TheFirstMissingSymbolOrRefusedHookStopsTheInstallation) {
  FakeHost host = host_with(kCore, 11);
  host.symbols.erase("ScriptParams");
  EXPECT_FALSE(install_hooks(host.patcher(), kReplacements, all_on(HostId::Gta3Unreal)));
  EXPECT_EQ(lines(), (std::vector<std::string>{"[ERROR] \"ScriptParams\" not found"}));
  // Hooks placed before the failure are not taken back, and nothing after the missing symbol is
  // attempted.
  EXPECT_EQ(host.actions, (std::vector<std::string>{"inline CText::Get -> 0xa005"})) << "placed before: stays";

  // reSA looks its data up through the stored pointers.
  FakeHost resa = host_with(kCore, 27);
  set_host_interface({});
  fresh_log();
  EXPECT_FALSE(install_hooks(resa.patcher(), kReplacements, all_on(HostId::ReSA, false)));
  // ScriptParams is in the table, but pointed has no value for it, so only the starred lookup
  // fails. The message quotes the name with its star.
  EXPECT_EQ(lines(), (std::vector<std::string>{"[ERROR] \"*ScriptParams\" not found"}));

  FakeHost refusing = host_with(kCore, 11);
  refusing.refuse_hooks = true;
  set_host_interface({});
  fresh_log();
  EXPECT_FALSE(install_hooks(refusing.patcher(), kReplacements, all_on(HostId::SaUnreal)));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"[ERROR] Can't hook \"CText::Get\": the first instruction cannot be moved"}));
  // A refused hook has no trampoline, so the slot must stay zero.
  EXPECT_EQ(host_interface().functions.text_get, 0u);
}

}  // namespace
}  // namespace kivo::hooks
