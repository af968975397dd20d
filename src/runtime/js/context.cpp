// A script's runtime and context: set-up, module start, the timer-and-job loop, error reports.
#include "runtime/js/context.h"

#include "runtime/js/bindings/bindings.h"
#include "runtime/js/modules/modules.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::runtime::js {
namespace {

struct RuntimeApiSlot {
  std::shared_mutex mutex;
  std::shared_ptr<const CompiledApi> current = std::make_shared<const CompiledApi>();
};
RuntimeApiSlot& api_slot() {
  static auto* instance = new RuntimeApiSlot();
  return *instance;
}

// file -> source-line lookup of the modules this thread transpiled, freed with the thread's
// context. A pointer, not a thread-local map: see fxt.cpp on thread-local destructors.
thread_local std::map<std::string, SourceLineLookup>* tls_source_maps = nullptr;

std::optional<std::uint32_t> mapped_line(std::string_view file, std::uint32_t line) {
  if (!tls_source_maps) return std::nullopt;
  auto found = tls_source_maps->find(std::string(file));
  if (found == tls_source_maps->end() || line == 0) return std::nullopt;
  auto source = found->second(line - 1);
  if (!source) return std::nullopt;
  return *source + 1;
}

// A decimal line number with an optional "+", at most 4294967295.
std::optional<std::uint32_t> parse_line_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A stack line with its "(file:line)" mapped through the source maps. None when the line
// number in the parentheses does not parse (the line is left out).
std::optional<std::string> rewrite_stack_line(std::string line) {
  const std::size_t open = line.find('(');
  const std::size_t close = open == std::string::npos ? std::string::npos : line.find(')', open);
  if (close == std::string::npos) return line;
  const std::string_view inside = std::string_view(line).substr(open + 1, close - open - 1);
  const std::size_t colon = inside.rfind(':');
  if (colon == std::string_view::npos) return line;
  const std::string_view number_text = inside.substr(colon + 1);
  const std::optional<std::uint32_t> number = parse_line_number(number_text);
  if (!number) return std::nullopt;
  if (auto source = mapped_line(inside.substr(0, colon), *number))
    replace_all(line, fmt::format(":{}", number_text), fmt::format(":{}", *source));
  return line;
}

std::string mapped_stack(std::string_view stack) {
  std::string text;
  std::size_t start = 0;
  while (start < stack.size()) {
    std::size_t end = stack.find('\n', start);
    if (end == std::string_view::npos) end = stack.size();
    std::string line(stack.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (line.empty()) continue;
    if (auto rewritten = rewrite_stack_line(std::move(line))) text += "  " + *rewritten + "\n";
  }
  return text;
}

std::string read_property_text(JSContext* context, JSValueConst object, const char* name) {
  JsValue value(context, JS_GetPropertyStr(context, object, name));
  if (value.is_exception()) {
    JS_FreeValue(context, JS_GetException(context));
    return {};
  }
  if (JS_IsUndefined(value.get()) || JS_IsNull(value.get())) return {};
  JsCString text(context, value.get());
  if (!text) {
    JS_FreeValue(context, JS_GetException(context));
    return {};
  }
  return text.str();
}

// The text of a thrown value that is not an error object: the language's own conversion, or,
// where that fails (a symbol, a throwing toString, a revoked proxy) or gives nothing, the form
// `log` prints it in, and as a last resort a fixed text. A report is never lost for its value.
std::string thrown_value_text(JSContext* context, JSValueConst value) {
  {
    JsCString text(context, value);
    if (text && !text.view().empty()) return text.str();
    if (!text) JS_FreeValue(context, JS_GetException(context));
  }
  if (auto printed = format_value(context, value)) return *printed;
  JS_FreeValue(context, JS_GetException(context));
  return "a thrown value that cannot be shown as text";
}

// The API's private hook (see kInternalGlobal).
JSValue js_report_error(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  try {
    ScriptContext::of(context).report_thrown(argc > 0 ? argv[0] : JS_UNDEFINED);
    return JS_UNDEFINED;
  } catch (...) {
    return throw_escaped_exception(context);
  }
}

// Called every few thousand steps of the script's code, on the thread running it.
int interrupt_handler(JSRuntime*, void* opaque) {
  JsScript& script = *static_cast<JsScript*>(opaque);
  if (script.halt_requested.load(std::memory_order_relaxed)) return 1;
  // Nobody waits for a boot script's turn to end (it has none): it watches its own clock.
  if (!script.is_boot || std::chrono::steady_clock::now() < script.boot_deadline) return 0;
  time_out(script);
  return 1;
}

}  // namespace

namespace {

// Each text compiled as compile_runtime_api does, in one scratch engine.
std::vector<std::vector<std::uint8_t>> compile_scripts(const std::vector<std::string_view>& texts) {
  std::vector<std::vector<std::uint8_t>> compiled(texts.size());
  JSRuntime* runtime = JS_NewRuntime();
  if (!runtime) return compiled;
  if (JSContext* context = JS_NewContext(runtime)) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].empty()) continue;
      // The engine wants a terminating NUL after the text.
      const std::string source(texts[i]);
      JSValue function = JS_Eval(context, source.c_str(), source.size(), kRuntimeApiFile,
                                 JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
      if (!JS_IsException(function)) {
        std::size_t size = 0;
        if (std::uint8_t* bytes = JS_WriteObject(context, &size, function, JS_WRITE_OBJ_BYTECODE)) {
          compiled[i].assign(bytes, bytes + size);
          js_free(context, bytes);
        }
      } else {
        // A text that does not compile is evaluated as text where it is used, which then
        // reports its syntax error like any script error.
        JS_FreeValue(context, JS_GetException(context));
      }
      JS_FreeValue(context, function);
    }
    JS_FreeContext(context);
  }
  JS_FreeRuntime(runtime);
  return compiled;
}

