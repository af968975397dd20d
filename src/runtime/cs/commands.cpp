// The table of the runtime's own commands and their registration.
#include <array>

#include "runtime/cs/cs.h"
#include "runtime/cs/handlers/handlers.h"

namespace kivo::runtime::cs {
namespace {

// Fills the runtime's three command registries from one constant table. Each row carries a name,
// two opcodes, a token flag, a condition and a handler; the registration loop drops rows whose
// condition fails, picks the opcode for the host and hands the rest to the registry the row names.
// Compiled-script rows are keyed by opcode, JavaScript rows by name, so READ_MEMORY can stand in
// the table once for each side.
enum class Registry : std::uint8_t { CsCommands, CsBuiltins, JsCommands };
// ControlFlow is AllowCs plus a host test: the four jump and sub-routine rows also need a host
// outside the SA family.
enum class Condition : std::uint8_t { Always, ControlFlow, AllowCs, AllowJs };

using OpcodeHandler = OpcodeCommands::Handler;

struct Builtin {
  Registry registry;
  std::string_view name;
  std::uint16_t opcode;     // 0: none (JavaScript entries)
  // Filled in even where both opcodes agree, as with 0x0A8C for WRITE_MEMORY, because the choice
  // between the columns is made by host alone, with no fallback to the other one.
  std::uint16_t de_opcode;  // on the Definitive Editions
  bool unsafe;              // needs the "mem" token
  Condition condition;
  OpcodeHandler handler;    // null for the JavaScript entries
};

// In registration order: the log lists them so.
constexpr std::array<Builtin, 19> kBuiltins = {{
    {Registry::CsCommands, "IS_KEY_PRESSED", 0x0AB0, 0x0C00, false, Condition::Always, handlers::is_key_pressed},
    {Registry::CsBuiltins, "GOTO", 0x0002, 0x0002, false, Condition::ControlFlow, handlers::go_to},
    {Registry::CsBuiltins, "GOTO_IF_TRUE", 0x004C, 0x004C, false, Condition::ControlFlow, handlers::go_to_if_true},
    {Registry::CsBuiltins, "GOTO_IF_FALSE", 0x004D, 0x004D, false, Condition::ControlFlow, handlers::go_to_if_false},
    {Registry::CsBuiltins, "GOSUB", 0x0050, 0x0050, false, Condition::ControlFlow, handlers::go_sub},
    {Registry::CsCommands, "WRITE_MEMORY", 0x0A8C, 0x0A8C, true, Condition::AllowCs, handlers::write_memory},
    {Registry::CsCommands, "READ_MEMORY", 0x0A8D, 0x0A8D, true, Condition::AllowCs, handlers::read_memory},
    {Registry::CsCommands, "CALL_FUNCTION", 0x0AA5, 0x0AA5, true, Condition::AllowCs, handlers::call_function},
    {Registry::CsCommands, "CALL_METHOD", 0x0AA6, 0x0AA6, true, Condition::AllowCs, handlers::call_method},
    {Registry::CsCommands, "CALL_FUNCTION_RETURN", 0x0AA7, 0x0AA7, true, Condition::AllowCs,
     handlers::call_function_return},
    {Registry::CsCommands, "CALL_METHOD_RETURN", 0x0AA8, 0x0AA8, true, Condition::AllowCs,
     handlers::call_method_return},
    {Registry::CsCommands, "INT_ADD", 0x0A8E, 0x0C01, false, Condition::AllowCs, handlers::int_add},
    {Registry::CsCommands, "INT_SUB", 0x0A8F, 0x0C02, false, Condition::AllowCs, handlers::int_sub},
    {Registry::CsCommands, "INT_MUL", 0x0A90, 0x0C03, false, Condition::AllowCs, handlers::int_mul},
    {Registry::CsCommands, "INT_DIV", 0x0A91, 0x0C04, false, Condition::AllowCs, handlers::int_div},
    {Registry::CsBuiltins, "TERMINATE_THIS_CUSTOM_SCRIPT", 0x0A93, 0x0C05, false, Condition::AllowCs,
     handlers::terminate_this_custom_script},
    {Registry::JsCommands, "READ_MEMORY", 0, 0, true, Condition::AllowJs, nullptr},
    {Registry::JsCommands, "WRITE_MEMORY", 0, 0, true, Condition::AllowJs, nullptr},
    {Registry::JsCommands, "CALL_FUNCTION", 0, 0, true, Condition::AllowJs, nullptr},
}};

bool is_definitive_edition(utils::HostId host) {
  return host == utils::HostId::Gta3Unreal || host == utils::HostId::VcUnreal || host == utils::HostId::SaUnreal;
}

// The JavaScript entries only carry the token for the memory API.
std::int32_t does_nothing(void*, std::string_view, const void*) { return 0; }

}  // namespace

// With both switches off only IS_KEY_PRESSED is registered. With both on, a host outside the SA
// family gets all 19 rows, and Sa, SaUnreal and ReSA get 15, without the four control-flow rows.
void register_builtin_commands(Runtime& runtime, utils::HostId host, bool allow_cs, bool allow_js) {
  using utils::HostId;
  // Separate from the control-flow test below: SaUnreal takes the second opcode column and skips
  // the jumps, while ReSA skips the jumps but keeps the first column.
  const bool de = is_definitive_edition(host);
  // The SA family's own jumps and sub-routine calls already reach compiled scripts' code.
  const bool own_control_flow = host != HostId::Sa && host != HostId::SaUnreal && host != HostId::ReSA;
  for (const Builtin& builtin : kBuiltins) {
    const bool wanted = builtin.condition == Condition::Always ||
                        (builtin.condition == Condition::ControlFlow && allow_cs && own_control_flow) ||
                        (builtin.condition == Condition::AllowCs && allow_cs) ||
                        (builtin.condition == Condition::AllowJs && allow_js);
    if (!wanted) continue;
    // Declared inside the loop so that "mem" from one row can't carry over to the next; a row
    // without the flag registers with no token.
    std::optional<std::string> token;
    if (builtin.unsafe) token = "mem";
    // INT_ADD, for example, becomes 0x0C01 on a Definitive Edition and 0x0A8E elsewhere.
    // JavaScript rows give 0 here, which their case never reads.
    const std::uint16_t opcode = de ? builtin.de_opcode : builtin.opcode;
    switch (builtin.registry) {
      case Registry::CsCommands:
        runtime.cs_commands.register_command(opcode, builtin.name, builtin.handler, token);
        break;
      case Registry::CsBuiltins:
        runtime.cs_builtins.register_command(opcode, builtin.name, builtin.handler, token);
        break;
      case Registry::JsCommands:
        // The name is both key and label. The row's null handler is not passed on; the stub takes
        // its place.
        runtime.js_commands.register_command(builtin.name, builtin.name, does_nothing, token);
        break;
    }
  }
}

}  // namespace kivo::runtime::cs
