/*
 * Evaluates script expressions in a fresh QuickJS context and checks the text that format_value
 * and format_values make of the results. Tables of source and expected text go through
 * expect_prints, which evaluates, prints and compares each pair, while the tests of failures call
 * the printer directly. A print that fails returns an empty optional and leaves its exception
 * pending in the shared context, so take_exception has to run before the next case starts.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/js/bindings/bindings.h"
#include "runtime/js/value.h"

namespace kivo::runtime::js {
namespace {

struct PrintCase {
  const char* source;  // a script expression
  const char* expected;
};

// One runtime and context per test; freeing the runtime asserts (in debug builds) that the
// printer left no value alive.
class Format : public ::testing::Test {
 protected:
  // The context belongs to the runtime and so goes first. Values held by a test body are already
  // released here, because the body ends before the fixture is destroyed.
  ~Format() override {
    JS_FreeContext(context_);
    JS_FreeRuntime(runtime_);
  }

  JsValue eval(const char* source) {
    // A global evaluation yields the value of the last expression statement. That is why the
    // tables put object literals in parentheses: a bare {} would be parsed as an empty block.
    JsValue value(context_, JS_Eval(context_, source, std::strlen(source), "<test>",
                                    JS_EVAL_TYPE_GLOBAL));
    // ADD_FAILURE does not leave the function, so the caller still gets the exception value;
    // reading the exception here keeps it from leaking into the next case.
    if (value.is_exception()) ADD_FAILURE() << source << " threw: " << take_exception();
    return value;
  }

  // The pending exception as "Name: message" (and clears it).
  std::string take_exception() {
    const JsValue exception(context_, JS_GetException(context_));
    // Converting to text can run script code, such as an error's own toString, and can fail
    // itself; text is then false.
    const JsCString text(context_, exception.get());
    return text ? text.str() : "<unprintable>";
  }

  template <std::size_t N>
  void expect_prints(const PrintCase (&cases)[N]) {
    for (const PrintCase& c : cases) {
      const JsValue value = eval(c.source);
      // An empty optional means the printer threw, not that it printed nothing; empty text is a
      // valid result.
      const std::optional<std::string> text = format_value(context_, value.get());
      if (!text) {
        ADD_FAILURE() << c.source << " threw: " << take_exception();
        continue;
      }
      EXPECT_EQ(*text, c.expected) << "printing " << c.source;
    }
  }

  // Must stay declared before context_, whose initializer uses it: members are initialized in the
  // order of their declaration.
  JSRuntime* runtime_ = JS_NewRuntime();
  JSContext* context_ = JS_NewContext(runtime_);
};

// Strings are quoted even at the top level, while symbols, functions and numbers are not. An empty
// array prints with two spaces because the opening "[ " and the closing " ]" meet with nothing
// between them.
TEST_F(Format, PrintsEachKindOfValue) {
  const PrintCase cases[] = {
      {"'a'", R"("a")"},
      {"1", "1"},
      {"1.5", "1.5"},
      {"-0", "0"},
      {"NaN", "NaN"},
      {"-Infinity", "-Infinity"},
      {"true", "true"},
      {"null", "null"},
      {"undefined", "undefined"},
      {"10n", "10"},
      {"-(2n ** 70n)", "-1180591620717411303424"},
      {"Symbol('tag')", "Symbol(tag)"},
      {"Symbol()", "Symbol()"},
      {"Symbol.iterator", "Symbol(Symbol.iterator)"},
      {"(function named(a) { return a; })", "function ()"},
      {"(() => 1)", "function ()"},
      {"(class A {})", "function ()"},
      {"Math.max", "function ()"},
      {"[]", "[  ]"},
      {"({})", "{  }"},
      {"[1, [2]]", "[ 1, [ 2 ] ]"},
      {"({a: 1})", R"({ "a": 1 })"},
      {"[1, , 'x']", R"([ 1, undefined, "x" ])"},
      {"({a: [1, {b: null, c: []}], d: {e: {}}, f: Symbol('s'), g() {}})",
       R"({ "a": [ 1, { "b": null, "c": [  ] } ], "d": { "e": {  } }, )"
       R"("f": Symbol(s), "g": function () })"},
      // Own, enumerable, string-keyed properties only, in the language's key order.
      {"({b: 1, 2: 'two', a: 3})", R"({ "2": "two", "b": 1, "a": 3 })"},
      {"Object.defineProperty({a: 1, [Symbol('k')]: 2}, 'hidden', {value: 3})", R"({ "a": 1 })"},
      {"Object.create({inherited: 1})", "{  }"},
      // Errors show their own text, then their own enumerable properties.
      {"new Error('shown')", "Error: shown"},
      {"new TypeError('')", "TypeError"},
      {"Object.assign(new RangeError('r'), {code: 5})", R"(RangeError: r { "code": 5 })"},
      {"(() => { const e = new Error('loop'); e.self = e; return e; })()", R"(Error: loop { "self": [Circular] })"},
      {"Object.assign(new Error('e'), {toString() { return 'custom'; }})", R"(custom { "toString": function () })"},
      // Getters are read like any property.
      {"({get a() { return [this.b]; }, b: 2})", R"({ "a": [ 2 ], "b": 2 })"},
      {"new Proxy([1, 2], {})", "[ 1, 2 ]"},
      {R"(({'say "hi"\n': 1}))", R"({ "say \"hi\"\n": 1 })"},
  };
  expect_prints(cases);
}

// The sources are raw literals, so the script engine decodes the escapes and not the C++ compiler.
// The last expected text is an ordinary literal instead, because its printable characters must
// come out as themselves, with the surrogate pair of U+1F600 joined into one character; a lone
// surrogate is escaped.
TEST_F(Format, EscapesStrings) {
  const PrintCase cases[] = {
      {R"('')", R"("")"},
      {R"('say "hi"')", R"("say \"hi\"")"},
      {R"('C:\\dir')", R"("C:\\dir")"},
      {R"('a\tb\rc\nd')", R"("a\tb\rc\nd")"},
      {R"('a\0b')", R"("a\0b")"},
      {R"('\x01\x1b\x1f\x7f')", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {R"('\x80\x9f')", R"("\u{80}\u{9f}")"},
      {R"('line\u2028para\u2029')", R"("line\u{2028}para\u{2029}")"},
      {R"('\ud800x\udfff')", R"("\u{d800}x\u{dfff}")"},
      {R"('\xa0caf\xe9 \u4e2d \u{1f600}')", "\"\u00a0caf\u00e9 \u4e2d \U0001F600\""},
  };
  expect_prints(cases);
}

// The whole path from the root counts, not just the direct parent: in child.list[0] the object o
// is found three levels up and is still marked.
TEST_F(Format, MarksOnlyAncestorsAsCircular) {
  const PrintCase cases[] = {
      {"(() => { const o = {a: 1}; o.self = o; return o; })()",
       R"({ "a": 1, "self": [Circular] })"},
      {"(() => { const a = [1]; a.push(a); return a; })()", "[ 1, [Circular] ]"},
      {"(() => { const o = {}; o.child = {parent: o, list: [o]}; return o; })()",
       R"({ "child": { "parent": [Circular], "list": [ [Circular] ] } })"},
      // Seen before but not an ancestor: printed in full every time.
      {"(() => { const o = {x: 1}; return [o, o]; })()", R"([ { "x": 1 }, { "x": 1 } ])"},
      {"(() => { const a = [2]; return {p: a, q: {r: a}}; })()",
       R"({ "p": [ 2 ], "q": { "r": [ 2 ] } })"},
  };
  expect_prints(cases);
}

TEST_F(Format, JoinsArgumentsWithOneSpace) {
  const JsValue list = eval("['a', 1, true, null, undefined, [ 'b' ]]");
  // Reading a property gives a new reference, which owned must hold until the call is over. argv
  // only borrows the values; it copies them, so growth of owned does not disturb it.
  std::vector<JsValue> owned;
  std::vector<JSValueConst> argv;
  for (std::uint32_t i = 0; i < 6; ++i) {
    owned.emplace_back(context_, JS_GetPropertyUint32(context_, list.get(), i));
    argv.push_back(owned.back().get());
  }
  EXPECT_EQ(format_values(context_, static_cast<int>(argv.size()), argv.data()),
            R"("a" 1 true null undefined [ "b" ])");
  EXPECT_EQ(format_values(context_, 0, nullptr), "");
}

TEST_F(Format, LeavesAThrownErrorPending) {
  // Each source evaluates without error and throws only when its properties are read or listed, so
  // the failure comes from the printer. The revoked proxy brings the engine's own TypeError
  // instead of 'boom'.
  const char* const sources[] = {
      "({a: 1, get b() { throw new Error('boom'); }})",
      "[[{get deep() { throw new Error('boom'); }}]]",
      "new Proxy({}, {ownKeys() { throw new Error('boom'); }})",
      "new Proxy([], {get(target, key) { throw new Error('boom'); }})",
      "(() => { const p = Proxy.revocable({}, {}); p.revoke(); return [p.proxy]; })()",
  };
  for (const char* source : sources) {
    const JsValue value = eval(source);
    EXPECT_EQ(format_value(context_, value.get()), std::nullopt) << source;
    const std::string error = take_exception();
    EXPECT_TRUE(error == "Error: boom" || error.starts_with("TypeError: revoked proxy"))
        << source << " threw " << error;
  }

  // The arguments before the failing one are not returned half-done.
  const JsValue good = eval("[1]");
  const JsValue bad = eval("({get x() { throw new Error('boom'); }})");
  // By the time the second argument throws, the first has a complete text, "[ 1 ]", which must be
  // dropped.
  JSValueConst argv[] = {good.get(), bad.get()};
  EXPECT_EQ(format_values(context_, 2, argv), std::nullopt);
  EXPECT_EQ(take_exception(), "Error: boom");
}

TEST_F(Format, ThrowsRangeErrorForDeepNestingInsteadOfOverflowing) {
  // The nesting is built by a loop, so evaluating the source needs no deep recursion; only
  // printing has to descend 100000 levels.
  const char* const sources[] = {
      "(() => { let a = []; for (let i = 0; i < 100000; ++i) a = [a]; return a; })()",
      "(() => { let o = {}; for (let i = 0; i < 100000; ++i) o = {o}; return o; })()",
  };
  for (const char* source : sources) {
    const JsValue value = eval(source);
    EXPECT_EQ(format_value(context_, value.get()), std::nullopt) << source;
    EXPECT_TRUE(take_exception().starts_with("RangeError: ")) << source;
  }

  // Nesting that data plausibly has still prints.
  const JsValue nested =
      eval("(() => { let a = [1]; for (let i = 0; i < 200; ++i) a = [a]; return a; })()");
  const std::optional<std::string> text = format_value(context_, nested.get());
  // The script starts with [1] and wraps it 200 times, which makes 201 pairs of brackets around
  // the 1.
  std::string expected = "1";
  for (int i = 0; i < 201; ++i) expected = "[ " + expected + " ]";
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kivo::runtime::js
