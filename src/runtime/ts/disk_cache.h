// Inside runtime/ts: transpiled output kept on disk between runs, so that a restart with
// unchanged TypeScript files loads no compiler.
//
// One file per module output, named after its key. The key is the SHA-256 of everything the
// output depends on: the compiler's fingerprint (its version and the options we apply, fixed at
// build time), the file's path (it is embedded in the source map), and the text's length and
// 128-bit fingerprint (two seeds of XXH64: hashing the whole text with SHA-256 cost more than
// the rest of a cached start). A stale hit would need two texts of one length to match in 128
// bits by accident; whoever could craft such a pair could as well write the cache folder, where
// a forged entry needs no match. Each file carries its whole key, its length and a CRC-32 of its
// body, so a truncated, foreign or damaged file reads as a miss, and is rewritten.
//
// Any thread. Writers never meet half-written files: each writes a temporary file under a name
// of its own and renames it over the entry in one step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/ts/sha256.h"
#include "runtime/ts/xxh64.h"
#include "utils/log.h"

namespace kivo::runtime::ts {

// A Debug record of the runtime's target (the log facade has no shorthand for the level).
template <typename... Args>
void log_debug(fmt::format_string<Args...> format, Args&&... args) {
  if (log::enabled(log::Level::Debug))
    log::record(log::Level::Debug, log::kTarget, fmt::format(format, std::forward<Args>(args)...));
}

// The key of one module's output.
Digest cache_key(std::string_view compiler_fingerprint, std::string_view path, std::string_view source);

class DiskCache {
 public:
  struct Limits {
    // An entry not read or written for this long is removed at the next start.
    std::chrono::hours max_age{24 * 30};
    // Beyond this, the least recently used entries are removed at start.
    std::uintmax_t max_bytes = std::uintmax_t{32} << 20;
  };

  // The folder need not exist: it is created on the first store.
  explicit DiskCache(std::filesystem::path folder, Limits limits);
  explicit DiskCache(std::filesystem::path folder) : DiskCache(std::move(folder), Limits{}) {}

  // The output stored under `key`; none when there is no entry or it is damaged (a Debug line
  // then; the caller transpiles and stores it again).
  std::optional<std::string> load(const Digest& key) const;

  // Stores the output under `key`. A folder that cannot be created or written gets one Warn
  // line and no further attempts by this object.
  void store(const Digest& key, std::string_view output);

  // Removes abandoned temporary files, entries unused for longer than the limit, then the least
  // recently used ones while the folder holds more than its budget. Files that are not ours
  // stay. Returns how many files were removed.
  std::size_t prune(std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now()) const;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path entry_path(const Digest& key) const;

 private:
  std::size_t prune_or_throw(std::filesystem::file_time_type now) const;

  std::filesystem::path folder_;
  Limits limits_;
  std::atomic<bool> writable_{true};
};

// The CRC-32 of zlib and PNG (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(std::string_view bytes);

// The entry file's bytes for an output, and the output back from them (none when they are not
// an intact entry for that key). Exposed for tests.
std::string encode_entry(const Digest& key, std::string_view output);
std::optional<std::string> decode_entry(const Digest& key, std::string_view bytes, std::string* problem = nullptr);

}  // namespace kivo::runtime::ts
