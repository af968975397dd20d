// The hook plan: which symbols each host family resolves and how each hook is placed, as rows.
#include <array>
#include <cstring>
#include <span>
#include <string>

#include <fmt/format.h>

#include "hooks/hooks.h"
#include "utils/log.h"

namespace kivo::hooks {
namespace {

using utils::HostId;

// How CTheScripts::Process is reached.
enum class ProcessHook : std::uint8_t {
  Inline,       // the function itself
  CallOperand,  // the symbol names the operand of the host's call to it (San Andreas)
};

// How the runtime takes over single commands when it serves compiled scripts.
enum class CommandStep : std::uint8_t {
  FindCall,        // the call inside CTheScripts::Process, found by scanning it (re3, reVC)
  TableOperand,    // the call operand the address table names (gta3, vc; with AllowCs)
  NoCustomOpcodes, // not taken over; a warning says custom opcodes in main.scm do not work
  Nothing,
};

struct HostPlan {
  HostId host;
  // How the seven host data symbols are looked up: "" plain, "*" through the stored pointer.
  std::string_view data_prefix;
  // The table holds the place of the script space pointer: look it up with "*", then store the
  // address found back under the plain name.
  bool script_space_through_pointer;
  bool reads_text_labels;  // CRunningScript::ReadTextLabelFromScript (the SA family)
  bool text_key_utf16;     // CText::Get takes a UTF-16 key record (vc_unreal)
  ProcessHook process;
  CommandStep command_step;
  bool delegated_copy;  // with compiled scripts delegated: San Andreas's 4-byte copy
};

constexpr HostPlan kPlans[] = {
    {HostId::Re3, "", false, false, false, ProcessHook::Inline, CommandStep::FindCall, false},
    {HostId::ReVC, "", false, false, false, ProcessHook::Inline, CommandStep::FindCall, false},
    {HostId::Gta3, "", true, false, false, ProcessHook::Inline, CommandStep::TableOperand, false},
    {HostId::Vc, "", true, false, false, ProcessHook::Inline, CommandStep::TableOperand, false},
    {HostId::Sa, "", true, true, false, ProcessHook::CallOperand, CommandStep::NoCustomOpcodes, true},
    {HostId::Gta3Unreal, "", false, false, false, ProcessHook::Inline, CommandStep::NoCustomOpcodes, false},
    {HostId::VcUnreal, "", false, false, true, ProcessHook::Inline, CommandStep::NoCustomOpcodes, false},
    {HostId::SaUnreal, "", false, true, false, ProcessHook::Inline, CommandStep::Nothing, false},
    {HostId::GtaIv, "", false, false, false, ProcessHook::Inline, CommandStep::Nothing, false},
    {HostId::Bully, "", false, false, false, ProcessHook::Inline, CommandStep::Nothing, false},
    {HostId::ReLCS, "", false, false, false, ProcessHook::Inline, CommandStep::Nothing, false},
    {HostId::ReVCS, "", false, false, false, ProcessHook::Inline, CommandStep::Nothing, false},
    {HostId::ReSA, "*", false, true, false, ProcessHook::Inline, CommandStep::NoCustomOpcodes, false},
};

// San Andreas: with compiled scripts delegated, 4 bytes of the host's code are copied.
constexpr Address kSaCopyTo = 0x469EF0;
constexpr Address kSaCopyFrom = 0x469FEE;

constexpr std::string_view kOneCommand = "CRunningScript::ProcessOneCommand";
constexpr std::string_view kTableOperand = "CRunningScript::Process->CRunningScript::ProcessOneCommand";

// Resolves names and places hooks, writing each result into the host interface; the first
// failure is logged and ends the installation.
class Installer {
 public:
  Installer(const Patcher& patcher, const SetupFlags& flags)
      : patcher_(patcher), flags_(flags), table_(host_interface()) {}

  std::optional<Address> resolve(std::string_view name) {
    const std::optional<Address> address = patcher_.lookup(name);
    if (!address || *address == 0) {
      log::error("\"{}\" not found", name);
      return std::nullopt;
    }
    return address;
  }

  bool resolve_into(std::string_view name, Address& slot) {
    const auto address = resolve(name);
    if (address) slot = *address;
    return address.has_value();
  }

