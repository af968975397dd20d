#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "sdk/sdk.h"
#include "tessel.h"

namespace kivo::tessel {

namespace fs = std::filesystem;

std::expected<void, std::string> check_sdk(std::int32_t runtime_version) {
  if (runtime_version >= KIVO_SDK_VERSION) return {};
  return std::unexpected(fmt::format(
      "{} needs SDK version {} or newer, the runtime has {}: its loaders are not registered",
      kBanner, KIVO_SDK_VERSION, runtime_version));
}

namespace {

void append_escaped(std::string& out, std::string_view line) {
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20)
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
        else
          out += c;  // UTF-8 (or whatever the file holds) passes through untouched
    }
  }
}

}  // namespace

std::string lines_json(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8 + 2);
  out += '[';
  bool first = true;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    std::string_view line = bytes.substr(0, feed);
    // Only the CR right before a line feed belongs to the line end; a CR anywhere else (and
    // at the end of a last line without a feed) is text.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += ',';
    first = false;
    out += '"';
    append_escaped(out, line);
    out += '"';
    bytes = feed == std::string_view::npos ? std::string_view() : bytes.substr(feed + 1);
  }
  out += ']';
  return out;
}

fs::path path_from_utf8(std::string_view text) {
  // Through char8_t: a narrow string would be taken in the system's code page on Windows.
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::error_code error;
  // Only regular files: reading a FIFO would block the importing script forever, and a
  // directory "opens" on Linux and reads as empty.
  if (!fs::is_regular_file(path, error))
    return std::unexpected(error ? error.message() : std::string("not a regular file"));
  // Binary: text mode on Windows would end the file at a Ctrl-Z byte and fold CR LF itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("the file could not be opened"));
  std::string bytes;
  const std::uintmax_t size = fs::file_size(path, error);
  // The runtime's own limit for files it reads whole: a huge file would stall the importing
  // script (and every script waiting for it to start) and exhaust a 32-bit game's memory.
  if (!error && size > kMaxFileSize) return std::unexpected(std::string("the file is larger than 64 MiB"));
  if (!error && size < bytes.max_size()) bytes.reserve(static_cast<std::size_t>(size));
  std::array<char, 16384> chunk;
  do {
    in.read(chunk.data(), chunk.size());
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  } while (in);
  if (!in.eof()) return std::unexpected(std::string("the file could not be read"));
  return bytes;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string("the file could not be created"));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected(std::string("the file could not be written"));
  return {};
}

}  // namespace kivo::tessel
