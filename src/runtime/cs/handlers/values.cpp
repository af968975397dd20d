// Integer arithmetic and the key test. They may run on the host's own records, so they touch
// only the host block and log through `script_error_any`.
#include <array>
#include <limits>

#include <fmt/format.h>

#include "platform/platform.h"
#include "runtime/cs/handlers/handlers.h"
#include "runtime/record/record.h"

namespace kivo::runtime::cs::handlers {
namespace {

constexpr auto kContinue = static_cast<std::int32_t>(CommandResult::Continue);
constexpr auto kError = static_cast<std::int32_t>(CommandResult::Error);

enum class Operation : std::uint8_t { Add, Sub, Mul, Div };

// Scripts expect 32-bit wrap-around, so the arithmetic is done on unsigned values (no overflow
// in C++ terms) and read back as signed.
std::int32_t arithmetic(void* script, Operation operation, std::string_view command) {
  if (auto collected = record::collect(script, 2); !collected) {
    record::script_error_any(script, fmt::format("{}: {}", command, collected.error()));
    return kError;
  }
  const auto a = static_cast<std::int32_t>(record::script_param(0));
  const auto b = static_cast<std::int32_t>(record::script_param(1));
  const auto ua = static_cast<std::uint32_t>(a);
  const auto ub = static_cast<std::uint32_t>(b);
  std::uint32_t result = 0;
  switch (operation) {
    case Operation::Add:
      result = ua + ub;
      break;
    case Operation::Sub:
      result = ua - ub;
      break;
    case Operation::Mul:
      result = ua * ub;
      break;
    case Operation::Div:
      // Both would trap the processor and end the game: the script stops for the frame instead,
      // its result variable unwritten, and goes on with its next command.
      if (b == 0) {
        record::script_error_any(script, fmt::format("{}: division by zero", command));
        record::skip_result(script);
        return kError;
      }
      if (a == std::numeric_limits<std::int32_t>::min() && b == -1) {
        record::script_error_any(script, fmt::format("{}: -2147483648 / -1 does not fit in 32 bits", command));
        record::skip_result(script);
        return kError;
      }
      result = static_cast<std::uint32_t>(a / b);
      break;
  }
  record::set_int_param(script, static_cast<std::int32_t>(result));
  return kContinue;
}

}  // namespace

std::int32_t int_add(void* script, std::uint16_t, const void*) { return arithmetic(script, Operation::Add, "INT_ADD"); }
std::int32_t int_sub(void* script, std::uint16_t, const void*) { return arithmetic(script, Operation::Sub, "INT_SUB"); }
std::int32_t int_mul(void* script, std::uint16_t, const void*) { return arithmetic(script, Operation::Mul, "INT_MUL"); }
std::int32_t int_div(void* script, std::uint16_t, const void*) { return arithmetic(script, Operation::Div, "INT_DIV"); }

std::int32_t is_key_pressed(void* script, std::uint16_t, const void*) {
  if (auto collected = record::collect(script, 1); !collected) {
    record::script_error_any(script, fmt::format("IS_KEY_PRESSED: {}", collected.error()));
    return kError;
  }
  const auto key = static_cast<std::int32_t>(record::script_param(0));
  record::update_compare_flag(script, platform::key_down(key));
  return kContinue;
}

}  // namespace kivo::runtime::cs::handlers
