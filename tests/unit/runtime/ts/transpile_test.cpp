// The transpiler: TypeScript in, JavaScript that QuickJS runs out, through the embedded
// compiler. Every transpile costs tens of milliseconds natively and far more under emulation,
// so each test transpiles only a few modules.
#include <gtest/gtest.h>
#include <quickjs.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/ts/compiler.h"
#include "runtime/ts/ts.h"
#include "utils/utils.h"

namespace kivo::runtime::ts {
namespace {

constexpr std::string_view kMapComment = "//# sourceMappingURL=data:application/json;base64,";

// Runs `javascript` as a module in a fresh QuickJS context and returns JSON.stringify of the
// global `result` it leaves, or the exception's text.
std::string run_module(const std::string& javascript) {
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* context = JS_NewContext(runtime);
  std::string text;
  JSValue value = JS_Eval(context, javascript.c_str(), javascript.size(), "module.js", JS_EVAL_TYPE_MODULE);
  if (!JS_IsException(value)) {
    JS_FreeValue(context, value);
    constexpr std::string_view kRead = "JSON.stringify(globalThis.result)";
    value = JS_Eval(context, kRead.data(), kRead.size(), "read.js", JS_EVAL_TYPE_GLOBAL);
  }
  if (JS_IsException(value)) {
    JS_FreeValue(context, value);
    value = JS_GetException(context);
  }
  if (const char* chars = JS_ToCString(context, value)) {
    text = chars;
    JS_FreeCString(context, chars);
  }
  JS_FreeValue(context, value);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
  return text;
}

// The code before the source map comment.
std::string code_of(const std::string& javascript) {
  return javascript.substr(0, javascript.rfind(kMapComment));
}

struct RunCase {
  const char* name;
  const char* typescript;
  const char* expected;  // JSON of `result` after the module ran
};

const RunCase kRunCases[] = {
    {"enums",
     "enum Color { Red, Green = 5, Blue }\n"
     "enum Mode { On = 'on', Off = 'off' }\n"
     "const enum Flag { A = 1, B = 2 }\n"
     "globalThis.result = [Color.Blue, Color[5], Mode.Off, Flag.A | Flag.B];\n",
     R"([6,"Green","off",3])"},
    {"namespaces",
     "namespace Geometry {\n"
     "  export const unit = 2;\n"
     "  export namespace Area { export function square(side: number): number { return side * side * unit; } }\n"
     "}\n"
     "namespace Geometry { export const twice = Geometry.unit * 2; }\n"
     "function greet(name: string): string { return greet.prefix + name; }\n"
     "namespace greet { export const prefix = 'hi '; }\n"
     "globalThis.result = [Geometry.Area.square(3), Geometry.twice, greet('you')];\n",
     R"([18,4,"hi you"])"},
    {"classes, generics and async",
     "import type { Missing } from './missing';\n"
     "interface Shape { area(): number }\n"
     "abstract class Base<T> { constructor(protected readonly value: T) {} abstract area(): number; }\n"
     "class Square extends Base<number> implements Shape {\n"
     "  private static count: number = 0;\n"
     "  constructor(side: number, public label?: string) { super(side); Square.count++; }\n"
     "  area(): number { return this.value ** 2; }\n"
     "  static made(): number { return Square.count; }\n"
     "}\n"
     "const config = { size: 3 } satisfies { size: number };\n"
     "const square = new Square(config.size, 'sq') as Shape & { label?: string };\n"
     "let unused: Missing | undefined;\n"
     "async function later<T>(value: T): Promise<T> { return value; }\n"
     "globalThis.result = [square.area(), square.label!, Square.made(), typeof later(1).then];\n",
     R"([9,"sq",1,"function"])"},
    {"a type-only module",
     "import type { A } from './a';\n"
     "export interface Point { x: number; y: number }\n"
     "export type Pair<T> = [T, T];\n"
     "declare const outside: number;\n"
     "globalThis.result = 'ran';\n",
     R"("ran")"},
};

TEST(Transpile, ModulesRunAsWritten) {
  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    auto javascript = transpile(c.typescript, "C:/game/KIVO/case.ts");
    ASSERT_TRUE(javascript.has_value()) << javascript.error();
    EXPECT_EQ(run_module(*javascript), c.expected) << *javascript;
  }
}

TEST(Transpile, TypeOnlyDeclarationsLeaveAnEmptyModule) {
  auto javascript = transpile(
      "import type { A } from './a';\n"
      "import { B } from './b';\n"  // used only as a type: elided too
      "interface Point { x: A; y: B }\n"
      "type Pair<T> = [T, T];\n"
      "export type { Point, Pair };\n",
      "/game/KIVO/types.ts");
  ASSERT_TRUE(javascript.has_value()) << javascript.error();
  EXPECT_EQ(code_of(*javascript), "export {};\n");
}

TEST(Transpile, OutputEndsWithInlineSourceMap) {
  const std::string source = "const a: number = 1;\n\ninterface I { x: number }\nglobalThis.result = a;\n";
  auto javascript = transpile(source, "/game/KIVO/mapped.ts");
  ASSERT_TRUE(javascript.has_value()) << javascript.error();
  const std::size_t at = javascript->rfind(kMapComment);
  ASSERT_NE(at, std::string::npos) << *javascript;
  std::string_view base64 = std::string_view(*javascript).substr(at + kMapComment.size());
  EXPECT_EQ(base64.find('\n'), std::string_view::npos) << "the comment is the last line";
  auto json = kivo::utils::decode_base64(base64);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("version":3)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("sources":["mapped.ts"])"), std::string::npos) << *json;

  // .mts is TypeScript as well: the same code, only the map names the other file.
  auto module = transpile(source, "/game/KIVO/mapped.mts");
  ASSERT_TRUE(module.has_value()) << module.error();
  EXPECT_EQ(code_of(*module), code_of(*javascript));
}

TEST(Transpile, SyntaxErrorGivesDiagnosticWithPosition) {
  const std::string source = "const a = 1;\nconst b: number = 2;\nlet c = (a + ;\n";
  for (const char* path : {"C:/game/KIVO/broken.ts", "C:/game/KIVO/broken.mts"}) {
    SCOPED_TRACE(path);
    auto javascript = transpile(source, path);
    ASSERT_FALSE(javascript.has_value()) << *javascript;
    // file, line and column, the code, the message
    EXPECT_EQ(javascript.error(), std::string("file:///") + path + "(3,14): error TS1109: Expression expected.");
  }
}

TEST(Transpile, CachesByPathAndContent) {
  const std::string first = "export const value: number = 1;\n";
  const auto miss_start = std::chrono::steady_clock::now();
  auto one = transpile(first, "/game/KIVO/cached.ts");
  const auto miss_time = std::chrono::steady_clock::now() - miss_start;
  ASSERT_TRUE(one.has_value()) << one.error();

  // A hit is a table look-up, a miss runs the compiler; the best of a few hits, so that a
  // busy machine's scheduling does not count.
  auto hit_time = miss_time;
  for (int i = 0; i < 3; ++i) {
    const auto hit_start = std::chrono::steady_clock::now();
    auto again = transpile(first, "/game/KIVO/cached.ts");
    hit_time = std::min(hit_time, std::chrono::steady_clock::now() - hit_start);
    EXPECT_EQ(again, one);
  }
  EXPECT_LT(hit_time * 20, miss_time);

  // A change of content is no hit, nor is the same content under another path.
  auto changed = transpile("export const value: number = 2;\n", "/game/KIVO/cached.ts");
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_NE(code_of(*changed), code_of(*one));
  auto elsewhere = transpile(first, "/game/KIVO/other.ts");
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  EXPECT_NE(*elsewhere, *one);  // its map names other.ts
  EXPECT_EQ(code_of(*elsewhere), code_of(*one));
}

TEST(Transpile, ThreadsTranspileAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [i] {
      // two threads per path and text, so that requests for the same text meet in the queue
      const std::string source = "enum E { A = " + std::to_string(i / 2) + " }\nglobalThis.result = E.A;\n";
      auto javascript = transpile(source, "/game/KIVO/thread" + std::to_string(i / 2) + ".ts");
      return javascript ? run_module(*javascript) : javascript.error();
    }));
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i].get(), std::to_string(i / 2)) << "thread " << i;
}