// What every lazy property of the API runs on its first use.
JSValue make_api_part(JSContext* context, JSValueConst this_obj, JSAtom, const JSLazyProperty* lazy) {
  try {
    return ScriptContext::of(context).make_api_part(static_cast<const CompiledApi::Maker&>(*lazy), this_obj);
  } catch (...) {
    return throw_escaped_exception(context);
  }
}

}  // namespace

const RuntimeApi::Global* RuntimeApi::find(std::string_view name) const {
  const auto found = by_name.find(name);
  return found == by_name.end() ? nullptr : &globals[found->second];
}

void set_runtime_api(std::string text) { set_runtime_api(definitions::RuntimeApiParts{std::move(text), {}}); }

void set_runtime_api(definitions::RuntimeApiParts parts) {
  using Member = definitions::RuntimeApiParts::Member;
  auto compiled = std::make_shared<CompiledApi>();
  RuntimeApi& api = compiled->api;
  for (auto& global : parts.globals) {
    if (!api.by_name.emplace(global.name, api.globals.size()).second) continue;
    std::set<std::pair<bool, std::string_view>> seen;
    std::erase_if(global.members, [&](const Member& member) {
      return !seen.emplace(member.on_prototype, member.name).second;
    });
    api.globals.push_back(RuntimeApi::Global{std::move(global), {}, {}});
  }

  std::vector<std::string_view> texts = {parts.head};
  for (const auto& global : api.globals) {
    texts.push_back(global.source.script);
    for (const Member& member : global.source.members) texts.push_back(member.script);
  }
  std::vector<std::vector<std::uint8_t>> bytecode = compile_scripts(texts);
  std::size_t next = 0;
  api.bytecode = std::move(bytecode[next++]);
  for (std::size_t g = 0; g < api.globals.size(); ++g) {
    RuntimeApi::Global& global = api.globals[g];
    global.bytecode = std::move(bytecode[next++]);
    compiled->first_maker.push_back(compiled->makers.size());
    compiled->makers.push_back(CompiledApi::Maker{{&make_api_part}, g, CompiledApi::Maker::kGlobal});
    for (std::size_t m = 0; m < global.source.members.size(); ++m) {
      global.member_bytecode.push_back(std::move(bytecode[next++]));
      compiled->makers.push_back(CompiledApi::Maker{{&make_api_part}, g, m});
    }
  }
  api.text = std::move(parts.head);
  std::unique_lock lock(api_slot().mutex);
  api_slot().current = std::move(compiled);
}

