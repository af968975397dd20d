// Compiled scripts. For now: the script log, the lines that name a script record and the
// position of its instruction pointer ("[\"intro\"] 000002: 0001"), and the opcode log written
// under a record's trace switch. The records themselves arrive with the interpreter; the lines
// are built from a narrow view of one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/utils.h"

namespace kivo::runtime::cs {

inline constexpr std::string_view kScriptLogTarget = "kivo_vesk::runtime::cs::log";

// What a script-log line shows of a record: its 8 name bytes (the name runs to the first zero
// byte) and the offset of its instruction pointer.
struct ScriptLogView {
  std::string_view name_bytes;  // at most the first 8 bytes are read
  std::uint64_t offset = 0;
};

// "[\"{name}\"] {offset, at least 6 digits}: {text}" (pure).
std::string script_log_line(const ScriptLogView& record, std::string_view text);

// Lines about records the runtime created (name and log offset of the record itself).
void script_info(const ScriptLogView& record, std::string_view text);
void script_warn(const ScriptLogView& record, std::string_view text);
void script_error(const ScriptLogView& record, std::string_view text);
// The error line for any record, the host's own included: build the view with
// `any_record_view`.
void script_error_any(const ScriptLogView& record, std::string_view text);

// The opcode log: before a command runs, when the record's trace switch is on. The text is the
// command's name, or its opcode as 4 upper-case hexadecimal digits when no name is known.
void trace_command(const ScriptLogView& record, bool trace, std::string_view name);
void trace_command(const ScriptLogView& record, bool trace, std::uint16_t opcode);

// A record the runtime may not have created: the host block's name bytes, and as offset the
// instruction pointer itself on III and Vice City (and their Definitive Editions), the pointer
// minus the base pointer on the San Andreas family, 0 on every other host.
ScriptLogView any_record_view(utils::HostId host, std::string_view name_bytes, std::uint32_t ip,
                              std::uint32_t base_ip);

}  // namespace kivo::runtime::cs
