// Memory access and native calls by address. They may run on the host's own records, so they
// touch only the host block and log through `script_error_any`. The "mem" token guarding them
// is checked before they run.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/platform.h"
#include "runtime/cs/handlers/handlers.h"
#include "runtime/record/record.h"
#include "x86/x86.h"

namespace kivo::runtime::cs::handlers {
namespace {

constexpr auto kContinue = static_cast<std::int32_t>(CommandResult::Continue);
constexpr auto kError = static_cast<std::int32_t>(CommandResult::Error);

std::int32_t fail(void* script, std::string_view text) {
  record::script_error_any(script, text);
  return kError;
}

std::int32_t fail(void* script, std::string_view command, std::string_view why) {
  return fail(script, fmt::format("{}: {}", command, why));
}

bool collect(void* script, int count, std::string_view command) {
  auto collected = record::collect(script, count);
  if (!collected) fail(script, command, collected.error());
  return collected.has_value();
}

std::int32_t param(int index) { return static_cast<std::int32_t>(record::script_param(index)); }

// Makes the bytes writable for the access when the script asks (code or read-only data), and
// puts the old protection back afterwards.
class Unprotected {
 public:
  Unprotected(std::uintptr_t address, std::size_t size, bool wanted) : address_(address), size_(size) {
    if (!wanted) return;
    auto previous = platform::unprotect(address, size);
    if (previous)
      previous_ = *previous;
    else
      error_ = std::move(previous.error().message);
  }
  ~Unprotected() {
    if (previous_) platform::restore_protection(address_, size_, *previous_);
  }
  Unprotected(const Unprotected&) = delete;
  Unprotected& operator=(const Unprotected&) = delete;
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::uintptr_t address_;
  std::size_t size_;
  std::optional<std::uint32_t> previous_;
  std::optional<std::string> error_;
};

std::uint8_t* bytes_at(std::uintptr_t address) { return reinterpret_cast<std::uint8_t*>(address); }

// ---- native calls -----------------------------------------------------------------------------

constexpr std::size_t kTextSlots = 8;
constexpr std::size_t kTextSlotSize = 128;

// Texts handed to a native function live here for the call: a 32-bit address, reused by every
// call (the callee must not keep them).
std::uint8_t* text_buffer() {
  static std::uint8_t* const buffer = record::addressable_area(kTextSlots * kTextSlotSize);
  return buffer;
}

struct Arguments {
  std::array<std::uint32_t, x86::kMaxNativeArgs> values{};
  std::size_t count = 0;
  std::size_t texts = 0;  // text slots used
};

std::uint32_t address_of(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

void advance(void* script, std::size_t bytes) { record::move_ip(script, record::ip_address(script) + bytes); }

// The next free text slot, or the error line's text when all are taken.
std::expected<char*, std::string> next_text_slot(Arguments& arguments) {
  if (arguments.texts == kTextSlots) return std::unexpected(std::string("too many text arguments: 8 max"));
  std::uint8_t* buffer = text_buffer();
  if (!buffer) return std::unexpected(std::string("no memory for text arguments"));
  char* slot = reinterpret_cast<char*>(buffer + arguments.texts++ * kTextSlotSize);
  std::memset(slot, 0, kTextSlotSize);
  return slot;
}

// One argument by the code at the pointer; the error line's text when it cannot be passed.
std::expected<std::uint32_t, std::string> read_argument(void* script, Arguments& arguments) {
  const record::HostRules& rules = record::active_rules();
  const std::uint8_t* at = bytes_at(record::ip_address(script));
  const std::uint8_t code = *at;
  if (code >= 1 && code <= 8) {
    if (auto collected = record::collect(script, 1); !collected) return std::unexpected(collected.error());
    return record::script_param(0);
  }
  if (code >= 20 && !rules.sa_family) {
    // III/VC: an inline 8-byte text label, passed where it lies.
    advance(script, 8);
    return address_of(at);
  }
  switch (code) {
    case 9:  // 8 bytes of text after the code
      advance(script, 9);
      return address_of(at + 1);
    case 15:  // 16 bytes of text after the code
      advance(script, 17);
      return address_of(at + 1);
    case 14: {
      auto slot = next_text_slot(arguments);
      if (!slot) return std::unexpected(slot.error());
      if (rules.sa_family) {
        if (!record::read_text_label(script, *slot, kTextSlotSize))
          return std::unexpected(std::string("the host cannot read text arguments"));
      } else {
        // III/VC have no routine for the length-prefixed form: copied here, cut to fit.
        const std::uint8_t length = at[1];
        std::memcpy(*slot, at + 2, std::min<std::size_t>(length, kTextSlotSize - 1));
        advance(script, 2u + length);
      }
      (*slot)[kTextSlotSize - 1] = '\0';
      return address_of(*slot);
    }
    default:
      break;
  }
  // Variables holding texts (global and local, 8 and 16 bytes, plain and array): the host finds
  // the cell. Only the SA family has these codes and the routine in this form.
  if (rules.sa_family && code >= 10 && code <= 19 && code != 14 && code != 15) {
    const std::uint8_t kind = (code == 11 || code == 13 || code == 17 || code == 19) ? 1 : 2;
    const auto pointer = record::pointer_to_script_variable(script, kind);
    if (!pointer) return std::unexpected(std::string("the host cannot point at script variables"));
    return static_cast<std::uint32_t>(*pointer);
  }
  return std::unexpected(fmt::format("unsupported argument type {}", code));
}

struct CallShape {
  std::string_view command;
  bool method;      // thiscall on an object
  bool store;       // the result goes into the next operand
};

std::int32_t call(void* script, const CallShape& shape) {
  const int fixed = shape.method ? 4 : 3;
  if (!collect(script, fixed, shape.command)) return kError;
  x86::NativeCall call;
  call.address = record::script_param(0);
  int index = 1;
  if (shape.method) call.self = record::script_param(index++);
  const std::int32_t count = param(index++);
  const std::int32_t pop = param(index++);
  if (count < 0 || static_cast<std::size_t>(count) > x86::kMaxNativeArgs)
    return fail(script, fmt::format("unsupported number of arguments {}, 16 max", count));

  Arguments arguments;
  for (std::int32_t i = 0; i < count; ++i) {
    if (*bytes_at(record::ip_address(script)) == 0)
      return fail(script, fmt::format("arguments count mismatch: expected {} got {}", count, i));
    auto argument = read_argument(script, arguments);
    if (!argument) return fail(script, argument.error());
    arguments.values[arguments.count++] = *argument;
  }
  // Scripts list the arguments last parameter first.
  std::reverse(arguments.values.begin(), arguments.values.begin() + static_cast<std::ptrdiff_t>(arguments.count));
  call.args = std::span<const std::uint32_t>(arguments.values.data(), arguments.count);
  if (shape.method)
    call.convention = x86::CallConvention::Thiscall;
  else
    call.convention = pop < 1 ? x86::CallConvention::Stdcall : x86::CallConvention::Cdecl;

  const auto result = x86::call_native(call);
  if (!result) return fail(script, shape.command, result.error());
  if (shape.store) record::set_int_param(script, static_cast<std::int32_t>(*result));
  advance(script, 1);  // the end-of-arguments code
  return kContinue;
}

}  // namespace

std::int32_t write_memory(void* script, std::uint16_t, const void*) {
  constexpr std::string_view kCommand = "WRITE_MEMORY";
  if (!collect(script, 4, kCommand)) return kError;
  const std::uintptr_t address = record::script_param(0);
  const std::int32_t size = param(1);
  const std::uint32_t value = record::script_param(2);
  if (size < 1 || address == 0)
    return fail(script, kCommand, fmt::format("nothing to write at {:#x} with size {}", address, size));
  const Unprotected guard(address, static_cast<std::size_t>(size), param(3) != 0);
  if (guard.error()) return fail(script, kCommand, *guard.error());
  if (size == 1 || size == 2 || size == 4) {
    // Little-endian like the host: the low bytes of the value, first byte lowest.
    for (std::int32_t i = 0; i < size; ++i) bytes_at(address)[i] = static_cast<std::uint8_t>(value >> (8 * i));
  } else {
    std::memset(bytes_at(address), static_cast<std::uint8_t>(value), static_cast<std::size_t>(size));
  }
  return kContinue;
}

std::int32_t read_memory(void* script, std::uint16_t, const void*) {
  constexpr std::string_view kCommand = "READ_MEMORY";
  if (!collect(script, 3, kCommand)) return kError;
  const std::uintptr_t address = record::script_param(0);
  const std::int32_t size = param(1);
  if ((size != 1 && size != 2 && size != 4) || address == 0)
    return fail(script, kCommand, fmt::format("cannot read {} bytes at {:#x}", size, address));
  std::int32_t value = 0;
  {
    const Unprotected guard(address, static_cast<std::size_t>(size), param(2) != 0);
    if (guard.error()) return fail(script, kCommand, *guard.error());
    const std::uint8_t* at = bytes_at(address);
    if (size == 1) {
      value = static_cast<std::int8_t>(at[0]);
    } else if (size == 2) {
      std::int16_t half = 0;
      std::memcpy(&half, at, 2);
      value = half;
    } else {
      std::memcpy(&value, at, 4);
    }
  }
  record::set_int_param(script, value);
  return kContinue;
}

std::int32_t call_function(void* script, std::uint16_t, const void*) { return call(script, {"CALL_FUNCTION", false, false}); }
std::int32_t call_function_return(void* script, std::uint16_t, const void*) {
  return call(script, {"CALL_FUNCTION_RETURN", false, true});
}
std::int32_t call_method(void* script, std::uint16_t, const void*) { return call(script, {"CALL_METHOD", true, false}); }
std::int32_t call_method_return(void* script, std::uint16_t, const void*) {
  return call(script, {"CALL_METHOD_RETURN", true, true});
}

}  // namespace kivo::runtime::cs::handlers
