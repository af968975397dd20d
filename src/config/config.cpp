// kivo.ini: the default file, applying a parsed file, and the process record.
#include "config/config.h"

#include <charconv>
#include <iterator>
#include <mutex>
#include <atomic>
#include <shared_mutex>
#include <system_error>

#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::config {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "kivo.ini";

// ---- the record ---------------------------------------------------------------------------

struct Record {
  std::shared_mutex mutex;
  Config config;
  // `config.cs_delegated`, also readable without the lock: the command step asks for it once per
  // command that goes on to the host. Written together with the field, under the lock.
  std::atomic<bool> cs_delegated{false};
};

// Created with the defaults on first use and never destroyed, like all process-wide state that
// a detached thread can reach (script threads read it until the process ends).
Record& record() {
  static auto* instance = new Record();
  return *instance;
}

template <typename T>
T read_field(T Config::*field) {
  Record& r = record();
  std::shared_lock lock(r.mutex);
  return r.config.*field;
}

template <typename T>
void write_field(T Config::*field, T value) {
  Record& r = record();
  std::unique_lock lock(r.mutex);
  r.config.*field = std::move(value);
}

// ---- text helpers -------------------------------------------------------------------------

// Paths are UTF-8 in the file and in log lines; a path that is not Unicode shows as empty.
std::string path_text(const fs::path& path) { return utils::path_to_utf8(path).value_or(std::string()); }

// Paths are UTF-8 in the file. A value that is not (a file saved in a legacy code page) names
// no path the runtime can use: on Windows, where paths are UTF-16, it would name another one.
std::optional<fs::path> path_from_text(std::string_view text) {
  if (!utils::is_valid_utf8(text)) return std::nullopt;
  return utils::path_from_utf8(text);
}

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_fps(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void apply_bool(const IniSection& section, std::string_view key, bool& field) {
  if (const std::string* value = section.find(key)) field = *value == "1";
}

struct Applied {
  bool complete = false;
  bool strict_without_permissions = false;  // the one Error to report, outside the lock
  std::vector<std::string> ignored;  // lines about values left at their defaults
};

// A path setting: empty unsets it, text that is not UTF-8 leaves it as it was (and says so).
void apply_path(std::string_view section, std::string_view key, std::string_view value,
                std::optional<fs::path>& field, Applied& applied) {
  const std::string_view trimmed = utils::trim(value);
  if (trimmed.empty()) {
    field.reset();
  } else if (auto path = path_from_text(trimmed)) {
    field = std::move(path);
  } else {
    applied.ignored.push_back(fmt::format("{} in [{}] of kivo.ini is not UTF-8 text; it is ignored",
                                          key, section));
  }
}

// [Definitions] is optional and stands on its own: its keys apply whatever else the file holds.
void apply_definitions(Config& config, const IniDocument& document, Applied& applied) {
  const IniSection* section = document.find("Definitions");
  if (section == nullptr) return;
  DefinitionsSource& source = config.definitions_source;
  const auto text = [&](std::string_view key, std::optional<std::string>& field) {
    const std::string* value = section->find(key);
    if (value == nullptr) return;
    std::string_view trimmed = utils::trim(*value);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    field = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  };
  text("ApiBase", source.api_base);
  text("RawBase", source.raw_base);
  text("EnumsBase", source.enums_base);
  if (const std::string* ca_file = section->find("CaFile"))
    apply_path("Definitions", "CaFile", *ca_file, source.ca_file, applied);
}

Applied apply(Config& config, const IniDocument& document) {
  Applied result;
  apply_definitions(config, document, result);
  // [Debug] is optional and stands on its own too.
  if (const IniSection* debug = document.find("Debug")) apply_bool(*debug, "ScriptStats", config.script_stats);
  const IniSection* general = document.find("General");
  if (general == nullptr) return result;

  apply_bool(*general, "LogOpcodes", config.log_opcodes);
  apply_bool(*general, "AllowCs", config.allow_cs);
  apply_bool(*general, "AllowJs", config.allow_js);
  apply_bool(*general, "AllowFxt", config.allow_fxt);

  const std::string* level_text = general->find("PermissionLevel");
  const std::string level = utils::ascii_lower(level_text ? *level_text : std::string());
  if (level == "all") {
    config.permission_level = PermissionLevel{PermissionLevel::Kind::All, {}};
  } else if (level == "lax") {
    config.permission_level = PermissionLevel{PermissionLevel::Kind::Lax, {}};
  } else if (level == "none") {
    config.permission_level = PermissionLevel{PermissionLevel::Kind::None, {}};
  } else if (level == "strict") {
    PermissionLevel strict{PermissionLevel::Kind::Strict, {}};
    if (const IniSection* permissions = document.find("Permissions")) {
      for (const auto& [token, value] : permissions->entries)
        if (value == "1") strict.enabled.push_back(token);
    } else {
      result.strict_without_permissions = true;
    }
    config.permission_level = std::move(strict);
  }

  if (const std::string* directory = general->find("LogDirectory"))
    apply_path("General", "LogDirectory", *directory, config.log_directory, result);

  const IniSection* host = document.find("Host");
  if (host == nullptr) return result;
  apply_bool(*host, "EnableSelfHost", config.enable_self_host);
  if (const std::string* fps = host->find("SelfHostFps")) {
    if (const auto value = parse_fps(*fps)) config.self_host_fps = *value;
  }
  result.complete = true;
  return result;
}

void report(const Applied& applied) {
  for (const auto& line : applied.ignored) log::error("{}", line);
  if (applied.strict_without_permissions)
    log::error(
        "'Permissions' section is not found in the config (expected due to the 'strict' "
        "permission level)");
}

}  // namespace

