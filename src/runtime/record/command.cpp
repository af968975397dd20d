// The command step: the command at a record's pointer goes to the runtime's commands, then to
// its interpreter commands, then to the host.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "hooks/interfaces/interfaces.h"
#include "runtime/record/record.h"
#include "utils/log.h"
#include "x86/x86.h"

namespace kivo::runtime::record {
namespace {

// Reads the opcode word at the pointer, moves past it and keeps its NOT bit in the record.
std::uint16_t read_opcode(void* script) {
  const std::uintptr_t at = ip_address(script);
  std::uint16_t word = 0;
  std::memcpy(&word, reinterpret_cast<const void*>(at), sizeof word);
  move_ip(script, at + 2);
  set_not_flag(script, (word & 0x8000) != 0);
  return static_cast<std::uint16_t>(word & 0x7FFF);
}

// The line names the record as its log lines do: a runtime record by its own name (its host
// block may hold none), a host record by what the host keeps.
CommandResult unknown_opcode(const ScriptLogView& view, std::uint16_t opcode) {
  script_line(log::Level::Error, view, fmt::format("Unknown opcode {:04X}", opcode));
  return CommandResult::Error;
}

// The host's command group of the opcode's hundred.
CommandResult host_group(void* script, std::uint16_t opcode, const ScriptLogView& view) {
  const auto& groups = hooks::host_interface().functions.process_commands;
  const std::size_t group = opcode / 100;
  if (!active_rules().host_decoding || group >= groups.size() || groups[group] == 0)
    return unknown_opcode(view, opcode);
  auto result = x86::call_thiscall<std::int8_t>(groups[group], reinterpret_cast<std::uintptr_t>(script),
                                                std::int32_t{opcode});
  if (!result) return unknown_opcode(view, opcode);
  return command_result(*result);
}

// What the runtime's commands made of the opcode: nothing (not theirs), a refusal (to be logged
// by the caller, then the command goes on to the host), or the handler's result.
struct RuntimeOutcome {
  std::optional<CommandResult> result;
  std::optional<std::string> refusal;
};

RuntimeOutcome runtime_command(void* script, std::uint16_t opcode, const config::Caller& caller) {
  const Runtime* runtime_record = runtime();
  if (!runtime_record) return {};
  // One lookup per command: the interpreter runs this for every command of every script.
  const auto found = runtime_record->cs_commands.find(opcode);
  if (!found) return {};
  if (found->token) {
    // The opcode in decimal names the command in the refusal.
    if (auto allowed = config::is_allowed(std::to_string(opcode), *found->token, caller); !allowed)
      return {std::nullopt, std::move(allowed.error())};
  }
  begin_argument_faults();
  return {command_result((*found)(script, opcode)), std::nullopt};
}

std::int8_t as_byte(CommandResult result) { return static_cast<std::int8_t>(result); }

}  // namespace

CommandResult command_result(std::int32_t value) {
  switch (value) {
    case -1:
      return CommandResult::Error;
    case 0:
      return CommandResult::Continue;
    case 1:
      return CommandResult::Yield;
    default:
      return CommandResult::Halt;
  }
}

CommandResult process_one_command(RunningScript& record, std::optional<std::string_view> name) {
  const RunningCommand running(record);
  void* script = record.script();
  const std::uint16_t opcode = read_opcode(script);
  if (record.trace) {
    if (name)
      trace_command(record, *name);
    else
      trace_command(record, opcode);
  }

  const config::Caller caller{.host_script = false, .tokens = &record.tokens};
  RuntimeOutcome outcome = runtime_command(script, opcode, caller);
  if (outcome.result) return *outcome.result;
  if (outcome.refusal) script_error(record, *outcome.refusal);

  if (const Runtime* runtime_record = runtime()) {
    if (const auto found = runtime_record->cs_builtins.find(opcode)) return command_result((*found)(script, opcode));
  }

  if (!config::cs_delegated()) return host_group(script, opcode, own_view(record));
  // Another extension library handles its own opcodes: the host's step runs the command anew.
  move_ip(script, ip_address(script) - 2);
  const hooks::Address step = hooks::host_interface().functions.process_one_command;
  if (!active_rules().host_decoding || !step) return unknown_opcode(own_view(record), opcode);
  auto result = x86::call_thiscall<std::int8_t>(step, reinterpret_cast<std::uintptr_t>(script));
  if (!result) return unknown_opcode(own_view(record), opcode);
  return command_result(*result);
}

std::int8_t dispatch_host_command(void* script) {
  if (!script) {
    log::error("NULL pointer in CRunningScript::ProcessOneCommand");
    return -1;
  }
  const std::uint16_t opcode = read_opcode(script);
  // The host's own scripts carry no file-name markers.
  const config::Caller caller{.host_script = true, .tokens = nullptr};
  RuntimeOutcome outcome = runtime_command(script, opcode, caller);
  if (outcome.result) return as_byte(*outcome.result);
  if (outcome.refusal) script_error_any(script, *outcome.refusal);
  return as_byte(host_group(script, opcode, any_record_view(script)));
}

}  // namespace kivo::runtime::record
