/*
 * Turns a script's log view and a text into one line of the script log. `any_record_view` makes
 * such a view from the raw pointers of a record, and the level functions and both `trace_command`
 * overloads pass theirs to `write`. There the level is tested first, so a silenced level costs no
 * formatting. No state is kept here.
 */
#include <fmt/format.h>

#include "runtime/cs/cs.h"
#include "utils/log.h"

namespace kivo::runtime::cs {
namespace {

std::string_view name_of(std::string_view bytes) {
  // The name field counts for 8 bytes at most and need not end in NUL: without one, `find` gives
  // npos and all 8 stay.
  bytes = bytes.substr(0, 8);
  return bytes.substr(0, bytes.find('\0'));
}

// Built only when the level is logged at all.
void write(log::Level level, const ScriptLogView& record, std::string_view text) {
  if (!log::enabled(level)) return;
  log::record(level, kScriptLogTarget, script_log_line(record, text));
}

}  // namespace

std::string script_log_line(const ScriptLogView& record, std::string_view text) {
  return fmt::format("[\"{}\"] {:06}: {}", name_of(record.name_bytes), record.offset, text);
}

void script_info(const ScriptLogView& record, std::string_view text) { write(log::Level::Info, record, text); }
void script_warn(const ScriptLogView& record, std::string_view text) { write(log::Level::Warn, record, text); }
void script_error(const ScriptLogView& record, std::string_view text) { write(log::Level::Error, record, text); }
void script_error_any(const ScriptLogView& record, std::string_view text) {
  write(log::Level::Error, record, text);
}

void trace_command(const ScriptLogView& record, bool trace, std::string_view name) {
  if (trace) write(log::Level::Info, record, name);
}

void trace_command(const ScriptLogView& record, bool trace, std::uint16_t opcode) {
  // `write` tests the level too, but only after its text argument is built; testing here saves
  // formatting the opcode.
  if (trace && log::enabled(log::Level::Info)) write(log::Level::Info, record, fmt::format("{:04X}", opcode));
}

ScriptLogView any_record_view(utils::HostId host, std::string_view name_bytes, std::uint32_t ip,
                              std::uint32_t base_ip) {
  using utils::HostId;
  std::uint64_t offset = 0;
  switch (host) {
    case HostId::Re3:
    case HostId::ReVC:
    case HostId::Gta3:
    case HostId::Vc:
    case HostId::Gta3Unreal:
    case HostId::VcUnreal:
      offset = ip;
      break;
    case HostId::Sa:
    case HostId::SaUnreal:
    case HostId::ReSA:
      // Subtracted in 32 bits before widening: ip 0x1010 with base 0x1000 gives 16, logged as
      // 000016.
      offset = static_cast<std::uint32_t>(ip - base_ip);
      break;
    default:
      break;
  }
  return ScriptLogView{name_bytes, offset};
}

}  // namespace kivo::runtime::cs
