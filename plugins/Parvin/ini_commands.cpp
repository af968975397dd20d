#include "ini_commands.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/platform.h"

namespace kivo::parvin {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The file the entry names, or none when the system would not take the path.
std::optional<std::filesystem::path> file_of(const Entry& entry) {
  if (entry.path.empty() || utf16_units(entry.path) >= kPathUnits) return std::nullopt;
  try {
    const std::u8string_view utf8(reinterpret_cast<const char8_t*>(entry.path.data()),
                                  entry.path.size());
    return std::filesystem::path(utf8);
  } catch (const std::system_error&) {
    return std::nullopt;  // not UTF-8: Windows cannot convert it to a name
  }
}

// After from_chars refused a number as out of range: whether it was too large (else too
// small), from where its first significant digit stands and its exponent.
bool too_large(std::string_view number, bool hex) {
  const std::size_t e = number.find_first_of(hex ? "pP" : "eE");
  const std::string_view mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      if (c < '0' || c > '9') break;
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  std::size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  const std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;
  long long magnitude = first < point ? static_cast<long long>(point - first)
                                      : -static_cast<long long>(first - point);
  if (hex) magnitude *= 4;  // the exponent of a hexadecimal number counts bits
  return magnitude + exponent > 0;
}

}  // namespace

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // text[end] is the first byte left out: a continuation byte there means its character
  // started inside, and goes too.
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string text_argument(const char* buffer, std::size_t size) {
  if (size == 0) return {};
  const std::string_view text(buffer, ::strnlen(buffer, size));
  return std::string(cut_utf8(text, size - 1));
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    if (is_continuation(c)) continue;
    // a four-byte sequence is a character beyond U+FFFF: a surrogate pair
    units += static_cast<unsigned char>(c) >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string format_int(std::int32_t value) { return std::to_string(value); }

std::string format_float(float value) {
  char buffer[64];
  // to_chars with a precision formats as printf's "%.6g" does, without the locale, and with a
  // two-digit exponent where some C libraries of Windows write three.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer,
                                          static_cast<double>(value), std::chars_format::general, 6);
  if (error != std::errc{}) return "0";
  return std::string(buffer, end);
}

float parse_float(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a minus of its own: a second sign is no number.
  if (!text.empty() && text.front() == '-') return 0.0f;
  std::chars_format format = std::chars_format::general;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                   (is_hex_digit(text[2]) || (text[2] == '.' && text.size() > 3 && is_hex_digit(text[3])));
  if (hex) {
    format = std::chars_format::hex;
    text.remove_prefix(2);
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format);
  if (error == std::errc::result_out_of_range) {
    const std::string_view number(text.data(), static_cast<std::size_t>(end - text.data()));
    value = too_large(number, hex) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{}) {
    value = 0.0;
  }
  if (negative) value = -value;
  // A double beyond float's range has no float to convert to; from half a step above the
  // largest float on, the conversion rounds to infinity.
  const double overflow = std::numeric_limits<float>::max() + std::ldexp(1.0, 103);
  if (std::isfinite(value) && std::fabs(value) >= overflow)
    return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value > 0 ? 1 : -1));
  return static_cast<float>(value);
}

IntRead read_int(const Entry& entry) {
  const auto file = file_of(entry);
  if (!file) return {};
  const std::int32_t value = platform::profile_int(*file, entry.section, entry.key, kNoInt);
  return IntRead{value, value != kNoInt};
}

FloatRead read_float(const Entry& entry) {
  const auto file = file_of(entry);
  if (!file) return {};
  const platform::ProfileString read =
      platform::profile_string(*file, entry.section, entry.key, kValueUnits);
  return FloatRead{read.length > 0 ? parse_float(read.text) : 0.0f, read.length != 0};
}

StringRead read_string(const Entry& entry) {
  const auto file = file_of(entry);
  if (!file) return {};
  const platform::ProfileString read =
      platform::profile_string(*file, entry.section, entry.key, kValueUnits);
  return StringRead{std::string(cut_utf8(read.text, kTextBytes - 1)), read.length != 0};
}

bool write_text(const Entry& entry, std::string_view value) {
  const auto file = file_of(entry);
  if (!file) return false;
  const auto one_line = [](std::string_view text) {
    return text.find_first_of("\r\n") == std::string_view::npos;
  };
  if (!one_line(entry.section) || !one_line(entry.key) || !one_line(value)) return false;
  if (entry.key.find_first_not_of(" \t") == std::string::npos) return false;
  return platform::write_profile_string(*file, entry.section, entry.key, value).has_value();
}

}  // namespace kivo::parvin
