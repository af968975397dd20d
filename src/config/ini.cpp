// The INI reader and writer behind kivo.ini.
//
// The writer's output always reads back to the same document: besides backslashes and control
// characters it escapes whatever the reader would otherwise take as syntax (a "=" in a key, a
// leading "[", ";", "#" or quote, white space at either end that trimming would drop, a
// byte-order mark that would start the file).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "utils/utils.h"

namespace kivo::config {

namespace {

// Names and values lose white space (Unicode White_Space) at both ends, as everywhere else.
using utils::trim;

bool is_comment_start(char c) { return c == ';' || c == '#'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Resolves the escape at text[i] == '\\'; returns the number of bytes consumed. An unknown
// escape stays as written (backslash included), so a hand-written Windows path such as
// C:\Games\logs survives reading.
std::size_t unescape_one(std::string_view text, std::size_t i, std::string& out) {
  if (i + 1 >= text.size()) {
    out += '\\';
    return 1;
  }
  const char c = text[i + 1];
  switch (c) {
    case '\\': case '"': case '\'': case ';': case '#': case '=': case ':':
      out += c;
      return 2;
    case '0': out += '\0'; return 2;
    case 'a': out += '\a'; return 2;
    case 'b': out += '\b'; return 2;
    case 't': out += '\t'; return 2;
    case 'r': out += '\r'; return 2;
    case 'n': out += '\n'; return 2;
    case 'x': {
      // exactly four hex digits: a code point of the basic plane, stored as UTF-8
      if (i + 6 <= text.size()) {
        std::uint32_t cp = 0;
        const char* first = text.data() + i + 2;
        const auto [end, ec] = std::from_chars(first, first + 4, cp, 16);
        if (ec == std::errc{} && end == first + 4 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
          utils::append_utf8(out, static_cast<char32_t>(cp));
          return 6;
        }
      }
      break;
    }
    default:
      break;
  }
  out += '\\';
  return 1;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\') {
      i += unescape_one(text, i, out);
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Index of the first `wanted` not preceded by an escaping backslash, or npos.
std::size_t find_unescaped(std::string_view text, char wanted, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == wanted) {
      return i;
    }
  }
  return std::string_view::npos;
}

// What may follow a closing "]" or quote: nothing or a comment.
bool only_comment(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || is_comment_start(rest.front());
}

std::expected<std::string, std::string> parse_value(std::string_view raw) {
  if (raw.empty() || (raw.front() != '"' && raw.front() != '\'')) return unescape(raw);
  const char quote = raw.front();
  const std::size_t close = find_unescaped(raw, quote, 1);
  if (close == std::string_view::npos) return std::unexpected(std::string("unterminated quoted value"));
  if (!only_comment(raw.substr(close + 1)))
    return std::unexpected(std::string("unexpected text after a quoted value"));
  return unescape(raw.substr(1, close - 1));
}

IniSection& section_named(IniDocument& document, std::string name) {
  // A repeated header continues the earlier section.
  auto it = std::ranges::find(document.sections, name, &IniSection::name);
  if (it != document.sections.end()) return *it;
  document.sections.push_back(IniSection{std::move(name), {}});
  return document.sections.back();
}

enum class Part { SectionName, Key, Value };

// "\x" and four digits: the reader's escape for a code point of the basic plane.
void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(c >> shift) & 0xF];
}

std::string escape(std::string_view text, Part part) {
  // What the reader would trim away stays: a space or a control character at either end is
  // escaped below as ever, and so is other white space there (all of it lies in the basic plane).
  const std::string_view kept = trim(text);
  const bool space_first = !text.empty() && (kept.empty() || kept.data() != text.data());
  const bool space_last = !text.empty() && (kept.empty() || kept.data() + kept.size() != text.data() + text.size());
  std::size_t last = text.empty() ? 0 : text.size() - 1;  // where the last character starts
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A key that begins the file with a byte-order mark would lose it to the reader, which
    // skips one there.
    if (part == Part::Key && i == 0 && text.starts_with(kByteOrderMark)) {
      out += "\\xFEFF";
      i += kByteOrderMark.size() - 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const bool first = i == 0;
    if (c >= 0x80 && ((first && space_first) || (i == last && space_last))) {
      std::size_t next = i;
      append_hex_escape(out, utils::next_code_point(text, next).value_or(0xFFFD));
      i = next - 1;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F || ((first || i == last) && c == ' ')) {
      append_hex_escape(out, c);
    } else if (part == Part::Key && (c == '=' || (first && (c == ';' || c == '#')))) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (part == Part::Key && first && c == '[') {
      append_hex_escape(out, c);
    } else if (part == Part::Value && first && (c == '"' || c == '\'')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (part == Part::SectionName && c == ']') {
      append_hex_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

const std::string* IniSection::find(std::string_view key) const {
  for (const auto& [name, value] : entries)
    if (name == key) return &value;
  return nullptr;
}

const IniSection* IniDocument::find(std::string_view name) const {
  for (const auto& section : sections)
    if (section.name == name) return &section;
  return nullptr;
}

std::expected<IniDocument, IniError> parse_ini(std::string_view text) {
  // Editors on Windows like to start UTF-8 files with a byte-order mark.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  IniDocument document;
  IniSection* current = nullptr;
  int line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || is_comment_start(line.front())) continue;

    if (line.front() == '[') {
      const std::size_t close = find_unescaped(line, ']', 1);
      if (close == std::string_view::npos)
        return std::unexpected(IniError{line_number, "missing ']' in a section header"});
      if (!only_comment(line.substr(close + 1)))
        return std::unexpected(IniError{line_number, "unexpected text after a section header"});
      // Pointers into `sections` stay valid only until the next header, which resets them.
      current = &section_named(document, unescape(trim(line.substr(1, close - 1))));
      continue;
    }

    const std::size_t equals = find_unescaped(line, '=');
    if (equals == std::string_view::npos)
      return std::unexpected(IniError{line_number, "expected 'key=value'"});
    auto value = parse_value(trim(line.substr(equals + 1)));
    if (!value) return std::unexpected(IniError{line_number, std::move(value.error())});
    if (current == nullptr) current = &section_named(document, std::string());
    current->entries.emplace_back(unescape(trim(line.substr(0, equals))), std::move(*value));
  }
  return document;
}

std::string write_ini(const IniDocument& document) {
  std::string out;
  bool first_block = true;
  for (std::size_t i = 0; i < document.sections.size(); ++i) {
    const IniSection& section = document.sections[i];
    // Keys before any header need no header; elsewhere an unnamed section is written "[]".
    const bool headerless = i == 0 && section.name.empty();
    if (headerless && section.entries.empty()) continue;
    if (!first_block) out += "\r\n";
    first_block = false;
    if (!headerless) {
      out += '[';
      out += escape(section.name, Part::SectionName);
      out += "]\r\n";
    }
    for (const auto& [key, value] : section.entries) {
      out += escape(key, Part::Key);
      out += '=';
      out += escape(value, Part::Value);
      out += "\r\n";
    }
  }
  return out;
}

}  // namespace kivo::config
