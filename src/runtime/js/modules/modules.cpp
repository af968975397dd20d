#include "runtime/js/modules/modules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/js/context.h"
#include "runtime/js/js.h"
#include "runtime/js/value.h"
#include "runtime/ts/ts.h"
#include "utils/log.h"

namespace kivo::runtime::js {
namespace {

namespace fs = std::filesystem;

struct PluginLoader {
  utils::Glob glob;
  PluginLoaderCallback callback;
};

struct PluginLoaders {
  std::mutex mutex;
  std::vector<PluginLoader> loaders;
};

// Never destroyed: registrations live until the process ends.
PluginLoaders& plugin_loaders() {
  static auto* instance = new PluginLoaders();
  return *instance;
}

constexpr const char* kScriptGlobs[] = {"*.js", "*.ts", "*.mjs", "*.mts", "*.json"};

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool directory_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

std::string extension_of(const std::string& name) {
  const fs::path path = utils::path_from_utf8(name);
  const std::string extension = utils::path_to_utf8(path.extension()).value_or("");
  return extension.empty() ? extension : extension.substr(1);
}

// Compiles module source under `name`; on a compile error the exception is pending.
std::expected<JSValue, LoadFailure> compile(JSContext* context, const std::string& source,
                                            const std::string& name) {
  JSValue module = JS_Eval(context, source.c_str(), source.size(), name.c_str(),
                           JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(module)) return std::unexpected(LoadFailure{false, std::nullopt});
  return module;
}

// Parsed values of JSON modules between loading and evaluation, when the module's
// initialiser exports them. This thread's script only. A plain pointer, freed by
// drop_pending_json_values: a thread-local object with a destructor is run on freed memory at
// thread exit by the Windows toolchain.
using JsonValues = std::vector<std::pair<JSModuleDef*, JSValue>>;
thread_local JsonValues* tls_json_values = nullptr;

int export_json_value(JSContext* context, JSModuleDef* module) {
  if (!tls_json_values) return -1;
  const auto found = std::ranges::find(*tls_json_values, module, &JsonValues::value_type::first);
  if (found == tls_json_values->end()) return -1;
  const JSValue value = found->second;
  tls_json_values->erase(found);
  return JS_SetModuleExport(context, module, "default", value);  // takes the value
}

// JSON semantics, not JavaScript ones: the text is parsed as JSON (so "__proto__" stays a key
// and nothing after the value is accepted) and the parsed value is the default export.
std::expected<JSValue, LoadFailure> text_to_module(JSContext* context, const std::string& text,
                                                   const std::string& name) {
  if (text.find('\0') != std::string::npos || !nlohmann::json::accept(text))
    return std::unexpected(LoadFailure{true, "Invalid JSON input"});
  JsValue value(context, JS_ParseJSON(context, text.c_str(), text.size(), name.c_str()));
  if (value.is_exception()) return std::unexpected(LoadFailure{false, std::nullopt});  // too deep
  JSModuleDef* module = JS_NewCModule(context, name.c_str(), export_json_value);
  if (!module || JS_AddModuleExport(context, module, "default") < 0)
    return std::unexpected(LoadFailure{false, std::nullopt});
  if (!tls_json_values) tls_json_values = new JsonValues();
  tls_json_values->emplace_back(module, value.release());
  // The engine's module list keeps its own reference; this one is the caller's.
  return JS_DupValue(context, JS_MKPTR(JS_TAG_MODULE, module));
}

// Decoding a module's map costs more than reading its output from the disk cache, and most
// modules never report an error: the map is decoded on the first line asked for, on this thread.
// The map's comment is cut off the text: the engine would only read through it (it is the
// longest line by far), and nothing comes after it.
void register_transpiled_map(const std::string& name, std::string& javascript) {
  auto payload = ts::embedded_source_map(javascript);
  if (!payload) {
    if (payload.error() == ts::SourceMapProblem::NoReference) log::info("No source map found");
    else if (payload.error() == ts::SourceMapProblem::NotEmbedded) log::info("No embedded source map found");
    return;
  }
  const std::size_t at = static_cast<std::size_t>(payload->data() - javascript.data());
  const std::size_t line = javascript.find_last_of("\r\n", at);
  const std::size_t comment = line == std::string::npos ? 0 : line + 1;
  struct Lazy {
    std::string payload;
    std::optional<ts::SourceMap> map;  // none until decoded; empty when undecodable
  };
  auto lazy = std::make_shared<Lazy>(Lazy{std::string(*payload), std::nullopt});
  javascript.resize(comment);
  register_source_map(name, [lazy](std::uint32_t line) -> std::optional<std::uint32_t> {
    if (!lazy->map) {
      lazy->map = ts::decode_source_map(lazy->payload).value_or(ts::SourceMap{});
      lazy->payload = std::string();
    }
    return lazy->map->line_source(line);
  });
}

char* normalize_hook(JSContext* context, const char* base, const char* specifier, void* opaque) try {
  const auto* globs = static_cast<const std::vector<utils::Glob>*>(opaque);
  auto resolved = resolve_module(*globs, base ? base : "", specifier ? specifier : "");
  if (!resolved) {
    throw_error(context, resolved.error());
    return nullptr;
  }
  char* copy = static_cast<char*>(js_malloc(context, resolved->size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, resolved->c_str(), resolved->size() + 1);
  return copy;
} catch (...) {  // the engine's frames are C: nothing unwinds through them
  throw_escaped_exception(context);
  return nullptr;
}

JSModuleDef* loader_hook(JSContext* context, const char* name, void*) try {
  JSValue module = load_module(context, name);
  if (JS_IsException(module)) return nullptr;
  auto* definition = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(module));
  JS_FreeValue(context, module);
  return definition;
} catch (...) {
  throw_escaped_exception(context);
  return nullptr;
}

}  // namespace

void add_plugin_loader(utils::Glob glob, PluginLoaderCallback callback) {
  std::lock_guard lock(plugin_loaders().mutex);
  plugin_loaders().loaders.push_back(PluginLoader{std::move(glob), callback});
}

std::vector<utils::Glob> build_glob_list() {
  std::vector<utils::Glob> globs;
  const utils::GlobOptions options{.star_matches_separator = true};
  for (const char* pattern : kScriptGlobs) {
    auto glob = utils::Glob::compile(pattern, options);
    if (glob) globs.push_back(std::move(*glob));
    else log::error("Can't register a glob {}: {}", pattern, glob.error());
  }
  std::lock_guard lock(plugin_loaders().mutex);
  for (const PluginLoader& loader : plugin_loaders().loaders) globs.push_back(loader.glob);
  return globs;
}

std::expected<std::string, std::string> resolve_module(const std::vector<utils::Glob>& globs,
                                                       std::string_view base,
                                                       std::string_view specifier) {
  const auto failure = [&] {
    return std::unexpected(fmt::format("Error resolving module '{}' from '{}'", specifier, base));
  };
  fs::path candidate = utils::path_from_utf8(specifier);
  if (specifier.starts_with('.')) {
    const fs::path base_dir = utils::path_from_utf8(base).parent_path();
    if (!base_dir.empty()) candidate = utils::absolute_normal(base_dir / candidate);
  }
  std::optional<fs::path> result;
  if (directory_exists(candidate)) {
    for (const char* index : {"index.js", "index.ts", "index.mts", "index.mjs"}) {
      if (file_exists(candidate / index)) {
        result = candidate / index;
        break;
      }
    }
  } else if (file_exists(candidate)) {
    const std::string text = utils::path_to_utf8(candidate).value_or("");
    for (const utils::Glob& glob : globs) {
      if (glob.matches(text)) {
        result = candidate;
        break;
      }
    }
  } else if (!candidate.has_extension()) {
    for (const char* extension : {".js", ".mjs", ".ts", ".mts"}) {
      fs::path with_extension = candidate;
      with_extension += extension;
      if (file_exists(with_extension)) {
        result = with_extension;
        break;
      }
    }
  }
  if (!result) return failure();
  auto text = utils::path_to_utf8(*result);
  if (!text) return failure();
  return *text;
}

// Why a file that was read is not loaded: a binary file, or text saved in a legacy code page.
constexpr std::string_view kNotUtf8 = "the file is not UTF-8 text (an editor can save it as UTF-8)";

std::expected<JSValue, LoadFailure> script_loader(JSContext* context, const std::string& name) {
  const fs::path path = utils::absolute_normal(utils::path_from_utf8(name));
  const std::string extension = extension_of(name);
  if (extension != "js" && extension != "mjs" && extension != "ts" && extension != "mts")
    return std::unexpected(LoadFailure{});
  const auto bytes = utils::read_file(path);
  if (!bytes && bytes.error().kind != utils::ReadErrorKind::NotFound)
    return std::unexpected(LoadFailure{true, bytes.error().message});
  const auto directory = utils::path_to_utf8(path.parent_path());
  const auto file = utils::path_to_utf8(path);
  if (!bytes || !directory || !file) return std::unexpected(LoadFailure{});
  if (!utils::is_valid_utf8(*bytes)) return std::unexpected(LoadFailure{true, std::string(kNotUtf8)});
  // On the first line, so that the file's own lines keep their numbers.
  std::string source = fmt::format("const __dirname={};const __filename={};", utils::js_string_literal(*directory),
                                   utils::js_string_literal(*file));
  source += *bytes;
  if (extension == "ts" || extension == "mts") {
    auto javascript = ts::transpile(source, *file);
    if (!javascript) return std::unexpected(LoadFailure{true, javascript.error()});
    register_transpiled_map(name, *javascript);
    source = std::move(*javascript);
  }
  return compile(context, source, name);
}

std::expected<JSValue, LoadFailure> json_loader(JSContext* context, const std::string& name) {
  if (extension_of(name) == "json") {
    const auto text = utils::read_file(utils::path_from_utf8(name));
    if (!text && text.error().kind != utils::ReadErrorKind::NotFound)
      return std::unexpected(LoadFailure{true, text.error().message});
    if (!text) return std::unexpected(LoadFailure{});
    if (!utils::is_valid_utf8(*text)) return std::unexpected(LoadFailure{true, std::string(kNotUtf8)});
    return text_to_module(context, *text, name);
  }
  // The loaders run without the list's lock: a slow one must not hold up other scripts, and one
  // may register a loader itself.
  std::vector<PluginLoader> loaders;
  {
    std::lock_guard lock(plugin_loaders().mutex);
    loaders = plugin_loaders().loaders;
  }
  for (const PluginLoader& loader : loaders) {
    if (!loader.glob.matches(name)) continue;
    char* result = loader.callback(name.c_str());
    if (!result) continue;
    // Ill-formed UTF-8 becomes U+FFFD, one per maximal subpart, as for every other text.
    const std::string text = utils::valid_utf8(result);
    std::free(result);  // the plug-in allocated it with AllocMem
    return text_to_module(context, text, name);
  }
  return std::unexpected(LoadFailure{});
}

JSValue load_module(JSContext* context, const std::string& name) {
  std::vector<std::string> messages;
  for (auto loader : {script_loader, json_loader}) {
    auto module = loader(context, name);
    if (module) return *module;
    if (!module.error().loading) return JS_EXCEPTION;
    if (module.error().message) messages.push_back(*module.error().message);
  }
  std::string text = fmt::format("Error loading module '{}'", name);
  if (!messages.empty()) text += fmt::format(": {}", fmt::join(messages, "\n"));
  // Not the engine's formatted throw: it cuts messages at 255 bytes, mid-path for deep folders.
  return throw_error(context, text);
}

void drop_pending_json_values(JSContext* context) {
  if (!tls_json_values) return;
  for (auto& [module, value] : *tls_json_values) JS_FreeValue(context, value);
  delete std::exchange(tls_json_values, nullptr);
}

void install_module_hooks(JSRuntime* runtime, const std::vector<utils::Glob>* globs) {
  JS_SetModuleLoaderFunc(runtime, normalize_hook, loader_hook, const_cast<std::vector<utils::Glob>*>(globs));
}


}  // namespace kivo::runtime::js
