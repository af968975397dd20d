// Inside runtime/ts: the TypeScript compiler loaded into a QuickJS runtime of its own. The
// transpiler service owns one for the life of the process; benchmarks and tests load their own.
#pragma once

#include <quickjs.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kivo::runtime::ts {

// The compiler and our entry script as QuickJS bytecode, embedded in the library at build time.
std::span<const unsigned char> embedded_bytecode();

// The compiler's version and a hash of it and of the options we apply, fixed at build time:
// what transpiled output depends on besides the module itself.
std::string_view compiler_fingerprint();

class Compiler {
 public:
  // Loads the embedded bytecode on the calling thread, whose stack must allow
  // `js_stack_size` bytes (and some more for native frames). The error text says what failed.
  static std::expected<std::unique_ptr<Compiler>, std::string> load(std::size_t js_stack_size);
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // The engine measures stack depth from the stack top it last saw, so a thread other than the
  // last user says so first, with the bytes of its stack the compiler may use.
  void use_from_this_thread(std::size_t js_stack_size);

  // The JavaScript for a TypeScript module, or the diagnostic text (or the compiler's own
  // exception). One caller at a time, on the thread that last called use_from_this_thread.
  std::expected<std::string, std::string> transpile(std::string_view source, std::string_view file_name);

  // Bytes the engine has allocated.
  std::size_t memory_used() const;

 private:
  Compiler() = default;
  JSRuntime* runtime_ = nullptr;
  JSContext* context_ = nullptr;
  JSValue entry_ = JS_UNDEFINED;  // the entry function; owned
};

}  // namespace kivo::runtime::ts