  // Create, publish the host entry, then enable: the replacement may run at once.
  bool inline_hook(std::string_view name, Address replacement, Address& entry) {
    const auto target = resolve(name);
    if (!target) return false;
    auto trampoline = patcher_.create_hook(*target, replacement);
    if (!trampoline) return refused(name, trampoline.error());
    entry = *trampoline;
    publish();
    if (auto enabled = patcher_.enable_hook(*target); !enabled) return refused(name, enabled.error());
    return true;
  }

  // Call-site hooks are placed only on hosts whose start-up runs before the host's first frame
  // (re3, reVC, gta3, vc, sa), so publishing the old target right after the rewrite is in time.
  bool redirect(std::string_view name, Address operand, Address replacement, Address& entry) {
    auto previous = patcher_.redirect_call(operand, replacement);
    if (!previous) return refused(name, previous.error());
    entry = *previous;
    publish();
    return true;
  }

  void publish() { set_host_interface(table_); }

  HostInterface& table() { return table_; }
  const Patcher& patcher() const { return patcher_; }

 private:
  bool refused(std::string_view name, const std::string& why) {
    log::error("Can't hook \"{}\": {}", name, why);
    return false;
  }

  const Patcher& patcher_;
  const SetupFlags& flags_;
  HostInterface table_;
};

const HostPlan* plan_of(HostId host) {
  for (const HostPlan& plan : kPlans)
    if (plan.host == host) return &plan;
  return nullptr;
}

}  // namespace

bool install_hooks(const Patcher& patcher, const Replacements& replacements, const SetupFlags& flags) {
  const HostPlan* plan = plan_of(flags.host);
  if (!plan) return false;  // custom and unknown hosts have no symbols to hook
  Installer installer(patcher, flags);
  HostInterface& table = installer.table();
  HostData& data = table.data;
  HostFunctions& functions = table.functions;

  // 1. The text lookup.
  if (flags.allow_fxt) {
    const Address replacement = plan->text_key_utf16 ? replacements.text_get_utf16 : replacements.text_get;
    if (!installer.inline_hook("CText::Get", replacement, functions.text_get)) return false;
  }
  // 2.
  if (!flags.allow_cs && !flags.allow_js) return true;

  // 3. The host's data.
  const std::string prefix(plan->data_prefix);
  const std::string space_name =
      plan->script_space_through_pointer ? "*CTheScripts::ScriptSpace" : prefix + "CTheScripts::ScriptSpace";
  const struct {
    std::string name;
    Address* slot;
  } data_rows[] = {
      {prefix + "ScriptParams", &data.script_params},
      {space_name, &data.script_space},
      {prefix + "CTimer::ms_fTimeStep", &data.time_step},
      {prefix + "CTimer::m_snTimeInMilliseconds", &data.time_in_ms},
      {prefix + "CTheScripts::OnAMissionFlag", &data.on_a_mission_flag},
      {prefix + "CTimer::m_UserPause", &data.user_pause},
      {prefix + "CTimer::m_CodePause", &data.code_pause},
  };
  for (const auto& row : data_rows)
    if (!installer.resolve_into(row.name, *row.slot)) return false;
  // Later lookups of the plain name give the script space itself.
  if (plan->script_space_through_pointer) patcher.set("CTheScripts::ScriptSpace", data.script_space);

  // 4. The host's readers and writers of script arguments.
  if (!installer.resolve_into("CRunningScript::CollectParameters", functions.collect_parameters)) return false;
  if (!installer.resolve_into("CRunningScript::StoreParameters", functions.store_parameters)) return false;
  if (!installer.resolve_into("CRunningScript::GetPointerToScriptVariable", functions.pointer_to_script_variable))
    return false;
  if (plan->reads_text_labels &&
      !installer.resolve_into("CRunningScript::ReadTextLabelFromScript", functions.read_text_label))
    return false;
  installer.publish();

  // 5.-7. The frame.
  if (!installer.inline_hook("CTheScripts::Init", replacements.scripts_init, functions.scripts_init)) return false;
  if (plan->process == ProcessHook::CallOperand) {
    const auto operand = installer.resolve("CTheScripts::Process");
    if (!operand) return false;
    if (!installer.redirect("CTheScripts::Process", *operand, replacements.scripts_process, functions.scripts_process))
      return false;
  } else if (!installer.inline_hook("CTheScripts::Process", replacements.scripts_process, functions.scripts_process)) {
    return false;
  }
  if (!installer.inline_hook("CGame::Process", replacements.game_process, functions.game_process)) return false;

  // 8. What JavaScript scripts reach.
  if (flags.allow_js) {
    struct Row {
      std::string_view name;
      Address* slot;
    };
    const Row common[] = {{"CHud::SetHelpMessage", &functions.set_help_message}};
    const Row gta_iv[] = {
        {"CScriptText", &data.iv_script_text},
        {"MemAllocator::Init", &functions.iv_mem_allocator_init},
        {"ScrThread::ms_pRunningThread", &data.iv_running_thread},
        {"GtaThread::GtaThread", &functions.iv_thread_construct},
        {"GtaThread::Kill", &functions.iv_thread_kill},
    };
    const Row bully[] = {
        {"gScriptManager", &data.bully_script_manager},
        {"CHud::m_HUDComponentPtrArray", &data.bully_hud_components},
        {"CHud::SetTimeToDisplayMS", &functions.set_time_to_display},
        {"LuaScript::LuaScript", &functions.bully_lua_script_construct},
        {"lua_open", &functions.lua_open},
        {"lua_close", &functions.lua_close},
        {"lua_getint", &functions.lua_getint},
        {"lua_getfloat", &functions.lua_getfloat},
        {"lua_getstring", &functions.lua_getstring},
        {"lua_pushint", &functions.lua_pushint},
        {"lua_pushfloat", &functions.lua_pushfloat},
        {"lua_pushstring", &functions.lua_pushstring},
        {"lua_getbool", &functions.lua_getbool},
    };
    std::span<const Row> extra;
    if (flags.host == HostId::GtaIv) extra = gta_iv;
    if (flags.host == HostId::Bully) extra = bully;
    for (const Row& row : common)
      if (!installer.resolve_into(row.name, *row.slot)) return false;
    for (const Row& row : extra)
      if (!installer.resolve_into(row.name, *row.slot)) return false;
    installer.publish();
  }

  // 9. Compiled scripts delegated: the host's own step is only called.
  if (!flags.serve_cs) {
    if (!installer.resolve_into(kOneCommand, functions.process_one_command)) return false;
    installer.publish();
    if (plan->delegated_copy) {
      if (auto copied = patcher.copy_code(kSaCopyTo, kSaCopyFrom, 4); !copied)
        log::error("Can't copy the host's code at 0x{:x}: {}", kSaCopyTo, copied.error());
    }
    return true;
  }

  // 10. The command ranges, up to the first the table lacks.
  std::size_t ranges = 0;
  for (; ranges < functions.process_commands.size(); ++ranges) {
    const auto name = fmt::format("CRunningScript::ProcessCommands{}To{}", ranges * 100, ranges * 100 + 99);
    const std::optional<Address> address = patcher.lookup(name);
    if (!address || *address == 0) break;
    functions.process_commands[ranges] = *address;
  }
  installer.publish();

  switch (plan->command_step) {
    case CommandStep::FindCall: {
      const auto process = installer.resolve("CTheScripts::Process");
      if (!process) return false;
      const auto one_command = installer.resolve(kOneCommand);
      if (!one_command) return false;
      const auto operand = patcher.find_call(*process, *one_command);
      if (!operand) {
        log::error("{}", operand.error());
        log::error("call to \"{}\" not found in \"CTheScripts::Process\"", kOneCommand);
        return false;
      }
      return installer.redirect(kOneCommand, *operand, replacements.process_one_command, functions.process_one_command);
    }
    case CommandStep::TableOperand: {
      if (!flags.allow_cs) return installer.resolve_into(kOneCommand, functions.process_one_command) &&
                                  (installer.publish(), true);
      const auto operand = installer.resolve(kTableOperand);
      if (!operand) return false;
      return installer.redirect(kOneCommand, *operand, replacements.process_one_command, functions.process_one_command);
    }
    case CommandStep::NoCustomOpcodes:
      log::warn("This version of KIVO Vesk does not support custom opcodes in main.scm in {}",
                utils::host_name_of(flags.host, utils::host_manifest()));
      return true;
    case CommandStep::Nothing:
      return true;
  }
  return true;
}

}  // namespace kivo::hooks
