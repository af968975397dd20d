// Host identity, directories, path resolution, manifests, mod folders, the glob matcher and
// small text helpers; the log facade is in utils/log.h.
//
// Process-wide values (host id, manifest, directories) are computed once on first use, guarded
// so that concurrent first use computes them once, and read-only afterwards. Beneath each sits
// a pure function that takes its inputs, for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/log.h"

namespace kivo::utils {

namespace fs = std::filesystem;

// ---- text -------------------------------------------------------------------------------

bool is_valid_utf8(std::string_view text);
// Decodes the code point at `pos` and moves `pos` past it. None (and `pos` unchanged) when the
// bytes there are not a well-formed UTF-8 sequence (overlong forms and surrogates included).
// `surrogates`: also accept a lone surrogate in its three-byte form, as the script engine keeps
// unpaired surrogates of its strings.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos,
                                        bool surrogates = false);
// The text when it is valid UTF-8, else the empty text (how input from C callers is taken).
std::string_view utf8_or_empty(std::string_view text);
// The text with each ill-formed UTF-8 sequence (its maximal subpart) replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
// Appends the UTF-8 bytes of one code point (a surrogate's own three bytes included).
void append_utf8(std::string& out, char32_t code_point);
// UTF-16 of UTF-8 text; ill-formed sequences become U+FFFD, except that a surrogate encoded on
// its own in three bytes (how the script engine writes a lone surrogate) keeps its code unit.
std::u16string utf8_to_utf16(std::string_view text);
// White space (Unicode White_Space) removed from both ends of UTF-8 text. Bytes that are not
// UTF-8 count as text, never as white space.
std::string_view trim(std::string_view text);
// The longest prefix of at most `bytes` bytes that ends between characters: a multi-byte
// character the limit would cut in two is left out whole.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes);
// ASCII case folding: only A-Z and a-z change, every other byte (UTF-8 included) stays as it is,
// whatever the C locale says.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal once both are folded to ASCII lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// Hexadecimal digits (either case) after an optional "+", no "0x", at most 0xFFFFFFFF (leading
// zeros do not count). None for anything else: empty, a sign alone, "-1", "0x10", blanks, or a
// value that needs more than 32 bits.
std::optional<std::uint32_t> parse_hex(std::string_view text);
// A path as UTF-8 text; none when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const fs::path& path);
// The absolute path as UTF-8 for log lines, lossy only for a path that is not Unicode.
std::string display_path(const fs::path& path);
fs::path path_from_utf8(std::string_view text);
// Every file the runtime reads whole (scripts, modules, manifests, dictionaries, definitions,
// kivo.ini) is held in memory at once, often twice while it is compiled. None of them comes near
// this size; the bound keeps a runaway or endless file (a link to a device, a file still growing)
// from exhausting a 32-bit process's memory.
inline constexpr std::uintmax_t kMaxReadBytes = std::uintmax_t{64} << 20;  // 64 MiB

enum class ReadErrorKind : std::uint8_t {
  NotFound,    // nothing at the path (or a dangling link)
  NotRegular,  // a directory, FIFO, device or socket: reading those may block or never end
  TooLarge,    // more than the bound
  System,      // the system refused to open or read it
};
struct ReadError {
  ReadErrorKind kind;
  std::string message;  // for log lines: "not found", "not a regular file (a directory)", ...
};
// The whole file as bytes. Only a regular file (a link to one is followed) of at most
// `max_bytes` bytes is read; anything else is refused without opening it. Never throws.
std::expected<std::string, ReadError> read_file(const fs::path& path,
                                                std::uintmax_t max_bytes = kMaxReadBytes);
// Standard Base64 with padding, canonical only (no other characters, zero leftover bits); none
// when the text is anything else.
std::optional<std::string> decode_base64(std::string_view text);
// A double-quoted JavaScript string literal for any text: quotes, backslash, control characters
// and U+2028/U+2029 escaped; ill-formed UTF-8 becomes U+FFFD. Text from outside can never end it.
std::string js_string_literal(std::string_view text);
// Replaces the file with `bytes`, creating its directory; false on failure.
bool write_file(const fs::path& path, std::string_view bytes);

// ---- host identity ----------------------------------------------------------------------

enum class HostId : std::uint8_t {
  Re3 = 0, ReVC = 1, Gta3 = 2, Vc = 3, Sa = 4, Gta3Unreal = 5, VcUnreal = 6, SaUnreal = 7,
  GtaIv = 8, Bully = 9, ReLCS = 10, ReVCS = 11, ReSA = 12, Custom = 13, Unknown = 14,
};

// The host manifest KIVO/.config/manifest.json. Missing, unreadable or malformed (wrong types,
// a duplicate field, not an object) counts as empty.
struct ManifestFile {
  std::optional<std::string> host;
  std::optional<std::string> host_name;
  bool compound = false;
  bool operator==(const ManifestFile&) const = default;
};
ManifestFile parse_host_manifest(std::string_view json_text);

// Identification from the manifest or the executable's path (pure). `gta_reversed_present`:
// whether "gta_reversed.asi" exists in the working directory.
HostId identify_host(const ManifestFile& manifest, const std::optional<fs::path>& executable,
                     bool gta_reversed_present);

// The name column ("re3" ... "reSA", the manifest's "host" text for Custom, "unknown").
std::string host_name_of(HostId id, const ManifestFile& manifest);
// The manifest's "host_name" if set, else the title column (for Custom/Unknown: the
// executable's file stem or "Unknown").
std::string host_title_of(HostId id, const ManifestFile& manifest,
                          const std::optional<fs::path>& executable);
