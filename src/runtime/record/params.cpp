// Arguments and results of the command being run: the host's own operands, decoded and stored
// by the host's routines, and the plug-in encoding that JavaScript calls of plug-in commands
// produce (a code byte, then the value in place). Every reader looks at the code byte first.
#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "hooks/interfaces/interfaces.h"
#include "runtime/record/record.h"
#include "utils/log.h"
#include "x86/x86.h"

namespace kivo::runtime::record {
namespace {

constexpr std::string_view kSdkTarget = "kivo_vesk::sdk";

// Readers take this pointer once and keep it while the record's pointer moves on, so the operand's
// bytes stay reachable at `at + 1` after an advance.
std::uint8_t* at_ip(void* script) { return reinterpret_cast<std::uint8_t*>(ip_address(script)); }

// Goes through ip_address and move_ip, so it works alike whether the host's field holds an address
// or an offset.
void advance(void* script, std::size_t bytes) { move_ip(script, ip_address(script) + bytes); }

// A value follows its one-byte code and so may lie at any alignment; memcpy reads it without
// needing an aligned address.
template <typename T>
T read_bytes(const std::uint8_t* at) {
  T value{};
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Whether this thread's command has reported an argument fault. A handler that reads past its
// arguments faults on each further read; one line says it.
thread_local bool t_fault_reported = false;

// The fault of a reader or writer on an operand the host cannot decode: reported on the script's
// log; the caller gives a neutral value.
void no_decoding(const void* script, std::string_view what) {
  if (t_fault_reported) return;
  t_fault_reported = true;
  const std::uint8_t code = *reinterpret_cast<const std::uint8_t*>(ip_address(script));
  std::string found;
  switch (code) {
    // Zero is the byte that is_end_of_arguments consumes, so a reader that meets it has run out of
    // operands.
    case 0:
      found = "the command has no more arguments";
      break;
    case kPluginFloat:
      found = "a float argument";
      break;
    case kPluginInt:
      found = "an integer argument";
      break;
    case kPluginText:
      found = "a text argument";
      break;
    default:
      found = fmt::format("an argument of type code {}", code);
      break;
  }
  script_error_any(script, fmt::format("{}: this host cannot decode what is here ({})", what, found));
}

// C strncpy: at most `size` bytes, zero-padded, no terminating zero when the text fills it.
void copy_text(char* buffer, std::int32_t size, const char* text) {
  if (!buffer || size <= 0) return;
  std::strncpy(buffer, text ? text : "", static_cast<std::size_t>(size));
}

// Cells are 4 bytes wide. The result is null for a negative index or when the host's array is not
// known; the upper end is for the caller to keep.
std::uint32_t* script_param_cell(int index) {
  const hooks::Address params = hooks::host_interface().data.script_params;
  if (!params || index < 0) return nullptr;
  return reinterpret_cast<std::uint32_t*>(params) + index;
}

}  // namespace

// Has the host decode `count` operands into its parameter cells, where script_param finds them.
// The readers below do not advance after it: moving the pointer past these operands is left to the
// host's routine.
std::expected<void, std::string> collect(void* script, int count) {
  const HostRules& rules = active_rules();
  const hooks::Address routine = hooks::host_interface().functions.collect_parameters;
  if (!rules.host_decoding || !routine) return std::unexpected(std::string("the host does not decode script arguments"));
  const auto self = reinterpret_cast<std::uintptr_t>(script);
  const auto total = static_cast<std::int16_t>(count);
  x86::CallResult<void> done;
  if (rules.sa_family) {
    done = x86::call_thiscall(routine, self, total);
  } else {
    // This form of the routine also takes the address of the pointer field inside the record, not
    // its value, so that the routine can move it.
    auto* ip = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(script) + rules.places.ip);
    done = x86::call_thiscall(routine, self, ip, total);
  }
  if (!done) return std::unexpected(done.error());
  return {};
}

// The cells are the host's and not the record's, so a value has to be read before the next collect
// or set_script_param overwrites it.
std::uint32_t script_param(int index) {
  const std::uint32_t* cell = script_param_cell(index);
  return cell ? *cell : 0;
}

void set_script_param(int index, std::uint32_t value) {
  if (std::uint32_t* cell = script_param_cell(index)) *cell = value;
}

std::int32_t get_int_param(void* script) {
  const std::uint8_t* at = at_ip(script);
  if (*at == kPluginInt) {
    // Five bytes are the code byte and a 4-byte value.
    advance(script, 5);
    return read_bytes<std::int32_t>(at + 1);
  }
  if (!collect(script, 1)) {
    no_decoding(script, "GetIntParam");
    return 0;
  }
  return static_cast<std::int32_t>(script_param(0));
}

float get_float_param(void* script) {
  const std::uint8_t* at = at_ip(script);
  if (*at == kPluginFloat) {
    advance(script, 5);
    return read_bytes<float>(at + 1);
  }
  if (!collect(script, 1)) {
    no_decoding(script, "GetFloatParam");
    return 0.0f;
  }
  // The cell holds raw bits, so they are reinterpreted and not converted: 0x3F800000 reads as 1.0,
  // while an integer 1 would read as a tiny fraction.
  return std::bit_cast<float>(script_param(0));
}

// The code byte decides whether the operand is an address, text in place or a host label. A null
// buffer stores nothing, but an operand that can be decoded is still passed over, so the next
// reader starts at the right byte.
void get_string_param(void* script, char* buffer, std::int32_t size) {
  const HostRules& rules = active_rules();
  const std::uint8_t* at = at_ip(script);
  const std::uint8_t code = *at;
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 7:
    case 8:
      // A number or variable holding the address of a text.
      if (!collect(script, 1)) {
        no_decoding(script, "GetStringParam");
        copy_text(buffer, size, "");
        return;
      }
      copy_text(buffer, size, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(script_param(0))));
      return;
    case kPluginInt:
      advance(script, 5);
      copy_text(buffer, size, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(read_bytes<std::uint32_t>(at + 1))));
      return;
    case kPluginText: {
      const char* text = reinterpret_cast<const char*>(at + 1);
      const std::size_t length = std::strlen(text);
      // The whole text is passed over before any cut to the buffer; moving by the copied length
      // would leave the pointer inside the text.
      advance(script, 1 + length + 1);
      // The text and its zero, cut to the buffer.
      if (buffer && size > 0) {
        // With "hello", a 16-byte buffer gets 6 bytes, zero included, and the rest is left as it
        // was; a 4-byte buffer gets "hell" and no terminating zero.
        const std::size_t n = std::min<std::size_t>(length + 1, static_cast<std::size_t>(size));
        std::memcpy(buffer, text, n);
      }
      return;
    }
    default:
      break;
  }
  if (rules.host_decoding && !rules.sa_family && rules.ip_rule != IpRule::SwappedBase) {
    // An inline 8-byte label: its first 7 bytes and a zero, whatever the size says.
    if (buffer) {
      // The label has no code byte in front, so the copy starts at `at` itself. The buffer must
      // hold 8 bytes.
      std::memcpy(buffer, at, 7);
      buffer[7] = '\0';
    }
    advance(script, 8);
    return;
  }
  if (rules.sa_family && buffer && size > 0) {
    // The host's routine takes its size as one byte; without the cap a size of 256 would narrow to
    // 0.
    if (read_text_label(script, buffer, static_cast<std::uint8_t>(std::min(size, 255)))) return;
  }
  no_decoding(script, "GetStringParam");
  copy_text(buffer, size, "");
}

