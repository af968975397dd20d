// The class map both generated texts are built from: which commands become methods, under which
// converted names, and in which order classes and members are written.
//
// Definitions arrive over the network, so every class, member and parameter name is checked
// here after conversion: a command with a name that is not a plain identifier, or that would
// replace a standard global or a class constructor, is left out of the map (and so out of both
// texts) and reported once per offending name.
#include <algorithm>
#include <array>
#include <utility>

#include "definitions/definitions.h"
#include "definitions/internal.h"
#include "utils/log.h"

namespace kivo::definitions {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  const auto end_word = [&](std::size_t end) {
    if (end > start) words.push_back(text.substr(start, end - start));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' || c == '-' || c == ' ') {
      end_word(i);
      start = i + 1;
      continue;
    }
    if (i == start) continue;
    const char previous = text[i - 1];
    const bool boundary =
        (is_lower(previous) && is_upper(c)) || (is_letter(previous) && is_digit(c)) ||
        (is_digit(previous) && is_letter(c)) ||
        // "XYZValue": the last capital of a run starts the next word
        (is_upper(previous) && is_upper(c) && i + 1 < text.size() && is_lower(text[i + 1]));
    if (boundary) {
      end_word(i);
      start = i;
    }
  }
  end_word(text.size());
  return words;
}

std::string join_words(std::string_view text, bool lower_first) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (const auto word : split_words(text)) {
    for (std::size_t i = 0; i < word.size(); ++i)
      out += i == 0 && !(first && lower_first) ? utils::ascii_upper(word[i]) : utils::ascii_lower(word[i]);
    first = false;
  }
  return out;
}

template <typename Range, typename T>
bool contains(const Range& range, const T& value) {
  return std::ranges::find(range, value) != std::ranges::end(range);
}

GameVersion required_version(utils::HostId host) {
  using utils::HostId;
  switch (host) {
    case HostId::Gta3Unreal:
    case HostId::VcUnreal:
    case HostId::SaUnreal:
      return GameVersion::V1_0_DE;
    default:
      return GameVersion::V1_0;
  }
}

bool runs_here(const Command& command, GameVersion version) {
  const auto& platforms = command.platforms;
  const bool platform_ok = platforms.empty() || contains(platforms, Platform::Any) ||
                           contains(platforms, Platform::Pc);
  const auto& versions = command.versions;
  const bool version_ok = versions.empty() || contains(versions, GameVersion::Any) ||
                          contains(versions, version);
  return platform_ok && version_ok && command.class_name && command.member &&
         !command.attrs.is_nop && !command.attrs.is_unsupported;
}

// Functions of the language's own Math object, which the definitions must not hide.
constexpr std::array<std::string_view, 35> kMathFunctions{
    "abs", "acos", "asin", "atan", "atan2", "ceil", "cos", "exp", "floor", "log", "max", "min",
    "pow", "random", "round", "sin", "sqrt", "tan", "clz32", "imul", "sign", "log10", "log2",
    "log1p", "expm1", "cosh", "sinh", "tanh", "acosh", "asinh", "atanh", "hypot", "trunc",
    "fround", "cbrt"};

bool is_math_function(std::string_view member) {
  return contains(kMathFunctions, std::string_view(utils::ascii_lower(member)));
}

// Standard globals a converted class name could spell. A class declaration of one would hide
// it from every script, and NaN or Infinity would stop the whole text from evaluating.
constexpr std::array<std::string_view, 45> kStandardGlobals{
    "AggregateError", "Array", "ArrayBuffer", "Atomics", "BigInt", "BigInt64Array",
    "BigUint64Array", "Boolean", "DataView", "Date", "Error", "EvalError",
    "FinalizationRegistry", "Float16Array", "Float32Array", "Float64Array", "Function",
    "Infinity", "Int16Array", "Int32Array", "Int8Array", "InternalError", "Iterator", "Map",
    "NaN", "Number", "Object", "Promise", "Proxy", "RangeError", "ReferenceError", "Reflect",
    "RegExp", "Set", "SharedArrayBuffer", "String", "Symbol", "SyntaxError", "TypeError",
    "Uint16Array", "Uint32Array", "Uint8Array", "Uint8ClampedArray", "WeakMap", "WeakSet"};

// Reports each offending name of one build once, however many commands carry it.
class Rejections {
 public:
  void report(const Command& command, std::string_view what, std::string_view text,
              std::string_view why) {
    if (!seen_.emplace(std::string(what), std::string(text)).second) return;
    log::error("Left out command {}: its {} {} {}", utils::js_string_literal(command.name), what,
               utils::js_string_literal(text), why);
  }

 private:
  std::set<std::pair<std::string, std::string>> seen_;
};