std::shared_ptr<const RuntimeApi> runtime_api() {
  std::shared_lock lock(api_slot().mutex);
  const std::shared_ptr<const CompiledApi> current = api_slot().current;
  return std::shared_ptr<const RuntimeApi>(current, &current->api);
}

std::shared_ptr<const CompiledApi> compiled_runtime_api() {
  std::shared_lock lock(api_slot().mutex);
  return api_slot().current;
}

const CompiledApi::Maker& CompiledApi::maker(std::size_t global, std::size_t member) const {
  return makers[first_maker[global] + (member == Maker::kGlobal ? 0 : member + 1)];
}

std::vector<std::uint8_t> compile_runtime_api(std::string_view text) {
  return std::move(compile_scripts({text})[0]);
}

void register_source_map(const std::string& file, SourceLineLookup lookup) {
  if (!tls_source_maps) tls_source_maps = new std::map<std::string, SourceLineLookup>();
  (*tls_source_maps)[file] = std::move(lookup);
}

std::string error_report_text(std::string_view message, std::string_view file, std::int64_t line,
                              std::string_view stack) {
  std::string text;
  if (!file.empty()) {
    text += fmt::format("[{}]", file);
    if (line >= 0) {
      const auto source = line <= 0xFFFFFFFF ? mapped_line(file, static_cast<std::uint32_t>(line))
                                             : std::nullopt;
      text += fmt::format(":{}", source ? static_cast<std::int64_t>(*source) : line);
    }
  }
  if (!message.empty()) text += fmt::format(" {}", message);
  if (!stack.empty()) {
    text += '\n';
    text += mapped_stack(stack);
  }
  replace_all(text, "Exception generated by quickjs:", "");
  replace_all(text, "FATAL ERROR:", "");
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

JSValue throw_error(JSContext* context, std::string_view text) {
  JSValue error = JS_NewError(context);
  JS_DefinePropertyValueStr(context, error, "message",
                            JS_NewStringLen(context, text.data(), text.size()),
                            JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  return JS_Throw(context, error);
}

JSValue throw_escaped_exception(JSContext* context) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return JS_ThrowOutOfMemory(context);
  } catch (const std::exception& error) {
    return JS_ThrowInternalError(context, "unexpected failure in the runtime: %s", error.what());
  } catch (...) {
    return JS_ThrowInternalError(context, "unexpected failure in the runtime");
  }
}

JSValue check_argument_count(JSContext* context, int given, int low, int high) {
  if (given >= low && given <= high) return JS_UNDEFINED;
  return throw_error(context, fmt::format("Error calling function with {} argument(s) while {}..{} expected",
                                          given, low, high));
}

// ---- the context ----------------------------------------------------------------------------

ScriptContext::ScriptContext(JsScript& script, bool async_allowed, const ScriptGlobals& globals)
    : script_(script) {
  runtime_ = JS_NewRuntime();
  if (!runtime_) {
    failure_ = "the script engine could not be created (out of memory)";
    return;
  }
  // Idle (one flag test) until the script must stop: then its code ends at the next check.
  JS_SetInterruptHandler(runtime_, interrupt_handler, &script);
  // A context that cannot be set up is a failure of this script, never of the host; the engine
  // is freed on every path.
  try {
    set_up(async_allowed, globals);
  } catch (const std::exception& error) {
    release();
    failure_ = error.what();
  } catch (...) {
    release();
    failure_ = "the script context could not be set up";
  }
}

