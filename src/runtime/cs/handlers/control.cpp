// Jumps, sub-routine calls and a script's own end. These run only on the runtime's records.
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "hooks/interfaces/interfaces.h"
#include "runtime/cs/handlers/handlers.h"
#include "runtime/record/record.h"

namespace kivo::runtime::cs::handlers {
namespace {

constexpr auto kContinue = static_cast<std::int32_t>(CommandResult::Continue);
constexpr auto kError = static_cast<std::int32_t>(CommandResult::Error);
constexpr auto kHalt = static_cast<std::int32_t>(CommandResult::Halt);

record::RunningScript& runtime_record(void* script) { return *reinterpret_cast<record::RunningScript*>(script); }

// The label operand, or the error line when the host cannot decode it.
std::optional<std::int32_t> collect_label(record::RunningScript& script, std::string_view command) {
  if (auto collected = record::collect(script.script(), 1); !collected) {
    record::script_error(script, fmt::format("{}: {}", command, collected.error()));
    return std::nullopt;
  }
  return static_cast<std::int32_t>(record::script_param(0));
}

// A negative label counts into the script's own image (compiled scripts are not in the host's
// script space), a positive one is an offset in the host's script space.
void jump(record::RunningScript& script, std::int32_t label) {
  void* block = script.script();
  const auto magnitude = static_cast<std::uint32_t>(label);  // two's complement: base - label wraps
  if (record::active_rules().ip_rule == record::IpRule::Address) {
    const std::uint32_t target = label < 0 ? record::base_ip_field(block) - magnitude
                                           : static_cast<std::uint32_t>(hooks::host_interface().data.script_space) + magnitude;
    record::move_ip(block, target);
    return;
  }
  record::set_ip_field(block, label < 0 ? script.base_offset - magnitude : magnitude);
}

std::int32_t jump_when(void* script, std::string_view command, std::optional<bool> wanted_flag) {
  record::RunningScript& self = runtime_record(script);
  const auto label = collect_label(self, command);
  if (!label) return kError;
  if (!wanted_flag || (record::compare_flag(script) != 0) == *wanted_flag) jump(self, *label);
  return kContinue;
}

}  // namespace

std::int32_t go_to(void* script, std::uint16_t, const void*) { return jump_when(script, "GOTO", std::nullopt); }
std::int32_t go_to_if_true(void* script, std::uint16_t, const void*) { return jump_when(script, "GOTO_IF_TRUE", true); }
std::int32_t go_to_if_false(void* script, std::uint16_t, const void*) { return jump_when(script, "GOTO_IF_FALSE", false); }

std::int32_t go_sub(void* script, std::uint16_t, const void*) {
  record::RunningScript& self = runtime_record(script);
  const auto label = collect_label(self, "GOSUB");
  if (!label) return kError;
  // The return point is past the label: RETURN (the host's) resumes there.
  if (!record::push_gosub(script, record::ip_field(script))) {
    record::script_error(self, "Gosub stack overflow");
    return kError;
  }
  jump(self, *label);
  return kContinue;
}

std::int32_t terminate_this_custom_script(void* script, std::uint16_t, const void*) {
  record::script_info(runtime_record(script), "terminated");
  return kHalt;
}

}  // namespace kivo::runtime::cs::handlers
