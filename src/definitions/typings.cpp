// The typings file: TypeScript declarations of the runtime API, for editors and the type checker.
// It is a global declaration file (no import or export at its top level), so scripts see the
// classes without importing anything; enum types are reached through import types.
//
// Definitions come from the network. A name from them is written only when it is an identifier
// (a parameter name that is not one becomes "_"); every other text from them goes into a comment
// it cannot end.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "definitions/definitions.h"
#include "definitions/internal.h"
#include "utils/log.h"

namespace kivo::definitions {

namespace {

// Words that cannot name a parameter in a declaration file ("this" would declare the type of
// `this` instead of a parameter).
constexpr std::array<std::string_view, 45> kReservedWords{
    "arguments", "await",      "break",   "case",    "catch",      "class",     "const",
    "continue",  "debugger",   "default", "delete",  "do",         "else",      "enum",
    "eval",      "export",     "extends", "false",   "finally",    "for",       "function",
    "if",        "implements", "import",  "in",      "instanceof", "interface", "let",
    "new",       "null",       "package", "private", "protected",  "public",    "return",
    "static",    "super",      "switch",  "this",    "throw",      "true",      "try",
    "typeof",    "var",        "void",
};

// A block comment's text: "*/" would end the comment and let the rest run as declarations.
std::string comment_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') out += '\\';
  }
  return out;
}

// Names of one parameter list or result object: a name already taken gets a number, so that
// two unnamed results do not declare "_" twice. Each name remembers the next number to try, so
// a list of n equal names costs n steps, not n squared (a command can have thousands).
class NameList {
 public:
  std::string take(const std::string& name) {
    if (used_.insert(name).second) return name;
    int& n = next_[name];
    if (n == 0) n = 2;
    std::string unique = name + std::to_string(n++);
    while (!used_.insert(unique).second) unique = name + std::to_string(n++);
    return unique;
  }

 private:
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, int> next_;
};

// The member lines of an object's declaration as static members of a class: the runtime API
// sets them on the class itself. Members start at the first indentation level.
std::string static_members(std::string_view lines) {
  std::string out;
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = std::min(lines.find('\n', start), lines.size() - 1) + 1;
    const std::string_view line = lines.substr(start, end - start);
    const bool is_member = line.starts_with("    ") && line.size() > 4 && line[4] != ' ' &&
                           !line.substr(4).starts_with("/**") && !line.substr(4).starts_with("}");
    out += is_member ? "    static " + std::string(line.substr(4)) : std::string(line);
    start = end;
  }
  return out;
}

class Typings {
 public:
  Typings(const Library& library, const ClassMap& classes, const std::set<std::string>& enum_names)
      : library_(library),
        classes_(classes),
        enum_names_(enum_names),
        order_(class_order(classes, library)) {
    // As the runtime API writes them: a class extends only a class declared before it, and Math
    // stays the language's object. Descriptions are taken once, so a missing one warns once.
    for (const auto& name : order_) {
      ClassMeta meta = class_description(library, name);
      Form form;
      const bool is_math = name == "Math";
      if (!is_math && meta.extends && forms_.contains(*meta.extends) &&
          forms_.at(*meta.extends).as_class)
        form.base = meta.extends;
      form.as_class = !is_math && (form.base || meta.constructable);
      form.description = meta.desc.value_or("");
      forms_.emplace(name, std::move(form));
    }
  }

  std::string text() {
    out_ = internal::library_header(library_);
    out_ += internal::kTypingsHead;
    for (const auto& name : order_) write_class(name);
    return std::move(out_);
  }

 private:
  struct Form {
    std::optional<std::string> base;
    bool as_class = false;  // a class declaration, else an interface and a variable
    std::string description;
  };

  std::string type_of(const ParamType& type) const {
    switch (type.kind) {
      case ParamType::Kind::Int: return "int";
      case ParamType::Kind::Float: return "float";
      case ParamType::Kind::String: return "string";
      case ParamType::Kind::Bool: return "boolean";
      case ParamType::Kind::Arguments: return "number[]";
      case ParamType::Kind::Vector: return "Vector3";
      case ParamType::Kind::Custom: break;
    }
    const std::string& name = type.class_name;
    if (!internal::is_identifier(name)) return "unknown";
    if (forms_.contains(name)) return name;
    if (enum_names_.contains(name)) return "import('./enums')." + name;
    return "unknown";
  }

