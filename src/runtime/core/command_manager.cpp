// The runtime's own commands.
#include <array>

#include "runtime/core/core.h"
#include "utils/log.h"

namespace kivo::runtime {

// ---- the runtime's own commands -------------------------------------------------------------

namespace {

// Picks the member of Runtime that receives the entry. READ_MEMORY can stand in the table twice
// because its two rows go to different registries.
enum class Registry : std::uint8_t { CsCommands, CsBuiltins, JsCommands };
// When an entry is registered; register_builtin_commands evaluates it. ControlFlow needs allow_cs
// as well as a suitable host.
enum class Condition : std::uint8_t { Always, ControlFlow, AllowCs, AllowJs };

struct Builtin {
  Registry registry;
  std::string_view name;
  std::uint16_t opcode;     // 0: none (JavaScript entries)
  std::uint16_t de_opcode;  // on the Definitive Editions
  bool unsafe;              // needs the "mem" token
  Condition condition;
};

// The count must match the rows. With too few rows, the rest would be zeroed entries, which read
// as CsCommands and Always and so would be registered with an empty name and opcode 0.
constexpr std::array<Builtin, 19> kBuiltins = {{
    {Registry::CsCommands, "IS_KEY_PRESSED", 0x0AB0, 0x0C00, false, Condition::Always},
    {Registry::CsBuiltins, "GOTO", 0x0002, 0x0002, false, Condition::ControlFlow},
    {Registry::CsBuiltins, "GOTO_IF_TRUE", 0x004C, 0x004C, false, Condition::ControlFlow},
    {Registry::CsBuiltins, "GOTO_IF_FALSE", 0x004D, 0x004D, false, Condition::ControlFlow},
    {Registry::CsBuiltins, "GOSUB", 0x0050, 0x0050, false, Condition::ControlFlow},
    {Registry::CsCommands, "WRITE_MEMORY", 0x0A8C, 0x0A8C, true, Condition::AllowCs},
    {Registry::CsCommands, "READ_MEMORY", 0x0A8D, 0x0A8D, true, Condition::AllowCs},
    {Registry::CsCommands, "CALL_FUNCTION", 0x0AA5, 0x0AA5, true, Condition::AllowCs},
    {Registry::CsCommands, "CALL_METHOD", 0x0AA6, 0x0AA6, true, Condition::AllowCs},
    {Registry::CsCommands, "CALL_FUNCTION_RETURN", 0x0AA7, 0x0AA7, true, Condition::AllowCs},
    {Registry::CsCommands, "CALL_METHOD_RETURN", 0x0AA8, 0x0AA8, true, Condition::AllowCs},
    {Registry::CsCommands, "INT_ADD", 0x0A8E, 0x0C01, false, Condition::AllowCs},
    {Registry::CsCommands, "INT_SUB", 0x0A8F, 0x0C02, false, Condition::AllowCs},
    {Registry::CsCommands, "INT_MUL", 0x0A90, 0x0C03, false, Condition::AllowCs},
    {Registry::CsCommands, "INT_DIV", 0x0A91, 0x0C04, false, Condition::AllowCs},
    {Registry::CsBuiltins, "TERMINATE_THIS_CUSTOM_SCRIPT", 0x0A93, 0x0C05, false, Condition::AllowCs},
    {Registry::JsCommands, "READ_MEMORY", 0, 0, true, Condition::AllowJs},
    {Registry::JsCommands, "WRITE_MEMORY", 0, 0, true, Condition::AllowJs},
    {Registry::JsCommands, "CALL_FUNCTION", 0, 0, true, Condition::AllowJs},
}};

bool is_definitive_edition(utils::HostId host) {
  return host == utils::HostId::Gta3Unreal || host == utils::HostId::VcUnreal ||
         host == utils::HostId::SaUnreal;
}

// The compiled-script commands whose handlers come with the interpreter: until then a call is
// an error, never a silent success.
std::int32_t not_available_yet(void*, std::uint16_t opcode) {
  std::string_view name = "unknown";
  // The handler is not told the edition, so both columns are compared: 0x0A8E and 0x0C01 both find
  // INT_ADD. No opcode belongs to two rows. Rows with opcode 0 are skipped, or a call with 0 would
  // be reported under a JavaScript name.
  for (const Builtin& builtin : kBuiltins)
    if (builtin.opcode != 0 && (builtin.opcode == opcode || builtin.de_opcode == opcode)) name = builtin.name;
  log::error("Command {} ({:04X}) is not available yet", name, opcode);
  return static_cast<std::int32_t>(CommandResult::Error);
}

// The JavaScript entries only carry the token for the memory API.
std::int32_t does_nothing(void*, std::string_view) { return 0; }

}  // namespace

// Fills the three registries from kBuiltins. With allow_cs alone, VcUnreal gets 16 entries (1
// always, 4 control flow, 11 compiled-script) and Sa gets 12, without the control flow. With both
// flags off, IS_KEY_PRESSED is still registered.
void register_builtin_commands(Runtime& record, utils::HostId host, bool allow_cs, bool allow_js) {
  using utils::HostId;
  const bool de = is_definitive_edition(host);
  // On these three hosts the GOTO and GOSUB entries are left out, whatever the flags say.
  const bool own_control_flow = host != HostId::Sa && host != HostId::SaUnreal && host != HostId::ReSA;
  for (const Builtin& builtin : kBuiltins) {
    const bool wanted = builtin.condition == Condition::Always ||
                        (builtin.condition == Condition::ControlFlow && allow_cs && own_control_flow) ||
                        (builtin.condition == Condition::AllowCs && allow_cs) ||
                        (builtin.condition == Condition::AllowJs && allow_js);
    if (!wanted) continue;
    // Stays empty for entries that are not marked unsafe, so they are registered without a token.
    std::optional<std::string> token;
    if (builtin.unsafe) token = "mem";
    // IS_KEY_PRESSED becomes 0x0C00 on SaUnreal and 0x0AB0 on Sa. Rows with the same number in
    // both columns do not depend on the edition.
    const std::uint16_t opcode = de ? builtin.de_opcode : builtin.opcode;
    switch (builtin.registry) {
      case Registry::CsCommands:
        record.cs_commands.register_command(opcode, builtin.name, not_available_yet, token);
        break;
      case Registry::CsBuiltins:
        record.cs_builtins.register_command(opcode, builtin.name, not_available_yet, token);
        break;
      case Registry::JsCommands:
        // These entries have no opcode, so the name is passed in its place too.
        record.js_commands.register_command(builtin.name, builtin.name, does_nothing, token);
        break;
    }
  }
}

}  // namespace kivo::runtime
