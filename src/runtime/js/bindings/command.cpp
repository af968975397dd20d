// `native(name, ...args)`: a script's call of any command of the host (or of a plug-in) by
// name. The arguments are converted first, since conversion may run the script's own code
// (valueOf, getters); then, holding the turn, the image is built in the scratch area, run on
// the script's own record and its outputs read back; the script's code runs again only after.
#include <quickjs.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "definitions/definitions.h"
#include "runtime/js/bindings/bindings.h"
#include "runtime/js/bindings/common.h"
#include "runtime/js/bindings/jit/jit.h"
#include "runtime/js/context.h"
#include "runtime/js/value.h"
#include "runtime/record/record.h"

namespace kivo::runtime::js {
namespace {

using namespace bindings;
using definitions::Command;
using definitions::CommandParam;
using Kind = definitions::ParamType::Kind;
using Source = definitions::ParamSource;

constexpr int kNoScriptCode = 0x05;

// One argument as it is to be encoded.
struct Argument {
  // The pointer and global forms keep their value in the same fields as Int and Float. They differ
  // only in which builder method `write` picks for them.
  enum class Form : std::uint8_t { Int, IntPointer, IntGlobal, Float, FloatPointer, Text, Vector3 };
  Form form = Form::Int;
  std::int32_t integer = 0;
  float x = 0, y = 0, z = 0;  // Float: x
  std::string text;