namespace {

// Integers and floats share this path because a store only moves 32 bits. The plug-in form is
// written into the command's own bytes, where the caller finds the result; the other forms name a
// host variable.
void set_number_param(void* script, std::uint32_t bits, std::uint8_t plugin_code, std::string_view what) {
  const HostRules& rules = active_rules();
  std::uint8_t* at = at_ip(script);
  if (*at == plugin_code) {
    std::memcpy(at + 1, &bits, 4);
    advance(script, 5);
    return;
  }
  if (rules.sa_family) {
    // The value must be in cell 0 before the call, since the host's routine stores from the
    // parameter cells.
    set_script_param(0, bits);
    const hooks::Address routine = hooks::host_interface().functions.store_parameters;
    if (!x86::call_thiscall(routine, reinterpret_cast<std::uintptr_t>(script), std::int16_t{1})) no_decoding(script, what);
    return;
  }
  if (rules.ip_rule == IpRule::SwappedBase) {
    const std::uint8_t code = *at;
    advance(script, 1);
    // The code byte itself names the local: with a first code of 12, code 14 is local 2. A code
    // below the first wraps to a huge index, which set_local refuses and logs.
    const int first_local = rules.host == utils::HostId::ReVCS ? 13 : 12;
    set_local(script, static_cast<std::uint32_t>(code - first_local), static_cast<std::int32_t>(bits));
    return;
  }
  if (!rules.host_decoding) {
    no_decoding(script, what);
    return;
  }
  const std::uint8_t code = *at;
  advance(script, 1);
  if (code == 2) {
    // The offset counts bytes from the start of the script space, so 8 names the third 4-byte
    // cell; for code 3 below, the 16-bit number is an index of whole locals.
    const auto offset = read_bytes<std::uint16_t>(at + 1);
    advance(script, 2);
    const hooks::Address space = hooks::host_interface().data.script_space;
    if (space) std::memcpy(reinterpret_cast<void*>(space + offset), &bits, 4);
  } else if (code == 3) {
    const auto index = read_bytes<std::uint16_t>(at + 1);
    advance(script, 2);
    set_local(script, index, static_cast<std::int32_t>(bits));
  }
  // Any other operand cannot hold a result: the value is dropped.
}

}  // namespace

