// What the runtime needs from a host game: the host's data and functions, by their host names.
//
// The symbol locator fills these slots with addresses in the host process; a slot left at 0 is
// a symbol the host does not have (every slot is 0 on a custom or unknown host). The functions
// use the host's own calling convention (member functions take the script record as `this`);
// the typed calls that use the slots live with the code that calls them.
//
// The table is written once while the runtime is set up, before any frame, and only read
// afterwards, so readers take no lock.
#pragma once

#include <array>
#include <cstdint>

namespace kivo::hooks {

using Address = std::uintptr_t;

struct HostData {
  Address script_params = 0;       // ScriptParams: u32 cells for command arguments and results
  Address script_space = 0;        // CTheScripts::ScriptSpace: base of compiled-script memory
  Address on_a_mission_flag = 0;   // CTheScripts::OnAMissionFlag: u32 offset into ScriptSpace
  Address time_in_ms = 0;          // CTimer::m_snTimeInMilliseconds: u32 game time
  Address time_step = 0;           // CTimer::ms_fTimeStep: f32, 1/50 s units (seconds on GTA IV)
  Address user_pause = 0;          // CTimer::m_UserPause: byte, non-zero while paused
  Address code_pause = 0;          // CTimer::m_CodePause: byte, non-zero while paused
  Address iv_script_text = 0;      // GTA IV: CScriptText
  Address iv_running_thread = 0;   // GTA IV: ScrThread::ms_pRunningThread
  Address bully_script_manager = 0;   // Bully: gScriptManager
  Address bully_hud_components = 0;   // Bully: CHud::m_HUDComponentPtrArray
  // Bully: the two u32 words of gScriptManager a native command call points at its own script
  // (the current script, and a flag word). No public source gives where in gScriptManager they
  // lie, so nothing fills these yet and Bully commands fail until a host table does.
  Address bully_current_script = 0;
  Address bully_script_flag = 0;
};

// CRunningScript::ProcessCommands0To99 ... ProcessCommands2700To2799.
inline constexpr int kCommandHundreds = 28;

struct HostFunctions {
  Address process_one_command = 0;   // (script) -> i8; runs the command at the pointer
  std::array<Address, kCommandHundreds> process_commands{};  // (script, opcode) -> i8
  Address collect_parameters = 0;    // (script, &ip, count), or (script, count) on the SA family
  Address store_parameters = 0;      // (script, count)
  Address pointer_to_script_variable = 0;  // (script, kind) -> address of the variable cell
  Address read_text_label = 0;       // (script, buffer, size); SA family only
  Address text_get = 0;              // CText::Get(text, key) -> NUL-terminated text
  Address scripts_init = 0;          // CTheScripts::Init()
  Address scripts_process = 0;       // CTheScripts::Process()
  Address game_process = 0;          // CGame::Process()
  Address set_help_message = 0;      // CHud::SetHelpMessage
  Address set_time_to_display = 0;   // Bully: CHud::SetTimeToDisplayMS
  // GTA IV script threads
  Address iv_mem_allocator_init = 0;
  Address iv_thread_construct = 0;
  Address iv_thread_kill = 0;
  // Bully script stacks
  Address bully_lua_script_construct = 0;
  Address lua_open = 0;
  Address lua_close = 0;
  Address lua_getint = 0;
  Address lua_getfloat = 0;
  Address lua_getstring = 0;
  Address lua_getbool = 0;
  Address lua_pushint = 0;
  Address lua_pushfloat = 0;
  Address lua_pushstring = 0;
};

struct HostInterface {
  HostData data;
  HostFunctions functions;
};

// The host's table; all slots 0 until the symbol locator fills it.
const HostInterface& host_interface();
void set_host_interface(const HostInterface& table);

// Typed reads of host data; the fallback when the host does not have the symbol.
bool host_paused();                   // either pause flag set
std::uint32_t host_time_ms();
float host_time_step();

}  // namespace kivo::hooks
