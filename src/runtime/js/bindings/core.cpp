// The globals of every script besides native, FxtStore, showTextBox and KIVO: HOST, exit, log,
// ONMISSION, TIMERA, TIMERB, and (not in boot scripts) wait and asyncWait. Each binding that
// needs its script looks it up with current_script and, without one, throws
// "Internal Error: 0x" and its code.
#include <quickjs.h>

#include <cstring>
#include <stdexcept>

#include "runtime/js/bindings/bindings.h"
#include "runtime/js/bindings/common.h"
#include "runtime/js/context.h"
#include "utils/log.h"

namespace kivo::runtime::js {

namespace bindings {

// The code prints as at least two upper-case hex digits: 3 gives "Internal Error: 0x03", 26 gives
// "Internal Error: 0x1A". A binding returns the result directly, so the engine sees the pending
// exception.
JSValue no_script(JSContext* context, int code) {
  return throw_error(context, fmt::format("Internal Error: 0x{:02X}", code));
}

JSValue throw_halt(JSContext* context) { return ScriptContext::of(context).throw_halt(); }

// `trace` asks this itself, but by then its caller has already built the text, as js_wait does. A
// caller with costly text can ask here first.
bool tracing(const JsScript& script) { return script.base.trace && log::enabled(log::Level::Info); }

void trace(const JsScript& script, std::string_view call) {
  if (tracing(script)) log::info("[\"{}\"] {}", script.base.name, call);
}

// QuickJS takes over `value` whether or not the call succeeds, so it must not be freed here or by
// the caller. Without the enumerable flag the property stays out of for-in loops and Object.keys.
void define(JSContext* context, JSValueConst object, const char* name, JSValue value) {
  if (JS_DefinePropertyValueStr(context, object, name, value, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0)
    throw std::runtime_error("a script binding could not be defined (out of memory)");
}

void define_function_value(JSContext* context, JSValueConst object, const char* name,
                           JSCFunction* guarded, int length) {
  // `length` is more than the function's visible length property: QuickJS pads argv with undefined
  // up to that many slots, while argc stays the count the script really passed.
  define(context, object, name, JS_NewCFunction(context, guarded, name, length));
}

JSCFunctionListEntry accessor(const char* name, int flags, std::int16_t magic, MagicGetter getter,
                              MagicSetter setter) {
  JSCFunctionListEntry entry{};
  entry.name = name;
  entry.prop_flags = static_cast<std::uint8_t>(flags);
  // This tag tells QuickJS which members of the union `u` to read, so it must match the
  // getter_magic and setter_magic assignments below. The engine hands `magic` back as the last
  // argument, which lets one getter serve several properties.
  entry.def_type = JS_DEF_CGETSET_MAGIC;
  entry.magic = magic;
  entry.u.getset.get.getter_magic = getter;
  entry.u.getset.set.setter_magic = setter;
  return entry;
}

void define_accessors(JSContext* context, JSValueConst object, const JSCFunctionListEntry* entries,
                      int count) {
  JS_SetPropertyFunctionList(context, object, entries, count);
}

}  // namespace bindings

// Two steps lead to the flag: the host data gives the address of a 32-bit offset, and that offset
// counts from the start of script space. With script space at 0x1000 and a stored offset of 0x20,
// the result is 0x1020. The offset is read afresh on each call. An address of 0 counts as
// undefined and yields an error text, which the accessors turn into a script exception.
std::expected<std::uintptr_t, std::string> mission_flag_address(const hooks::HostInterface& interface) {
  const hooks::HostData& data = interface.data;
  if (data.on_a_mission_flag == 0) return std::unexpected("Undefined mission flag or script space address");
  if (data.script_space == 0) return std::unexpected("Undefined script space address");
  std::uint32_t offset = 0;
  std::memcpy(&offset, reinterpret_cast<const void*>(data.on_a_mission_flag), sizeof offset);
  return data.script_space + offset;
}

namespace {

using namespace bindings;

JSValue js_log(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  JsScript* script = current_script();
  if (!script) return no_script(context, 0x01);
  // Formatting can run the script's getters and conversions, so it may fail with an exception
  // pending; then no line is logged.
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
    // Converting the reason may run the script's own toString. If that throws, its exception goes
    // to the script and the halt below is not reached.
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
  // Tested after the trace, so a refused wait still shows up in the command trace.
  if (script->is_boot) return throw_error(context, "wait/async operations are not supported in boot scripts");
  // A false result means the script must not go on, so the halt is thrown in place of a normal
  // return.
  if (!ScriptContext::of(context).yield_turn(static_cast<std::uint32_t>(ms))) return throw_halt(context);
  return JS_UNDEFINED;
}

JSValue js_async_wait(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (JSValue error = check_argument_count(context, argc, 1, 1); JS_IsException(error)) return error;
  std::int32_t ms = 0;
  if (JS_ToInt32(context, &ms, argv[0]) < 0) return JS_EXCEPTION;
  ScriptContext& script_context = ScriptContext::of(context);
  // Refused before the promise exists, so there is nothing to release on this path.
  if (script_context.script().is_boot)
    return throw_error(context, "wait/async operations are not supported in boot scripts");
  JSValue functions[2];
  // Fills `functions` with the resolve function at 0 and the reject function at 1. On failure
  // neither may be used, hence the check before they are wrapped.
  JSValue promise = JS_NewPromiseCapability(context, functions);
  if (JS_IsException(promise)) return promise;
  // Both functions go to the timer, while the script gets the promise at once and keeps running.
  script_context.add_async_timer(JsValue(context, functions[0]), JsValue(context, functions[1]),
                                 static_cast<std::uint32_t>(ms));
  return promise;
}

// ONMISSION: the byte at the host's mission-flag offset of its script space.
JSValue throw_mission_error(JSContext* context, const std::string& reason) {
  // The ONMISSION accessors also work on a thread without a script; the message then starts with
  // an empty name, `[""]`.
  const JsScript* script = current_script();
  return throw_error(context, fmt::format("[\"{}\"] {}", script ? script->base.name : "", reason));
}

JSValue js_on_mission_get(JSContext* context, JSValueConst, int) {
  const auto address = mission_flag_address(hooks::host_interface());
  if (!address) return throw_mission_error(context, address.error());
  // The host can change the byte at any time, so volatile forces a real read. Any nonzero value
  // reads as true.
  return JS_NewBool(context, *reinterpret_cast<const volatile std::uint8_t*>(*address) != 0);
}

JSValue js_on_mission_set(JSContext* context, JSValueConst, JSValueConst value, int) {
  const int flag = JS_ToBool(context, value);
  if (flag < 0) return JS_EXCEPTION;
  const auto address = mission_flag_address(hooks::host_interface());
  if (!address) return throw_mission_error(context, address.error());
  // The value is reduced to 0 or 1 first: assigning 5 stores 1. Four bytes are written, and in
  // little-endian order the 1 lands in the first, the one the getter reads.
  const std::uint32_t cell = flag ? 1 : 0;
  std::memcpy(reinterpret_cast<void*>(*address), &cell, sizeof cell);
  if (JsScript* script = current_script()) record::set_mission(script->base, flag ? 1 : 0);
  return JS_UNDEFINED;
}

// TIMERA and TIMERB: magic 0 and 1.
JSValue js_timer_get(JSContext* context, JSValueConst, int magic) {
  JsScript* script = current_script();
  // Without a script the timers read as 0 and assignments are dropped, with no "Internal Error" as
  // in log or exit.
  if (!script) return JS_NewInt32(context, 0);
  return JS_NewInt32(context, magic == 0 ? script->base.timer_a : script->base.timer_b);
}

JSValue js_timer_set(JSContext* context, JSValueConst, JSValueConst value, int magic) {
  std::int32_t ms = 0;
  // Conversion follows the language's ToInt32: 1.9 becomes 1 and 4294967301 wraps to 5. It comes
  // before the store, so a throwing conversion leaves the timer unchanged.
  if (JS_ToInt32(context, &ms, value) < 0) return JS_EXCEPTION;
  if (JsScript* script = current_script()) (magic == 0 ? script->base.timer_a : script->base.timer_b) = ms;
  return JS_UNDEFINED;
}

}  // namespace

void register_core_bindings(ScriptContext& script_context, bool async_allowed) {
  JSContext* context = script_context.context();
  JsValue global(context, JS_GetGlobalObject(context));

  const std::string host = host_name_state();
  // Defined directly instead of through `define`, because HOST is enumerable but neither writable
  // nor configurable: a script can list it but not replace it.
  if (JS_DefinePropertyValueStr(context, global.get(), "HOST",
                                JS_NewStringLen(context, host.data(), host.size()), JS_PROP_ENUMERABLE) < 0)
    throw std::runtime_error("a script binding could not be defined (out of memory)");
  define_function<js_exit>(context, global.get(), "exit", 1);
  define_function<js_log>(context, global.get(), "log", 0);
  define_native(context, global.get());

  // neither enumerable nor configurable
  static const JSCFunctionListEntry accessors[] = {
      accessor("ONMISSION", 0, 0, guard<js_on_mission_get>, guard<js_on_mission_set>),
      accessor("TIMERA", 0, 0, guard<js_timer_get>, guard<js_timer_set>),
      accessor("TIMERB", 0, 1, guard<js_timer_get>, guard<js_timer_set>),
  };
  // The count must match the number of entries in the table above.
  define_accessors(context, global.get(), accessors, 3);

  define_fxt_store(context, global.get());
  define_show_text_box(context, global.get());
  define_kivo_object(context, global.get());
  define_memory(context, global.get());

  if (async_allowed) {
    define_function<js_wait>(context, global.get(), "wait", 1);
    define_function<js_async_wait>(context, global.get(), "asyncWait", 1);
  }
}

}  // namespace kivo::runtime::js
