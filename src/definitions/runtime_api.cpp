// The runtime API: JavaScript giving every command class a class (constructable ones, whose
// instances stand for a handle) or an object, each method forwarding to `native` and wrapping
// handle results in their class.
//
// Only validated identifiers from the definitions are written as code (build_class_map left out
// the rest); command and output names are written as string literals and the version as comment
// text, so no definition can change what the generated code does.
#include <algorithm>
#include <set>

#include "definitions/definitions.h"
#include "definitions/internal.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::definitions {

namespace {


// Gives an instance the handle it stands for wherever a number is expected.
constexpr std::string_view kHandleConstructor =
    "    constructor(handle) {\n"
    "        this.valueOf = () => +handle;\n"
    "    }\n";

// Appends what a variadic method received after the command name (and object) in `args`.
constexpr std::string_view kArgumentsLoop =
    "        for (var i = 0; i < arguments.length; i++) {\r\n"
    "            args.push(arguments[i]);\r\n"
    "        }\r\n";

struct ClassSite {
  const std::string& name;
  bool class_form;                      // a class declaration, else a plain object
  const std::set<std::string>& known;   // every class of the text
};

bool is_known_class(const ParamType& type, const std::set<std::string>& known) {
  return type.kind == ParamType::Kind::Custom && known.contains(type.class_name);
}

// A method: its property name, whether it belongs on the prototype, its parameter list and its
// body (the statements after the opening brace, up to the closing one).
struct MethodText {
  std::string name;
  bool on_prototype = false;
  std::string params;
  std::string body;
};

MethodText method_text(const ClassSite& site, const std::string& member, const Command& command) {
  const Attr& attrs = command.attrs;
  const bool is_static = attrs.is_static || attrs.is_constructor;
  const std::string_view indent = site.class_form ? "        " : "    ";

  MethodText method;
  method.on_prototype = site.class_form && !is_static;
  method.name = method.on_prototype ? camel_case(member) : member;
  if (method.on_prototype && command.input.empty())
    log::error("Method {} should have at least one input parameter.", member);

  std::vector<std::string> names;
  names.reserve(command.input.size());
  bool variadic = false;
  for (const auto& param : command.input) {
    names.push_back(internal::param_js_name(param.name));
    variadic = variadic || param.type.kind == ParamType::Kind::Arguments;
  }
  for (const auto& name : names) {
    if (name == "this") continue;
    if (!method.params.empty()) method.params += ", ";
    method.params += name;
  }

  std::string& out = method.body;
  const std::string command_literal = utils::js_string_literal(command.name);
  if (variadic) {
    out += "        var args = [" + command_literal + (site.class_form ? ", this];\r\n" : "];\r\n");
    out += kArgumentsLoop;
  }

  out += indent;
  const auto class_output = std::ranges::find_if(command.output, [&](const CommandParam& output) {
    return is_known_class(output.type, site.known);
  });
  const bool wraps = class_output != command.output.end();
  // the class results are wrapped in; a constructor's own class, so derived classes build theirs
  std::string wrapper;
  if (wraps)
    wrapper = attrs.is_constructor && site.class_form ? "this" : class_output->type.class_name;
  const bool keeps_result = wraps && (command.output.size() >= 2 || attrs.is_condition);
  if (!command.output.empty() || attrs.is_condition || attrs.is_constructor) {
    if (keeps_result)
      out += "var __result = ";
    else if (wraps)
      out += "return new " + wrapper + "(";
    else
      out += "return ";
  }

  if (variadic) {
    out += "native(...args";
  } else {
    out += "native(" + command_literal;
    for (const auto& name : names) out += ", " + name;
  }

  if (!wraps) {
    out += ");";
  } else if (attrs.is_condition && command.output.size() == 1) {
    out += ");\n";
    out += indent;
    out += "if (__result) return new " + wrapper + "(__result);";
  } else if (command.output.size() == 1) {
    out += "));";
  } else {
    out += ");\n";
    for (const auto& output : command.output) {
      if (!is_known_class(output.type, site.known)) continue;
      const std::string key = "__result[" + utils::js_string_literal(output.name) + "]";
      out += indent;
      out += "if (__result) " + key + " = new " + output.type.class_name + "(" + key + ");\n";
    }
    out += indent;
    out += "return __result;";
  }

  // chaining: a call of a class's method that returns nothing gives the object back
  if (site.class_form && command.output.empty() && !attrs.is_static && !attrs.is_condition &&
      !attrs.is_destructor)
    out += "\n        return this;";
  return method;
}

// The method as the whole text has it: in the class body, or assigned to the object.
void write_method(std::string& out, const ClassSite& site, const MethodText& method) {
  if (site.class_form) {
    out += method.on_prototype ? "    " : "    static ";
    out += method.name + "(" + method.params + ") {\n" + method.body + "\n    };\n";
  } else {
    out += site.name + "." + method.name + " = function (" + method.params + ") {\n" + method.body +
           "\n};\n";
  }
}

// The method alone: a script whose value is a function that takes the class (or object) and
// returns the method, so that the class's name in the body means the class itself, as inside a
// class body. A class's method is written as an object literal's (a method, not a constructor,
// named like the class body's); an object's is the same anonymous function expression.
std::string method_script(const ClassSite& site, const MethodText& method) {
  std::string out = "(function (" + site.name + ") {\nreturn ";
  if (site.class_form)
    out += "{\n    " + method.name + "(" + method.params + ") {\n" + method.body + "\n    }\n}." +
           method.name + ";\n";
  else
    out += "function (" + method.params + ") {\n" + method.body + "\n};\n";
  out += "});\n";
  return out;
}

// One class of the API as the whole text writes it: `open` (the declaration or the object, and
// for an object Memory its helpers), the methods, then `close` (the end of a class body, and
// for a class Memory its helpers).
struct ClassText {
  std::string name;
  bool class_form = false;  // a class declaration, else an object (or the language's Math)
  std::string open;
  std::vector<MethodText> methods;
  std::string close;
};

std::vector<ClassText> class_texts(const Library& library, utils::HostId host,
                                   const ExtensionPredicate& predicate) {
  const ClassMap classes = build_class_map(library, host, predicate);
  const std::vector<std::string> order = class_order(classes, library);
  const std::set<std::string> known(order.begin(), order.end());

  std::vector<ClassText> texts;
  texts.reserve(order.size());
  std::set<std::string> declared;  // class declarations written so far, the only valid bases
  for (const auto& name : order) {
    ClassMeta meta = class_description(library, name);
    const bool is_math = name == "Math";  // the language's own object, extended in place
    if (!is_math && meta.extends && !declared.contains(*meta.extends)) {
      // Extending anything else would fail when the text runs, or construct something else.
      log::error("Class {} extends {}, which is not a class declared before it; it is written "
                 "without a base",
                 name, utils::js_string_literal(*meta.extends));
      meta.extends.reset();
    }
    ClassText text;
    text.name = name;
    text.class_form = !is_math && (meta.extends || meta.constructable);
    if (!is_math) {
      if (meta.extends) {
        text.open += "class " + name + " extends " + *meta.extends + " {\n";
        if (!meta.constructable)
          log::error("Derived class must be constructable, but {} is not", name);
      } else if (meta.constructable) {
        text.open += "class " + name + " {\n";
        text.open += kHandleConstructor;
      } else {
        text.open += "var " + name + " = {};\n";
      }
    }
    if (text.class_form) declared.insert(name);
    if (text.class_form) text.close += "};\n";
    // Statements: inside the object's text, after a class's body.
    if (name == "Memory") (text.class_form ? text.close : text.open) += internal::kMemoryHelpersScript;

    if (const auto members = classes.find(name); members != classes.end()) {
      const ClassSite site{name, text.class_form, known};
      for (const auto& member : member_order(members->second))
        text.methods.push_back(method_text(site, member, *members->second.at(member)));
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace

std::expected<std::string, std::string> generate_runtime_api(const Library& library,
                                                             utils::HostId host,
                                                             const ExtensionPredicate& predicate) {
  const std::set<std::string> no_classes;
  std::string out = internal::library_header(library);
  out += internal::kEventsAndTimersScript;
  for (const ClassText& text : class_texts(library, host, predicate)) {
    out += text.open;
    const ClassSite site{text.name, text.class_form, no_classes};
    for (const MethodText& method : text.methods) write_method(out, site, method);
    out += text.close;
  }
  return out;
}

std::expected<RuntimeApiParts, std::string> generate_runtime_api_parts(
    const Library& library, utils::HostId host, const ExtensionPredicate& predicate) {
  const std::set<std::string> no_classes;
  RuntimeApiParts parts;
  parts.head = internal::library_header(library);
  parts.head += internal::kEventsAndTimersScript;
  for (ClassText& text : class_texts(library, host, predicate)) {
    const ClassSite site{text.name, text.class_form, no_classes};
    // Math's methods go onto the object every context already has.
    if (text.name == "Math") {
      parts.head += text.open;
      for (const MethodText& method : text.methods) write_method(parts.head, site, method);
      parts.head += text.close;
      continue;
    }
    // A function scope keeps the declaration out of the global scope (the class becomes a
    // global property when it is made); its value is the script's completion value. The name
    // is a validated identifier, like every name the text is written with.
    RuntimeApiParts::Global global;
    global.script = "(function () {\n" + text.open + text.close + "return " + text.name + ";\n})();\n";
    global.enumerable = !text.class_form;
    for (const MethodText& method : text.methods)
      global.members.push_back(
          RuntimeApiParts::Member{method.name, method.on_prototype, method_script(site, method)});
    global.name = std::move(text.name);
    parts.globals.push_back(std::move(global));
  }
  return parts;
}

namespace internal {

std::string library_header(const Library& library) {
  // The version is network text in a line comment: each line terminator of the language (CR,
  // LF, U+2028, U+2029) would end the comment, so each becomes a space.
  const std::string version = utils::valid_utf8(library.meta.version);
  std::string out = "// Quorvane Library v";
  out.reserve(out.size() + version.size() + 1);
  for (std::size_t i = 0; i < version.size(); ++i) {
    const std::string_view rest = std::string_view(version).substr(i);
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      out += ' ';
      i += 2;
    } else {
      out += version[i] == '\r' || version[i] == '\n' ? ' ' : version[i];
    }
  }
  out += '\n';
  return out;
}

}  // namespace internal

}  // namespace kivo::definitions
