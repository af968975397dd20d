// The addresses a substitute game lays its code and data out at: the games' own (GTA III PC 1.0,
// San Andreas PC 1.0 US, both with image base 0x400000), copied from the host data the runtime's
// address tables were made from. Nothing here is made up: every address a game row names is one
// the runtime looks up, or one a real game keeps its code at around those.
#pragma once

#include <cstdint>
#include <string_view>

#include "host_engine/host_engine.h"

namespace kivo::test::game {

inline constexpr int kMaxRanges = 28;

struct GameFacts {
  Game game;
  std::string_view stem;  // the executable's file stem the runtime recognises
  // data
  std::uint32_t script_params;
  std::uint32_t script_space;          // the array itself
  std::uint32_t script_space_operand;  // the place inside CTheScripts::Init holding its address
  std::uint32_t on_a_mission_flag;
  std::uint32_t time_ms;
  std::uint32_t time_step;
  std::uint32_t user_pause;
  std::uint32_t code_pause;
  // functions
  std::uint32_t game_process;         // the game's frame function
  std::uint32_t before_game_step;     // GTA III: what the frame calls first (hooked); 0 on SA
  std::uint32_t scripts_init;
  std::uint32_t scripts_process;      // the function
  std::uint32_t scripts_process_call; // SA: the call of it inside the frame function; 0 on III
  std::uint32_t running_script_process;
  std::uint32_t one_command_call;     // the call of ProcessOneCommand inside it; 0: anywhere
  std::uint32_t process_one_command;
  std::uint32_t collect_parameters;
  std::uint32_t store_parameters;
  std::uint32_t pointer_to_script_variable;
  std::uint32_t read_text_label;      // SA only
  std::uint32_t text_get;
  std::uint32_t set_help_message;
  int ranges;
  std::uint32_t process_commands[kMaxRanges];
};

inline constexpr GameFacts kGta3{
    .game = Game::Gta3,
    .stem = "gta3",
    .script_params = 0x6ED460,
    .script_space = 0x74B248,
    .script_space_operand = 0x4387A3,
    .on_a_mission_flag = 0x8F1B64,
    .time_ms = 0x885B48,
    .time_step = 0x8E2CB4,
    .user_pause = 0x95CD7C,
    .code_pause = 0x95CDB1,
    .game_process = 0x48C850,
    .before_game_step = 0x404EE0,
    .scripts_init = 0x438790,
    .scripts_process = 0x439040,
    .scripts_process_call = 0,
    .running_script_process = 0x439440,
    .one_command_call = 0x439485,
    .process_one_command = 0x439500,
    .collect_parameters = 0x4382E0,
    .store_parameters = 0x4385A0,
    .pointer_to_script_variable = 0x438640,
    .read_text_label = 0,
    .text_get = 0x52C5A0,
    .set_help_message = 0x5051E0,
    .ranges = 12,
    .process_commands = {0x439650, 0x43AEA0, 0x43D530, 0x43ED30, 0x440CB0, 0x4429C0, 0x444B20,
                         0x4458A0, 0x448240, 0x44CB80, 0x588490, 0x589D00},
};

inline constexpr GameFacts kSa{
    .game = Game::Sa,
    .stem = "gta_sa",
    .script_params = 0xA43C78,
    .script_space = 0xA49960,
    .script_space_operand = 0x468D5E,
    .on_a_mission_flag = 0xA476AC,
    .time_ms = 0xB7CB84,
    .time_step = 0xB7CB5C,
    .user_pause = 0xB7CB49,
    .code_pause = 0xB7CB48,
    .game_process = 0x53BEE0,
    .before_game_step = 0,
    .scripts_init = 0x468D50,
    .scripts_process = 0x46A000,
    .scripts_process_call = 0x53BFC7,
    .running_script_process = 0x469F00,
    .one_command_call = 0,
    .process_one_command = 0x469EB0,
    .collect_parameters = 0x464080,
    .store_parameters = 0x464370,
    .pointer_to_script_variable = 0x464790,
    .read_text_label = 0x463D50,
    .text_get = 0x6A0050,
    .set_help_message = 0x588BE0,
    .ranges = 27,
    .process_commands = {0x465E60, 0x466DE0, 0x469390, 0x47C100, 0x47D210, 0x47E090, 0x47F370,
                         0x47FA30, 0x481300, 0x483BD0, 0x489500, 0x48A320, 0x48B590, 0x48CDD0,
                         0x48EAA0, 0x490DB0, 0x493FE0, 0x496E00, 0x46D050, 0x46B460, 0x472310,
                         0x470A90, 0x474900, 0x4762D0, 0x478000, 0x47A760, 0x479DA0},
};

}  // namespace kivo::test::game
