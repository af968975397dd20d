// Decoding rules: a required field that is missing, null or of another type fails the whole
// document; an optional one that is absent, null or of another type takes its default. The
// command's "id" is the exception: a string that is not a 16-bit hexadecimal number fails the
// document, since an opcode read wrongly would call the wrong command.
#include <atomic>
#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "definitions/definitions.h"
#include "definitions/internal.h"
#include "utils/log.h"

namespace kivo::definitions {

namespace {

using json = nlohmann::json;

// A failure's location ("extensions[2].commands[5]") and what is wrong there.
struct Failure {
  // Built from the inside out: the decoder that finds the fault leaves this empty, and callers
  // that know the enclosing field add their part in front.
  std::string where;
  std::string what;
};
// Either the decoded value or the first failure met; decoding stops there, so a document never
// reports more than one fault.
template <typename T>
using Decoded = std::expected<T, Failure>;

// Prefixes the failure's location with the enclosing field ("meta", "commands[5]").
std::unexpected<Failure> inside(std::string where, Failure failure) {
  // The outer field goes in front with a dot: "commands[5]" wrapped in "extensions[2]" becomes
  // "extensions[2].commands[5]". An empty inner location means the fault is in the element itself,
  // and skipping it avoids a trailing dot.
  if (!failure.where.empty()) where += "." + failure.where;
  return std::unexpected(Failure{std::move(where), std::move(failure.what)});
}
// For an element of an array; the index counts from zero, so "commands[0]" is the first command.
std::unexpected<Failure> inside(std::string_view field, std::size_t index, Failure failure) {
  return inside(fmt::format("{}[{}]", field, index), std::move(failure));
}

// The location stays empty because this function only knows the key. Callers holding an element of
// an array, or the "meta" object, add the location through `inside`.
std::unexpected<Failure> missing(const char* key, std::string_view kind) {
  return std::unexpected(Failure{{}, fmt::format("\"{}\" is missing or not {}", key, kind)});
}

// The value of the field; null when it is absent or null.
const json* field(const json& object, const char* key) {
  // The returned pointer refers into the parsed document, so it must not outlive it. Folding null
  // into absent here is what lets the decoders below treat both cases alike.
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

Decoded<std::string> required_string(const json& object, const char* key) {
  const json* value = field(object, key);
  if (!value || !value->is_string()) return missing(key, "a string");
  return value->get_ref<const std::string&>();
}

// A value of another type is dropped without a log line, so a number given as "short_desc" reads
// the same as no description.
std::optional<std::string> optional_string(const json& object, const char* key) {
  const json* value = field(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>();
}

// Only a JSON true counts; 1 and "true" both give false, as does an absent field.
bool optional_bool(const json& object, const char* key) {
  const json* value = field(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

// The array's elements; none when the field is absent or not an array.
const json::array_t* optional_array(const json& object, const char* key) {
  // The pointer refers into the document. An empty array gives a non-null pointer to no elements,
  // which the callers handle like an absent field.
  const json* value = field(object, key);
  return value && value->is_array() ? &value->get_ref<const json::array_t&>() : nullptr;
}

// Applied to class names, to "extends" and to custom parameter types alike. Renaming in only some
// of those places would leave references to a class that no longer has that name.
std::string script_object(std::string name) {
  return name == "Object" ? std::string("ScriptObject") : std::move(name);
}

// Hexadecimal digits after an optional "+", the value within 16 bits.
std::optional<std::uint16_t> parse_opcode(std::string_view text) {
  // The hexadecimal value can be wider than an opcode, so the range is checked before narrowing:
  // "FFFF" (65535) passes, while "10000" (65536) is refused instead of being cut down to 0.
  const std::optional<std::uint32_t> value = utils::parse_hex(text);
  if (!value || *value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// Never fails: a missing or non-string "type" gives a default ParamType, and a name that is not
// built in is taken as a class name.
ParamType param_type(const json& param) {
  const json* value = field(param, "type");
  if (!value || !value->is_string()) return {};
  const auto& name = value->get_ref<const std::string&>();
  using Kind = ParamType::Kind;
  // Names are compared exactly, case included, so "Int" would not match "int" and would end up as
  // a custom type. Several names share a kind, and the original name is not kept for these.
  static constexpr std::array<std::pair<std::string_view, Kind>, 13> kSimple{{
      {"int", Kind::Int},
      {"label", Kind::Int},
      {"model_any", Kind::Int},
      {"model_char", Kind::Int},
      {"model_object", Kind::Int},
      {"model_vehicle", Kind::Int},
      {"float", Kind::Float},
      {"string", Kind::String},
      {"gxt_key", Kind::String},
      {"zone_key", Kind::String},
      {"bool", Kind::Bool},
      {"boolean", Kind::Bool},
      {"arguments", Kind::Arguments},
  }};
  for (const auto& [text, kind] : kSimple)
    if (name == text) return ParamType{.kind = kind, .components = 0, .class_name = {}};
  // Kept out of the table because it is the one type with a component count other than zero.
  if (name == "Vector3") return ParamType{.kind = Kind::Vector, .components = 3, .class_name = {}};
  // The name is stored without checking that the library declares such a class. It goes through
  // the same renaming as declared classes, so the two still match.
  return ParamType{.kind = Kind::Custom, .components = 0, .class_name = script_object(name)};
}

ParamSource param_source(const json& param) {
  static constexpr std::array<std::pair<std::string_view, ParamSource>, 6> kSources{{
      {"any", ParamSource::Any},
      {"var_any", ParamSource::VarAny},
      {"var_global", ParamSource::VarGlobal},
      {"var_local", ParamSource::VarLocal},
      {"literal", ParamSource::Literal},
      {"pointer", ParamSource::Pointer},
  }};
  // An absent source and an unrecognised one both end as Any, and neither is logged.
  if (const auto text = optional_string(param, "source"))
    for (const auto& [name, source] : kSources)
      if (*text == name) return source;
  return ParamSource::Any;
}

Decoded<CommandParam> decode_param(const json& value) {
  if (!value.is_object()) return std::unexpected(Failure{{}, "not an object"});
  // The name is the one required field of a parameter; its type and source fall back to defaults.
  auto name = required_string(value, "name");
  if (!name) return std::unexpected(name.error());
  return CommandParam{*std::move(name), param_type(value), param_source(value)};
}

// The list as a whole is optional, but its elements are not: an absent "input" gives no
// parameters, while one element without a name fails the document.
Decoded<std::vector<CommandParam>> decode_params(const json& command, const char* key) {
  std::vector<CommandParam> params;
  const auto* values = optional_array(command, key);
  if (!values) return params;
  params.reserve(values->size());
  for (std::size_t i = 0; i < values->size(); ++i) {
    auto param = decode_param((*values)[i]);
    // The key doubles as the location, so a bad second input parameter is reported as "input[1]".
    if (!param) return inside(key, i, std::move(param.error()));
    params.push_back(*std::move(param));
  }
  return params;
}

// A list of names decoded through `table`. A value that is not an array of strings gives the
// empty list; so does an unknown name, which is logged (the command stays usable everywhere).
template <typename T, std::size_t N>
std::vector<T> decode_names(const json& command, const char* key,
                            const std::array<std::pair<std::string_view, T>, N>& table,
                            std::string_view unknown_message) {
  const auto* values = optional_array(command, key);
  if (!values) return {};
  // Types are checked over the whole list first, because taking a string reference from a value of
  // another type would throw in the loop below.
  for (const auto& value : *values)
    if (!value.is_string()) return {};
  std::vector<T> decoded;
  decoded.reserve(values->size());
  for (const auto& value : *values) {
    const auto& name = value.get_ref<const std::string&>();
    const auto match =
        std::ranges::find(table, std::string_view(name), &std::pair<std::string_view, T>::first);
    // One unknown name discards the names already decoded too: with "pc" followed by an unknown
    // name the result is empty, not just Pc. Later names are not looked at, so at most one is
    // logged per list.
    if (match == table.end()) {
      // The message arrives as a parameter, so its format can't be checked at compile time; it
      // must hold a placeholder for one argument, the name.
      log::error(fmt::runtime(unknown_message), name);
      return {};
    }
    decoded.push_back(match->second);
  }
  return decoded;
}

constexpr std::array<std::pair<std::string_view, Platform>, 4> kPlatforms{{
    {"any", Platform::Any},
    {"pc", Platform::Pc},
    {"console", Platform::Console},
    {"mobile", Platform::Mobile},
}};
constexpr std::array<std::pair<std::string_view, GameVersion>, 3> kVersions{{
    {"any", GameVersion::Any},
    {"1.0", GameVersion::V1_0},
    {"1.0 [DE]", GameVersion::V1_0_DE},
}};

// A flag that is missing or not a boolean is false by itself and does not affect the others. An
// "attrs" that is not an object gives a default Attr.
Attr decode_attrs(const json& command) {
  const json* attrs = field(command, "attrs");
  if (!attrs || !attrs->is_object()) return {};
  return Attr{
      .is_branch = optional_bool(*attrs, "is_branch"),
      .is_condition = optional_bool(*attrs, "is_condition"),
      .is_constructor = optional_bool(*attrs, "is_constructor"),
      .is_destructor = optional_bool(*attrs, "is_destructor"),
      .is_keyword = optional_bool(*attrs, "is_keyword"),
      .is_nop = optional_bool(*attrs, "is_nop"),
      .is_overload = optional_bool(*attrs, "is_overload"),
      .is_segment = optional_bool(*attrs, "is_segment"),
      .is_static = optional_bool(*attrs, "is_static"),
      .is_unsupported = optional_bool(*attrs, "is_unsupported"),
      .is_positional = optional_bool(*attrs, "is_positional"),
  };
}

// Fields are decoded in a fixed order and the first failure returns at once, so a command with
// both a bad "id" and no name is reported for its "id".
Decoded<Command> decode_command(const json& value) {
  if (!value.is_object()) return std::unexpected(Failure{{}, "not an object"});
  Command command;
  // An id that is absent, null or not a string leaves the command without an opcode and is no
  // failure. Only a string is held to the 16-bit rule.
  if (const json* id = field(value, "id"); id && id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    command.id = parse_opcode(text);
    if (!command.id)
      return std::unexpected(
          Failure{{}, fmt::format("\"id\" \"{}\" is not a 16-bit hexadecimal number", text)});
  }
  auto name = required_string(value, "name");
  if (!name) return std::unexpected(name.error());
  command.name = *std::move(name);
  // A fraction such as 2.0 is not an integer to the JSON library, so it leaves the count at its
  // default.
  if (const json* count = field(value, "num_params"); count && count->is_number_integer()) {
    // The JSON parser stores integers without a minus sign as unsigned and negative ones as
    // signed, so each kind is read through its own type.
    if (count->is_number_unsigned()) {
      const auto unsigned_count = count->get<std::uint64_t>();
      // Guards the conversion to the signed field: 9223372036854775807 is stored, while
      // 9223372036854775808 leaves the default in place instead of turning negative.
      if (unsigned_count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        command.num_params = static_cast<std::int64_t>(unsigned_count);
    } else {
      command.num_params = count->get<std::int64_t>();
    }
  }
  // An absent description becomes empty text, whereas the class and member below keep the
  // difference between absent and empty.
  command.short_desc = optional_string(value, "short_desc").value_or(std::string());
  command.class_name = optional_string(value, "class");
  command.member = optional_string(value, "member");
  command.attrs = decode_attrs(value);
  auto input = decode_params(value, "input");
  if (!input) return std::unexpected(std::move(input.error()));
  command.input = *std::move(input);
  auto output = decode_params(value, "output");
  if (!output) return std::unexpected(std::move(output.error()));
  command.output = *std::move(output);
  command.platforms = decode_names(value, "platforms", kPlatforms, "Unknown platform name {}");
  command.versions = decode_names(value, "versions", kVersions, "Unknown version {}");
  return command;
}

Decoded<Extension> decode_extension(const json& value) {
  if (!value.is_object()) return std::unexpected(Failure{{}, "not an object"});
  Extension extension;
  auto name = required_string(value, "name");
  if (!name) return std::unexpected(name.error());
  extension.name = *std::move(name);
  // Required, unlike a command's parameter lists: an extension with no commands must still give an
  // empty array.
  const json* commands = field(value, "commands");
  if (!commands || !commands->is_array()) return missing("commands", "an array");
  extension.commands.reserve(commands->size());
  for (std::size_t i = 0; i < commands->size(); ++i) {
    auto command = decode_command((*commands)[i]);
    if (!command) return inside("commands", i, std::move(command.error()));
    extension.commands.push_back(*std::move(command));
  }
  return extension;
}

Decoded<ClassMeta> decode_class(const json& value) {
  if (!value.is_object()) return std::unexpected(Failure{{}, "not an object"});
  auto name = required_string(value, "name");
  if (!name) return std::unexpected(name.error());
  const json* constructable = field(value, "constructable");
  if (!constructable || !constructable->is_boolean()) return missing("constructable", "a boolean");
  ClassMeta meta{.name = script_object(*std::move(name)),
                 .desc = optional_string(value, "desc"),
                 .extends = optional_string(value, "extends"),
                 .constructable = constructable->get<bool>()};
  // The base class is renamed by the same rule as the class itself, so a class extending "Object"
  // still points at the one now called "ScriptObject".
  if (meta.extends) meta.extends = script_object(*std::move(meta.extends));
  return meta;
}

Decoded<Meta> decode_meta(const json& document) {
  const json* value = field(document, "meta");
  if (!value || !value->is_object()) return missing("meta", "an object");
  const json* last_update = field(*value, "last_update");
  // A negative number, a fraction or a number in quotes fails here. The helper names only the key,
  // so "meta" is added to make the location complete.
  if (!last_update || !last_update->is_number_unsigned())
    return inside("meta", missing("last_update", "an unsigned integer").error());
  auto url = required_string(*value, "url");
  if (!url) return inside("meta", std::move(url.error()));
  auto version = required_string(*value, "version");
  if (!version) return inside("meta", std::move(version.error()));
  return Meta{last_update->get<std::uint64_t>(), *std::move(url), *std::move(version)};
}

// Goes through "meta", then "extensions", then "classes", and hands back a library only when all
// three decoded; nothing partly filled reaches the caller.
Decoded<Library> decode_library(const json& document) {
  if (!document.is_object()) return std::unexpected(Failure{{}, "the document is not an object"});
  Library library;
  auto meta = decode_meta(document);
  if (!meta) return std::unexpected(std::move(meta.error()));
  library.meta = *std::move(meta);

  const json* extensions = field(document, "extensions");
  if (!extensions || !extensions->is_array()) return missing("extensions", "an array");
  library.extensions.reserve(extensions->size());
  for (std::size_t i = 0; i < extensions->size(); ++i) {
    auto extension = decode_extension((*extensions)[i]);
    if (!extension) return inside("extensions", i, std::move(extension.error()));
    library.extensions.push_back(*std::move(extension));
  }

  // Absent or not an array means no classes, but once the array is there, one malformed entry
  // fails the whole document.
  if (const auto* classes = optional_array(document, "classes")) {
    library.classes.reserve(classes->size());
    for (std::size_t i = 0; i < classes->size(); ++i) {
      auto meta_class = decode_class((*classes)[i]);
      if (!meta_class) return inside("classes", i, std::move(meta_class.error()));
      library.classes.push_back(*std::move(meta_class));
    }
  }
  return library;
}

}  // namespace

std::expected<Library, std::string> parse_library(std::string_view json_text) {
  // With exceptions off, bad JSON gives a discarded value instead of throwing, and that has to be
  // checked before the document is decoded.
  const json document = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  auto library = decode_library(document);
  if (!library) {
    const Failure& failure = library.error();
    // Faults at the top level have no location and stand alone; others read like:
    // extensions[0].commands[2]: "name" is missing or not a string.
    return std::unexpected(
        failure.where.empty() ? failure.what : fmt::format("{}: {}", failure.where, failure.what));
  }
  return *std::move(library);
}

// The host library keeps its own meta, so its version is unaffected. Shared extensions must go
// last: the command map lets later entries win, so a shared command replaces a host command of the
// same name.
void merge_shared(Library& host_library, Library shared) {
  host_library.extensions.insert(host_library.extensions.end(),
                                 std::make_move_iterator(shared.extensions.begin()),
                                 std::make_move_iterator(shared.extensions.end()));
  host_library.classes.insert(host_library.classes.end(),
                              std::make_move_iterator(shared.classes.begin()),
                              std::make_move_iterator(shared.classes.end()));
}

std::expected<Library, std::string> Library::load(const fs::path& path) {
  // The shared file depends on the process's own host and config directory, not on `path`, so
  // loading another host's file here still follows the running host's choice.
  auto library = internal::load_library(path, internal::process_site().shared_path());
  if (!library) return std::unexpected(std::move(library.error().message));
  return *std::move(library);
}

namespace {
// Does not own the map; whoever sets it keeps it alive while it is in use.
std::atomic<const CommandMap*> g_map_for_tests{nullptr};
}  // namespace

// Returns the previous pointer so that a test can put it back; passing null brings the real map
// back into use.
const CommandMap* set_command_map_for_tests(const CommandMap* map) { return g_map_for_tests.exchange(map); }

CommandMap build_command_map(const Library& library) { return internal::build_command_map(library); }

// Never destroyed: script threads look commands up until the process ends.
const CommandMap& command_map() {
  // Looked at on every call and before the static below, so a map set before the first lookup
  // keeps the definitions file from being read at all.
  if (const CommandMap* stand_in = g_map_for_tests.load(std::memory_order_acquire)) return *stand_in;
  // The language runs this initialiser once, and other threads making their first call meanwhile
  // wait for it. The result is kept even when loading failed, so a definitions file that arrives
  // later is not picked up; it must be in place before the first call.
  static const CommandMap* map = new CommandMap([] {
    const fs::path path = definitions_path(utils::host_id());
    auto library = internal::load_library(path, internal::process_site().shared_path());
    if (!library) {
      if (library.error().unreadable)
        log::error("Can't read the definitions file {}: {}", utils::display_path(path),
                   library.error().message);
      else
        log::error("Failed to deserialize file {}", utils::display_path(path));
      // An empty map rather than a failure: callers always get a valid reference, and their
      // lookups find nothing.
      return CommandMap{};
    }
    return internal::build_command_map(*library);
  }());
  return *map;
}

namespace internal {

std::expected<Library, LoadError> load_library(const fs::path& path,
                                               const std::optional<fs::path>& shared) {
  const auto text = utils::read_file(path);
  // The flag records which stage failed, since `command_map` words its log line differently for a
  // file it can't read and one that does not decode.
  if (!text) return std::unexpected(LoadError{true, text.error().message});
  auto library = parse_library(*text);
  if (!library) return std::unexpected(LoadError{false, std::move(library.error())});
  if (!shared) return *std::move(library);
  // A missing or broken shared file only costs its commands; the host's own still load.
  const auto shared_text = utils::read_file(*shared);
  // A shared file that does not exist is an ordinary case and stays silent; other read errors are
  // logged, and loading goes on with the host's library.
  if (!shared_text && shared_text.error().kind != utils::ReadErrorKind::NotFound)
    log::error("Can't read the shared definitions file {}: {}", utils::display_path(*shared),
               shared_text.error().message);
  // The shared text is decoded completely before merging, so its contents are added as a whole or
  // not at all.
  if (shared_text)
    if (auto shared_library = parse_library(*shared_text))
      merge_shared(*library, *std::move(shared_library));
  return *std::move(library);
}

CommandMap build_command_map(const Library& library) {
  CommandMap map;
  // Extensions are walked in stored order and a repeated name overwrites the earlier entry: if
  // extensions 0 and 3 both define a command, the one from 3 stays. This is where the order set by
  // `merge_shared` takes effect.
  for (const auto& extension : library.extensions)
    for (const auto& command : extension.commands) map.insert_or_assign(command.name, command);
  return map;
}

}  // namespace internal

}  // namespace kivo::definitions
