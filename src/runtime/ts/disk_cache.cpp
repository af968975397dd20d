// The disk cache of transpiled output: entry files, their atomic replacement and pruning.
#include "runtime/ts/disk_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::runtime::ts {

namespace fs = std::filesystem;

namespace {

// Bump when the entry layout or the key's material changes: old entries then miss and age out.
constexpr std::string_view kMagic = "kivo-ts-cache 2\n";
// The second lane of the text's 128-bit fingerprint (any constant other than the first seed).
constexpr std::uint64_t kSecondSeed = 0x9E3779B97F4A7C15ull;
constexpr std::string_view kEntryExtension = ".ts-out";
constexpr std::string_view kTempExtension = ".tmp";
// A temporary file this old belongs to a write that never finished (the process ended).
constexpr std::chrono::hours kAbandonedTemp{1};
// A hit refreshes the entry's time at most this often, so that pruning by age sees it as used.
constexpr std::chrono::hours kTouchInterval{24};

void add_field(Sha256& hash, std::string_view field) {
  // Length first: no two different sets of fields hash the same bytes.
  const std::string length = fmt::format("{}:", field.size());
  hash.update(length);
  hash.update(field);
}

// Names unique across the threads and processes that may write the same entry at once.
std::string temp_suffix() {
  static const std::uint64_t process_nonce = [] {
    std::uint64_t nonce = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      nonce ^= (std::uint64_t{device()} << 32) | device();
    } catch (...) {
      // the clock alone then; the counter still separates this process's writers
    }
    return nonce;
  }();
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format(".{:016x}-{}{}", process_nonce, counter.fetch_add(1, std::memory_order_relaxed), kTempExtension);
}

// Cuts the next "\n"-ended line off `bytes`; none when there is no line end.
std::optional<std::string_view> take_line(std::string_view& bytes) {
  const auto end = bytes.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(0, end);
  bytes.remove_prefix(end + 1);
  return line;
}

