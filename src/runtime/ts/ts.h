// TypeScript: transpiling modules to JavaScript (types stripped, nothing checked), the inline
// source maps of the output, and the editor project file.
//
// The transpiler is the official TypeScript compiler, compiled to QuickJS bytecode at build time
// and embedded. It runs in one long-lived QuickJS runtime on a thread of its own, created on the
// first transpile; callers on any thread hand it their source and wait for the result. Results
// are cached in memory by path and content hash, and output on disk across starts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::runtime::ts {

// ---- transpiling ----------------------------------------------------------------------------

// The JavaScript for a TypeScript module, ending with an inline source map comment; or the
// transpiler's diagnostic text. `file_path` names the module (the transpiler sees
// "file:///" + path). Any thread; blocks until done.
std::expected<std::string, std::string> transpile(std::string_view source, std::string_view file_path);

// The folder of the disk cache inside KIVO/.config.
inline constexpr std::string_view kDiskCacheFolder = "ts-cache";

// From now on transpiled output is also kept in `folder` across starts, so that a start with
// unchanged files loads no compiler. The folder is pruned here (see DiskCache::Limits: entries
// unused for 30 days, then the least recently used beyond 32 MiB) and created on the first
// store; when it cannot be written, one Warn line and the memory cache alone. Any thread; called
// once at set-up. Without it (tests, benchmarks) results are kept in memory only.
void use_disk_cache(const std::filesystem::path& folder);
// Back to the memory cache alone (tests).
void stop_using_disk_cache();

// While one lives on a thread, `transpile` there runs the compiler on that thread itself (with
// the stack it has) instead of waiting for the transpiler's thread: for the module's start-up
// (boot scripts), which on Windows runs under the library loader's lock, where a new thread
// cannot start and waiting for one hangs. Nests.
class TranspileOnCallingThread {
 public:
  TranspileOnCallingThread();
  ~TranspileOnCallingThread();
  TranspileOnCallingThread(const TranspileOnCallingThread&) = delete;
  TranspileOnCallingThread& operator=(const TranspileOnCallingThread&) = delete;
};

// ---- source maps ----------------------------------------------------------------------------

struct SourceMapToken {
  std::uint32_t generated_line;    // 0-based
  std::uint32_t generated_column;  // 0-based
  std::uint32_t source_line;       // 0-based
  std::uint32_t source_column;     // 0-based
};

// A decoded version 3 source map: its tokens ordered by generated position.
struct SourceMap {
  std::vector<SourceMapToken> tokens;
  // The source line of the token at or before (line, column): the token with the greatest
  // generated position not after it. None when there is no such token.
  std::optional<std::uint32_t> source_line(std::uint32_t line, std::uint32_t column) const;
  // The source line of a generated line as a whole, for reports that name no column: the line's
  // first token (indented code starts after column 0, where the lookup above would land on the
  // previous line's last token); a line without tokens falls back to the lookup at column 0.
  std::optional<std::uint32_t> line_source(std::uint32_t line) const;
};

enum class SourceMapProblem {
  NoReference,   // no "//# sourceMappingURL=" (or "//@ sourceMappingURL=") comment at the end
  NotEmbedded,   // the reference is not a "data:application/json;base64," URL
  Undecodable,   // bad Base64, bad JSON, not version 3, or bad "mappings"
};

std::expected<SourceMap, SourceMapProblem> extract_source_map(std::string_view javascript);
// The two halves of extract_source_map, for a caller that decodes only when a line is asked
// for: the Base64 payload of the embedded map (a view into `javascript`; NoReference or
// NotEmbedded), and that payload decoded (Undecodable).
std::expected<std::string_view, SourceMapProblem> embedded_source_map(std::string_view javascript);
std::expected<SourceMap, SourceMapProblem> decode_source_map(std::string_view payload);
// The "mappings" field alone (Base64 VLQ, ";" between generated lines, "," between segments).
std::expected<SourceMap, SourceMapProblem> decode_mappings(std::string_view mappings);


// ---- the editor project file -----------------------------------------------------------------

// The content of KIVO/tsconfig.json, byte for byte (CR LF after every line).
std::string tsconfig_text();
// Writes KIVO/tsconfig.json unless it exists (a user's file is never overwritten); a failure
// is logged at Error and start-up goes on.
void ensure_tsconfig(const std::filesystem::path& kivo_dir);

}  // namespace kivo::runtime::ts
