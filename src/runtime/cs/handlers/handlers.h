// The handlers of the runtime's own commands, registered by `register_builtin_commands`.
//
// Every handler runs on the thread that runs the command, with the record's arguments at its
// pointer, and returns a CommandResult as an int. Handlers registered in `cs_commands` may be
// handed the host's own records (a host script's command offered to the runtime): they touch
// only the host block and log through `script_error_any`. Handlers of `cs_builtins` always get a
// runtime `RunningScript`, whose first member is the block they are handed.
#pragma once

#include <cstdint>

namespace kivo::runtime::cs::handlers {

// Control flow (cs_builtins).
std::int32_t go_to(void* script, std::uint16_t opcode, const void* data);
std::int32_t go_to_if_true(void* script, std::uint16_t opcode, const void* data);
std::int32_t go_to_if_false(void* script, std::uint16_t opcode, const void* data);
std::int32_t go_sub(void* script, std::uint16_t opcode, const void* data);
std::int32_t terminate_this_custom_script(void* script, std::uint16_t opcode, const void* data);

// Integer arithmetic and the key test (cs_commands).
std::int32_t int_add(void* script, std::uint16_t opcode, const void* data);
std::int32_t int_sub(void* script, std::uint16_t opcode, const void* data);
std::int32_t int_mul(void* script, std::uint16_t opcode, const void* data);
std::int32_t int_div(void* script, std::uint16_t opcode, const void* data);
std::int32_t is_key_pressed(void* script, std::uint16_t opcode, const void* data);

// Memory and native calls (cs_commands, behind the "mem" token).
std::int32_t write_memory(void* script, std::uint16_t opcode, const void* data);
std::int32_t read_memory(void* script, std::uint16_t opcode, const void* data);
std::int32_t call_function(void* script, std::uint16_t opcode, const void* data);
std::int32_t call_function_return(void* script, std::uint16_t opcode, const void* data);
std::int32_t call_method(void* script, std::uint16_t opcode, const void* data);
std::int32_t call_method_return(void* script, std::uint16_t opcode, const void* data);

}  // namespace kivo::runtime::cs::handlers
