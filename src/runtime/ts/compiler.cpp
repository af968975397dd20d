// The TypeScript compiler in a QuickJS runtime: loading the embedded bytecode and calling the
// entry script (transpile_entry.js).
#include "runtime/ts/compiler.h"

#include <fmt/format.h>

#include <utility>

// Defined by typescript_bytecode.S.
extern "C" const unsigned char kivo_typescript_bytecode[];
extern "C" const unsigned char kivo_typescript_bytecode_end[];

namespace kivo::runtime::ts {

namespace {

// One owned reference, freed on every path out.
class Owned {
 public:
  Owned(JSContext* context, JSValue value) : context_(context), value_(value) {}
  Owned(const Owned&) = delete;
  // A copy would free the same reference twice.
  Owned& operator=(const Owned&) = delete;
  ~Owned() { JS_FreeValue(context_, value_); }
  JSValueConst get() const { return value_; }
  // Leaves undefined behind, which the destructor can free without effect; the caller now owns the
  // reference.
  JSValue release() { return std::exchange(value_, JS_UNDEFINED); }
  bool is_exception() const { return JS_IsException(value_); }

 private:
  JSContext* context_;
  JSValue value_;
};

// Conversion can run script code and throw. That exception is taken out and dropped, so it does
// not stay pending for the next call. The explicit length keeps text with embedded zero bytes
// whole.
std::string to_string(JSContext* context, JSValueConst value) {
  std::size_t length = 0;
  const char* text = JS_ToCStringLen(context, &length, value);
  if (text == nullptr) {
    JS_FreeValue(context, JS_GetException(context));
    return "(unprintable value)";
  }
  std::string result(text, length);
  JS_FreeCString(context, text);
  return result;
}

// The pending exception's text ("SyntaxError: ..."), taking it out of the context.
std::string take_exception(JSContext* context) {
  Owned exception(context, JS_GetException(context));
  return to_string(context, exception.get());
}

// The stack check compares against the top of the stack seen by the last JS_UpdateStackTop.
void set_stack(JSRuntime* runtime, std::size_t js_stack_size) {
  JS_UpdateStackTop(runtime);
  JS_SetMaxStackSize(runtime, js_stack_size);
}

}  // namespace

std::span<const unsigned char> embedded_bytecode() {
  // The size is the distance between the two symbols; the span points at the embedded bytes
  // without copying them.
  return {kivo_typescript_bytecode, static_cast<std::size_t>(kivo_typescript_bytecode_end - kivo_typescript_bytecode)};
}

std::string_view compiler_fingerprint() { return KIVO_TYPESCRIPT_FINGERPRINT; }

std::expected<std::unique_ptr<Compiler>, std::string> Compiler::load(std::size_t js_stack_size) {
  // Declared before every Owned below, so on an early return the values are freed first and the
  // context and runtime after them. The destructor copes with a half-built object.
  std::unique_ptr<Compiler> compiler(new Compiler());
  compiler->runtime_ = JS_NewRuntime();
  if (compiler->runtime_ == nullptr) return std::unexpected("out of memory creating its QuickJS runtime");
  set_stack(compiler->runtime_, js_stack_size);
  compiler->context_ = JS_NewContext(compiler->runtime_);
  if (compiler->context_ == nullptr) return std::unexpected("out of memory creating its QuickJS context");
  JSContext* context = compiler->context_;

  const std::span<const unsigned char> bytecode = embedded_bytecode();
  // Reading only rebuilds the function; nothing runs yet. It is not wrapped in Owned because
  // JS_EvalFunction consumes the reference, and wrapping it would free it twice.
  JSValue function = JS_ReadObject(context, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
  if (JS_IsException(function)) return std::unexpected("its bytecode does not load: " + take_exception(context));
  // Runs the compiler's top level, which defines `ts`, and the entry script after it.
  Owned result(context, JS_EvalFunction(context, function));
  if (result.is_exception()) return std::unexpected("its start-up failed: " + take_exception(context));

  Owned global(context, JS_GetGlobalObject(context));
  Owned entry(context, JS_GetPropertyStr(context, global.get(), "kivoTranspile"));
  // A global that was never defined reads as undefined and is caught here too.
  if (!JS_IsFunction(context, entry.get())) return std::unexpected("its entry function is missing");
  // Ownership moves to the compiler, whose destructor frees it.
  compiler->entry_ = entry.release();
  return compiler;
}

// The order matters: values before their context, the context before its runtime. If load failed
// before creating the context, entry_ is still undefined and needs no freeing.
Compiler::~Compiler() {
  if (context_ != nullptr) {
    JS_FreeValue(context_, entry_);
    JS_FreeContext(context_);
  }
  if (runtime_ != nullptr) JS_FreeRuntime(runtime_);
}

void Compiler::use_from_this_thread(std::size_t js_stack_size) { set_stack(runtime_, js_stack_size); }

std::expected<std::string, std::string> Compiler::transpile(std::string_view source, std::string_view file_name) {
  JSContext* context = context_;
  // The array only lends the values to JS_Call; the two Owned objects below hold the references
  // until the method returns.
  JSValue arguments[2] = {JS_NewStringLen(context, source.data(), source.size()),
                          JS_NewStringLen(context, file_name.data(), file_name.size())};
  Owned source_value(context, arguments[0]);
  Owned name_value(context, arguments[1]);
  if (source_value.is_exception() || name_value.is_exception())
    return std::unexpected("TypeScript transpiler: " + take_exception(context));

  // The entry function takes the source and the file name and returns an object with either a
  // string `error` or a string `output`.
  Owned result(context, JS_Call(context, entry_, JS_UNDEFINED, 2, arguments));
  if (result.is_exception()) return std::unexpected("TypeScript transpiler: " + take_exception(context));
  Owned error(context, JS_GetPropertyStr(context, result.get(), "error"));
  // Checked before the output, so an error wins if both are present. Diagnostics go out as they
  // are; the prefix marks failures of the transpiler itself.
  if (JS_IsString(error.get())) return std::unexpected(to_string(context, error.get()));
  Owned output(context, JS_GetPropertyStr(context, result.get(), "output"));
  // An empty string is still a valid output; only a missing or non-string value fails.
  if (!JS_IsString(output.get())) return std::unexpected("TypeScript transpiler: no output");
  return to_string(context, output.get());
}

// The engine walks its objects to gather these figures, so this costs more than reading a counter
// and must not overlap a running transpile.
std::size_t Compiler::memory_used() const {
  JSMemoryUsage usage{};
  JS_ComputeMemoryUsage(runtime_, &usage);
  return static_cast<std::size_t>(usage.malloc_size);
}

}  // namespace kivo::runtime::ts
