#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <new>
#include <system_error>
#include <unordered_set>

#include "utils/internal.h"
#include "utils/utils.h"

namespace kivo::utils {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto c = next_code_point(text, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  // Scanning forwards keeps the decoding simple; the end is where the last non-space ends.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;
      end = pos;
    } else if (!is_white_space(*c)) {
      end = pos;
    }
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::uint32_t> parse_hex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Leading zeros may make the text long; only the value must fit.
    value = value * 16 + digit;
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

namespace internal {

std::optional<nlohmann::json> parse_json_object(std::string_view text) {
  // Keys at depth 1 are the fields of the top-level object (other roots are rejected below).
  std::unordered_set<std::string> fields;
  bool duplicate = false;
  auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !fields.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), on_event,
                                               /*allow_exceptions=*/false);
  if (duplicate || value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace internal

namespace {

std::unexpected<ReadError> read_failure(ReadErrorKind kind, std::string message) {
  return std::unexpected(ReadError{kind, std::move(message)});
}

std::string_view kind_text(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory: return "a directory";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::character:
    case fs::file_type::block: return "a device";
    case fs::file_type::socket: return "a socket";
    default: return "of an unknown kind";
  }
}

std::string size_text(std::uintmax_t bytes) {
  constexpr std::uintmax_t kMiB = std::uintmax_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// The streams keep no error of their own; errno from the failed call is the best there is.
std::string system_text(int saved_errno, std::string_view fallback) {
  if (saved_errno == 0) return std::string(fallback);
  return std::generic_category().message(saved_errno);
}

}  // namespace

std::expected<std::string, ReadError> read_file(const fs::path& path, std::uintmax_t max_bytes) {
  const auto too_large = [&] {
    return read_failure(ReadErrorKind::TooLarge, fmt::format("larger than {}", size_text(max_bytes)));
  };
  // The kind is checked before opening: opening a FIFO waits for a writer, and reading a device
  // may never end. A directory opens on some systems, and reading it then throws from the stream.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return read_failure(ReadErrorKind::NotFound, "not found");
  if (error) return read_failure(ReadErrorKind::System, error.message());
  if (status.type() != fs::file_type::regular)
    return read_failure(ReadErrorKind::NotRegular,
                        fmt::format("not a regular file ({})", kind_text(status.type())));
  const std::uintmax_t size = fs::file_size(path, error);
  if (!error && size > max_bytes) return too_large();

  try {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) return read_failure(ReadErrorKind::System, system_text(errno, "cannot open the file"));
    // The first read asks for one byte more than the size, so that it meets the end at once;
    // reading goes on in chunks, and at most one byte past the bound, for a file that grows
    // meanwhile or reports no size.
    constexpr std::uintmax_t kChunk = 64 * 1024;
    std::uintmax_t want = error ? kChunk : size + 1;
    std::string bytes;
    std::size_t filled = 0;
    errno = 0;
    while (true) {
      const std::uintmax_t left = max_bytes - filled;
      want = std::min(want, left == UINTMAX_MAX ? left : left + 1);
      bytes.resize(filled + static_cast<std::size_t>(want));
      file.read(bytes.data() + filled, static_cast<std::streamsize>(want));
      filled += static_cast<std::size_t>(file.gcount());
      if (filled > max_bytes) return too_large();
      if (!file) break;
      want = kChunk;
    }
    if (file.bad()) return read_failure(ReadErrorKind::System, system_text(errno, "cannot read the file"));
    bytes.resize(filled);
    return bytes;
  } catch (const std::bad_alloc&) {
    return read_failure(ReadErrorKind::System, "not enough memory");
  } catch (const std::exception& e) {
    return read_failure(ReadErrorKind::System, e.what());
  }
}

std::string js_string_literal(std::string_view text) {
  const std::string valid = valid_utf8(text);
  std::string literal;
  literal.reserve(valid.size() + 2);
  literal += '"';
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    // U+2028 and U+2029 end a line inside a string literal for engines before ES2019.
    if (c == '\xE2' && i + 2 < valid.size() && valid[i + 1] == '\x80' &&
        (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
      literal += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '\\': literal += "\\\\"; break;
      case '"': literal += "\\\""; break;
      case '\'': literal += "\\'"; break;
      case '\n': literal += "\\n"; break;
      case '\r': literal += "\\r"; break;
      case '\t': literal += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          literal += "\\x";
          literal += kHex[(c >> 4) & 0xf];
          literal += kHex[c & 0xf];
        } else {
          literal += c;
        }
    }
  }
  literal += '"';
  return literal;
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (!next_code_point(text, pos)) return false;
  return true;
}

