// The Linux stand-in for the private-profile functions. Written from what the Windows functions
// are seen to do (the platform tests run the same table against them under Wine), with one
// difference on purpose: a write changes only the bytes it must, where Windows may rewrite the
// file in its own layout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/platform.h"

namespace kivo::platform {

namespace {

// Beyond this a file is not read: a profile is a few lines, and reading a huge file whole
// would take the memory of a 32-bit host.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Every call reads the whole file; a write reads and rewrites it. One lock keeps two writers in
// this process from losing each other's change.
std::mutex profile_mutex;

Error os_error(int code) {
  return Error{std::system_category().message(code) + " (os error " + std::to_string(code) + ")"};
}

// The system's blanks, and the end-of-file mark old editors leave at the end of a text file.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\x1a';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Names end at a NUL, as they do in the system's C strings.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  a = up_to_nul(a);
  b = up_to_nul(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The file's bytes; none when there is no file. A directory, FIFO, device or oversized file is
// an error: a write must not replace it, and opening a FIFO must not wait for a writer.
std::expected<std::optional<std::string>, Error> load(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(os_error(errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected(os_error(code));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(Error{"not a regular file"});
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return std::unexpected(os_error(code));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(Error{"the file is larger than 64 MiB"});
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(bytes)};
}

std::expected<void, Error> save(const std::filesystem::path& file, std::string_view bytes) {
  // O_NONBLOCK: a FIFO put there since the file was read fails instead of waiting for a reader.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int code = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(os_error(code));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Where [section] key stands in a file's bytes.
struct Location {
  bool section_found = false;
  // Where a new key of the section goes: after its last non-blank line.
  std::size_t insert_at = 0;
  // That line is the file's last and has no line break.
  bool insert_needs_break = false;
  // The key's value as it stands, trimmed: [begin, end).
  std::optional<std::pair<std::size_t, std::size_t>> value;
};

Location locate(std::string_view text, std::string_view section, std::string_view key) {
  Location where;
  const std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  // The top of the file, before any header, is the section named "".
  bool inside = section.empty();
  if (inside) {
    where.section_found = true;
    where.insert_at = start;
  }
  auto offset = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - text.data()); };
  // A line ends at LF; a file without any LF further on is split at CR (old Mac files).
  bool lf_left = true;
  for (std::size_t pos = start; pos < text.size();) {
    std::size_t brk = std::string_view::npos;
    if (lf_left) {
      brk = text.find('\n', pos);
      lf_left = brk != std::string_view::npos;
    }
    if (!lf_left) brk = text.find('\r', pos);
    const bool has_break = brk != std::string_view::npos;
    const std::size_t next = has_break ? brk + 1 : text.size();
    const std::string_view line = trim(text.substr(pos, next - pos));
    pos = next;
    if (line.empty()) continue;

    const std::size_t close = line.rfind(']');
    if (line.front() == '[' && close != std::string_view::npos && close > 0) {
      if (inside) return where;  // only the first section of the name counts
      if (!where.section_found && same_name(trim(line.substr(1, close - 1)), section)) {
        where.section_found = inside = true;
        where.insert_at = next;
        where.insert_needs_break = !has_break;
      }
      continue;
    }
    if (!inside) continue;
    where.insert_at = next;
    where.insert_needs_break = !has_break;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || !same_name(trim(line.substr(0, equals)), key)) continue;
    const std::string_view value = trim(line.substr(equals + 1));
    const std::size_t begin = value.empty() ? offset(line) + line.size() : offset(value);
    where.value = std::pair{begin, begin + value.size()};
    return where;
  }
  return where;
}

// The length of the UTF-8 sequence starting at `text[i]`, 0 when it is not a valid one.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

// `value` as valid UTF-8 (other bytes become U+FFFD, one each, as a code-page decoder gives one
// character per byte), at most `max_units` UTF-16 units of whole characters.
ProfileString decode(std::string_view value, std::size_t max_units) {
  ProfileString out;
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t length = sequence_length(value, i);
    const std::size_t units = length == 4 ? 2 : 1;
    if (out.length + units > max_units) break;
    if (length == 0) {
      out.text += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.text.append(value.substr(i, length));
      i += length;
    }
    out.length += units;
  }
  return out;
}

ProfileString read_value(const std::filesystem::path& file, std::string_view section,
                         std::string_view key, std::size_t capacity) {
  section = trim(section);
  key = trim(key);
  if (capacity == 0 || key.empty()) return {};
  std::lock_guard lock(profile_mutex);
  auto bytes = load(file);
  if (!bytes || !*bytes) return {};
  const std::string_view text = **bytes;
  const Location where = locate(text, section, key);
  if (!where.value) return {};
  std::string_view value =
      up_to_nul(text.substr(where.value->first, where.value->second - where.value->first));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return decode(value, capacity - 1);
}

}  // namespace

std::int32_t profile_int(const std::filesystem::path& file, std::string_view section,
                         std::string_view key, std::int32_t fallback) {
  // The system reads the value into a buffer of 30 units first, so only its first 29 count.
  const ProfileString value = read_value(file, section, key, 30);
  if (value.length == 0) return fallback;
  std::string_view text = value.text;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint32_t base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    if (text[1] == 'x') base = 16;
    if (text[1] == 'o') base = 8;
    if (text[1] == 'b') base = 2;
    if (base != 10) text.remove_prefix(2);
  }
  std::uint32_t total = 0;  // wraps like the system's unsigned accumulator
  for (char c : text) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    total = total * base + digit;
  }
  if (negative) total = 0u - total;
  return static_cast<std::int32_t>(total);
}

ProfileString profile_string(const std::filesystem::path& file, std::string_view section,
                             std::string_view key, std::size_t capacity) {
  return read_value(file, section, key, capacity);
}

std::expected<void, Error> write_profile_string(const std::filesystem::path& file,
                                                std::string_view section, std::string_view key,
                                                std::string_view value) {
  section = trim(section);
  key = trim(key);
  value = trim(value);
  std::lock_guard lock(profile_mutex);
  auto bytes = load(file);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text = bytes->value_or(std::string{});

  const std::size_t first_lf = text.find('\n');
  const std::string_view eol =
      first_lf != std::string::npos && first_lf > 0 && text[first_lf - 1] == '\r' ? "\r\n" : "\n";
  const std::string entry = std::string(key) + "=" + std::string(value);
  const Location where = locate(text, section, key);
  if (where.value) {
    text.replace(where.value->first, where.value->second - where.value->first, value);
  } else if (where.section_found) {
    const std::string line = where.insert_needs_break ? std::string(eol) + entry
                                                      : entry + std::string(eol);
    text.insert(where.insert_at, line);
  } else {
    const std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    if (text.size() > start && text.back() != '\n' && text.back() != '\r') text += eol;
    text += "[" + std::string(section) + "]" + std::string(eol) + entry + std::string(eol);
  }
  return save(file, text);
}

}  // namespace kivo::platform