// Slicing-by-8 tables of the reflected CRC-32 (polynomial 0xEDB88320): table[k][b] is the CRC
// of byte b followed by k zero bytes.
constexpr auto kCrcTables = [] {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    tables[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b) tables[k][b] = (tables[k - 1][b] >> 8) ^ tables[0][tables[k - 1][b] & 0xFF];
  return tables;
}();

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  const auto& t = kCrcTables;
  std::uint32_t crc = 0xFFFFFFFFu;
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  for (; size >= 8; data += 8, size -= 8) {
    // Assembled byte by byte: no alignment or byte-order assumption.
    const std::uint32_t low = crc ^ (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                     std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  for (; size > 0; ++data, --size) crc = (crc >> 8) ^ t[0][(crc ^ *data) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
}

Digest cache_key(std::string_view compiler_fingerprint, std::string_view path, std::string_view source) {
  // The text, often tens of kilobytes, goes through the fast hash only (SHA-256 of it was most
  // of a cached start); its 128 bits and length then join the rest under SHA-256.
  const std::string text_print = fmt::format("{:016x}{:016x}", xxh64(source, 0), xxh64(source, kSecondSeed));
  Sha256 hash;
  hash.update(kMagic);
  add_field(hash, compiler_fingerprint);
  add_field(hash, path);
  add_field(hash, std::to_string(source.size()));
  add_field(hash, text_print);
  return hash.finish();
}

std::string encode_entry(const Digest& key, std::string_view output) {
  std::string bytes = fmt::format("{}key {}\nbytes {}\ncrc32 {:08x}\n", kMagic, to_hex(key), output.size(),
                                  crc32(output));
  bytes += output;
  return bytes;
}

std::optional<std::string> decode_entry(const Digest& key, std::string_view bytes, std::string* problem) {
  const auto fail = [problem](std::string_view why) -> std::optional<std::string> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  if (!bytes.starts_with(kMagic)) return fail("not a cache entry of this version");
  bytes.remove_prefix(kMagic.size());
  const auto key_line = take_line(bytes);
  if (!key_line || *key_line != "key " + to_hex(key)) return fail("the key differs");
  const auto size_line = take_line(bytes);
  std::size_t size = 0;
  if (!size_line || !size_line->starts_with("bytes ")) return fail("no length");
  const std::string_view digits = size_line->substr(6);
  if (digits.size() > 1 && digits.front() == '0') return fail("no length");  // only as written
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return fail("no length");
  const auto crc_line = take_line(bytes);
  if (!crc_line || !crc_line->starts_with("crc32 ")) return fail("no checksum");
  if (bytes.size() != size) return fail(bytes.size() < size ? "truncated" : "longer than it says");
  if (*crc_line != fmt::format("crc32 {:08x}", crc32(bytes))) return fail("the content does not match its checksum");
  return std::string(bytes);
}

DiskCache::DiskCache(fs::path folder, Limits limits) : folder_(std::move(folder)), limits_(limits) {}

fs::path DiskCache::entry_path(const Digest& key) const {
  // 128 bits of the key name the file (short paths for Windows); the file holds all 256.
  std::string name = to_hex(key).substr(0, 32);
  name += kEntryExtension;
  return folder_ / name;
}

std::optional<std::string> DiskCache::load(const Digest& key) const {
  const fs::path path = entry_path(key);
  auto bytes = utils::read_file(path);
  if (!bytes) {
    if (bytes.error().kind != utils::ReadErrorKind::NotFound)
      log_debug("TypeScript cache entry {} unreadable: {}", utils::display_path(path), bytes.error().message);
    return std::nullopt;
  }
  std::string problem;
  auto output = decode_entry(key, *bytes, &problem);
  if (!output) {
    log_debug("TypeScript cache entry {} ignored ({}); transpiling again", utils::display_path(path), problem);
    return std::nullopt;
  }
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  const auto written = fs::last_write_time(path, error);
  if (!error && now - written > kTouchInterval) fs::last_write_time(path, now, error);  // best effort
  return output;
}

void DiskCache::store(const Digest& key, std::string_view output) {
  if (!writable_.load(std::memory_order_relaxed)) return;
  const auto give_up = [this](std::string_view why) {
    // One line for the process (per cache), however many scripts follow.
    if (writable_.exchange(false, std::memory_order_relaxed))
      log::warn("TypeScript cache folder {} is not writable ({}); going on without the disk cache",
                utils::display_path(folder_), why);
  };
  std::error_code error;
  fs::create_directories(folder_, error);
  if (error) return give_up(error.message());

  const fs::path path = entry_path(key);
  fs::path temp = path;
  temp += temp_suffix();
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) return give_up("cannot create " + utils::display_path(temp));
    const std::string bytes = encode_entry(key, output);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      fs::remove(temp, error);
      return give_up("cannot write " + utils::display_path(temp));
    }
  }
  if (auto replaced = platform::replace_file(temp, path); !replaced) {
    // Windows refuses while another thread reads the entry: that reader has the same output.
    log_debug("TypeScript cache entry {} not replaced: {}", utils::display_path(path), replaced.error().message);
    fs::remove(temp, error);
  }
}

std::size_t DiskCache::prune(fs::file_time_type now) const {
  try {
    return prune_or_throw(now);
  } catch (const std::exception& e) {
    // a name the narrow encoding cannot hold, or out of memory: the next start tries again
    log::warn("TypeScript cache {} not pruned: {}", utils::display_path(folder_), e.what());
    return 0;
  }
}

std::size_t DiskCache::prune_or_throw(fs::file_time_type now) const {
  struct Entry {
    fs::path path;
    fs::file_time_type time;
    std::uintmax_t size;
  };
  std::vector<Entry> kept;
  std::size_t removed = 0;
  std::error_code error;
  const auto remove = [&removed](const fs::path& path) {
    std::error_code ignored;
    if (fs::remove(path, ignored)) ++removed;
  };
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error)) continue;
    const fs::path extension = it->path().extension();
    const bool is_entry = extension == kEntryExtension;
    if (!is_entry && extension != kTempExtension) continue;  // not ours
    const auto time = it->last_write_time(entry_error);
    if (entry_error) continue;
    const auto age = now - time;
    if (!is_entry) {
      if (age > kAbandonedTemp) remove(it->path());
    } else if (age > limits_.max_age) {
      remove(it->path());
    } else {
      const auto size = it->file_size(entry_error);
      if (!entry_error) kept.push_back({it->path(), time, size});
    }
  }
  std::uintmax_t total = 0;
  for (const Entry& entry : kept) total += entry.size;
  if (total > limits_.max_bytes) {
    std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    for (const Entry& entry : kept) {
      if (total <= limits_.max_bytes) break;
      remove(entry.path);
      total -= entry.size;
    }
  }
  if (removed > 0) log_debug("TypeScript cache: removed {} old files from {}", removed, utils::display_path(folder_));
  return removed;
}

}  // namespace kivo::runtime::ts
