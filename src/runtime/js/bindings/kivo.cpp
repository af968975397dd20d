// The KIVO object: versions, command tracing, starting other scripts, and the events of the
// current turn.
#include <quickjs.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <span>

#include "config/config.h"
#include "runtime/shared/shared.h"
#include "runtime/js/bindings/bindings.h"
#include "runtime/js/bindings/common.h"
#include "utils/log.h"

namespace kivo::runtime::js {

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_numeric(std::string_view part) {
  return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part as a decimal number: leading zeros go ("0" stays), however long it is.
std::string decimal(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

}  // namespace

VersionParts version_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_alnum(text[pos])) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && is_alnum(text[pos])) ++pos;
    parts.push_back(text.substr(start, pos - start));
  }
  const auto part = [&](std::size_t index) -> std::optional<std::string> {
    if (index >= parts.size()) return std::nullopt;
    return is_numeric(parts[index]) ? decimal(parts[index]) : std::string(parts[index]);
  };
  VersionParts version{part(0), part(1), part(2), std::nullopt, std::nullopt};
  if (parts.size() > 3 && !is_numeric(parts[3])) {
    version.pre = std::string(parts[3]);
    version.build = part(4);
  } else {
    version.build = part(3);
  }
  return version;
}

namespace {

using namespace bindings;

JSValue optional_string(JSContext* context, const std::optional<std::string>& text) {
  return text ? JS_NewStringLen(context, text->data(), text->size()) : JS_UNDEFINED;
}

JSValue version_to_string(JSContext* context, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  return JS_DupValue(context, data[0]);
}

// { major, minor, patch, pre, build, toString() } for a version text; undefined without one.
JSValue make_version(JSContext* context, const std::optional<std::string>& text) {
  if (!text) return JS_UNDEFINED;
  const VersionParts parts = version_parts(*text);
  JsValue object(context, JS_NewObject(context));
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"major", &parts.major}, {"minor", &parts.minor}, {"patch", &parts.patch},
      {"pre", &parts.pre},     {"build", &parts.build},
  };
  for (const auto& [name, value] : fields)
    if (JS_DefinePropertyValueStr(context, object.get(), name, optional_string(context, *value),
                                  JS_PROP_ENUMERABLE) < 0)
      KIVO_PANIC("failed to define a script binding");
  JsValue whole(context, JS_NewStringLen(context, text->data(), text->size()));
  JSValueConst data[] = {whole.get()};
  // not enumerable: `log(KIVO.version)` shows the parts
  if (JS_DefinePropertyValueStr(context, object.get(), "toString",
                                JS_NewCFunctionData(context, guard<version_to_string>, 0, 0, 1, data), 0) < 0)
    KIVO_PANIC("failed to define a script binding");
  return object.release();
}

JSValue js_trace(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (JSValue error = check_argument_count(context, argc, 1, 1); JS_IsException(error)) return error;
  const int flag = JS_ToBool(context, argv[0]);
  if (flag < 0) return JS_EXCEPTION;
  if (JsScript* script = current_script()) script->base.trace = flag != 0;
  return JS_UNDEFINED;
}

// ---- runScript ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kJsExtensions = {".mjs", ".js", ".ts", ".mts"};
constexpr std::array<std::string_view, 2> kCsExtensions = {".cs", ".s"};

bool ends_with_any(std::string_view text, std::span<const std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return text.ends_with(s); });
}

// The lower-case type name spawn errors give.
const char* type_name(JSContext* context, JSValueConst value) {
  if (JS_IsUndefined(value)) return "undefined";
  if (JS_IsNull(value)) return "null";
  if (JS_IsBool(value)) return "bool";
  if (JS_IsSymbol(value)) return "symbol";
  if (JS_IsBigInt(context, value)) return "bigint";
  if (JS_IsArray(context, value) > 0) return "array";
  if (JS_IsFunction(context, value)) return "function";
  return "object";
}

