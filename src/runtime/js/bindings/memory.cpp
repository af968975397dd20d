// `Memory`: scripts read and write the host's memory and call its functions by address. Reads,
// writes and calls are as unsafe as the native code they reach: a fault there is not caught.
// They need the "mem" token (through the names READ_MEMORY, WRITE_MEMORY and CALL_FUNCTION) and
// the calling script's turn, while the host's own thread waits. The conversions need neither.
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "gps/gps.h"
#include "platform/platform.h"
#include "runtime/js/bindings/common.h"
#include "runtime/js/value.h"
#include "runtime/record/record.h"
#include "utils/utils.h"
#include "x86/x86.h"

namespace kivo::runtime::js {
namespace {

using namespace bindings;

// Script-facing wrappers that turn JavaScript values into raw 32-bit addresses, sizes and bits,
// then touch memory or call machine code with them. Each memory or call binding first checks its
// argument count, then converts its arguments, and calls allowed() only after that, just before
// the access. Pure conversions, symbol lookup, allocation and freeing skip allowed(). A helper
// that fails has already thrown into the engine, so its caller only has to return JS_EXCEPTION.
// add_memory_natives() puts the functions on the object, and define_memory() decides which object
// that is.
constexpr int kNoScriptCode = 0x08;
// The texts of one native call, each with its zero byte.
constexpr std::size_t kCallTextArea = 2048;

// The text goes through "%.*s" so that a percent sign in it is not taken as a format, and so that
// the view needs no terminating zero.
JSValue throw_type_error(JSContext* context, std::string_view text) {
  return JS_ThrowTypeError(context, "%.*s", static_cast<int>(text.size()), text.data());
}

// A number argument, or none with a conversion error thrown (a string or an object is not one).
std::optional<double> number_of(JSContext* context, JSValueConst value, std::string_view type) {
  // The test comes before JS_ToFloat64 because that function would accept "12" or call an object's
  // valueOf. With it, these conversions run no script code.
  if (!JS_IsNumber(value)) {
    throw_type_error(context, fmt::format("Error converting from js value into type '{}': not a number", type));
    return std::nullopt;
  }
  double number = 0;
  if (JS_ToFloat64(context, &number, value) < 0) return std::nullopt;
  return number;
}

// Returns JS_EXCEPTION, so a binding can return the result directly; the helpers that return an
// optional drop it and give none.
JSValue out_of_range(JSContext* context, double number, std::string_view type) {
  return JS_ThrowRangeError(context, "Error converting from js number %g into type '%.*s': out of range", number,
                            static_cast<int>(type.size()), type.data());
}

// Addresses and sizes: 0 to 4294967295, truncated toward zero; NaN is 0.
std::optional<std::uint32_t> u32_of(JSContext* context, JSValueConst value) {
  const auto number = number_of(context, value, "u32");
  if (!number) return std::nullopt;
  // NaN compares false with both limits below, so it would pass the range test and reach a cast
  // that is undefined for it.
  if (std::isnan(*number)) return 0u;
  // Truncating before the range test lets -0.5 through as 0 and 4294967295.9 as 4294967295, while
  // -1 and 4294967296 are refused.
  const double whole = std::trunc(*number);
  if (whole < 0 || whole > 4294967295.0) {
    out_of_range(context, *number, "u32");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(whole);
}

// Values to write: -2^63 to 2^63, truncated toward zero and saturated; NaN is 0.
std::optional<std::int64_t> i64_of(JSContext* context, JSValueConst value) {
  const auto number = number_of(context, value, "i64");
  if (!number) return std::nullopt;
  if (std::isnan(*number)) return 0;
  const double whole = std::trunc(*number);
  // The limit is 2^63 because the largest int64 has no exact double; the nearest double is 2^63
  // itself.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (whole < -kLimit || whole > kLimit) {
    out_of_range(context, *number, "i64");
    return std::nullopt;
  }
  // Exactly 2^63 passes the range test but does not fit the cast, so it becomes 2^63 - 1. The
  // lower end, -2^63, does fit and needs no such step.
  if (whole >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(whole);
}

// The optional protection switch: any value, true by the engine's truthiness.
bool flag_at(JSContext* context, int argc, JSValueConst* argv, int index) {
  // A missing argument counts as false, and so does a failed conversion, for which JS_ToBool gives
  // -1.
  return index < argc && JS_ToBool(context, argv[index]) > 0;
}

// Goes through uintptr_t so that the integer has the width of a pointer before the cast.
void* at(std::uint32_t address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

// Makes `size` bytes readable, writable and executable for the span of an access when asked.
class Unprotected {
 public:
  // Does nothing for an empty range. When the protection can't be changed, the object stays
  // inactive and the caller's access still goes ahead under the old protection.
  Unprotected(bool wanted, std::uint32_t address, std::size_t size) : address_(address), size_(size) {
    if (!wanted || size == 0) return;
    if (auto previous = platform::unprotect(address, size)) previous_ = *previous;
  }
  // Runs on every way out of the caller's scope, so the object must be declared before the access
  // and live until after it.
  ~Unprotected() {
    if (previous_) platform::restore_protection(address_, size_, *previous_);
  }
  // A copy would restore the same range a second time, possibly after someone else had changed it.
  Unprotected(const Unprotected&) = delete;
  Unprotected& operator=(const Unprotected&) = delete;

 private:
  std::uintptr_t address_;
  std::size_t size_;
  // The protection to put back; empty when nothing was changed, which tells the destructor to
  // leave the range alone.
  std::optional<std::uint32_t> previous_;
};

// The calling script may go on: it holds its turn and the token registered for `name`. Otherwise
// the exception is thrown (a refusal is logged and ends the script).
bool allowed(JSContext* context, std::string_view name) {
  // Called after the arguments are converted, since a conversion that runs script code could lose
  // the turn between the check and the access. Each refusal leaves an exception pending.
  JsScript* script = current_script();
  if (!script) {
    no_script(context, kNoScriptCode);
    return false;
  }
  if (!holds_turn()) {
    throw_halt(context);
    return false;
  }
  const Runtime* record = runtime();
  // The token is looked up on each call, by the name the command is registered under. Without a
  // runtime record or an entry for the name there is no token to check.
  const std::optional<std::string> token = record ? record->js_commands.permission_of(name) : std::nullopt;
  if (!token) return true;
  const config::Caller caller{.host_script = false, .tokens = &script->base.tokens};
  if (auto verdict = config::is_allowed(name, *token, caller); !verdict) {
    // The reason goes to the script's log here, because the halt thrown next does not carry it.
    record::script_error(script->base, verdict.error());
    throw_halt(context);
    return false;
  }
  return true;
}

// Reduces the check to a bool; the error is already pending in the context, so nothing is lost by
// dropping the returned value.
bool count_fits(JSContext* context, int argc, int low, int high) {
  return !JS_IsException(check_argument_count(context, argc, low, high));
}

// ---- conversions -----------------------------------------------------------------------------

JSValue js_to_float(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  // Reinterprets the 32 bits of an integer as a single-precision float: 1065353216 (0x3F800000)
  // gives 1.0. The number's value is not converted.
  if (!count_fits(context, argc, 1, 1)) return JS_EXCEPTION;
  const auto number = number_of(context, argv[0], "i32");
  if (!number) return JS_EXCEPTION;
  // Only a whole number in the signed range is taken, so the cast below is exact. The unsigned
  // form 3221225472 is refused; ToI32 turns it into -1073741824, which gives -2.0.
  if (std::isnan(*number) || std::trunc(*number) != *number || *number < -2147483648.0 || *number > 2147483647.0)
    return out_of_range(context, *number, "i32");
  const auto bits = static_cast<std::int32_t>(*number);
  return JS_NewFloat64(context, std::bit_cast<float>(bits));
}

// The inverse of ToFloat: 1.0 gives 1065353216 and -2.0 gives -1073741824. The double is rounded
// to single precision first, so a value such as 0.1 does not come back exactly.
JSValue js_from_float(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (!count_fits(context, argc, 1, 1)) return JS_EXCEPTION;
  const auto number = number_of(context, argv[0], "f32");
  if (!number) return JS_EXCEPTION;
  return JS_NewInt32(context, std::bit_cast<std::int32_t>(static_cast<float>(*number)));
}

// ToU8 … ToI32: magic is the width in bits, negative for the signed forms.
JSValue js_to_integer(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int magic) {
  if (!count_fits(context, argc, 1, 1)) return JS_EXCEPTION;
  const auto number = number_of(context, argv[0], "integer");
  if (!number) return JS_EXCEPTION;
  // NaN and the infinities have no remainder, so they are refused here, unlike in u32_of and
  // i64_of, where NaN becomes 0.
  if (!std::isfinite(*number))
    return throw_error(context, fmt::format("Can't convert {} to an integer", std::isnan(*number) ? "NaN" : "Infinity"));
  const int bits = std::abs(magic);
  const double modulus = std::ldexp(1.0, bits);
  // Wraps modulo 2^bits instead of refusing large numbers: ToU8(300) gives 44.
  double value = std::fmod(std::trunc(*number), modulus);  // exact for doubles
  // fmod keeps the sign of its first operand, so a negative remainder is moved up into 0 to
  // modulus - 1: ToU8(-1) gives -1 + 256 = 255.
  if (value < 0) value += modulus;
  // For the signed forms the upper half stands for the negative numbers: ToI8(200) gives 200 - 256
  // = -56, while 127 stays as it is.
  if (magic < 0 && value >= modulus / 2) value -= modulus;
  return JS_NewFloat64(context, value == 0 ? 0.0 : value);  // no negative zero
}

// ---- addresses --------------------------------------------------------------------------------

JSValue js_translate(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  // The argument is converted to text, so a value that is not a string is looked up by its string
  // form. An unknown symbol gives 0 rather than an error, as does having no symbol source, so the
  // script has to test for 0.
  if (!count_fits(context, argc, 1, 1)) return JS_EXCEPTION;
  JsCString symbol(context, argv[0]);
  if (!symbol) return JS_EXCEPTION;
  const gps::SymbolSource* source = gps::symbol_source();
  if (!source) return JS_NewUint32(context, 0);
  return JS_NewUint32(context, gps::lookup(*source, symbol.view()).value_or(0));
}

// The block is zeroed and belongs to the script: the engine's garbage collector knows nothing of
// it, so it stays until Free. A failed allocation gives 0, not an exception.
JSValue js_allocate(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (!count_fits(context, argc, 1, 1)) return JS_EXCEPTION;
  const auto size = u32_of(context, argv[0]);
  if (!size) return JS_EXCEPTION;
  // The heap AllocMem and FreeMem use: blocks may go to and come from plug-ins.
  void* block = std::calloc(*size, 1);
  // A double holds each 32-bit address exactly, and one above 0x7FFFFFFF stays positive.
  return JS_NewFloat64(context, static_cast<double>(reinterpret_cast<std::uintptr_t>(block)));
}

// The address must be one that this heap handed out and that has not been freed yet. Free(0) does
// nothing, as with std::free on a null pointer.
JSValue js_free(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (!count_fits(context, argc, 1, 1)) return JS_EXCEPTION;
  const auto address = u32_of(context, argv[0]);
  if (!address) return JS_EXCEPTION;
  std::free(at(*address));
  return JS_UNDEFINED;
}

JSValue js_get_image_base(JSContext* context, JSValueConst, int argc, JSValueConst*) {
  if (!count_fits(context, argc, 0, 0)) return JS_EXCEPTION;
  return JS_NewFloat64(context, static_cast<double>(platform::executable_image_base()));
}

// ---- reads and writes -----------------------------------------------------------------------

JSValue js_read(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  // Reads a signed little-endian integer of 1, 2, 4 or 8 bytes. A byte 0xFF reads as -1; pass the
  // result to ToU8 to get 255.
  if (!count_fits(context, argc, 2, 3)) return JS_EXCEPTION;
  const auto address = u32_of(context, argv[0]);
  if (!address) return JS_EXCEPTION;
  const auto size = u32_of(context, argv[1]);
  if (!size) return JS_EXCEPTION;
  const bool vp = flag_at(context, argc, argv, 2);
  if (!allowed(context, "READ_MEMORY")) return JS_EXCEPTION;
  // Other sizes are refused here, which is why the default case below can only mean 8.
  if (*address == 0 || (*size != 1 && *size != 2 && *size != 4 && *size != 8))
    return throw_error(context, fmt::format("Can't read memory at {}", *address));
  const Unprotected access(vp, *address, *size);
  switch (*size) {
    case 1: {
      std::int8_t value;
      // memcpy instead of a typed load, because the address may be unaligned and the bytes may
      // belong to an object of another type.
      std::memcpy(&value, at(*address), 1);
      return JS_NewInt32(context, value);
    }
    case 2: {
      std::int16_t value;
      std::memcpy(&value, at(*address), 2);
      return JS_NewInt32(context, value);
    }
    case 4: {
      std::int32_t value;
      std::memcpy(&value, at(*address), 4);
      return JS_NewInt32(context, value);
    }
    default: {
      std::int64_t value;
      std::memcpy(&value, at(*address), 8);
      // Script numbers are doubles beyond the 32-bit range, so an 8-byte value above 2^53 in
      // magnitude may lose its low bits.
      return JS_NewInt64(context, value);
    }
  }
}

// Has two modes, chosen by the size: 1, 2, 4 and 8 store the value as an integer, and another
// nonzero size fills that many bytes with its low byte.
JSValue js_write(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (!count_fits(context, argc, 3, 4)) return JS_EXCEPTION;
  const auto address = u32_of(context, argv[0]);
  if (!address) return JS_EXCEPTION;
  const auto size = u32_of(context, argv[1]);
  if (!size) return JS_EXCEPTION;
  const auto value = i64_of(context, argv[2]);
  if (!value) return JS_EXCEPTION;
  const bool vp = flag_at(context, argc, argv, 3);
  if (!allowed(context, "WRITE_MEMORY")) return JS_EXCEPTION;
  if (*address == 0 || *size < 1) return throw_error(context, fmt::format("Can't write memory at {}", *address));
  const Unprotected access(vp, *address, *size);
  // Unsigned, so that the shifts below are plain bit moves. The two's complement bits are kept:
  // with size 4, -1 and 4294967295 both store FF FF FF FF.
  const auto bits = static_cast<std::uint64_t>(*value);
  if (*size == 1 || *size == 2 || *size == 4 || *size == 8) {
    // little-endian: the low bytes first, as x86 stores them
    std::uint8_t bytes[8];
    // All eight bytes are laid out and only the first size of them are copied: 0x1234 with size 2
    // stores 34 12, and 0x12345 with size 2 stores 45 23.
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    std::memcpy(at(*address), bytes, *size);
  } else {
    // Write(address, 3, 0x1234) stores 34 34 34; the higher bits of the value are ignored.
    std::memset(at(*address), static_cast<int>(bits & 0xFF), *size);
  }
  return JS_UNDEFINED;
}

JSValue js_read_utf8(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (!count_fits(context, argc, 1, 1)) return JS_EXCEPTION;
  const auto address = u32_of(context, argv[0]);
  if (!address) return JS_EXCEPTION;
  if (!allowed(context, "READ_MEMORY")) return JS_EXCEPTION;
  if (*address == 0) return throw_error(context, "address is null");
  // Building the view from a bare pointer searches for the zero byte, so the text must be
  // terminated in memory; no length limit applies.
  const std::string_view bytes(static_cast<const char*>(at(*address)));
  // next_code_point moves pos forward itself, so the loop has no step of its own. The whole text
  // is checked before a string is made from it.
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (!utils::next_code_point(bytes, pos))
      return throw_error(context, fmt::format("failed to read string: invalid UTF-8 at byte {}", pos));
  }
  return JS_NewStringLen(context, bytes.data(), bytes.size());
}

// Reads up to a zero unit and converts to UTF-8 on the way, since that is the form JS_NewStringLen
// takes.
JSValue js_read_utf16(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (!count_fits(context, argc, 1, 1)) return JS_EXCEPTION;
  const auto address = u32_of(context, argv[0]);
  if (!address) return JS_EXCEPTION;
  if (!allowed(context, "READ_MEMORY")) return JS_EXCEPTION;
  if (*address == 0) return throw_error(context, "address is null");
  const auto* units = static_cast<const std::uint8_t*>(at(*address));
  const auto unit_at = [&](std::size_t index) {
    return static_cast<char16_t>(units[2 * index] | (units[2 * index + 1] << 8));  // may be unaligned
  };
  std::string text;
  for (std::size_t i = 0;; ++i) {
    const char16_t unit = unit_at(i);
    if (unit == 0) break;
    char32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The next unit is read only after a high surrogate. If it is the terminator, it fails the
      // range test below, so the loop never steps past the end of the text.
      const char16_t low = unit_at(i + 1);
      if (low < 0xDC00 || low > 0xDFFF)
        return throw_error(context, fmt::format("failed to read string: unpaired surrogate at unit {}", i));
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low surrogate just used; otherwise the next round would report it as unpaired.
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return throw_error(context, fmt::format("failed to read string: unpaired surrogate at unit {}", i));
    }
    utils::append_utf8(text, code);
  }
  return JS_NewStringLen(context, text.data(), text.size());
}

// WriteUtf8 / WriteUtf16 (magic 16): the text's code units, no terminating zero.
JSValue js_write_text(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int magic) {
  // As no terminator is written, a script that wants to read the text back with ReadUtf8 or
  // ReadUtf16 has to write the zero itself.
  if (!count_fits(context, argc, 2, 3)) return JS_EXCEPTION;
  const auto address = u32_of(context, argv[0]);
  if (!address) return JS_EXCEPTION;
  // Tested first because JsCString would turn a number or an object into text without complaint.
  if (!JS_IsString(argv[1])) return throw_type_error(context, "Error converting from js value into type 'string': not a string");
  JsCString value(context, argv[1]);
  if (!value) return JS_EXCEPTION;
  const bool vp = flag_at(context, argc, argv, 2);
  if (!allowed(context, "READ_MEMORY")) return JS_EXCEPTION;
  if (*address == 0) return throw_error(context, "address is null");
  if (magic == 16) {
    const std::u16string units = utils::utf8_to_utf16(value.view());
    // In bytes, as the protection change needs it. A character outside the basic plane takes two
    // units and so four bytes.
    const std::size_t size = units.size() * 2;
    const Unprotected access(vp, *address, size);
    auto* out = static_cast<std::uint8_t*>(at(*address));
    for (std::size_t i = 0; i < units.size(); ++i) {
      // Written byte by byte, low byte first, so that an odd address works too.
      out[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
      out[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
    }
  } else {
    const std::string_view bytes = value.view();
    const Unprotected access(vp, *address, bytes.size());
    std::memcpy(at(*address), bytes.data(), bytes.size());
  }
  return JS_UNDEFINED;
}

// ---- native calls ---------------------------------------------------------------------------

enum CallKind : int {
  // The values are bits combined into the magic number: CallMethodReturn is 1 | 2 = 3. With
  // neither return bit the result is dropped and the script gets undefined.
  kFunction = 0,
  kMethod = 1,      // a this-call with the object after the address
  kReturnInt = 2,   // the 32-bit result as a signed number
  kReturnFloat = 4, // the x87 result as a number
};

// One body for all six call functions. The arguments are address, count, pop and then the native
// arguments, with the object between address and count for a method.
JSValue js_call(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int magic) {
  const bool method = (magic & kMethod) != 0;
  // The number of leading arguments that are not passed on. Count and pop are the last two of
  // them, hence the indexes fixed - 2 and fixed - 1 below.
  const int fixed = method ? 4 : 3;
  if (argc < fixed) {
    return throw_error(context, fmt::format("Error calling function with {} argument(s) while {}.. expected", argc,
                                            fixed));
  }
  const auto address = u32_of(context, argv[0]);
  if (!address) return JS_EXCEPTION;
  std::uint32_t object = 0;
  if (method) {
    const auto converted = u32_of(context, argv[1]);
    if (!converted) return JS_EXCEPTION;
    object = *converted;
  }
  const auto count = u32_of(context, argv[fixed - 2]);
  if (!count) return JS_EXCEPTION;
  std::int32_t pop = 0;
  if (JS_ToInt32(context, &pop, argv[fixed - 1]) < 0) return JS_EXCEPTION;

  // The texts go into this call's own area: it lives until the call returns.
  std::array<char, kCallTextArea> texts;
  // The offset of the first free byte; texts are packed one after another. The array never moves,
  // so pointers already handed out stay valid as more are added.
  std::size_t used = 0;
  std::vector<std::uint32_t> arguments;
  arguments.reserve(static_cast<std::size_t>(argc - fixed));
  for (int i = fixed; i < argc; ++i) {
    if (JS_IsString(argv[i])) {
      JsCString text(context, argv[i]);
      if (!text) return JS_EXCEPTION;
      // The extra one is for the zero byte: a single text of 2047 bytes just fits, one of 2048
      // does not.
      if (used + text.view().size() + 1 > texts.size())
        return throw_error(context, fmt::format("CALL_FUNCTION: the text arguments need more than {} bytes",
                                                kCallTextArea));
      char* copy = texts.data() + used;
      std::memcpy(copy, text.view().data(), text.view().size());
      copy[text.view().size()] = '\0';
      used += text.view().size() + 1;
      arguments.push_back(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(copy)));
    } else {
      std::int32_t value = 0;
      // Wraps modulo 2^32, so 4294967295 and -1 pass the same bits. A fraction is cut off: to pass
      // 1.5 as a float, the script must convert it with FromFloat first. An object's valueOf may
      // run here.
      if (JS_ToInt32(context, &value, argv[i]) < 0) return JS_EXCEPTION;
      arguments.push_back(static_cast<std::uint32_t>(value));
    }
  }
  // The stated count only guards against a mistyped call; the arguments actually given are what is
  // passed.
  if (*count != arguments.size())
    return throw_error(context, fmt::format("CALL_FUNCTION: expected {} arguments, got {}", *count, arguments.size()));
  if (*count > x86::kMaxNativeArgs)
    return throw_error(context, fmt::format("unsupported number of arguments {}, {} max", *count, x86::kMaxNativeArgs));
  if (!allowed(context, "CALL_FUNCTION")) return JS_EXCEPTION;

  x86::NativeCall call;
  call.address = *address;
  call.args = arguments;
  if (method) {
    call.convention = x86::CallConvention::Thiscall;
    call.self = object;
  } else {
    // Without a this-object the convention follows from pop alone: 0 or less means the callee
    // clears the stack, 1 or more that the caller does. Only that distinction is used, and a
    // method call ignores pop.
    call.convention = pop < 1 ? x86::CallConvention::Stdcall : x86::CallConvention::Cdecl;
  }
  // A float result comes back in the x87 register rather than as an integer, so it needs its own
  // call routine, chosen before the call is made.
  if (magic & kReturnFloat) {
    const auto result = x86::call_native_float(call);
    if (!result) return throw_error(context, result.error());
    return JS_NewFloat64(context, *result);
  }
  const auto result = x86::call_native(call);
  if (!result) return throw_error(context, result.error());
  if (magic & kReturnInt) return JS_NewInt32(context, static_cast<std::int32_t>(*result));
  return JS_UNDEFINED;
}

// Lets one C function serve several script names, told apart by magic. The length is only what the
// script sees as the function's length property; the bindings check the real count themselves.
template <JSValue (*Binding)(JSContext*, JSValueConst, int, JSValueConst*, int)>
void define_magic(JSContext* context, JSValueConst object, const char* name, int length, int magic) {
  define(context, object, name,
         JS_NewCFunctionMagic(context, guard<Binding>, name, length, JS_CFUNC_generic_magic, magic));
}

// The natives on the Memory object: after the API's methods of the same names, which they
// replace.
void add_memory_natives(JSContext* context, JSValueConst object) {
  // The objects may already have members with these names, so the order matters: these definitions
  // must come last to take effect.
  define_function<js_to_float>(context, object, "ToFloat", 1);
  define_function<js_from_float>(context, object, "FromFloat", 1);
  define_magic<js_to_integer>(context, object, "ToU8", 1, 8);
  define_magic<js_to_integer>(context, object, "ToU16", 1, 16);
  define_magic<js_to_integer>(context, object, "ToU32", 1, 32);
  // The sign of the width selects the signed range; js_to_integer takes the absolute value for the
  // modulus.
  define_magic<js_to_integer>(context, object, "ToI8", 1, -8);
  define_magic<js_to_integer>(context, object, "ToI16", 1, -16);
  define_magic<js_to_integer>(context, object, "ToI32", 1, -32);
  define_function<js_translate>(context, object, "Translate", 1);
  define_function<js_allocate>(context, object, "Allocate", 1);
  define_function<js_free>(context, object, "Free", 1);
  define_function<js_get_image_base>(context, object, "GetImageBase", 0);
  define_function<js_read>(context, object, "Read", 3);
  define_function<js_write>(context, object, "Write", 4);
  define_function<js_read_utf8>(context, object, "ReadUtf8", 1);
  define_function<js_read_utf16>(context, object, "ReadUtf16", 1);
  define_magic<js_write_text>(context, object, "WriteUtf8", 3, 8);
  define_magic<js_write_text>(context, object, "WriteUtf16", 3, 16);
  define_magic<js_call>(context, object, "CallFunction", 3, kFunction);
  define_magic<js_call>(context, object, "CallFunctionReturn", 3, kFunction | kReturnInt);
  define_magic<js_call>(context, object, "CallFunctionReturnFloat", 3, kFunction | kReturnFloat);
  define_magic<js_call>(context, object, "CallMethod", 4, kMethod);
  define_magic<js_call>(context, object, "CallMethodReturn", 4, kMethod | kReturnInt);
  define_magic<js_call>(context, object, "CallMethodReturnFloat", 4, kMethod | kReturnFloat);
}

}  // namespace

namespace bindings {

void define_memory(JSContext* context, JSValueConst global) {
  // The API's Memory is made when the script first uses it; the natives join it then.
  if (ScriptContext::of(context).finish_api_global("Memory", add_memory_natives)) return;
  // Used when there is no API object to finish later: a Memory the script world already has is
  // extended in place and keeps its other members; if it is missing or not an object, a new one is
  // made.
  JsValue existing(context, JS_GetPropertyStr(context, global, "Memory"));
  // The duplicate gives the second wrapper its own reference, since each wrapper releases the one
  // it holds.
  JsValue memory(context, JS_IsObject(existing.get()) ? JS_DupValue(context, existing.get()) : JS_NewObject(context));
  if (memory.is_exception()) throw std::bad_alloc();
  add_memory_natives(context, memory.get());
  define(context, global, "Memory", memory.release());
}

}  // namespace bindings
}  // namespace kivo::runtime::js