// The manifest's "host_name" alone, or "{title} ({version text})".
std::string host_description_of(HostId id, const ManifestFile& manifest,
                                 const std::optional<fs::path>& executable);
// The version column: fixed for some known hosts, else the executable's file version.
std::string host_version_text_of(HostId id, const std::optional<fs::path>& executable);
// "a.b.c.d" from the executable's version resource, or "unknown version".
std::string file_version_text(const std::optional<fs::path>& executable);
// The id reported through the SDK: id + 1 for 0 to 12, 254 for Custom, 255 for Unknown.
std::int32_t external_host_id(HostId id);
// Ids 0 to 12.
bool is_known_host(HostId id);

// The process-wide values.
const ManifestFile& host_manifest();
HostId host_id();
std::string host_name();
std::string host_title();
std::string host_description();
// The host's version text; none when it is unknown.
std::optional<std::string> host_version();

// ---- directories ------------------------------------------------------------------------

// Directory kinds: 0 KIVO, 1 KIVO/.config, 2 KIVO/KIVO_TEXT, 3 KIVO/KIVO_PLUGINS,
// 4 working directory, 5 the host executable's directory (SDK) or the working directory (path
// resolution). Any other value means 0.
enum DirKind : std::uint32_t {
  kKivoDir = 0, kConfigDir = 1, kTextDir = 2, kPluginsDir = 3, kWorkingDir = 4, kHostDir = 5,
};

struct Directories {
  fs::path working;   // the working directory at first use
  fs::path host_exe;  // the directory of the host executable
};
// The process-wide roots, fixed at first use (module start-up).
const Directories& directories();

// `dir_of` against given roots (pure) and against the process roots.
fs::path dir_of(const Directories& roots, std::uint32_t kind);
fs::path dir_of(std::uint32_t kind);
// The directory the SDK's GetDirectoryPath reports: like dir_of, but kind 5 is the host
// executable's directory.
fs::path sdk_dir_of(std::uint32_t kind);

// Where listing a directory failed.
enum class ListingStep : std::uint8_t { Open, Next };
using EntryVisitor = std::function<void(const fs::directory_entry&)>;
using ListingFailure = std::function<void(ListingStep, const std::error_code&)>;
// Calls `visit` for each entry directly in `dir`, in the order the file system lists them. A
// failure to open the directory or to go on listing it ends the listing; `failed`, if given,
// hears of it.
void for_each_entry(const fs::path& dir, const EntryVisitor& visit, const ListingFailure& failed = {});

// For an absolute path: whether its parent equals dir_of(kind) (component-wise); for a relative
// one: whether dir_of(kind) joined with it exists.
bool in_dir(std::uint32_t kind, const fs::path& path);
bool in_dir(const Directories& roots, std::uint32_t kind, const fs::path& path);

// Absolute against the current working directory (or `base`), "." and ".." removed lexically
// ("/.." stays "/"), no trailing separator, in the platform's preferred separators.
fs::path absolute_normal(const fs::path& path);
fs::path absolute_normal(const fs::path& base, const fs::path& path);

// The SDK's path resolution. `current_script_file`: the file of the JavaScript script that
// holds the turn on the calling thread, if any. Where the backslash is no separator (POSIX),
// backslashes in `text` are taken as "/", so texts written for Windows resolve the same.
fs::path resolve_path(std::string_view text, const std::optional<fs::path>& current_script_file);
fs::path resolve_path(const Directories& roots, std::string_view text,
                      const std::optional<fs::path>& current_script_file);

// ---- mod folders ------------------------------------------------------------------------

struct ModManifest {
  std::optional<std::string> name;                        // trimmed; empty counts as absent
  std::optional<std::vector<std::string>> permissions;
  std::optional<std::vector<std::string>> entries;
};

// A direct sub-directory of KIVO (not KIVO_TEXT, KIVO_PLUGINS or .config) holding "index.js",
// "index.ts" or "mod.json".
bool is_mod_folder(const fs::path& dir);
bool is_mod_folder(const Directories& roots, const fs::path& dir);
std::optional<fs::path> enclosing_mod_folder(const fs::path& path);
std::optional<fs::path> enclosing_mod_folder(const Directories& roots, const fs::path& path);
// "index.js" or "index.ts", ASCII-case-insensitively.
bool is_index_file(const fs::path& path);
// "mod.json" of the folder; none when missing, unreadable or malformed.
std::optional<ModManifest> mod_manifest(const fs::path& dir);
std::optional<ModManifest> parse_mod_manifest(std::string_view json_text);
// The mod's script files: the manifest's "entries" globs (sorted, no duplicates, extensions
// exactly "js" or "ts"), else its index file, else nothing.
std::vector<fs::path> mod_entries(const fs::path& dir);

// ---- glob matching ----------------------------------------------------------------------

// Syntax: "*", "?", "**", character classes ("[abc]", "[a-z]", "[!x]" or "[^x]"), alternatives
// in braces ("{js,ts}", nestable), backslash escapes. Patterns are matched against a whole
// path with "/" separators.
struct GlobOptions {
  // true: "*" and "?" also match "/" (the module resolver); false: they stop at "/" and only
  // "**" crosses directories (the mod-entries walk).
  bool star_matches_separator = false;
};

class Glob {
 public:
  static std::expected<Glob, std::string> compile(std::string_view pattern, GlobOptions options);
  bool matches(std::string_view path) const;  // backslashes in `path` are taken as "/"
  const std::string& pattern() const { return pattern_; }

 private:
  struct Program;  // one token sequence per alternative of the braces

  std::string pattern_;
  GlobOptions options_;
  std::shared_ptr<const Program> program_;  // immutable, so copies share it
};

}  // namespace kivo::utils
