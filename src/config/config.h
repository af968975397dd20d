// kivo.ini and the process-wide configuration record.
//
// The file is read once at start-up (`load_config`), before the log is open; it is written only
// when missing. The record is guarded by a read-write lock: every getter and setter takes it
// for that single access, and no accessor holds it across a call into another folder. The
// setters are used only during set-up.
//
// The INI reader/writer and the permission decision are pure functions beneath, for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::config {

// ---- INI documents ----------------------------------------------------------------------

// Sections and keys in file order; names are matched exactly (case-sensitive). Keys before the
// first section header belong to a section with an empty name.
struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
  const std::string* find(std::string_view key) const;  // the first entry with the key
};

struct IniDocument {
  std::vector<IniSection> sections;
  const IniSection* find(std::string_view name) const;
};

struct IniError {
  int line;  // 1-based line of the fault
  std::string message;
};

// Reads INI text: "[section]" headers, "key=value" lines, ";" and "#" comment lines, LF or
// CR LF. Values may be quoted ("..." or '...') and may contain backslash escapes (\\ \" \' \0
// \a \b \t \r \n \; \# \= \: \xHHHH); surrounding white space of names and values is trimmed.
// An unknown escape is kept as written; a repeated header continues the earlier section; a
// leading UTF-8 byte-order mark is skipped.
std::expected<IniDocument, IniError> parse_ini(std::string_view text);

// Writes INI text: "key=value", CR LF line ends, one empty line between sections; backslashes
// and control characters in names and values are written as backslash escapes.
std::string write_ini(const IniDocument& document);

// ---- the record -------------------------------------------------------------------------

struct PermissionLevel {
  enum class Kind : std::uint8_t { All, Lax, Strict, None };
  Kind kind = Kind::Lax;
  std::vector<std::string> enabled;  // Strict only: tokens whose value is "1", in file order
  bool operator==(const PermissionLevel&) const = default;
};

// Where command definitions and enums are downloaded from ([Definitions], optional; the
// default file does not have it). Unset keys leave the built-in addresses; a trailing "/" is
// dropped. CaFile: extra trusted certificates (PEM), for a private mirror.
struct DefinitionsSource {
  std::optional<std::string> api_base;    // ApiBase
  std::optional<std::string> raw_base;    // RawBase
  std::optional<std::string> enums_base;  // EnumsBase
  std::optional<std::filesystem::path> ca_file;  // CaFile
  bool operator==(const DefinitionsSource&) const = default;
};

struct Config {
  std::optional<std::filesystem::path> log_directory;
  PermissionLevel permission_level;
  std::uint32_t self_host_fps = 30;
  bool log_opcodes = false;
  bool allow_cs = true;
  bool allow_js = true;
  bool allow_fxt = true;
  bool enable_self_host = false;
  bool cs_delegated = false;
  DefinitionsSource definitions_source;
  // ScriptStats in [Debug] (optional; the default file does not have it): every JavaScript
  // script logs its turn count and times when it ends, at a reload and at shut-down.
  bool script_stats = false;
  bool operator==(const Config&) const = default;
};

// The default file, byte for byte, written from `config` (booleans "1"/"0", PermissionLevel
// always "Lax", the four permission keys fixed).
std::string default_file_text(const Config& config);

// Applies a parsed file to `config` as start-up does. Returns whether the file was applied to
// its end (false when [General] or [Host] is missing). Reports through the log a path value
// that is not UTF-8 text (LogDirectory, CaFile: the setting keeps its value) and [Permissions]
// missing under "strict".
bool apply_file(Config& config, const IniDocument& document);

struct LoadOutcome {
  bool complete = false;  // the file was read and applied to its end
  // The error line for a file that is there but cannot be read (a directory, a FIFO, too large,
  // refused by the system): the record keeps its defaults and the file is left as it is. It is
  // handed back rather than logged because at start-up the log is not open yet: its directory
  // is one of the settings.
  std::optional<std::string> unreadable;
  // Error lines about values that were ignored (a path that is not UTF-8 text), their settings
  // left at the defaults; handed back for the same reason.
  std::vector<std::string> ignored;
};

// Loads `dir`/kivo.ini into the process record, first writing the default file (and creating
// `dir`) when it is missing.
LoadOutcome load_config(const std::filesystem::path& dir);

// ---- accessors of the process record ------------------------------------------------------

Config snapshot();  // a copy of the whole record
bool log_opcodes();
bool allow_cs();
bool allow_js();
bool allow_fxt();
bool enable_self_host();
std::uint32_t self_host_fps();
bool cs_delegated();
PermissionLevel permission_level();
DefinitionsSource definitions_source();
bool script_stats();
std::optional<std::filesystem::path> log_directory();

void set_allow_cs(bool value);
void set_allow_js(bool value);
void set_allow_fxt(bool value);
void set_cs_delegated(bool value);

void reset_for_tests();  // back to the defaults

// ---- permissions ------------------------------------------------------------------------

// Who calls an unsafe command: a script of this runtime with its held tokens, or the host's own
// script engine (hooked command processing).
struct Caller {
  bool host_script = false;
  const std::vector<std::string>* tokens = nullptr;  // the script's tokens; null = none
};

// The permission decision. `token` empty: the command carries none and is always allowed. On
// refusal the message names the command and the token.
std::expected<void, std::string> is_allowed(const PermissionLevel& level, std::string_view command,
                                            std::string_view token, const Caller& caller);
// The same against the process record.
std::expected<void, std::string> is_allowed(std::string_view command, std::string_view token,
                                            const Caller& caller);

}  // namespace kivo::config
