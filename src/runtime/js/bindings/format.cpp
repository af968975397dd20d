#include "runtime/js/bindings/bindings.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/js/value.h"
#include "utils/utils.h"

namespace kivo::runtime::js {
namespace {

// Each level costs a few native frames; 1000 levels stay well inside the default stack of a
// 32-bit script thread, next to what the engine itself may use, while no data a script logs
// on purpose comes near it.
constexpr std::size_t kMaxDepth = 1000;
// The engine's own limit for a string: a longer text could not exist in the script either.
// Also ends runaway output such as a sparse array with a length in the billions.
constexpr std::size_t kMaxLength = (std::size_t{1} << 30) - 1;

bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;  // C0, DEL, C1
  // Line and paragraph separators would break the log line in most viewers.
  if (c == 0x2028 || c == 0x2029) return false;
  // An unpaired surrogate has no valid UTF-8 form.
  return c < 0xd800 || c > 0xdfff;
}

void append_code_escape(std::string& out, char32_t c) {
  char digits[8];
  const auto result = std::to_chars(digits, digits + sizeof digits, std::uint32_t{c}, 16);
  out += "\\u{";
  out.append(digits, result.ptr);
  out += '}';
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = utils::next_code_point(text, pos, /*surrogates=*/true);
    if (!c) {
      // Not produced by the engine; show the byte rather than pass on broken UTF-8.
      append_code_escape(out, static_cast<unsigned char>(text[pos++]));
      continue;
    }
    switch (*c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_printable(*c)) {
          out.append(text, start, pos - start);
        } else {
          append_code_escape(out, *c);
        }
    }
  }
  out += '"';
}

// Appends values to one text. Every member returns false when an exception is pending.
class Printer {
 public:
  explicit Printer(JSContext* context) : context_(context) {}

  std::string& text() { return out_; }

  bool print(JSValueConst value) {
    if (JS_IsString(value)) {
      const JsCString text(context_, value);
      if (!text) return false;
      append_quoted(out_, text.view());
      return check_length();
    }
    if (JS_IsUndefined(value)) {
      out_ += "undefined";
      return true;
    }
    if (JS_IsNull(value)) {
      out_ += "null";
      return true;
    }
    if (JS_IsSymbol(value)) return print_symbol(value);
    if (!JS_IsObject(value)) return print_converted(value);
    if (JS_IsFunction(context_, value)) {
      out_ += "function ()";
      return true;
    }

    void* const identity = JS_VALUE_GET_PTR(value);
    if (std::find(path_.begin(), path_.end(), identity) != path_.end()) {
      out_ += "[Circular]";
      return true;
    }
    const int is_array = JS_IsArray(context_, value);
    if (is_array < 0) return false;  // a revoked proxy
    if (path_.size() >= kMaxDepth) {
      JS_ThrowRangeError(context_, "value nested deeper than %u levels", unsigned{kMaxDepth});
      return false;
    }
    // The value stays alive meanwhile: whoever passed it holds a reference.
    path_.push_back(identity);
    const bool ok = is_array ? print_array(value)
                    : JS_IsError(context_, value) ? print_error(value)
                                                  : print_object(value);
    path_.pop_back();
    return ok;
  }

 private:
  bool print_array(JSValueConst array) {
    const JsValue length_value(context_, JS_GetPropertyStr(context_, array, "length"));
    if (length_value.is_exception()) return false;
    std::int64_t length = 0;
    if (JS_ToInt64(context_, &length, length_value.get()) < 0) return false;
    // Only a proxy can claim more; the length check ends such a loop anyway.
    length = std::clamp<std::int64_t>(length, 0, UINT32_MAX);

    out_ += "[ ";
    for (std::int64_t i = 0; i < length; ++i) {
      if (i > 0) out_ += ", ";
      const JsValue element(context_,
                            JS_GetPropertyUint32(context_, array, static_cast<std::uint32_t>(i)));
      if (element.is_exception() || !print(element.get()) || !check_length()) return false;
    }
    out_ += " ]";
    return true;
  }

  bool print_object(JSValueConst object) {
    const PropertyNames names(context_, object, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY);
    if (!names) return false;

    out_ += "{ ";
    for (std::uint32_t i = 0; i < names.size(); ++i) {
      if (i > 0) out_ += ", ";
      const JsValue key(context_, JS_AtomToString(context_, names[i]));
      if (key.is_exception()) return false;
      const JsCString key_text(context_, key.get());
      if (!key_text) return false;
      append_quoted(out_, key_text.view());
      out_ += ": ";
      // A getter runs here, as it would for any property read by the script.
      const JsValue property(context_, JS_GetProperty(context_, object, names[i]));
      if (property.is_exception() || !print(property.get()) || !check_length()) return false;
    }
    out_ += " }";
    return true;
  }

  // An error shows as its own text ("TypeError: x"), then its own enumerable properties, if
  // it has any: its message and stack are not enumerable, so a plain error prints no "{  }".
  bool print_error(JSValueConst error) {
    const JsCString text(context_, error);
    if (!text) return false;
    out_ += text.view();
    const PropertyNames names(context_, error, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY);
    if (!names) return false;
    if (names.size() == 0) return check_length();
    out_ += ' ';
    return print_object(error);
  }

  // String conversion throws for a symbol; String(symbol) gives "Symbol(description)".
  bool print_symbol(JSValueConst symbol) {
    const JSAtom atom = JS_ValueToAtom(context_, symbol);
    // The description, or the empty string for a symbol created without one.
    const JsValue description(context_, JS_AtomToString(context_, atom));
    JS_FreeAtom(context_, atom);
    if (description.is_exception()) return false;
    const JsCString text(context_, description.get());
    if (!text) return false;
    out_ += "Symbol(";
    out_ += text.view();
    out_ += ')';
    return check_length();
  }

  // Booleans, numbers and the big-number types print as the language converts them.
  bool print_converted(JSValueConst value) {
    const JsCString text(context_, value);
    if (!text) return false;
    out_ += text.view();
    return true;
  }

  bool check_length() {
    if (out_.size() <= kMaxLength) return true;
    JS_ThrowRangeError(context_, "text to log is longer than %u bytes", unsigned{kMaxLength});
    return false;
  }

  JSContext* context_;
  std::string out_;
  // The objects and arrays being printed, outermost first: the ancestors of the current value.
  std::vector<void*> path_;
};

}  // namespace

std::optional<std::string> format_value(JSContext* context, JSValueConst value) {
  return format_values(context, 1, &value);
}

std::optional<std::string> format_values(JSContext* context, int argc, JSValueConst* argv) {
  // No C++ exception may reach the engine: a failed allocation becomes the script's own
  // out-of-memory error.
  try {
    Printer printer(context);
    for (int i = 0; i < argc; ++i) {
      if (i > 0) printer.text() += ' ';
      if (!printer.print(argv[i])) return std::nullopt;
    }
    return std::move(printer.text());
  } catch (const std::bad_alloc&) {
    JS_ThrowOutOfMemory(context);
    return std::nullopt;
  }
}

}  // namespace kivo::runtime::js