void set_int_param(void* script, std::int32_t value) {
  set_number_param(script, static_cast<std::uint32_t>(value), kPluginInt, "SetIntParam");
}

void set_float_param(void* script, float value) {
  set_number_param(script, std::bit_cast<std::uint32_t>(value), kPluginFloat, "SetFloatParam");
}

void set_string_param(void* script, std::string_view text) {
  const std::string copy(text);  // NUL-terminated for strncpy
  std::uint8_t* at = at_ip(script);
  const std::uint8_t code = *at;
  // A zero address drops the text, which is how a failed variable lookup ends below. Shorter text
  // is zero-padded to `size`; text that fills the slot, such as 8 characters in an 8-byte label,
  // gets no terminating zero.
  auto into = [&](std::uintptr_t address, std::size_t size) {
    if (address) std::strncpy(reinterpret_cast<char*>(address), copy.c_str(), size);
  };
  switch (code) {
    case 1:
    case 2:
    case 3:
      if (!collect(script, 1)) {
        no_decoding(script, "SetStringParam");
        return;
      }
      // The variable holds the address of a buffer, and strncpy fills all 128 bytes of it, so the
      // script must have that much room there.
      into(script_param(0), 128);
      return;
    case 10:
    // Codes 10 to 13 are 8-byte text variables and 16 to 19 are 16-byte ones; the size has to
    // match, or the padding would run into the neighbouring variable.
    case 12:
      into(pointer_to_script_variable(script, 2).value_or(0), 8);
      return;
    case 11:
    case 13:
      into(pointer_to_script_variable(script, 1).value_or(0), 8);
      return;
    case 16:
    case 18:
      into(pointer_to_script_variable(script, 2).value_or(0), 16);
      return;
    case 17:
    case 19:
      into(pointer_to_script_variable(script, 1).value_or(0), 16);
      return;
    case kPluginInt:
      advance(script, 5);
      into(read_bytes<std::uint32_t>(at + 1), 128);
      return;
    case kPluginText:
      into(reinterpret_cast<std::uintptr_t>(at + 1), 128);
      // The slot for a text result is always 128 bytes after the code byte, however short the
      // text, so the step is 129.
      advance(script, 1 + 128);
      return;
    default:
      log::record(log::Level::Error, kSdkTarget, fmt::format("SetStringParam: unsupported variable type {}", code));
      return;
  }
}

// Passes over a result operand without storing to it. Each step has to match what the setters
// above consume, or the next operand would be read from the wrong byte.
void skip_result(void* script) {
  const HostRules& rules = active_rules();
  const std::uint8_t code = *at_ip(script);
  if (code == kPluginInt || code == kPluginFloat) {
    advance(script, 5);
  } else if (code == kPluginText) {
    advance(script, 1 + 128);
  } else if (rules.sa_family) {
    // The host's reader of a variable operand moves past it without touching the variable.
    if (!pointer_to_script_variable(script, 1)) no_decoding(script, "skip_result");
  } else if (rules.ip_rule == IpRule::SwappedBase) {
    advance(script, 1);  // a local is one byte
  } else if (rules.host_decoding) {
    // Codes 2 and 3 carry a 16-bit number after the code byte, as in set_number_param; other codes
    // count as a single byte.
    advance(script, code == 2 || code == 3 ? 3 : 1);
  }
}

// Runs before each handler of a runtime command, so that every command can report one fault of its
// own.
void begin_argument_faults() { t_fault_reported = false; }

// The zero is consumed only when it is there; otherwise the pointer stays on the next argument for
// a reader to take.
bool is_end_of_arguments(void* script) {
  if (*at_ip(script) != 0) return false;
  advance(script, 1);
  return true;
}

// An empty result means the call itself failed; an address of 0 is passed on as a value, and
// set_string_param treats the two alike.
std::optional<std::uintptr_t> pointer_to_script_variable(void* script, std::uint8_t kind) {
  const hooks::Address routine = hooks::host_interface().functions.pointer_to_script_variable;
  auto address = x86::call_thiscall<void*>(routine, reinterpret_cast<std::uintptr_t>(script), kind);
  if (!address) return std::nullopt;
  return reinterpret_cast<std::uintptr_t>(*address);
}

// True says that the call went through, not that the host found a text there.
bool read_text_label(void* script, char* buffer, std::uint8_t size) {
  const hooks::Address routine = hooks::host_interface().functions.read_text_label;
  return x86::call_thiscall(routine, reinterpret_cast<std::uintptr_t>(script), buffer, size).has_value();
}

}  // namespace kivo::runtime::record