// Whether the command's names may be written into code; reports the first that may not.
bool names_are_safe(const Command& command, const std::string& class_name,
                    const std::string& member, Rejections& rejections) {
  constexpr std::string_view kNotAName = "is not a valid name";
  if (!internal::is_identifier(class_name)) {
    rejections.report(command, "class", class_name, kNotAName);
    return false;
  }
  if (contains(kStandardGlobals, class_name)) {
    rejections.report(command, "class", class_name, "would hide a standard global");
    return false;
  }
  if (!internal::is_identifier(member)) {
    rejections.report(command, "member", member, kNotAName);
    return false;
  }
  // An instance method by that name would be the class's constructor.
  const bool is_static = command.attrs.is_static || command.attrs.is_constructor;
  if (!is_static && camel_case(member) == "constructor") {
    rejections.report(command, "member", member, "would replace the class constructor");
    return false;
  }
  std::set<std::string> names;
  for (const auto& param : command.input) {
    const std::string name = internal::param_js_name(param.name);
    if (!internal::is_identifier(name)) {
      rejections.report(command, "parameter", param.name, kNotAName);
      return false;
    }
    // A repeated parameter name is a syntax error in strict code.
    if (name != "this" && !names.insert(name).second) {
      rejections.report(command, "parameter", param.name, "is repeated");
      return false;
    }
  }
  return true;
}

// The first description by that name (the host's own come before the shared library's).
const ClassMeta* lookup(const Library& library, std::string_view name) {
  const auto found = std::ranges::find(library.classes, name, &ClassMeta::name);
  return found == library.classes.end() ? nullptr : &*found;
}

}  // namespace

std::string pascal_case(std::string_view text) { return join_words(text, false); }
std::string camel_case(std::string_view text) { return join_words(text, true); }

ClassMap build_class_map(const Library& library, utils::HostId host,
                         const ExtensionPredicate& predicate) {
  const GameVersion version = required_version(host);
  ClassMap classes;
  Rejections rejections;
  const auto add = [&](const Command& command) {
    if (!runs_here(command, version)) return;
    std::string class_name = pascal_case(*command.class_name);
    if (class_name == "Object") class_name = "ScriptObject";
    std::string member = pascal_case(*command.member);
    if (class_name == "Math" && is_math_function(member)) return;
    if (!names_are_safe(command, class_name, member, rejections)) return;
    classes[std::move(class_name)][std::move(member)] = &command;
  };
  for (const auto& extension : library.extensions)
    if (extension.name == "default")
      for (const auto& command : extension.commands) add(command);
  if (predicate)
    for (const auto& extension : library.extensions)
      if (extension.name != "default")
        for (const auto& command : extension.commands)
          if (predicate(command)) add(command);
  return classes;
}

std::vector<std::string> class_order(const ClassMap& classes, const Library& library) {
  std::vector<std::string> names;
  names.reserve(classes.size() + 1);
  for (const auto& [name, members] : classes) names.push_back(name);
  if (!classes.contains("Memory")) names.emplace_back("Memory");
  std::ranges::sort(names);
  std::ranges::stable_partition(names, [&](const std::string& name) {
    const auto meta = internal::find_class(library, name);
    return !meta || !meta->extends;
  });
  return names;
}

std::vector<std::string> member_order(const ClassMembers& members) {
  const auto group = [](const Command& command) {
    if (command.attrs.is_constructor && !command.attrs.is_static) return 0;
    return command.attrs.is_static ? 1 : 2;
  };
  std::vector<std::pair<int, std::string>> keyed;
  keyed.reserve(members.size());
  for (const auto& [name, command] : members) keyed.emplace_back(group(*command), name);
  std::ranges::sort(keyed);
  std::vector<std::string> names;
  names.reserve(keyed.size());
  for (auto& [group_index, name] : keyed) names.push_back(std::move(name));
  return names;
}

ClassMeta class_description(const Library& library, std::string_view name) {
  const ClassMeta* found = lookup(library, name);
  if (!found) {
    log::warn("Description of class {} not found", name);
    return ClassMeta{.name = std::string(name),
                     .desc = "Class " + std::string(name),
                     .extends = std::nullopt,
                     .constructable = false};
  }
  ClassMeta meta = *found;
  if (meta.extends && !internal::is_identifier(*meta.extends)) {
    log::error("Class {} has the base {}, which is not a valid name; it is written without one",
               name, utils::js_string_literal(*meta.extends));
    meta.extends.reset();
  }
  return meta;
}

namespace internal {

bool is_identifier(std::string_view text) {
  const auto starts = [](char c) { return is_letter(c) || c == '_' || c == '$'; };
  return !text.empty() && starts(text.front()) &&
         std::ranges::all_of(text, [&](char c) { return starts(c) || is_digit(c); });
}

std::string param_js_name(std::string_view name) {
  if (name == "self") return "this";
  std::string js_name = "_";
  js_name += name;
  return js_name;
}

std::optional<ClassMeta> find_class(const Library& library, std::string_view name) {
  const ClassMeta* found = lookup(library, name);
  if (!found) return std::nullopt;
  ClassMeta meta = *found;
  if (meta.extends && !is_identifier(*meta.extends)) meta.extends.reset();
  return meta;
}

}  // namespace internal

}  // namespace kivo::definitions