  void write_class(const std::string& name) {
    const Form& form = forms_.at(name);
    const auto& base = form.base;
    const bool as_class = form.as_class;
    out_ += "/** ";
    out_ += comment_text(form.description + "\n * \n * " + library_.meta.url + "/classes/" + name);
    out_ += " */\n";

    if (base)
      out_ += "declare class " + name + " extends " + *base + " {\n";
    else if (as_class)
      out_ += "declare class " + name + " {\n    constructor(handle: number);\n";
    else
      out_ += "\ninterface " + name + " {\n";

    if (name == "Math") out_ += internal::kMathMembers;
    if (name == "Memory")
      out_ += as_class ? static_members(internal::kMemoryMembers) : internal::kMemoryMembers;

    static const ClassMembers kNone;
    const auto found = classes_.find(name);
    const ClassMembers& members = found == classes_.end() ? kNone : found->second;
    // The base's constructors again, so that Derived.Create() is typed as giving a Derived.
    if (base)
      if (const auto base_members = classes_.find(*base); base_members != classes_.end())
        for (const auto& member : member_order(base_members->second)) {
          const Command& command = *base_members->second.at(member);
          if (command.attrs.is_constructor && !members.contains(member))
            write_member(command, member, name, as_class);
        }
    for (const auto& member : member_order(members))
      write_member(*members.at(member), member, name, as_class);

    out_ += "}\n";
    if (!as_class) out_ += "declare var " + name + ": " + name + "\n";
  }

  void write_member(const Command& command, const std::string& member,
                    const std::string& class_name, bool as_class) {
    const Attr& attrs = command.attrs;
    if (!command.short_desc.empty()) {
      std::string doc =
          command.short_desc + "\n    *\n    * " + library_.meta.url + "?q=" + command.name + " ";
      if (command.id) doc += fmt::format("[{:04X}]", *command.id);
      out_ += "    /** " + comment_text(doc) + "*/\n";
    }

    const bool is_static = attrs.is_static || attrs.is_constructor;
    out_ += "    ";
    if (as_class && is_static) out_ += "static ";
    // Object-form members are properties of the object, named as the runtime API defines them.
    out_ += as_class && !is_static ? camel_case(member) : member;

    std::vector<const CommandParam*> inputs;
    for (const auto& input : command.input)
      if (input.name != "self") inputs.push_back(&input);
    NameList input_names;
    out_ += "(";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const CommandParam& input = *inputs[i];
      const bool usable = internal::is_identifier(input.name) &&
                          std::ranges::find(kReservedWords, input.name) == kReservedWords.end();
      if (i > 0) out_ += ", ";
      // Only the last parameter may collect the rest.
      if (input.type.kind == ParamType::Kind::Arguments && i + 1 == inputs.size()) out_ += "...";
      out_ += input_names.take(usable ? input.name : "_") + ": " + type_of(input.type);
    }
    out_ += "): ";

    const auto& outputs = command.output;
    if (outputs.empty()) {
      if (attrs.is_condition)
        out_ += "boolean";
      else if (as_class && !is_static && !attrs.is_destructor)
        out_ += class_name;  // the runtime API returns `this` for chaining
      else
        out_ += "void";
    } else {
      if (outputs.size() == 1) {
        out_ += attrs.is_constructor && as_class ? class_name : type_of(outputs[0].type);
      } else {
        NameList output_names;
        out_ += "{\n";
        for (const auto& output : outputs) {
          const std::string name = internal::is_identifier(output.name) ? output.name : "_";
          out_ += "        " + output_names.take(name) + ": " + type_of(output.type) + ";\n";
        }
        out_ += "    }";
      }
      if (attrs.is_condition) out_ += " | undefined";
    }
    out_ += ";\n";
  }

  const Library& library_;
  const ClassMap& classes_;
  const std::set<std::string>& enum_names_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Form> forms_;
  std::string out_;
};

}  // namespace

std::expected<std::string, std::string> generate_typings(const Library& library,
                                                         const std::set<std::string>& enum_names,
                                                         utils::HostId host,
                                                         const ExtensionPredicate& predicate) {
  const ClassMap classes = build_class_map(library, host, predicate);
  return Typings(library, classes, enum_names).text();
}

}  // namespace kivo::definitions
