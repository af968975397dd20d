// Building blocks shared by the binding files of this folder.
#pragma once

#include <quickjs.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/js/context.h"
#include "runtime/js/js.h"

namespace kivo::runtime::js::bindings {

// "Internal Error: 0x{code}": the binding was called from a thread that runs no script.
JSValue no_script(JSContext* context, int code);
// Ends the script silently (a script may catch it and go on).
JSValue throw_halt(JSContext* context);
// For a binding that changes state shared with the driving thread: the calling script's hold on
// its turn, or none with the exception thrown ("Internal Error: 0x{code}" on a thread without a
// script, the halt for a script without the turn). Take it after converting the arguments,
// which may run the script's own code.
inline std::optional<TurnHold> hold_turn_or_throw(JSContext* context, int code) {
  std::expected<TurnHold, TurnRefusal> hold = hold_turn();
  if (hold) return std::move(*hold);
  if (hold.error() == TurnRefusal::NoScript)
    no_script(context, code);
  else
    throw_halt(context);
  return std::nullopt;
}

// The command-trace line "[\"{name}\"] {call}" when the script traces and Info is logged.
void trace(const JsScript& script, std::string_view call);
bool tracing(const JsScript& script);

// The barrier between the engine's C frames and a binding: a script that has exited gets the
// halt again instead of the binding, and a C++ exception escaping the binding becomes a script
// error (an allocation failure the engine's out-of-memory error); nothing unwinds through the
// engine. Every function a script can call is registered through `guard<binding>`.
template <auto Binding>
struct Guarded;
template <typename... Args, JSValue (*Binding)(JSContext*, Args...)>
struct Guarded<Binding> {
  static JSValue call(JSContext* context, Args... args) noexcept {
    try {
      ScriptContext& script = ScriptContext::of(context);
      if (script.exiting()) return script.throw_halt();
      return Binding(context, args...);
    } catch (...) {
      return throw_escaped_exception(context);
    }
  }
};
template <auto Binding>
inline constexpr auto guard = &Guarded<Binding>::call;

// Defines a writable, configurable property; a failure is fatal.
void define(JSContext* context, JSValueConst object, const char* name, JSValue value);
// Defines a function property calling `Binding` through the guard.
void define_function_value(JSContext* context, JSValueConst object, const char* name,
                           JSCFunction* guarded, int length);
template <JSCFunction* Binding>
void define_function(JSContext* context, JSValueConst object, const char* name, int length) {
  define_function_value(context, object, name, guard<Binding>, length);
}

using MagicGetter = JSValue (*)(JSContext*, JSValueConst, int);
using MagicSetter = JSValue (*)(JSContext*, JSValueConst, JSValueConst, int);
// A table entry for an accessor; QuickJS keeps the table's pointers, so tables are static.
// Pass the getter and setter through `guard`.
JSCFunctionListEntry accessor(const char* name, int flags, std::int16_t magic, MagicGetter getter,
                              MagicSetter setter);
void define_accessors(JSContext* context, JSValueConst object, const JSCFunctionListEntry* entries,
                      int count);

// The bindings of the other files, registered by register_core_bindings in their place.
void define_native(JSContext* context, JSValueConst global);
void define_fxt_store(JSContext* context, JSValueConst global);
void define_show_text_box(JSContext* context, JSValueConst global);
void define_memory(JSContext* context, JSValueConst global);
void define_kivo_object(JSContext* context, JSValueConst global);

}  // namespace kivo::runtime::js::bindings
