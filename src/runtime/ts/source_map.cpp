#include "runtime/ts/ts.h"
#include "utils/utils.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <tuple>

namespace kivo::runtime::ts {

namespace {

using Problem = SourceMapProblem;

// The format's numbers are 32-bit signed; anything wider is a broken or hostile map.
constexpr std::int64_t kMaxValue = std::numeric_limits<std::int32_t>::max();
// Seven digits carry 35 bits: enough for any 32-bit value with its sign bit, and no more.
constexpr int kMaxVlqDigits = 7;

constexpr std::array<std::int8_t, 256> make_digits() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::int8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kDigits[i])] = i;
  return table;
}

constexpr auto kDigits = make_digits();

// Reads one Base64 VLQ value at `pos`: five bits per digit, least significant first, bit 5 set
// on every digit but the last; the lowest bit of the whole is the sign.
std::optional<std::int64_t> read_vlq(std::string_view text, std::size_t& pos) {
  std::uint64_t raw = 0;
  for (int digit_index = 0; digit_index < kMaxVlqDigits; ++digit_index) {
    if (pos == text.size()) return std::nullopt;  // cut off in a continuation
    const std::int8_t digit = kDigits[static_cast<unsigned char>(text[pos++])];
    if (digit < 0) return std::nullopt;
    raw |= static_cast<std::uint64_t>(digit & 0x1F) << (5 * digit_index);
    if ((digit & 0x20) == 0) {
      const auto magnitude = static_cast<std::int64_t>(raw >> 1);
      if (magnitude > kMaxValue) return std::nullopt;
      return (raw & 1) != 0 ? -magnitude : magnitude;
    }
  }
  return std::nullopt;
}

// Adds a relative value to a running position; false when the result leaves 0..2^31-1.
bool advance(std::int64_t& position, std::int64_t delta) {
  position += delta;
  return position >= 0 && position <= kMaxValue;
}

bool before(const SourceMapToken& a, const SourceMapToken& b) {
  return std::tie(a.generated_line, a.generated_column) <
         std::tie(b.generated_line, b.generated_column);
}

// The last `c` in `text` at or after `from`, by forward searches: the library's backward searches
// go a character at a time, and the last line of an output, its source map, is tens of KiB.
std::size_t last_of(std::string_view text, char c, std::size_t from) {
  std::size_t last = std::string_view::npos;
  for (std::size_t at = text.find(c, from); at != std::string_view::npos; at = text.find(c, at + 1)) last = at;
  return last;
}

// The map's URL when the text's last non-blank line is a source-map reference comment.
std::optional<std::string_view> reference_url(std::string_view javascript) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t end = javascript.find_last_not_of(kBlank);
  if (end == std::string_view::npos) return std::nullopt;
  javascript = javascript.substr(0, end + 1);
  const std::size_t lf = last_of(javascript, '\n', 0);
  const std::size_t cr = last_of(javascript, '\r', lf == std::string_view::npos ? 0 : lf + 1);
  const std::size_t newline = cr != std::string_view::npos ? cr : lf;
  const std::string_view line =
      newline == std::string_view::npos ? javascript : javascript.substr(newline + 1);
  for (std::string_view prefix : {"//# sourceMappingURL=", "//@ sourceMappingURL="}) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// The Base64 payload of an embedded JSON map: "data:application/json" with an optional UTF-8
// charset, then ";base64,". Media type and parameters are case-insensitive.
std::optional<std::string_view> embedded_payload(std::string_view url) {
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string header = utils::ascii_lower(url.substr(0, comma));
  if (header != "data:application/json;base64" &&
      header != "data:application/json;charset=utf-8;base64")
    return std::nullopt;
  return url.substr(comma + 1);
}

}  // namespace

std::optional<std::uint32_t> SourceMap::source_line(std::uint32_t line,
                                                   std::uint32_t column) const {
  const SourceMapToken probe{line, column, 0, 0};
  // the first token after (line, column); the one before it is at or before
  const auto after = std::upper_bound(tokens.begin(), tokens.end(), probe, before);
  if (after == tokens.begin()) return std::nullopt;
  return std::prev(after)->source_line;
}

std::optional<std::uint32_t> SourceMap::line_source(std::uint32_t line) const {
  const SourceMapToken probe{line, 0, 0, 0};
  const auto first = std::lower_bound(tokens.begin(), tokens.end(), probe, before);
  if (first != tokens.end() && first->generated_line == line) return first->source_line;
  return source_line(line, 0);
}

std::expected<SourceMap, SourceMapProblem> decode_mappings(std::string_view mappings) {
  SourceMap map;
  std::uint32_t line = 0;
  // Everything but the generated column runs on across lines.
  std::int64_t column = 0, source_index = 0, source_line = 0, source_column = 0;
  bool sorted = true;

  std::size_t pos = 0;
  while (pos < mappings.size()) {
    const char c = mappings[pos];
    if (c == ';') {
      if (line == std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(Problem::Undecodable);
      ++line;
      column = 0;
      ++pos;
      continue;
    }
    if (c == ',') {  // between segments; an empty one (",,") is tolerated
      ++pos;
      continue;
    }

    std::array<std::int64_t, 5> fields{};
    std::size_t count = 0;
    while (pos < mappings.size() && mappings[pos] != ',' && mappings[pos] != ';') {
      if (count == fields.size()) return std::unexpected(Problem::Undecodable);
      const auto value = read_vlq(mappings, pos);
      if (!value) return std::unexpected(Problem::Undecodable);
      fields[count++] = *value;
    }
    if (count == 2 || count == 3) return std::unexpected(Problem::Undecodable);

    if (!advance(column, fields[0])) return std::unexpected(Problem::Undecodable);
    if (count == 1) continue;  // generated code that comes from no source
    // The names index (fifth field) is not needed for lines and is not checked.
    if (!advance(source_index, fields[1]) || !advance(source_line, fields[2]) ||
        !advance(source_column, fields[3]))
      return std::unexpected(Problem::Undecodable);

    const SourceMapToken token{line, static_cast<std::uint32_t>(column),
                               static_cast<std::uint32_t>(source_line),
                               static_cast<std::uint32_t>(source_column)};
    if (!map.tokens.empty() && before(token, map.tokens.back())) sorted = false;
    map.tokens.push_back(token);
  }
  // Columns may step backwards within a line; the lookup needs generated order.
  if (!sorted) std::ranges::stable_sort(map.tokens, before);
  return map;
}

std::expected<std::string_view, SourceMapProblem> embedded_source_map(std::string_view javascript) {
  const auto url = reference_url(javascript);
  if (!url) return std::unexpected(Problem::NoReference);
  const auto payload = embedded_payload(*url);
  if (!payload) return std::unexpected(Problem::NotEmbedded);
  return *payload;
}

std::expected<SourceMap, SourceMapProblem> extract_source_map(std::string_view javascript) {
  const auto payload = embedded_source_map(javascript);
  if (!payload) return std::unexpected(payload.error());
  return decode_source_map(*payload);
}

std::expected<SourceMap, SourceMapProblem> decode_source_map(std::string_view payload) {
  const auto json_text = utils::decode_base64(payload);
  if (!json_text) return std::unexpected(Problem::Undecodable);

  const auto json = nlohmann::json::parse(*json_text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::unexpected(Problem::Undecodable);
  const auto version = json.find("version");
  const auto mappings = json.find("mappings");
  if (version == json.end() || !version->is_number() || *version != 3 ||
      mappings == json.end() || !mappings->is_string())
    return std::unexpected(Problem::Undecodable);
  return decode_mappings(mappings->get_ref<const std::string&>());
}

}  // namespace kivo::runtime::ts
