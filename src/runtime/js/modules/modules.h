// Module resolution and loading for script runtimes: the resolver turns an import specifier
// into a file path, the loaders turn a path into a compiled module (JavaScript and TypeScript
// sources, JSON files, and file types that native plug-ins load).
//
// Everything here runs on the importing script's thread, except the plug-in loader list, which
// is runtime-wide behind its own mutex (held while plug-in callbacks run).
#pragma once

#include <quickjs.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/js/js.h"
#include "utils/utils.h"

namespace kivo::runtime::js {

// The globs a runtime's resolver accepts existing files by: the script extensions and JSON,
// then every plug-in loader's glob at this moment.
std::vector<utils::Glob> build_glob_list();

// The module name for an import, or the resolution error text.
std::expected<std::string, std::string> resolve_module(const std::vector<utils::Glob>& globs,
                                                       std::string_view base,
                                                       std::string_view specifier);

// A loader's failure: a loading error (with an optional message; the next loader is tried), or
// another error whose exception is pending in the context (returned at once).
struct LoadFailure {
  bool loading = true;
  std::optional<std::string> message;
};

// Compiles a JavaScript or TypeScript file as a module (the main module of a script too).
// The result is the compiled module function value.
std::expected<JSValue, LoadFailure> script_loader(JSContext* context, const std::string& name);
// JSON files and plug-in file types, as a module whose default export is the data.
std::expected<JSValue, LoadFailure> json_loader(JSContext* context, const std::string& name);
// The loaders in order; on failure the exception is pending in the context.
JSValue load_module(JSContext* context, const std::string& name);

// Frees the parsed values of JSON modules this thread loaded but never evaluated (an import
// that failed elsewhere); called before the script's context is freed.
void drop_pending_json_values(JSContext* context);

// Installs the resolver and loaders on a script runtime; `globs` must outlive it.
void install_module_hooks(JSRuntime* runtime, const std::vector<utils::Glob>* globs);

}  // namespace kivo::runtime::js