std::string_view utf8_or_empty(std::string_view text) {
  return is_valid_utf8(text) ? text : std::string_view{};
}

namespace {

// The UTF-8 sequence at `pos`: its code point and length, or, when ill-formed, none and the
// length of its maximal subpart (the longest prefix that could start a well-formed sequence, at
// least one byte), the usual replacement practice. `surrogates`: accept ED A0..BF xx as the
// surrogate it encodes.
struct Sequence {
  std::optional<char32_t> code_point;
  std::size_t length;
};

Sequence decode(std::string_view text, std::size_t pos, bool surrogates) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t code_point;
  // The range of the second byte; later ones are always 80..BF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;                     // overlong below
    if (lead == 0xED && !surrogates) high = 0x9F;     // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;                     // overlong below
    if (lead == 0xF4) high = 0x8F;                    // beyond U+10FFFF above
  } else {
    return {std::nullopt, 1};
  }
  std::size_t i = 1;
  for (; i < length && pos + i < text.size(); ++i) {
    const unsigned char next = byte(pos + i);
    if (next < low || next > high) break;
    code_point = (code_point << 6) | (next & 0x3F);
    low = 0x80, high = 0xBF;
  }
  if (i < length) return {std::nullopt, i};
  return {code_point, length};
}

// U+FFFD for an ill-formed sequence, which is consumed up to its maximal subpart.
char32_t next_code_point_or_replacement(std::string_view text, std::size_t& pos, bool surrogates) {
  const Sequence sequence = decode(text, pos, surrogates);
  pos += sequence.length;
  return sequence.code_point.value_or(0xFFFD);
}

}  // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos, bool surrogates) {
  const Sequence sequence = decode(text, pos, surrogates);
  if (!sequence.code_point) return std::nullopt;
  pos += sequence.length;
  return sequence.code_point;
}

std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();)
    append_utf8(out, next_code_point_or_replacement(text, pos, false));
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point_or_replacement(text, pos, true);
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

namespace {

// The native form of a path is bytes on POSIX and UTF-16 on Windows; one overload per form,
// both compile everywhere and fs::path::value_type picks the platform's one.
[[maybe_unused]] std::optional<std::string> native_to_utf8(const std::string& native) {
  if (!is_valid_utf8(native)) return std::nullopt;
  return native;
}

[[maybe_unused]] std::optional<std::string> native_to_utf8(const std::wstring& native) {
  // A lone surrogate is not Unicode.
  std::string out;
  out.reserve(native.size());
  for (std::size_t i = 0; i < native.size(); ++i) {
    char32_t unit = static_cast<char16_t>(native[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == native.size()) return std::nullopt;
      const char32_t low = static_cast<char16_t>(native[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, unit);
  }
  return out;
}

[[maybe_unused]] std::string utf8_to_native(std::string_view text, char) {
  return std::string(text);
}

[[maybe_unused]] std::wstring utf8_to_native(std::string_view text, wchar_t) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = next_code_point(text, pos);
    if (!c) {
      c = 0xFFFD;  // callers validate first; a stray byte must not end the path early
      ++pos;
    }
    if (*c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((*c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((*c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(*c);
    }
  }
  return out;
}

// A path that is not Unicode with its offending parts replaced by U+FFFD.
[[maybe_unused]] std::string lossy_utf8(const std::string& native) { return valid_utf8(native); }
[[maybe_unused]] std::string lossy_utf8(const std::wstring& native) {
  // Only a lone surrogate keeps a Windows path from being Unicode.
  std::wstring fixed = native;
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    const auto unit = static_cast<char16_t>(fixed[i]);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    if (high && i + 1 < fixed.size() && static_cast<char16_t>(fixed[i + 1]) >= 0xDC00 &&
        static_cast<char16_t>(fixed[i + 1]) <= 0xDFFF)
      ++i;
    else if (unit >= 0xD800 && unit <= 0xDFFF)
      fixed[i] = static_cast<wchar_t>(0xFFFD);
  }
  return native_to_utf8(fixed).value_or(std::string());
}

}  // namespace

std::optional<std::string> path_to_utf8(const fs::path& path) {
  return native_to_utf8(path.native());
}

std::string display_path(const fs::path& path) {
  const fs::path absolute = absolute_normal(path);
  if (auto text = path_to_utf8(absolute)) return *std::move(text);
  return lossy_utf8(absolute.native());
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(utf8_to_native(text, fs::path::value_type{}));
}

}  // namespace kivo::utils
