// The globals every script sees: HOST, exit, log, TIMERA, TIMERB, KIVO, and (not in boot
// scripts) wait and asyncWait. Each binding that needs its script looks it up with
// current_script and, without one, throws "Internal Error: 0x" and its code.
#include <quickjs.h>

#include "runtime/js/bindings/format.h"
#include "runtime/js/context.h"
#include "utils/log.h"

namespace kivo::runtime::js {
namespace {

JSValue no_script(JSContext* context, int code) {
  return throw_error(context, fmt::format("Internal Error: 0x{:02X}", code));
}

JSValue throw_halt(JSContext* context) { return throw_error(context, kHalt); }

void trace(const JsScript& script, std::string_view call) {
  if (script.base.trace && log::enabled(log::Level::Info))
    log::info("[\"{}\"] {}", script.base.name, call);
}

JSValue js_log(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  JsScript* script = current_script();
  if (!script) return no_script(context, 0x01);
  std::optional<std::string> text = format_values(context, argc, argv);
  if (!text) return JS_EXCEPTION;
  log::info("[\"{}\"] {}", script->base.name, *text);
  return JS_UNDEFINED;
}

JSValue js_exit(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (JSValue error = check_argument_count(context, argc, 0, 1); JS_IsException(error)) return error;
  JsScript* script = current_script();
  if (!script) return no_script(context, 0x02);
  if (argc == 1) {
    JsCString reason(context, argv[0]);
    if (!reason) return JS_EXCEPTION;
    log::info("[\"{}\"] Exit reason: {}", script->base.name, reason.view());
  }
  return throw_halt(context);
}

JSValue js_wait(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (JSValue error = check_argument_count(context, argc, 1, 1); JS_IsException(error)) return error;
  JsScript* script = current_script();
  if (!script) return no_script(context, 0x03);
  std::int32_t ms = 0;
  if (JS_ToInt32(context, &ms, argv[0]) < 0) return JS_EXCEPTION;
  trace(*script, fmt::format("wait({})", ms));
  if (script->is_boot) return throw_error(context, "wait/async operations are not supported in boot scripts");
  if (!ScriptContext::of(context).yield_turn(static_cast<std::uint32_t>(ms))) return throw_halt(context);
  return JS_UNDEFINED;
}

JSValue js_async_wait(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (JSValue error = check_argument_count(context, argc, 1, 1); JS_IsException(error)) return error;
  std::int32_t ms = 0;
  if (JS_ToInt32(context, &ms, argv[0]) < 0) return JS_EXCEPTION;
  ScriptContext& script_context = ScriptContext::of(context);
  if (script_context.script().is_boot)
    return throw_error(context, "wait/async operations are not supported in boot scripts");
  JSValue functions[2];
  JSValue promise = JS_NewPromiseCapability(context, functions);
  if (JS_IsException(promise)) return promise;
  script_context.add_async_timer(JsValue(context, functions[0]), JsValue(context, functions[1]),
                                 static_cast<std::uint32_t>(ms));
  return promise;
}

// TIMERA and TIMERB: magic 0 and 1.
JSValue js_timer_get(JSContext* context, JSValueConst, int magic) {
  JsScript* script = current_script();
  if (!script) return JS_NewInt32(context, 0);
  return JS_NewInt32(context, magic == 0 ? script->base.timer_a : script->base.timer_b);
}

JSValue js_timer_set(JSContext* context, JSValueConst, JSValueConst value, int magic) {
  std::int32_t ms = 0;
  if (JS_ToInt32(context, &ms, value) < 0) return JS_EXCEPTION;
  if (JsScript* script = current_script()) (magic == 0 ? script->base.timer_a : script->base.timer_b) = ms;
  return JS_UNDEFINED;
}

JSValue js_trace(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (JSValue error = check_argument_count(context, argc, 1, 1); JS_IsException(error)) return error;
  const int flag = JS_ToBool(context, argv[0]);
  if (flag < 0) return JS_EXCEPTION;
  if (JsScript* script = current_script()) script->base.trace = flag != 0;
  return JS_UNDEFINED;
}

JSValue js_last_events_get(JSContext* context, JSValueConst) {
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

JSValue js_last_events_set(JSContext* context, JSValueConst, JSValueConst value) {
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
    push_event(std::move(event));
  }
  return JS_UNDEFINED;
}

void define(JSContext* context, JSValueConst object, const char* name, JSValue value) {
  if (JS_DefinePropertyValueStr(context, object, name, value, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0)
    KIVO_PANIC("failed to define a script binding");
}

void define_function(JSContext* context, JSValueConst object, const char* name, JSCFunction* function,
                     int length) {
  define(context, object, name, JS_NewCFunction(context, function, name, length));
}

// An accessor from a getter and a setter with a magic value, with the given property flags.
JSCFunctionListEntry accessor(const char* name, int flags, std::int16_t magic,
                              JSValue (*getter)(JSContext*, JSValueConst, int),
                              JSValue (*setter)(JSContext*, JSValueConst, JSValueConst, int)) {
  JSCFunctionListEntry entry{};
  entry.name = name;
  entry.prop_flags = static_cast<std::uint8_t>(flags);
  entry.def_type = JS_DEF_CGETSET_MAGIC;
  entry.magic = magic;
  entry.u.getset.get.getter_magic = getter;
  entry.u.getset.set.setter_magic = setter;
  return entry;
}

JSValue js_last_events_get_magic(JSContext* context, JSValueConst self, int) {
  return js_last_events_get(context, self);
}
JSValue js_last_events_set_magic(JSContext* context, JSValueConst self, JSValueConst value, int) {
  return js_last_events_set(context, self, value);
}

void define_accessors(JSContext* context, JSValueConst object, const JSCFunctionListEntry* entries,
                      int count) {
  // QuickJS keeps the table's pointers: the entries must outlive the context.
  JS_SetPropertyFunctionList(context, object, entries, count);
}

}  // namespace

void register_core_bindings(ScriptContext& script_context, bool async_allowed) {
  JSContext* context = script_context.context();
  JsValue global(context, JS_GetGlobalObject(context));

  const std::string host = host_name_state();
  if (JS_DefinePropertyValueStr(context, global.get(), "HOST",
                                JS_NewStringLen(context, host.data(), host.size()), JS_PROP_ENUMERABLE) < 0)
    KIVO_PANIC("failed to define a script binding");
  define_function(context, global.get(), "exit", js_exit, 1);
  define_function(context, global.get(), "log", js_log, 0);

  // neither enumerable nor configurable
  static const JSCFunctionListEntry timers[] = {
      accessor("TIMERA", 0, 0, js_timer_get, js_timer_set),
      accessor("TIMERB", 0, 1, js_timer_get, js_timer_set),
  };
  define_accessors(context, global.get(), timers, 2);

  JsValue kivo(context, JS_NewObject(context));
  JsValue debug(context, JS_NewObject(context));
  define_function(context, debug.get(), "trace", js_trace, 1);
  define(context, kivo.get(), "debug", debug.release());
  static const JSCFunctionListEntry events[] = {
      accessor("lastEvents", JS_PROP_ENUMERABLE, 0, js_last_events_get_magic, js_last_events_set_magic),
  };
  define_accessors(context, kivo.get(), events, 1);
  define(context, global.get(), "KIVO", kivo.release());

  if (async_allowed) {
    define_function(context, global.get(), "wait", js_wait, 1);
    define_function(context, global.get(), "asyncWait", js_async_wait, 1);
  }
}

}  // namespace kivo::runtime::js
