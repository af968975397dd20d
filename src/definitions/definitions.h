// Command definitions: the JSON file that describes every script command of a host (name,
// opcode, arguments, results, class and member, flags) and the classes grouping them, kept in
// KIVO/.config, downloaded when missing or too old, merged with the shared library of commands
// every known host offers; plus the host's enums module and the index module over them.
//
// The loaded library is read-only. The command map is built once per process on first use and
// then shared by every thread without locking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils.h"

namespace kivo::definitions {

namespace fs = std::filesystem;

// ---- the model ----------------------------------------------------------------------------

struct Meta {
  std::uint64_t last_update = 0;
  std::string url;
  std::string version;
};

struct ParamType {
  enum class Kind : std::uint8_t { Int, Float, String, Bool, Arguments, Vector, Custom };
  Kind kind = Kind::Int;
  std::uint8_t components = 0;  // Vector: 3
  std::string class_name;       // Custom: "ScriptObject" for "Object"
  bool operator==(const ParamType&) const = default;
};

// Numeric codes 0 to 5 are what command calls and compiled scripts compare against.
enum class ParamSource : std::uint8_t { Any = 0, VarAny = 1, VarGlobal = 2, VarLocal = 3, Literal = 4, Pointer = 5 };
enum class Platform : std::uint8_t { Any = 0, Pc = 1, Console = 2, Mobile = 3 };
enum class GameVersion : std::uint8_t { Any = 0, V1_0 = 1, V1_0_DE = 2 };

struct CommandParam {
  std::string name;
  ParamType type;
  ParamSource source = ParamSource::Any;
};

struct Attr {
  bool is_branch = false, is_condition = false, is_constructor = false, is_destructor = false,
       is_keyword = false, is_nop = false, is_overload = false, is_segment = false,
       is_static = false, is_unsupported = false, is_positional = false;
};

struct Command {
  std::optional<std::uint16_t> id;
  std::string name;
  std::int64_t num_params = 0;
  std::string short_desc;
  std::optional<std::string> class_name;  // as written ("Object" stays)
  std::optional<std::string> member;
  Attr attrs;
  std::vector<CommandParam> input;
  std::vector<CommandParam> output;
  std::vector<Platform> platforms;
  std::vector<GameVersion> versions;
};

struct Extension {
  std::string name;
  std::vector<Command> commands;
};

struct ClassMeta {
  std::string name;  // "Object" is read as "ScriptObject"
  std::optional<std::string> desc;
  std::optional<std::string> extends;  // likewise
  bool constructable = false;
};

struct Library {
  Meta meta;
  std::vector<Extension> extensions;
  std::vector<ClassMeta> classes;