// The own enumerable properties of `args` as globals of the new script; none when a value is
// neither a number nor a string (the error is thrown).
std::optional<ScriptGlobals> spawn_globals(JSContext* context, JSValueConst args) {
  ScriptGlobals globals;
  if (JS_IsUndefined(args) || JS_IsNull(args)) return globals;
  if (!JS_IsObject(args) || JS_IsFunction(context, args) || JS_IsArray(context, args) > 0) {
    throw_error(context, fmt::format("Unknown argument type {} in spawn", type_name(context, args)));
    return std::nullopt;
  }
  const PropertyNames names(context, args, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY);
  if (!names) return std::nullopt;
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    const JsValue value(context, JS_GetProperty(context, args, names[i]));
    const JsValue key(context, JS_AtomToString(context, names[i]));
    const JsCString key_text(context, key.get());
    if (value.is_exception() || key.is_exception() || !key_text) return std::nullopt;
    if (JS_IsNumber(value.get())) {
      double number = 0;
      JS_ToFloat64(context, &number, value.get());
      globals[key_text.str()] = number;
    } else if (JS_IsString(value.get())) {
      const JsCString text(context, value.get());
      if (!text) return std::nullopt;
      globals[key_text.str()] = text.str();
    } else {
      throw_error(context, fmt::format("Unknown argument type {} in spawn", type_name(context, value.get())));
      return std::nullopt;
    }
  }
  return globals;
}

JSValue js_run_script(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (JSValue error = check_argument_count(context, argc, 1, 2); JS_IsException(error)) return error;
  // Refused before the arguments are looked at; held again around the spawn itself, since
  // converting them runs script code, during which the turn may be lost.
  if (!hold_turn_or_throw(context, 0x15)) return JS_EXCEPTION;
  const JsCString path_text(context, argv[0]);
  if (!path_text) return JS_EXCEPTION;
  const std::string_view path = path_text.view();

  // The file system ends the name at a NUL, after the extension and token checks saw all of it.
  if (path.find('\0') != std::string_view::npos)
    return throw_error(context, "A spawned script's path must not contain a NUL character");
  const bool is_js = ends_with_any(path, kJsExtensions);
  if (!is_js && !ends_with_any(path, kCsExtensions))
    return throw_error(context, "A spawned script's extension must be one of: .mjs, .js, .ts, .mts, .cs, .s");
  if (!is_js && (!config::allow_cs() || config::cs_delegated()))
    return throw_error(context, "Can't spawn a CS script because compiled scripts are delegated or disabled");
  std::optional<ScriptGlobals> globals = spawn_globals(context, argc > 1 ? argv[1] : JS_UNDEFINED);
  if (!globals) return JS_EXCEPTION;

  std::optional<TurnHold> hold = hold_turn_or_throw(context, 0x15);
  if (!hold) return JS_EXCEPTION;
  const JsScript& script = hold->script();
  const utils::fs::path relative = utils::path_from_utf8(path);
  const utils::fs::path file = path.starts_with(".")
                                   ? utils::absolute_normal(script.base.path.parent_path() / relative)
                                   : utils::absolute_normal(relative);
  // A script in its turn acts under the driving thread's hold of the list lock; a boot script
  // runs outside any pass and takes it.
  std::unique_lock<std::mutex> lock;
  if (script.is_boot) lock = std::unique_lock(script_list_lock());
  const ScriptSpawner& spawner = script_spawner();
  if (!spawner.spawn_js || !spawner.spawn_cs) return throw_error(context, "Scripts can't be spawned before the runtime is set up");
  if (!is_js) {
    spawner.spawn_cs(file, /*replace=*/false, *std::move(globals), script.base.path);
    return JS_UNDEFINED;
  }
  if (auto spawned = spawner.spawn_js(file, /*replace=*/false, *std::move(globals), script.base.path); !spawned)
    return throw_error(context, spawned.error());
  return JS_UNDEFINED;
}

// ---- lastEvents -----------------------------------------------------------------------------