  static Argument of(Form form, std::int32_t integer) {
    Argument argument;
    argument.form = form;
    argument.integer = integer;
    return argument;
  }
  static Argument of(Form form, float x, float y = 0, float z = 0) {
    Argument argument;
    argument.form = form;
    argument.x = x;
    argument.y = y;
    argument.z = z;
    return argument;
  }
};

// The script's LastCommandDebugInfo is also read by the driving thread when the script's turn
// times out, which may happen while this call runs.
template <typename Change>
void update_debug_info(JsScript& script, Change&& change) {
  std::lock_guard lock(script.last_command_lock);
  change(script.last_command);
}

// Truncated toward zero to i64, saturating (NaN 0); the low 32 bits.
std::int32_t low_bits_of(double value) {
  if (std::isnan(value)) return 0;
  std::int64_t wide = 0;
  // The literal rounds to 2^63 as a double, the first value an i64 cannot hold, so `>=` is exact.
  // Casting a value outside the range would be undefined behaviour, hence both bounds are tested
  // before the cast.
  if (value >= 9223372036854775807.0)
    wide = std::numeric_limits<std::int64_t>::max();
  else if (value <= -9223372036854775808.0)
    wide = std::numeric_limits<std::int64_t>::min();
  else
    wide = static_cast<std::int64_t>(value);
  // Keeps the bit pattern, not the magnitude: 4294967295.0 gives -1. Saturated values follow the
  // same rule, so 1e300 gives -1 (low half all ones) and -1e300 gives 0.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

bool has_kind(const CommandParam* param, Kind kind) { return param && param->type.kind == kind; }

Argument integer(const CommandParam* param, std::int32_t value) {
  // Without a declared parameter, or with any source but the two below, the number goes in as a
  // plain Int.
  Argument::Form form = Argument::Form::Int;
  if (param && param->source == Source::VarGlobal) form = Argument::Form::IntGlobal;
  if (param && param->source == Source::Pointer) form = Argument::Form::IntPointer;
  return Argument::of(form, value);
}

Argument real(const CommandParam* param, float value) {
  // `convert` comes here only for parameters of kind Float. Of their sources only Pointer changes
  // the form; a float for a global variable is written like any other float.
  const bool pointer = param && param->source == Source::Pointer;
  return Argument::of(pointer ? Argument::Form::FloatPointer : Argument::Form::Float, value);
}

// The name of a value no argument can be made of; none for an object that can be one. A null
// name: asking threw (a revoked proxy asked whether it is an array).
std::optional<const char*> unusable_type(JSContext* context, JSValueConst value) {
  // `convert` asks this only for tags it has not handled itself, so strings and numbers do not
  // reach the default branch, while a BigInt does.
  switch (JS_VALUE_GET_NORM_TAG(value)) {
    case JS_TAG_SYMBOL:
      return "symbol";
    case JS_TAG_MODULE:
      return "module";
    case JS_TAG_UNINITIALIZED:
      return "uninitialized";
    case JS_TAG_OBJECT:
      // A negative answer means the check itself threw. The null name tells the caller that an
      // exception is already pending and must not be replaced by another.
      if (const int array = JS_IsArray(context, value); array != 0) return array > 0 ? "array" : nullptr;
      if (JS_IsFunction(context, value)) return "function";
      return std::nullopt;
    default:
      return "Unknown type";
  }
}

// A number property of a vector argument; JS_EXCEPTION thrown when it is missing or not one.
std::optional<float> vector_component(JSContext* context, JSValueConst object, const char* property, int index,
                                      const Command& command) {
  // Reading the property may run a getter of the script, which can throw; that exception is passed
  // on as it is.
  JsValue value(context, JS_GetPropertyStr(context, object, property));
  if (value.is_exception()) return std::nullopt;
  // Nothing is coerced here: the string "1" is refused, as is a missing property, which reads as
  // undefined.
  if (!JS_IsNumber(value.get())) {
    throw_error(context, fmt::format("Expected a number in property {} of argument {} of command {}", property,
                                     index, command.name));
    return std::nullopt;
  }
  double number = 0;
  if (JS_ToFloat64(context, &number, value.get()) < 0) return std::nullopt;
  return static_cast<float>(number);
}

// A handle object: the number its valueOf gives.
std::optional<std::int32_t> handle_of(JSContext* context, JSValueConst object) {
  // Throws and returns none in one step. Only the two refusals below use it; where a script's own
  // code threw, its exception stays the pending one.
  const auto refuse = [&] {
    throw_error(context, "the given object can not be coerced to a handle");
    return std::nullopt;
  };
  JsValue value_of(context, JS_GetPropertyStr(context, object, "valueOf"));
  if (value_of.is_exception()) return std::nullopt;
  if (!JS_IsFunction(context, value_of.get())) return refuse();
  // Called with the object as `this` and no arguments, as JavaScript itself would. This runs
  // script code, so it has to happen before the turn is held for building the image.
  JsValue result(context, JS_Call(context, value_of.get(), object, 0, nullptr));
  if (result.is_exception()) return std::nullopt;
  // Object.prototype.valueOf gives the object back: a plain object is no handle.
  if (!JS_IsNumber(result.get())) return refuse();
  // QuickJS keeps a number as an int or as a double, and `JS_IsNumber` accepts both. The double
  // goes through the same truncation as a plain number argument, so a handle of 7.9 becomes 7.
  if (JS_VALUE_GET_NORM_TAG(result.get()) == JS_TAG_INT) return JS_VALUE_GET_INT(result.get());
  return low_bits_of(JS_VALUE_GET_FLOAT64(result.get()));
}

// Argument `index` for `param` (null past the declared inputs: an Int of any source), with its
// debug value; none with the exception thrown.
std::optional<Argument> convert(JSContext* context, JsScript& script, const Command& command, int index,
                                const CommandParam* param, JSValueConst value, DebugValue& debug) {
  // The normalized tag is needed because builds that pack doubles into NaN boxes have many raw
  // tags for a double; this maps them all to JS_TAG_FLOAT64.
  switch (JS_VALUE_GET_NORM_TAG(value)) {
    case JS_TAG_UNDEFINED:
      // Undefined is tolerated as 0 but leaves a warning, since it often comes from a misspelt
      // variable or property. Null gives the same 0 silently. Both are written as a plain Int
      // whatever the parameter's kind or source.
      record::script_warn(script.base, fmt::format("Expected value, got 'undefined' in command {}", command.name));
      debug = DebugInt{0};
      return Argument{};
    case JS_TAG_NULL:
      debug = DebugInt{0};
      return Argument{};
    case JS_TAG_BOOL: {
      const std::int32_t flag = JS_VALUE_GET_BOOL(value) ? 1 : 0;
      debug = DebugInt{flag};
      return Argument::of(Argument::Form::Int, flag);
    }
    case JS_TAG_INT: {
      const std::int32_t number = JS_VALUE_GET_INT(value);
      // QuickJS may store a whole number such as 5 as an int even where the script means 5.0.
      // Without this conversion the command would receive the integer's bits where it expects a
      // float.
      if (has_kind(param, Kind::Float)) {
        debug = DebugFloat{static_cast<float>(number)};
        return real(param, static_cast<float>(number));
      }
      debug = DebugInt{number};
      return integer(param, number);
    }
    case JS_TAG_FLOAT64: {
      const double number = JS_VALUE_GET_FLOAT64(value);
      if (has_kind(param, Kind::Float)) {
        debug = DebugFloat{static_cast<float>(number)};
        return real(param, static_cast<float>(number));
      }
      // For any other kind the fraction is dropped toward zero: 3.9 gives 3 and -3.9 gives -3. An
      // argument past the declared inputs is treated this way too, as its `param` is null.
      const std::int32_t truncated = low_bits_of(number);
      debug = DebugInt{truncated};
      return integer(param, truncated);
    }
    case JS_TAG_STRING: {
      JsCString text(context, value);
      if (!text) return std::nullopt;
      debug = DebugString{text.str()};
      Argument argument;
      argument.form = Argument::Form::Text;
      argument.text = text.str();
      return argument;
    }
    default:
      break;
  }
  // An exception is pending on both ways out of this block: the one thrown here, or the one the
  // check left behind when the name is null.
  if (const auto type = unusable_type(context, value)) {
    if (*type) throw_error(context, fmt::format("Unknown argument type {} in command {}", *type, command.name));
    return std::nullopt;
  }
  // The components are read in the order x, y, z and the first failure ends the conversion, so
  // later getters do not run. `index` counts from 0 after the command name: in native("X", 1, {})
  // the object is argument 1.
  if (has_kind(param, Kind::Vector)) {
    const auto x = vector_component(context, value, "x", index, command);
    if (!x) return std::nullopt;
    const auto y = vector_component(context, value, "y", index, command);
    if (!y) return std::nullopt;
    const auto z = vector_component(context, value, "z", index, command);
    if (!z) return std::nullopt;
    debug = DebugVector3{*x, *y, *z};
    return Argument::of(Argument::Form::Vector3, *x, *y, *z);
  }
  const auto handle = handle_of(context, value);
  if (!handle) return std::nullopt;
  debug = DebugInt{*handle};
  return integer(param, *handle);
}

jit::Status write(jit::CommandBuilder& builder, const Argument& argument) {
  using Form = Argument::Form;
  switch (argument.form) {
    case Form::Int:
      return builder.write_int(argument.integer);
    case Form::IntPointer:
      return builder.write_int_pointer(argument.integer);
    case Form::IntGlobal:
      return builder.write_int_global(argument.integer);
    case Form::Float:
      return builder.write_float(argument.x);
    case Form::FloatPointer:
      return builder.write_float_pointer(argument.x);
    case Form::Text:
      return builder.write_string(argument.text);
    case Form::Vector3:
      return builder.write_vector3(argument.x, argument.y, argument.z);
  }
  return {};
}

bool ends_in_arguments(const std::vector<CommandParam>& params) {
  // Only the last parameter is looked at. The emptiness test must come first, because `back()` on
  // an empty vector is undefined.
  return !params.empty() && params.back().type.kind == Kind::Arguments;
}

// What a command that ran gave back: its result, its compare flag (conditions) and its outputs
// (none for an output that cannot be read back).
struct Outcome {
  // For any result but Continue the other two fields keep their defaults. A condition that came
  // out false also has no outputs here, even if the command declares some.
  CommandResult result = CommandResult::Continue;
  bool flag = false;
  std::vector<std::optional<DebugValue>> outputs;
};

// Builds the image, runs it and reads the outputs. The caller holds the turn throughout.
std::expected<Outcome, std::string> run_command(JsScript& script, const Command& command, jit::BuilderKind kind,
                                                std::span<const Argument> arguments) {
  // The order of the builder calls is the layout of the command: inputs, end of inputs, room for
  // the outputs, and only then `execute`. Any step that fails returns its error before the command
  // has run.
  auto made = jit::begin_image(kind, command, script.base);
  if (!made) return std::unexpected(std::move(made.error()));
  jit::CommandBuilder& builder = **made;
  for (const Argument& argument : arguments)
    if (jit::Status written = write(builder, argument); !written) return std::unexpected(std::move(written.error()));
  // Depends on the declaration, not on what was passed: a variadic list is closed even when the
  // script gave no arguments for it.
  if (ends_in_arguments(command.input))
    if (auto ended = builder.end_arguments(); !ended) return std::unexpected(std::move(ended.error()));
  if (auto ended = builder.end_inputs(); !ended) return std::unexpected(std::move(ended.error()));
  // Room is reserved in declared order, the order in which the slots are counted when the outputs
  // are read below. A kind added to one switch needs its counterpart in the other.
  for (const CommandParam& output : command.output) {
    jit::Status reserved;
    switch (output.type.kind) {
      case Kind::Float:
        reserved = builder.output_float();
        break;
      case Kind::String:
        reserved = builder.output_string();
        break;
      case Kind::Vector:
        reserved = builder.output_vector(3);
        break;
      default:
        reserved = builder.output_int();
        break;
    }
    if (!reserved) return std::unexpected(std::move(reserved.error()));
  }
  if (ends_in_arguments(command.output))
    if (auto ended = builder.end_arguments(); !ended) return std::unexpected(std::move(ended.error()));

  auto result = builder.execute(command);
  if (!result) return std::unexpected(std::move(result.error()));
  Outcome outcome;
  outcome.result = *result;
  // A command that yielded, halted or failed is not taken to have filled its outputs, so none are
  // read.
  if (*result != CommandResult::Continue) return outcome;
  if (command.attrs.is_condition) {
    // The flag lives in the script's own record, where the next condition may overwrite it, so it
    // is copied while the turn is still held.
    outcome.flag = record::compare_flag(script.base.script()) != 0;
    if (!outcome.flag && !command.output.empty()) return outcome;
  }
  // Counts slots, not outputs, since a vector takes three. Outputs of kinds Vector, Int and Float
  // are read at slots 0 to 2, 3 and 4.
  int slot = 0;
  for (const CommandParam& output : command.output) {
    std::optional<DebugValue> value;
    switch (output.type.kind) {
      case Kind::Float: {
        auto number = builder.read_float(slot);
        if (!number) return std::unexpected(std::move(number.error()));
        value = DebugFloat{*number};
        break;
      }
      case Kind::String: {
        auto text = builder.read_string(slot);
        if (!text) return std::unexpected(std::move(text.error()));
        value = DebugString{*std::move(text)};
        break;
      }
      case Kind::Vector: {
        // The plug-in encoding reserves nothing for a vector: there is nothing to read.
        if (kind == jit::BuilderKind::Plugin) break;
        DebugVector3 vector;
        for (auto [component, offset] : {std::pair{&vector.x, 0}, {&vector.y, 1}, {&vector.z, 2}}) {
          auto number = builder.read_float(slot + offset);
          if (!number) return std::unexpected(std::move(number.error()));
          *component = *number;
        }
        value = vector;
        break;
      }
      default: {
        auto number = builder.read_int(slot);
        if (!number) return std::unexpected(std::move(number.error()));
        value = DebugInt{*number};
        break;
      }
    }
    slot += output.type.kind == Kind::Vector ? 3 : 1;
    // An empty value is pushed too: `js_native` pairs outputs with their declared names by index,
    // and a gap would shift the names.
    outcome.outputs.push_back(std::move(value));
  }
  return outcome;
}

JSValue to_js(JSContext* context, const std::optional<DebugValue>& value) {
  if (!value) return JS_UNDEFINED;
  if (const auto* number = std::get_if<DebugInt>(&*value)) return JS_NewInt32(context, number->value);
  // Widening to double shows the float's real value: 0.1f reaches the script as
  // 0.10000000149011612.
  if (const auto* number = std::get_if<DebugFloat>(&*value)) return JS_NewFloat64(context, number->value);
  if (const auto* text = std::get_if<DebugString>(&*value))
    return JS_NewStringLen(context, text->value.data(), text->value.size());
  // The one alternative left after the tests above. A further type in DebugValue needs its own
  // branch before this line, or `std::get` throws.
  const auto& vector = std::get<DebugVector3>(*value);
  JsValue object(context, JS_NewObject(context));
  if (object.is_exception()) return JS_EXCEPTION;
  for (auto [name, component] : {std::pair{"x", vector.x}, {"y", vector.y}, {"z", vector.z}})
    if (JS_DefinePropertyValueStr(context, object.get(), name, JS_NewFloat64(context, component), JS_PROP_C_W_E) < 0)
      return JS_EXCEPTION;
  return object.release();
}

JSValue js_native(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1)
    return throw_error(context, fmt::format("Error calling function with {} argument(s) while 1.. expected", argc));
  JsCString name(context, argv[0]);
  if (!name) return JS_EXCEPTION;
  const definitions::CommandMap& commands = definitions::command_map();
  const auto found = commands.find(name.view());
  if (found == commands.end()) return throw_error(context, fmt::format("Command with the name {} not found", name.view()));
  // The reference is used until the call returns, across script code run by the conversion and
  // across a yield, so the entry must stay in place that long.
  const Command& command = found->second;

  JsScript* script = current_script();
  if (!script) return no_script(context, kNoScriptCode);
  if (!holds_turn()) return throw_halt(context);
  // Cleared before anything can fail or stall, so a report about a call that times out does not
  // pair this command's name with the previous command's values.
  update_debug_info(*script, [&](LastCommandDebugInfo& info) {
    info.name = command.name;
    info.input.clear();
    info.output.clear();
    info.if_result = false;
  });

  // Checked ahead of the conversion, so a refused command runs none of the script's getters or
  // `valueOf`. Commands without a permission token skip the check. A refusal is logged and then
  // halts the script instead of raising an ordinary error.
  if (const Runtime* record = runtime()) {
    if (const auto token = record->plugin_commands.permission_of(command.name)) {
      const config::Caller caller{.host_script = false, .tokens = &script->base.tokens};
      if (auto allowed = config::is_allowed(command.name, *token, caller); !allowed) {
        record::script_error(script->base, allowed.error());
        return throw_halt(context);
      }
    }
  }

  // Also settled before the conversion: a command that has no encoding throws without side effects
  // from its arguments.
  const auto kind = jit::builder_kind(command);
  if (!kind) return throw_error(context, kind.error());

  std::vector<Argument> arguments;
  std::vector<DebugValue> inputs;
  arguments.reserve(static_cast<std::size_t>(argc - 1));
  inputs.reserve(static_cast<std::size_t>(argc - 1));
  // The debug values go to the script once all arguments are converted, or as far as they were.
  const auto publish_inputs = [&] {
    // Moves `inputs` away, so it may run once per call: either on the failing path, which returns
    // at once, or after the loop.
    update_debug_info(*script, [&](LastCommandDebugInfo& info) { info.input = std::move(inputs); });
  };
  for (int i = 1; i < argc; ++i) {
    const auto index = static_cast<std::size_t>(i - 1);
    // `argv[0]` is the name, hence the shift by one: with two declared inputs, i = 3 gives index 2
    // and a null `param`. The number of arguments is not compared with the declaration here.
    const CommandParam* param = index < command.input.size() ? &command.input[index] : nullptr;
    DebugValue debug;
    std::optional<Argument> argument = convert(context, *script, command, i - 1, param, argv[i], debug);
    if (!argument) {
      publish_inputs();
      return JS_EXCEPTION;
    }
    arguments.push_back(*std::move(argument));
    inputs.push_back(std::move(debug));
  }
  publish_inputs();

  std::expected<Outcome, std::string> outcome;
  {
    // The areas are the turn holder's: a script whose turn ended meanwhile stops here.
    std::optional<TurnHold> hold = hold_turn_or_throw(context, kNoScriptCode);
    if (!hold) return JS_EXCEPTION;
    // Outputs are read inside this call, while the hold lasts. Errors are thrown and JS values
    // made only after the block has ended.
    outcome = run_command(*script, command, *kind, arguments);
  }
  // Building, executing or reading back failed, and the text says why. A command that ran and
  // reported Error is handled below, where only its name is known.
  if (!outcome) return throw_error(context, outcome.error());

  switch (outcome->result) {
    case CommandResult::Error:
      return throw_error(context, fmt::format("Error in command {}", command.name));
    case CommandResult::Halt:
      return throw_halt(context);
    case CommandResult::Yield:
      if (script->is_boot) return throw_error(context, "wait/async operations are not supported in boot scripts");
      // When `yield_turn` answers false the script is halted. Otherwise the call gives undefined,
      // as no outputs were read for a command that yielded.
      if (!ScriptContext::of(context).yield_turn(0)) return throw_halt(context);
      return JS_UNDEFINED;
    case CommandResult::Continue:
      break;
  }

  // The values are copied, not moved, because the return value is still made from them. Outputs
  // that could not be read are left out, so positions in this list may differ from the
  // declaration.
  update_debug_info(*script, [&](LastCommandDebugInfo& info) {
    info.if_result = outcome->flag;
    for (const auto& value : outcome->outputs)
      if (value) info.output.push_back(*value);
  });
  // A condition without outputs gives its flag as a boolean. With outputs, a false flag gives
  // undefined, and a true one falls through to the shapes of an ordinary command: undefined for no
  // outputs, the bare value for one, an object for more.
  if (command.attrs.is_condition && (command.output.empty() || !outcome->flag))
    return command.output.empty() ? JS_NewBool(context, outcome->flag) : JS_UNDEFINED;
  if (outcome->outputs.empty()) return JS_UNDEFINED;
  if (outcome->outputs.size() == 1) return to_js(context, outcome->outputs.front());
  JsValue object(context, JS_NewObject(context));
  if (object.is_exception()) return JS_EXCEPTION;
  for (std::size_t i = 0; i < outcome->outputs.size(); ++i) {
    JSValue value = to_js(context, outcome->outputs[i]);
    if (JS_IsException(value)) return value;
    // QuickJS takes over `value` here even when the definition fails, so it must not be freed
    // again. Two outputs declared under the same name would leave only the later one.
    if (JS_DefinePropertyValueStr(context, object.get(), command.output[i].name.c_str(), value, JS_PROP_C_W_E) < 0)
      return JS_EXCEPTION;
  }
  return object.release();
}

}  // namespace

namespace bindings {

void define_native(JSContext* context, JSValueConst global) {
  // The 1 agrees with `js_native`, which insists on the command name and leaves the rest to the
  // command.
  define_function<js_native>(context, global, "native", 1);
}

}  // namespace bindings

}  // namespace kivo::runtime::js
