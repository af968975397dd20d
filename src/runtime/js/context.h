// One script's QuickJS runtime and context, used only on the script's thread (or, for a boot
// script, on the thread that runs it).
#pragma once

#include <quickjs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/js/js.h"
#include "runtime/js/value.h"
#include "utils/utils.h"

namespace kivo::runtime::js {

// The message of the error that ends a script silently (exit, a stop). The error is one object
// per context, recognised by identity, never by its text; it is uncatchable: no catch or
// finally block of the script (nor of the API's listener and timer loops) can swallow it.
inline constexpr const char* kHalt = "HALT";
// A global that exists only while the runtime API is evaluated: it hands the API's timer
// library the script error report (the API reads it and deletes it).
inline constexpr const char* kInternalGlobal = "__kivoInternal";

// The runtime API with what contexts need to make its globals and members on first use.
struct CompiledApi {
  // A lazy property's maker: which global, and which of its members or the global itself.
  struct Maker : JSLazyProperty {
    static constexpr std::size_t kGlobal = static_cast<std::size_t>(-1);
    std::size_t global = 0;
    std::size_t member = kGlobal;
  };
  RuntimeApi api;
  std::vector<Maker> makers;             // per global: its own, then its members' in order
  std::vector<std::size_t> first_maker;  // per global: where its own is in `makers`
  const Maker& maker(std::size_t global, std::size_t member) const;
};
// The current API (never null; set_runtime_api replaces it, contexts keep theirs).
std::shared_ptr<const CompiledApi> compiled_runtime_api();

class ScriptContext {
 public:
  ScriptContext(JsScript& script, bool async_allowed, const ScriptGlobals& globals);
  ~ScriptContext();
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  // The context a binding runs in.
  static ScriptContext& of(JSContext* context);

  // Compiles the module, waits for the script's first turn, runs `first_turn` in it (the host's
  // preparation of the thread, where host code may run) and evaluates the module. False when the
  // script ends here (an error is reported, or it was stopped, or its engine could not be set
  // up: then nothing else of the context may be used).
  bool start_module(const std::string& name, const std::function<void()>& first_turn = {});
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

  // Has `finish` run with the value of the runtime API's global `name` when this context makes
  // it (the script's first use of the name), before the script sees it. False when the API has
  // no such global still to make. `finish` may throw (the use then fails and is tried again).
  using ApiGlobalFinish = void (*)(JSContext* context, JSValueConst value);
  bool finish_api_global(std::string_view name, ApiGlobalFinish finish);

  // Makes a global of the runtime API (its methods still to make) or one of its members, the
  // first time the script uses it. `this_obj`: the object the property is on.
  JSValue make_api_part(const CompiledApi::Maker& maker, JSValueConst this_obj);

  // Reports the pending exception of the context (or says where a stopped script stood).
  void report_exception();
  // Reports a thrown value that was caught (a timer callback's error): the same error report.
  void report_thrown(JSValueConst value);

  // The halt: throws this context's halt error; `is_halt` tells it from every other value.
  // Once thrown the script is exiting: it ends when the code or job in flight returns, and
  // every binding it calls meanwhile throws the halt again (so nothing runs on in its name).
  JSValue throw_halt();
  bool is_halt(JSValueConst value) const;
  bool exiting() const { return exiting_; }

 private:
  struct AsyncTimer {
    JsValue resolve;
    JsValue reject;
    std::uint32_t due;
    std::uint64_t created_in_turn;
  };

  // A promise rejected with no handler yet; dropped when a handler is attached.
  struct Rejection {
    JsValue promise;
    JsValue reason;
  };

  void set_up(bool async_allowed, const ScriptGlobals& globals);
  void release();  // frees the engine's values, the context and the runtime
  // False (and an error line) when the engine could not be set up for this script.
  bool usable(const std::string& name) const;
  JSValue compile(const std::string& name);  // the module function, or JS_EXCEPTION
  void evaluate_runtime_api();

  static void track_rejection(JSContext* context, JSValueConst promise, JSValueConst reason,
                              int handled, void* opaque);
  // True (and the script Finished) when a halt was thrown: a halt inside a promise job only
  // rejects a promise, yet the script ends as if it had reached the top level.
  bool halted();
  // Reports every rejection still unhandled once the jobs ran, each once.
  void report_unhandled_rejections();

  JsScript& script_;
  std::optional<std::string> failure_;  // why the engine could not be set up
  JSRuntime* runtime_ = nullptr;
  JSContext* context_ = nullptr;
  std::vector<utils::Glob> globs_;  // the resolver's, for this runtime's lifetime
  JsValue halt_;
  bool exiting_ = false;
  std::vector<AsyncTimer> timers_;
  std::vector<Rejection> rejections_;
  std::uint64_t turn_ = 0;  // counts the turns this script was given
  // The API this context was set up with (its globals are made from it later), which of its
  // globals are still to make, and what to do when some are made.
  std::shared_ptr<const CompiledApi> api_;
  std::vector<bool> unmade_;
  std::vector<std::pair<std::string, ApiGlobalFinish>> finishers_;
  // The globals made so far, which their methods are made for (not what the global property
  // holds now: the script may have replaced that).
  std::vector<std::pair<std::size_t, JsValue>> made_;
  JSValue make_global(std::size_t index);
  JSValue make_member(std::size_t global, std::size_t member, JSValueConst owner);
  // A script's value: its bytecode when it compiled, else its text (which then throws).
  JSValue run_api_script(const std::vector<std::uint8_t>& bytecode, const std::string& text);
};

// Throws `new Error(text)` into the script; returns JS_EXCEPTION.
JSValue throw_error(JSContext* context, std::string_view text);
// Inside a catch block at a boundary the engine calls through (a binding, a module hook):
// turns the C++ exception in flight into a script error (the engine's out-of-memory error for
// an allocation failure); returns JS_EXCEPTION. Nothing may unwind through the engine's frames.
JSValue throw_escaped_exception(JSContext* context) noexcept;
// "Error calling function with {given} argument(s) while {low}..{high} expected", or
// JS_UNDEFINED when the count fits.
JSValue check_argument_count(JSContext* context, int given, int low, int high);

// Registers the global bindings of every context (bindings/).
void register_core_bindings(ScriptContext& context, bool async_allowed);

}  // namespace kivo::runtime::js