std::string default_file_text(const Config& config) {
  auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
  IniDocument document;
  document.sections.push_back(IniSection{
      "General",
      {
          {"AllowCs", flag(config.allow_cs)},
          {"AllowJs", flag(config.allow_js)},
          {"AllowFxt", flag(config.allow_fxt)},
          {"LogOpcodes", flag(config.log_opcodes)},
          {"PermissionLevel", "Lax"},
          {"LogDirectory", config.log_directory ? path_text(*config.log_directory) : ""},
      }});
  document.sections.push_back(IniSection{
      "Host",
      {
          {"EnableSelfHost", flag(config.enable_self_host)},
          {"SelfHostFps", std::to_string(config.self_host_fps)},
      }});
  document.sections.push_back(IniSection{
      "Permissions", {{"mem", "1"}, {"dll", "1"}, {"fs", "0"}, {"net", "0"}}});
  return write_ini(document);
}

bool apply_file(Config& config, const IniDocument& document) {
  const Applied applied = apply(config, document);
  report(applied);
  return applied.complete;
}

LoadOutcome load_config(const fs::path& dir) {
  const fs::path path = dir / kFileName;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Any failure to read the metadata (missing, or not accessible) means: write a fresh file.
  if (ec || !fs::exists(status)) {
    std::error_code create_ec;
    fs::create_directories(dir, create_ec);
    if (create_ec) {
      log::error("Failed to create a directory {}", path_text(dir));
      return {};
    }
    if (!utils::write_file(path, default_file_text(snapshot()))) {
      log::error("Failed to create a default configuration file {}", path_text(path));
      return {};
    }
  }

  const auto text = utils::read_file(path);
  if (!text)
    return {.unreadable = fmt::format("Can't read the configuration file {}: {}", path_text(path),
                                      text.error().message),
            .ignored = {}};
  const auto document = parse_ini(*text);
  if (!document) return {};

  Applied applied;
  {
    Record& r = record();
    std::unique_lock lock(r.mutex);
    applied = apply(r.config, *document);
  }
  // The log is not open yet at start-up (its directory is one of the settings): what was
  // ignored goes back to the caller.
  std::vector<std::string> ignored = std::move(applied.ignored);
  applied.ignored.clear();
  report(applied);
  return {.complete = applied.complete, .unreadable = std::nullopt, .ignored = std::move(ignored)};
}

// ---- accessors ------------------------------------------------------------------------------

Config snapshot() {
  Record& r = record();
  std::shared_lock lock(r.mutex);
  return r.config;
}

bool log_opcodes() { return read_field(&Config::log_opcodes); }
bool allow_cs() { return read_field(&Config::allow_cs); }
bool allow_js() { return read_field(&Config::allow_js); }
bool allow_fxt() { return read_field(&Config::allow_fxt); }
bool enable_self_host() { return read_field(&Config::enable_self_host); }
std::uint32_t self_host_fps() { return read_field(&Config::self_host_fps); }
bool cs_delegated() { return record().cs_delegated.load(std::memory_order_acquire); }
PermissionLevel permission_level() { return read_field(&Config::permission_level); }
DefinitionsSource definitions_source() { return read_field(&Config::definitions_source); }
bool script_stats() { return read_field(&Config::script_stats); }
std::optional<fs::path> log_directory() { return read_field(&Config::log_directory); }

void set_allow_cs(bool value) { write_field(&Config::allow_cs, value); }
void set_allow_js(bool value) { write_field(&Config::allow_js, value); }
void set_allow_fxt(bool value) { write_field(&Config::allow_fxt, value); }
void set_cs_delegated(bool value) {
  Record& r = record();
  std::unique_lock lock(r.mutex);
  r.config.cs_delegated = value;
  r.cs_delegated.store(value, std::memory_order_release);
}

void reset_for_tests() {
  Record& r = record();
  std::unique_lock lock(r.mutex);
  r.config = Config{};
  r.cs_delegated.store(r.config.cs_delegated, std::memory_order_release);
}

}  // namespace kivo::config
