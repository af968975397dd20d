// Two downloaded enums modules (any bytes, split at the first NUL): the index written over them
// must be a module the script engine compiles, re-exporting only identifiers.
#include <quickjs.h>

#include "definitions/definitions.h"
#include "fuzz_support.h"
#include "utils/utils.h"

namespace {

using namespace kivo;

// Every module the index names is an empty one: the engine resolves imports even when it only
// compiles, and only the index's own syntax is in question here.
JSModuleDef* empty_module(JSContext* context, const char* name, void*) {
  JSValue module = JS_Eval(context, "", 0, name, JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(module)) return nullptr;
  auto* definition = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(module));
  JS_FreeValue(context, module);
  return definition;
}

// One engine for many inputs: making a context costs far more than compiling an index. Each
// compiled module stays listed in its context, so a fresh one replaces it now and then.
class Compiler {
 public:
  Compiler() : runtime_(JS_NewRuntime()) { JS_SetModuleLoaderFunc(runtime_, nullptr, empty_module, nullptr); }

  bool compiles_as_module(const std::string& text) {
    if (!context_ || ++uses_ > 256) {
      if (context_) JS_FreeContext(context_);
      context_ = JS_NewContext(runtime_);
      uses_ = 0;
    }
    JSValue module = JS_Eval(context_, text.c_str(), text.size(), "enums.ts",
                             JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
    const bool ok = !JS_IsException(module);
    if (!ok) {
      JSValue error = JS_GetException(context_);
      const char* message = JS_ToCString(context_, error);
      std::fprintf(stderr, "the index does not compile: %s\n%s\n", message ? message : "?", text.c_str());
      JS_FreeCString(context_, message);
      JS_FreeValue(context_, error);
    }
    JS_FreeValue(context_, module);
    return ok;
  }

 private:
  JSRuntime* runtime_;
  JSContext* context_ = nullptr;
  int uses_ = 0;
};

bool is_identifier(std::string_view name) {
  const auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; };
  if (name.empty() || !head(name[0])) return false;
  for (const char c : name)
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::string_view first = input.text_until(0);
  const std::string_view second = input.rest();
  // The runtime indexes only modules that are UTF-8 text.
  if (!utils::is_valid_utf8(first)) return 0;
  std::vector<std::pair<std::string, std::string_view>> modules{{"gta3.enums.mts", first}};
  if (utils::is_valid_utf8(second)) modules.emplace_back("vc.enums.mts", second);

  const definitions::EnumsIndex index = definitions::enums_index(modules);
  for (const auto& name : index.names) KIVO_FUZZ_CHECK(is_identifier(name));
  static Compiler* compiler = new Compiler();
  KIVO_FUZZ_CHECK(compiler->compiles_as_module(index.text));
  return 0;
}
