// The script log: lines that name a record and the position of its instruction pointer.
#include <fmt/format.h>

#include "runtime/record/record.h"
#include "utils/log.h"

namespace kivo::runtime::record {
namespace {

std::string_view name_of(std::string_view bytes) {
  // `substr` clamps, so a shorter name is fine. With no zero byte `find` returns npos and all 8
  // bytes are kept.
  bytes = bytes.substr(0, 8);
  return bytes.substr(0, bytes.find('\0'));
}

}  // namespace

std::string script_log_line(const ScriptLogView& view, std::string_view text) {
  // The width is a minimum: 1234 prints as 001234, while 1234567 keeps all seven digits.
  return fmt::format("[\"{}\"] {:06}: {}", name_of(view.name_bytes), view.offset, text);
}

void script_line(log::Level level, const ScriptLogView& view, std::string_view text) {
  if (!log::enabled(level)) return;  // built only when logged
  log::record(level, kScriptLogTarget, script_log_line(view, text));
}

ScriptLogView any_record_view(utils::HostId host, std::string_view name_bytes, std::uint32_t ip,
                              std::uint32_t base_ip) {
  std::uint64_t offset = 0;
  switch (host_rules(host).log_offset) {
    case HostRules::LogOffset::Ip:
      offset = ip;
      break;
    case HostRules::LogOffset::IpMinusBase:
      // The subtraction stays in 32 bits: pointer 0x1010 with base 0x1000 gives 16, and a pointer
      // below its base wraps to a large number rather than a negative one.
      offset = static_cast<std::uint32_t>(ip - base_ip);
      break;
    case HostRules::LogOffset::Zero:
      break;
  }
  // The view borrows the name bytes, so it must not outlive the record they belong to.
  return ScriptLogView{name_bytes, offset};
}

ScriptLogView any_record_view(const void* script) {
  return any_record_view(active_rules().host, host_name_bytes(script), ip_field(script), base_ip_field(script));
}

ScriptLogView own_view(const RunningScript& record) { return ScriptLogView{record.name, log_offset(record)}; }

void script_info(const RunningScript& record, std::string_view text) {
  // Checked here as well as in `script_line`, so that a disabled level doesn't even cost building
  // the view.
  if (log::enabled(log::Level::Info)) script_line(log::Level::Info, own_view(record), text);
}
void script_warn(const RunningScript& record, std::string_view text) {
  if (log::enabled(log::Level::Warn)) script_line(log::Level::Warn, own_view(record), text);
}
void script_error(const RunningScript& record, std::string_view text) {
  if (log::enabled(log::Level::Error)) script_line(log::Level::Error, own_view(record), text);
}
namespace {
// One per thread, so a command on one thread never changes how another thread's lines are named.
thread_local const RunningScript* t_running = nullptr;
}  // namespace

// The previous mark is kept so that commands can nest: if A's command runs B's, lines name B until
// its mark is destroyed, then A again. Marks must therefore end in reverse order of creation.
RunningCommand::RunningCommand(const RunningScript& record) : previous_(t_running) { t_running = &record; }
RunningCommand::~RunningCommand() { t_running = previous_; }

void script_error_any(const void* script, std::string_view text) {
  if (!log::enabled(log::Level::Error)) return;
  const RunningScript* running = t_running;
  // A handler holds only the block's address, so that is what is compared. For any other record
  // the name and offset are read from the host block.
  script_line(log::Level::Error, running && running->script() == script ? own_view(*running) : any_record_view(script),
              text);
}

void trace_command(const RunningScript& record, std::string_view name) {
  if (record.trace) script_info(record, name);
}

void trace_command(const RunningScript& record, std::uint16_t opcode) {
  // The level is tested before the call because the opcode text would otherwise be formatted for
  // nothing. Opcode 0x4E prints as 004E.
  if (record.trace && log::enabled(log::Level::Info)) script_info(record, fmt::format("{:04X}", opcode));
}

}  // namespace kivo::runtime::record