// The compiler's parser recurses a few kilobytes deep per nesting level.
TEST(Transpile, DeepNestingFitsTheStackOrFailsCleanly) {
  const auto nested = [](int depth) {
    return "globalThis.result = " + std::string(depth, '(') + "1" + std::string(depth, ')') + ";\n";
  };
  auto javascript = transpile(nested(600), "C:/game/KIVO/deep.ts");
  ASSERT_TRUE(javascript.has_value()) << javascript.error();
  EXPECT_EQ(code_of(*javascript).substr(0, 24), "globalThis.result = ((((");

  auto too_deep = transpile(nested(5000), "C:/game/KIVO/deeper.ts");
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().find("stack overflow"), std::string::npos) << too_deep.error();
}

// Start-up (Windows' loader lock) transpiles on its own thread, whose stack may be no more than
// the common 1 MiB; loading the compiler there works as well.
TEST(Transpile, OnCallingThreadWithOneMegabyteStack) {
  std::promise<std::string> result;
  auto started = platform::start_detached_thread(1024 * 1024, [&result] {
    TranspileOnCallingThread here;
    auto javascript = transpile("namespace N { export const v: number = 7; }\nglobalThis.result = N.v;\n",
                                "/game/KIVO/boot.boot.mts");
    result.set_value(javascript ? run_module(*javascript) : javascript.error());
  });
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(result.get_future().get(), "7");
}

// Every value the compiler wrapper takes is freed again: freeing the runtime asserts that no
// object is left (in builds with assertions), after a result and after a diagnostic.
TEST(Compiler, FreesEveryValueItTook) {
  auto compiler = Compiler::load(512 * 1024);
  ASSERT_TRUE(compiler.has_value()) << compiler.error();
  EXPECT_GT((*compiler)->memory_used(), 1u << 20);
  EXPECT_TRUE((*compiler)->transpile("export const a: number = 1;\n", "file:///a.ts").has_value());
  EXPECT_FALSE((*compiler)->transpile("export const = ;\n", "file:///b.ts").has_value());
  compiler->reset();
}

}  // namespace
}  // namespace kivo::runtime::ts