  // The file's library with the shared one merged when the host takes it (from the process's
  // host identity). Logs nothing but the two decoding errors of `parse_library`.
  static std::expected<Library, std::string> load(const fs::path& path);
};

// Decodes a document. Unknown platform and version strings log "Unknown platform name {}" /
// "Unknown version {}" and leave that command's list empty; they do not fail the load.
std::expected<Library, std::string> parse_library(std::string_view json_text);
// Appends the shared library's extensions and classes.
void merge_shared(Library& host_library, Library shared);

// ---- hosts and files ------------------------------------------------------------------------

struct FileNames {
  std::string definitions;  // "gta3.json"
  std::string typings;      // "gta3.d.ts"
  std::string enums;        // "gta3.enums.mts"
};

// For a custom host the names come from the manifest's "host" text.
FileNames file_names(utils::HostId host, const utils::ManifestFile& manifest);
FileNames file_names(utils::HostId host);  // with the process's manifest
// The folder of the host's files in the command library; none for a custom host.
std::optional<std::string> library_folder(utils::HostId host);
std::string minimum_version(utils::HostId host);
// Every known host; a custom host whose manifest sets "compound"; never the unknown host.
bool takes_shared_library(utils::HostId host, const utils::ManifestFile& manifest);
bool takes_shared_library(utils::HostId host);

// KIVO/.config/{definitions file}.
fs::path definitions_path(utils::HostId host);

// The file's meta.version (a full load).
std::expected<std::string, std::string> read_version(const fs::path& path);

// Dotted versions: numeric parts left to right, a missing part counting as zero. None when
// either is not a dotted number.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// Whether `found` is older than `minimum` (an unparsable found version is older).
bool is_older(std::string_view found, std::string_view minimum);

// ---- download -------------------------------------------------------------------------------

// Where files come from. The paths are fixed; the bases are settings ([Definitions] of kivo.ini).
struct Endpoints {
  std::string api_base = "https://api.github.com";               // REST API of the code host
  std::string raw_base = "https://raw.githubusercontent.com";     // its raw-file host
  std::string enums_base = "https://library.quorvane.example";    // the command library's site
  std::optional<fs::path> ca_file;                                // extra trusted certificates
};

// GET url → body; the error text on failure. Replaceable for tests.
using Fetch = std::function<std::expected<std::string, std::string>(const std::string& url)>;
// platform::http_get with the endpoints' certificates, time-outs and headers.
Fetch http_fetch(const Endpoints& endpoints);

// The definitions file's text through the code host's contents API; the error on failure.
std::expected<std::string, std::string> download_definitions(utils::HostId host, const Endpoints& endpoints,
                                                             const Fetch& fetch);
// The raw-file address reported when a download fails.
std::string raw_file_url(utils::HostId host, const Endpoints& endpoints);

// Makes sure the host's file exists and is not older than its minimum version; downloads it
// (and then its enums file) when missing, or once when outdated. Logs every outcome.
bool ensure_definitions(utils::HostId host, bool force, const Endpoints& endpoints, const Fetch& fetch);

// ---- enums ----------------------------------------------------------------------------------

// {enums_base}/assets/{folder}/enums.ts; none for a host without a library folder.
std::optional<std::string> enums_url(utils::HostId host, const Endpoints& endpoints);
// Fetches and writes KIVO/.config/{enums file}; logs the outcome.
void download_enums(utils::HostId host, const Endpoints& endpoints, const Fetch& fetch);
// Writes KIVO/.config/enums.ts re-exporting the first host's enums and the names only the later
// hosts' files export; returns every name. Nothing is written when the first file is missing.
std::set<std::string> write_enums_index(const std::vector<utils::HostId>& hosts);
// The names a module's lines declare: the third word of each line beginning "export ".
std::vector<std::string> declared_enum_names(std::string_view module_text);

// The text of enums.ts over the hosts' modules in order (file name, module text): the first
// module re-exported whole, each later one for the names no earlier module declared; with every
// name declared (pure; `write_enums_index` writes it). The modules are downloaded, so a name
// that is not an identifier is left out rather than written as code.
struct EnumsIndex {
  std::string text;
  std::set<std::string> names;
};
EnumsIndex enums_index(const std::vector<std::pair<std::string, std::string_view>>& modules);

// ---- runtime API and typings ----------------------------------------------------------------
//
// From the library, two texts: the runtime API (JavaScript for every script's context: one class
// or object per command class, one method per command forwarding to `native`, plus the embedded
// event, timer and memory helpers; whole, or in parts that a context makes on first use) and
// the typings (TypeScript declarations of the same for editors). Names from the definitions
// reach the texts only as validated identifiers; every text from them is written as an escaped
// string literal or comment text.

// Word-case conversion: "GET_CAR" -> "GetCar" / "getCar"; "XYZValue" -> "XyzValue".
std::string pascal_case(std::string_view text);
std::string camel_case(std::string_view text);

// Which commands of extensions other than "default" are included; none: only "default".
using ExtensionPredicate = std::function<bool(const Command&)>;

// Class name -> member name -> command (both names converted; "Object" is "ScriptObject").
using ClassMembers = std::map<std::string, const Command*>;
using ClassMap = std::map<std::string, ClassMembers>;
// Refers into `library`, which must outlive it. `host` picks the required game version.
ClassMap build_class_map(const Library& library, utils::HostId host, const ExtensionPredicate& predicate);

// The class names in generation order ("Memory" added when absent): classes without a base
// first, then those with one, each group in byte order.
std::vector<std::string> class_order(const ClassMap& classes, const Library& library);
// A class's members in generation order: constructors, other static members, instance members,
// each group in byte order.
std::vector<std::string> member_order(const ClassMembers& members);
// The class's description, or the default one (after the warning "Description of class {name}
// not found").
ClassMeta class_description(const Library& library, std::string_view name);

std::expected<std::string, std::string> generate_runtime_api(const Library& library, utils::HostId host,
                                                             const ExtensionPredicate& predicate);
// The same API in parts, for contexts that make each class, and each method, only when a script
// first uses it: `head` runs in every context (the header line, the event and timer script,
// the methods added to the language's own Math). A global's `script` is a strict-mode global
// script that declares nothing and whose completion value is the class (with its constructor)
// or the object (with Memory's helpers), without methods. A member's `script` is one whose
// completion value is a function that takes the class or object and returns the method, to be
// put on the class (static), its prototype, or the object. Logs as the whole text's generation.
struct RuntimeApiParts {
  struct Member {
    std::string name;           // a validated identifier
    bool on_prototype = false;  // an instance method of a class
    std::string script;
  };
  struct Global {
    std::string name;         // a validated identifier
    std::string script;
    bool enumerable = false;  // an object (a `var` in the whole text), not a class declaration
    std::vector<Member> members;  // in the whole text's order
  };
  std::string head;
  std::vector<Global> globals;  // in the whole text's order: a base class before its derived ones
};
std::expected<RuntimeApiParts, std::string> generate_runtime_api_parts(const Library& library,
                                                                      utils::HostId host,
                                                                      const ExtensionPredicate& predicate);
std::expected<std::string, std::string> generate_typings(const Library& library,
                                                         const std::set<std::string>& enum_names,
                                                         utils::HostId host,
                                                         const ExtensionPredicate& predicate);

// ---- the command map ------------------------------------------------------------------------

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using CommandMap = std::unordered_map<std::string, Command, NameHash, std::equal_to<>>;
// Built on first use from the identified host's merged library; empty (after the error
// "Failed to deserialize file {path}") when it cannot be loaded.
const CommandMap& command_map();
// Tests stand a map of their own in for the host's (null: the host's again); returns the one
// stood in before. The map must outlive its use; no script may look commands up meanwhile.
const CommandMap* set_command_map_for_tests(const CommandMap* map);
// The map of a library (pure): by name, the last command of a name winning.
CommandMap build_command_map(const Library& library);

}  // namespace kivo::definitions
