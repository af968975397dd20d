// One script's QuickJS runtime and context, used only on the script's thread (or, for a boot
// script, on the thread that runs it).
#pragma once

#include <quickjs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/js/js.h"
#include "runtime/js/value.h"
#include "utils/utils.h"

namespace kivo::runtime::js {

// The text scripts see for errors that end them silently (exit, a stop).
inline constexpr const char* kHalt = "HALT";

class ScriptContext {
 public:
  ScriptContext(JsScript& script, bool async_allowed, const ScriptGlobals& globals);
  ~ScriptContext();
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  // The context a binding runs in.
  static ScriptContext& of(JSContext* context);

  // Compiles the module, waits for the script's first turn and evaluates it. False when the
  // script ends here (an error is reported, or it was stopped).
  bool start_module(const std::string& name);
  // Resolves due timers and runs jobs, yielding between turns, until nothing is left to wait
  // for, a callback throws, or the script is stopped.
  void run_until_done();
  // Runs a boot module synchronously (no jobs). False on an error (reported).
  bool run_boot_module(const std::string& name);

  // The turn primitives under wait and asyncWait. `yield_turn` false: the script must stop.
  bool yield_turn(std::uint32_t ms);
  void add_async_timer(JsValue resolve, JsValue reject, std::uint32_t ms);

  JsScript& script() { return script_; }
  JSContext* context() { return context_; }

  // Reports the pending exception of the context (or says where a stopped script stood).
  void report_exception();

 private:
  struct AsyncTimer {
    JsValue resolve;
    JsValue reject;
    std::uint32_t due;
    std::uint64_t created_in_turn;
  };

  JSValue compile(const std::string& name);  // the module function, or JS_EXCEPTION
  void evaluate_runtime_api();

  JsScript& script_;
  JSRuntime* runtime_ = nullptr;
  JSContext* context_ = nullptr;
  std::vector<utils::Glob> globs_;  // the resolver's, for this runtime's lifetime
  std::vector<AsyncTimer> timers_;
  std::uint64_t turn_ = 0;  // counts the turns this script was given
};

// Throws `new Error(text)` into the script; returns JS_EXCEPTION.
JSValue throw_error(JSContext* context, std::string_view text);
// "Error calling function with {given} argument(s) while {low}..{high} expected", or
// JS_UNDEFINED when the count fits.
JSValue check_argument_count(JSContext* context, int given, int low, int high);

// Registers the global bindings of every context (bindings/).
void register_core_bindings(ScriptContext& context, bool async_allowed);

}  // namespace kivo::runtime::js