void ScriptContext::set_up(bool async_allowed, const ScriptGlobals& globals) {
  globs_ = build_glob_list();
  install_module_hooks(runtime_, &globs_);
  context_ = JS_NewContextRaw(runtime_);
  if (!context_) throw std::runtime_error("the script context could not be created (out of memory)");
  JS_AddIntrinsicBaseObjects(context_);
  JS_AddIntrinsicDate(context_);
  JS_AddIntrinsicEval(context_);
  JS_AddIntrinsicStringNormalize(context_);
  JS_AddIntrinsicRegExpCompiler(context_);
  JS_AddIntrinsicRegExp(context_);
  JS_AddIntrinsicJSON(context_);
  JS_AddIntrinsicProxy(context_);
  JS_AddIntrinsicMapSet(context_);
  JS_AddIntrinsicTypedArrays(context_);
  JS_AddIntrinsicPromise(context_);
  JS_AddIntrinsicBigInt(context_);
  JS_AddIntrinsicBigFloat(context_);
  JS_AddIntrinsicBigDecimal(context_);
  JS_AddIntrinsicOperators(context_);
  JS_SetContextOpaque(context_, this);

  JSValue halt = JS_NewError(context_);
  JS_DefinePropertyValueStr(context_, halt, "message", JS_NewString(context_, kHalt),
                            JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  JS_SetUncatchableError(context_, halt, true);
  halt_ = JsValue(context_, halt);
  JS_SetHostPromiseRejectionTracker(runtime_, track_rejection, this);

  evaluate_runtime_api();

  register_core_bindings(*this, async_allowed);

  JsValue global(context_, JS_GetGlobalObject(context_));
  for (const auto& [name, value] : globals) {
    JSValue js_value = std::holds_alternative<double>(value)
                           ? JS_NewFloat64(context_, std::get<double>(value))
                           : JS_NewStringLen(context_, std::get<std::string>(value).data(),
                                             std::get<std::string>(value).size());
    if (JS_DefinePropertyValueStr(context_, global.get(), name.c_str(), js_value,
                                  JS_PROP_ENUMERABLE) < 0)
      throw std::runtime_error("a script global could not be defined (out of memory)");
  }
}

// The compiled form when there is one: reading bytecode costs a fraction of parsing the text.
// The API's globals are only named here; each is made when the script first uses it, and each
// of its methods likewise.
void ScriptContext::evaluate_runtime_api() {
  JsValue global(context_, JS_GetGlobalObject(context_));
  api_ = compiled_runtime_api();
  const RuntimeApi& api = api_->api;

  // Named first, where the whole text's `var` declarations would be (hoisted above its code).
  unmade_.assign(api.globals.size(), false);
  for (std::size_t i = 0; i < api.globals.size(); ++i) {
    const auto& source = api.globals[i].source;
    const JSAtom atom = JS_NewAtomLen(context_, source.name.data(), source.name.size());
    if (atom == JS_ATOM_NULL) throw std::bad_alloc();
    // A name the context already has keeps its binding (asking does not make a lazy one).
    const int exists = JS_GetOwnProperty(context_, nullptr, global.get(), atom);
    const int flags = JS_PROP_WRITABLE | (source.enumerable ? JS_PROP_ENUMERABLE : JS_PROP_CONFIGURABLE);
    const CompiledApi::Maker& maker = api_->maker(i, CompiledApi::Maker::kGlobal);
    const int defined = exists == 0 ? JS_DefineLazyProperty(context_, global.get(), atom, &maker, flags) : 0;
    JS_FreeAtom(context_, atom);
    if (exists < 0 || defined < 0)
      throw std::runtime_error("the runtime API could not be set up (out of memory)");
    unmade_[i] = exists == 0;
  }

  JSValue internal = JS_NewObject(context_);
  JS_DefinePropertyValueStr(context_, internal, "reportError",
                            JS_NewCFunction(context_, js_report_error, "reportError", 1), JS_PROP_C_W_E);
  JS_DefinePropertyValueStr(context_, global.get(), kInternalGlobal, internal, JS_PROP_CONFIGURABLE);
  JsValue result(context_, run_api_script(api.bytecode, api.text));
  if (result.is_exception()) report_exception();
  // Gone before any script code runs, whatever the API did with it.
  const JSAtom name = JS_NewAtom(context_, kInternalGlobal);
  JS_DeleteProperty(context_, global.get(), name, 0);
  JS_FreeAtom(context_, name);
}

JSValue ScriptContext::run_api_script(const std::vector<std::uint8_t>& bytecode, const std::string& text) {
  if (!bytecode.empty()) {
    JSValue function = JS_ReadObject(context_, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
    return JS_IsException(function) ? function : JS_EvalFunction(context_, function);
  }
  if (text.empty()) return JS_UNDEFINED;
  return JS_Eval(context_, text.c_str(), text.size(), kRuntimeApiFile,
                 JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
}

JSValue ScriptContext::make_api_part(const CompiledApi::Maker& maker, JSValueConst this_obj) {
  if (maker.member == CompiledApi::Maker::kGlobal) return make_global(maker.global);
  for (const auto& [index, value] : made_)
    if (index == maker.global) return make_member(maker.global, maker.member, value.get());
  return make_member(maker.global, maker.member, this_obj);
}

JSValue ScriptContext::make_global(std::size_t index) {
  const RuntimeApi::Global& api_global = api_->api.globals[index];
  const auto& source = api_global.source;
  JsValue value(context_, run_api_script(api_global.bytecode, source.script));
  if (value.is_exception()) return JS_EXCEPTION;  // it stays unmade: the next use tries again

  // Its methods, on the class, its prototype or the object, as the whole text has them.
  JsValue prototype;
  bool have_prototype = false;
  const int flags = JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE | (source.enumerable ? JS_PROP_ENUMERABLE : 0);
  for (std::size_t m = 0; m < source.members.size(); ++m) {
    const auto& member = source.members[m];
    if (member.on_prototype && !have_prototype) {
      prototype = JsValue(context_, JS_GetPropertyStr(context_, value.get(), "prototype"));
      if (prototype.is_exception()) return JS_EXCEPTION;
      have_prototype = true;
    }
    const JSValueConst target = member.on_prototype ? prototype.get() : value.get();
    const JSAtom atom = JS_NewAtomLen(context_, member.name.data(), member.name.size());
    if (atom == JS_ATOM_NULL) return JS_EXCEPTION;
    int done = JS_GetOwnProperty(context_, nullptr, target, atom);
    if (done == 0) {
      done = JS_DefineLazyProperty(context_, target, atom, &api_->maker(index, m), flags);
    } else if (done > 0 && source.enumerable) {
      // An object's methods are assigned after its statements (Memory's helpers): one of the
      // same name replaces what is there. A class's helpers come after its body and stay.
      JSValue method = make_member(index, m, value.get());
      done = JS_IsException(method) ? -1 : JS_DefinePropertyValue(context_, target, atom, method, flags);
    }
    JS_FreeAtom(context_, atom);
    if (done < 0) return JS_EXCEPTION;
  }

  // Kept for its methods, which are made later; the finishers see it complete.
  made_.emplace_back(index, JsValue::dup(context_, value.get()));
  try {
    for (const auto& [name, finish] : finishers_)
      if (name == source.name) finish(context_, value.get());
  } catch (...) {
    made_.pop_back();
    throw;
  }
  unmade_[index] = false;
  return value.release();
}

JSValue ScriptContext::make_member(std::size_t global, std::size_t member, JSValueConst owner) {
  const RuntimeApi::Global& api_global = api_->api.globals[global];
  JsValue function(context_, run_api_script(api_global.member_bytecode[member],
                                            api_global.source.members[member].script));
  if (function.is_exception()) return JS_EXCEPTION;
  return JS_Call(context_, function.get(), JS_UNDEFINED, 1, &owner);
}

bool ScriptContext::finish_api_global(std::string_view name, ApiGlobalFinish finish) {
  const RuntimeApi::Global* api_global = api_ ? api_->api.find(name) : nullptr;
  if (!api_global || !unmade_[static_cast<std::size_t>(api_global - api_->api.globals.data())]) return false;
  finishers_.emplace_back(std::string(name), finish);
  return true;
}

ScriptContext::~ScriptContext() {
  release();
  delete std::exchange(tls_source_maps, nullptr);
}

void ScriptContext::release() {
  // their values belong to the context
  timers_.clear();
  rejections_.clear();
  made_.clear();
  halt_.reset();
  if (context_) {
    drop_pending_json_values(context_);
    JS_FreeContext(std::exchange(context_, nullptr));
  }
  if (runtime_) JS_FreeRuntime(std::exchange(runtime_, nullptr));
}

ScriptContext& ScriptContext::of(JSContext* context) {
  return *static_cast<ScriptContext*>(JS_GetContextOpaque(context));
}

JSValue ScriptContext::compile(const std::string& name) {
  auto module = script_loader(context_, name);
  if (module) return *module;
  if (module.error().loading) {
    std::string text = fmt::format("Error loading module '{}'", name);
    if (module.error().message) text += fmt::format(": {}", *module.error().message);
    return throw_error(context_, text);
  }
  return JS_EXCEPTION;
}

bool ScriptContext::usable(const std::string& name) const {
  if (!failure_) return true;
  log::error("Can't start the script {}: {}", name, *failure_);
  return false;
}

bool ScriptContext::start_module(const std::string& name, const std::function<void()>& first_turn) {
  if (!usable(name)) return false;
  JSValue module = compile(name);
  if (JS_IsException(module)) {
    report_exception();
    return false;
  }
  JsValue owned(context_, module);
  if (!current_script()) return false;
  script_.gate.expect_turn();
  script_.status.store(ScriptStatus::Starting, std::memory_order_release);
  if (!yield_turn(0)) {
    throw_error(context_, "Internal Error: 0x15");
    report_exception();
    return false;
  }
  if (first_turn) first_turn();
  JsValue result(context_, JS_EvalFunction(context_, owned.release()));
  if (result.is_exception()) {
    report_exception();
    return false;
  }
  return !halted();
}

bool ScriptContext::run_boot_module(const std::string& name) {
  if (!usable(name)) return false;
  JSValue module = compile(name);
  if (JS_IsException(module)) {
    report_exception();
    return false;
  }
  // Its time starts here, as a script's first turn starts once its module is compiled.
  script_.boot_deadline = std::chrono::steady_clock::now() + turn_timeout();
  JsValue result(context_, JS_EvalFunction(context_, module));
  if (result.is_exception()) {
    report_exception();
    return false;
  }
  // No jobs run in a boot script; what its synchronous part rejected unhandled is reported.
  if (halted()) return false;
  report_unhandled_rejections();
  return true;
}

void ScriptContext::run_until_done() {
  while (current_script() && script_.status.load(std::memory_order_acquire) != ScriptStatus::Finished) {
    // Timers due now, except those made in this very turn: asyncWait(0) resolves at the next
    // turn, as wait(0) yields for one frame.
    const std::uint32_t now = current_time();
    std::vector<AsyncTimer> due;
    std::erase_if(timers_, [&](AsyncTimer& timer) {
      if (timer.created_in_turn == turn_ || timer.due > now) return false;
      due.push_back(std::move(timer));
      return true;
    });
    for (AsyncTimer& timer : due) {
      JsValue result(context_, JS_Call(context_, timer.resolve.get(), JS_UNDEFINED, 0, nullptr));
      if (result.is_exception()) {
        report_exception();
        script_.status.store(ScriptStatus::Finished, std::memory_order_release);
        return;
      }
    }
    while (JS_IsJobPending(runtime_)) {
      JSContext* job_context = nullptr;
      if (JS_ExecutePendingJob(runtime_, &job_context) < 0) {
        report_exception();
        script_.status.store(ScriptStatus::Finished, std::memory_order_release);
        return;
      }
      // Checked after every job: nothing of the script runs once it has exited.
      if (halted()) return;
    }
    report_unhandled_rejections();
    if (timers_.empty()) return;
    if (!yield_turn(0)) return;
  }
}

bool ScriptContext::yield_turn(std::uint32_t ms) {
  script_.wake_at.store(current_time() + ms, std::memory_order_relaxed);
  script_.gate.hand_back_and_wait();
  ++turn_;
  JsScript* script = current_script();
  return script && script->status.load(std::memory_order_acquire) != ScriptStatus::Finished;
}

void ScriptContext::add_async_timer(JsValue resolve, JsValue reject, std::uint32_t ms) {
  timers_.push_back(AsyncTimer{std::move(resolve), std::move(reject), current_time() + ms, turn_});
}

void ScriptContext::report_exception() {
  JsValue error(context_, JS_GetException(context_));
  report_thrown(error.get());
}

void ScriptContext::report_thrown(JSValueConst error) {
  if (script_.halt_requested.load(std::memory_order_acquire)) {
    // Stopped from outside: nothing to report, but after a time-out users need to know where
    // the runaway script was.
    if (script_.timed_out.load(std::memory_order_acquire)) {
      // The driving thread writes the time-out lines after it stopped the script: wait for
      // them (briefly; it does nothing else meanwhile), so the report reads in order.
      for (int i = 0; i < 2000 && !script_.time_out_logged.load(std::memory_order_acquire); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::string stack = mapped_stack(read_property_text(context_, error, "stack"));
      log::info("script \"{}\" was stopped at:\n{}", script_.base.name,
                stack.empty() ? "  <no stack>" : stack.substr(0, stack.size() - 1));
    }
    return;
  }
  if (is_halt(error)) return;
  std::string message, file, stack;
  std::int64_t line = -1;
  if (JS_IsError(context_, error)) {
    message = read_property_text(context_, error, "message");
    // The kind of error is half the news ("TypeError", "RangeError"); a plain Error adds nothing.
    const std::string name = read_property_text(context_, error, "name");
    if (!name.empty() && name != "Error") message = message.empty() ? name : name + ": " + message;
    file = read_property_text(context_, error, "fileName");
    const std::string line_text = read_property_text(context_, error, "lineNumber");
    if (!line_text.empty()) line = std::strtoll(line_text.c_str(), nullptr, 10);
    stack = read_property_text(context_, error, "stack");
  } else {
    message = thrown_value_text(context_, error);
  }
  const std::string report = error_report_text(message, file, line, stack);
  if (!report.empty()) log::error("{}", report);
}

JSValue ScriptContext::throw_halt() {
  exiting_ = true;
  return JS_Throw(context_, JS_DupValue(context_, halt_.get()));
}

bool ScriptContext::is_halt(JSValueConst value) const {
  return JS_IsObject(value) && JS_VALUE_GET_PTR(value) == JS_VALUE_GET_PTR(halt_.get());
}

void ScriptContext::track_rejection(JSContext* context, JSValueConst promise, JSValueConst reason,
                                    int handled, void* opaque) {
  auto& self = *static_cast<ScriptContext*>(opaque);
  const void* identity = JS_VALUE_GET_PTR(promise);
  std::erase_if(self.rejections_, [&](const Rejection& rejection) {
    return JS_VALUE_GET_PTR(rejection.promise.get()) == identity;
  });
  if (handled) return;
  // Called from inside the engine: no C++ exception may escape.
  try {
    self.rejections_.push_back(Rejection{JsValue::dup(context, promise), JsValue::dup(context, reason)});
  } catch (const std::bad_alloc&) {
  }
}

bool ScriptContext::halted() {
  if (!exiting_) return false;
  script_.status.store(ScriptStatus::Finished, std::memory_order_release);
  return true;
}

void ScriptContext::report_unhandled_rejections() {
  // Reporting runs script code (getters, toString), which may reject more promises meanwhile.
  std::vector<Rejection> unhandled = std::exchange(rejections_, {});
  for (const Rejection& rejection : unhandled) report_thrown(rejection.reason.get());
}

}  // namespace kivo::runtime::js