JSValue js_last_events_get(JSContext* context, JSValueConst, int) {
  JsValue array(context, JS_NewArray(context));
  JsScript* script = current_script();
  if (!script || !script->last_events) return array.release();
  JsValue global(context, JS_GetGlobalObject(context));
  JsValue json(context, JS_GetPropertyStr(context, global.get(), "JSON"));
  JsValue parse(context, JS_GetPropertyStr(context, json.get(), "parse"));
  std::uint32_t index = 0;
  for (const Event& event : *script->last_events) {
    JsValue object(context, JS_NewObject(context));
    JS_SetPropertyStr(context, object.get(), "name",
                      JS_NewStringLen(context, event.name.data(), event.name.size()));
    JSValue data = JS_UNDEFINED;
    if (event.data) {
      JsValue text(context, JS_NewStringLen(context, event.data->data(), event.data->size()));
      JSValueConst argument = text.get();
      data = JS_Call(context, parse.get(), json.get(), 1, &argument);
      if (JS_IsException(data)) return JS_EXCEPTION;
    }
    JS_SetPropertyStr(context, object.get(), "data", data);
    JS_SetPropertyUint32(context, array.get(), index++, object.release());
  }
  return array.release();
}

// The elements of an assignment to lastEvents as events, in order, into `events`, up to the
// first that is not one: JS_EXCEPTION then (thrown), else JS_UNDEFINED. Runs script code (the
// elements' getters).
JSValue read_events(JSContext* context, JSValueConst value, std::vector<Event>& events) {
  std::int64_t length = 0;
  {
    JsValue length_value(context, JS_GetPropertyStr(context, value, "length"));
    if (length_value.is_exception() || JS_ToInt64(context, &length, length_value.get()) < 0)
      return JS_EXCEPTION;
  }
  for (std::int64_t i = 0; i < length; ++i) {
    JsValue element(context, JS_GetPropertyUint32(context, value, static_cast<std::uint32_t>(i)));
    if (element.is_exception()) return JS_EXCEPTION;
    JsValue name(context, JS_GetPropertyStr(context, element.get(), "name"));
    if (name.is_exception()) return JS_EXCEPTION;
    if (!JS_IsString(name.get())) return throw_error(context, "An event needs a name text");
    JsValue data(context, JS_GetPropertyStr(context, element.get(), "data"));
    if (data.is_exception()) return JS_EXCEPTION;
    Event event{JsCString(context, name.get()).str(), std::nullopt};
    if (JS_IsString(data.get()))
      event.data = JsCString(context, data.get()).str();
    else if (!JS_IsUndefined(data.get()))
      return throw_error(context, "Internal Error: 0x16");
    events.push_back(std::move(event));
  }
  return JS_UNDEFINED;
}

// Queues each element in order; an element that cannot be queued stops the assignment, the
// earlier ones staying queued. They are all read before any is queued, so that no getter runs
// while the turn is held.
JSValue js_last_events_set(JSContext* context, JSValueConst, JSValueConst value, int) {
  if (!hold_turn_or_throw(context, 0x16)) return JS_EXCEPTION;
  std::vector<Event> events;
  const JSValue result = read_events(context, value, events);
  if (events.empty()) return result;
  const std::expected<TurnHold, TurnRefusal> hold = hold_turn();
  // The turn was lost meanwhile: nothing is queued; an error already pending stays (it may be
  // the engine's own stop).
  if (!hold) return JS_IsException(result) ? result : throw_halt(context);
  for (Event& event : events) push_event(std::move(event));
  return result;
}

void define_constant(JSContext* context, JSValueConst object, const char* name, JSValue value) {
  if (JS_DefinePropertyValueStr(context, object, name, value, JS_PROP_ENUMERABLE) < 0)
    KIVO_PANIC("failed to define a script binding");
}

}  // namespace

namespace bindings {

void define_kivo_object(JSContext* context, JSValueConst global) {
  JsValue kivo(context, JS_NewObject(context));
  JsValue debug(context, JS_NewObject(context));
  define_function<js_trace>(context, debug.get(), "trace", 1);
  define(context, kivo.get(), "debug", debug.release());
  define_constant(context, kivo.get(), "version", make_version(context, std::string(kVersion)));
  define_constant(context, kivo.get(), "apiVersion", make_version(context, api_version()));
  define_constant(context, kivo.get(), "hostVersion", make_version(context, utils::host_version()));
  define_function<js_run_script>(context, kivo.get(), "runScript", 2);
  static const JSCFunctionListEntry events[] = {
      accessor("lastEvents", JS_PROP_ENUMERABLE, 0, guard<js_last_events_get>, guard<js_last_events_set>),
  };
  define_accessors(context, kivo.get(), events, 1);
  define(context, global, "KIVO", kivo.release());
}

}  // namespace bindings

}  // namespace kivo::runtime::js
