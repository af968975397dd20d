// A definitions file as the download delivers it: any bytes. A document that decodes must give
// a runtime API that compiles and evaluates in the script engine (no text from the file can
// change its code), and typings whose declarations do not depend on the file's free text
// (descriptions, addresses, versions and names land only in comments).
#include <quickjs.h>

#include <set>
#include <string>

#include "definitions/definitions.h"
#include "fuzz_support.h"

namespace {

using namespace kivo;

// Bounds the evaluation: the API's top level only declares, so a handful of steps is plenty.
int stop_after_budget(JSRuntime*, void* opaque) {
  auto& budget = *static_cast<int*>(opaque);
  return --budget < 0;
}

// Compiles the text as the runtime does (global, strict) and evaluates it in a bare context with
// a stand-in `native`; false when either fails.
bool compiles_and_runs(const std::string& text) {
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* context = JS_NewContext(runtime);
  int budget = 100000;
  JS_SetInterruptHandler(runtime, stop_after_budget, &budget);
  bool ok = false;
  JSValue function = JS_Eval(context, text.c_str(), text.size(), "<runtime api>",
                             JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(function)) {
    JSValue error = JS_GetException(context);
    const char* message = JS_ToCString(context, error);
    std::fprintf(stderr, "the runtime API does not compile: %s\n", message ? message : "?");
    JS_FreeCString(context, message);
    JS_FreeValue(context, error);
  } else {
    JSValue result = JS_EvalFunction(context, function);  // consumes `function`
    ok = !JS_IsException(result);
    if (!ok) {
      JSValue error = JS_GetException(context);
      const char* message = JS_ToCString(context, error);
      std::fprintf(stderr, "the runtime API does not evaluate: %s\n", message ? message : "?");
      JS_FreeCString(context, message);
      JS_FreeValue(context, error);
    }
    JS_FreeValue(context, result);
  }
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
  return ok;
}

// The text with its comments left out, as the TypeScript scanner sees them (the typings hold
// strings only in import types, which hold no slashes or stars of comments).
std::string without_comments(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      out += ' ';
    } else if (text.substr(i, 2) == "//") {
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The library with every free text replaced by a neutral one of the same emptiness.
definitions::Library neutral(definitions::Library library) {
  const auto blank = [](std::string& text) {
    if (!text.empty()) text = "x";
  };
  blank(library.meta.url);
  blank(library.meta.version);
  for (auto& extension : library.extensions)
    for (auto& command : extension.commands) {
      blank(command.short_desc);
      blank(command.name);
      command.id.reset();
    }
  for (auto& meta : library.classes)
    if (meta.desc) blank(*meta.desc);
  return library;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto library = definitions::parse_library(text);
  if (!library) return 0;
  (void)definitions::build_command_map(*library);

  const auto every = [](const definitions::Command&) { return true; };
  const auto host = utils::HostId::Gta3;
  const auto api = definitions::generate_runtime_api(*library, host, every);
  KIVO_FUZZ_CHECK(api.has_value());
  KIVO_FUZZ_CHECK(compiles_and_runs(*api));

  const std::set<std::string> enums{"PedType", "WeaponType"};
  const auto typings = definitions::generate_typings(*library, enums, host, every);
  const auto plain = definitions::generate_typings(neutral(*library), enums, host, every);
  KIVO_FUZZ_CHECK(typings.has_value() && plain.has_value());
  KIVO_FUZZ_CHECK(without_comments(*typings) == without_comments(*plain));
  return 0;
}
