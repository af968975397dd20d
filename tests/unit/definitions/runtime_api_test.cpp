#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quickjs.h>

#include "test_support.h"

namespace kivo::definitions {
namespace {

using test::document;
using test::json;
using utils::HostId;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What the runtime defines around the API, as stand-ins: `native` records each call (an
// instance by its handle, a class by its name) and answers from `replies`; `asyncWait`
// resolves at the next `tick()`; `log` collects its lines.
constexpr std::string_view kStandIns = R"js(
var calls = [];
var replies = {};
var logs = [];
var pending = [];
function shown(value) {
    if (typeof value === "function") return { class: value.name };
    if (value !== null && typeof value === "object" && Object.prototype.hasOwnProperty.call(value, "valueOf"))
        return { handle: +value };
    return value;
}
function native(name, ...args) {
    calls.push([name].concat(args.map(shown)));
    return replies[name];
}
function asyncWait(ms) {
    return new Promise(function (resolve) { pending.push({ ms: ms, resolve: resolve }); });
}
function tick() {
    var due = pending;
    pending = [];
    due.forEach(function (wait) { wait.resolve(); });
}
function log(...parts) {
    logs.push(parts.join(" "));
}
var KIVO = { lastEvents: [] };
)js";

// A fresh engine with the stand-ins; scripts run as the runtime runs the API.
class ScriptContext {
 public:
  ScriptContext() { EXPECT_EQ(run(kStandIns), ""); }
  // The context belongs to the runtime, so it has to be freed first.
  ~ScriptContext() {
    JS_FreeContext(context_);
    JS_FreeRuntime(runtime_);
  }
  // The object owns raw engine handles, and a copy would free them a second time.
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  // Runs a global strict-mode script and then the jobs it queued; "" or the error thrown.
  std::string run(std::string_view source) {
    // JS_Eval needs text that ends in a zero byte, which a string_view does not promise, so the
    // source is copied first.
    const std::string text(source);
    // As a global script, its top-level var, function and class declarations stay in the context.
    // This is how one run() can use names that an earlier run() declared.
    const JSValue value = JS_Eval(context_, text.c_str(), text.size(), "eval_script",
                                  JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
    std::string error = JS_IsException(value) ? take_exception() : std::string();
    JS_FreeValue(context_, value);
    JSContext* job_context = nullptr;
    // Runs until the queue is empty, because one promise job can queue the next. The call returns
    // 0 when nothing is left and a negative number when a job threw. Such an error is added to the
    // result and the loop goes on, so a failure after an await is not lost and later jobs still
    // run.
    for (int status; (status = JS_ExecutePendingJob(runtime_, &job_context)) != 0;)
      if (status < 0) error += "job: " + take_exception();
    return error;
  }

  // The JSON text of an expression's value ("undefined" for undefined), or the error.
  std::string json(std::string_view expression) {
    // Stringifying inside the engine lets tests compare whole arrays and objects as text. Jobs
    // queued by the expression are not run here, only by the next run() or tick().
    const std::string text = "JSON.stringify(" + std::string(expression) + ")";
    const JSValue value = JS_Eval(context_, text.c_str(), text.size(), "eval_script",
                                  JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
    std::string out = JS_IsException(value) ? "error: " + take_exception() : to_string(value);
    JS_FreeValue(context_, value);
    return out;
  }

  // Resolving a wait only queues the code behind it. Because run() empties the job queue, a
  // repeating timer has already asked for its next wait when this returns.
  void tick() { EXPECT_EQ(run("tick()"), ""); }

 private:
  std::string to_string(JSValueConst value) {
    const char* text = JS_ToCString(context_, value);
    // The conversion can itself throw and then gives a null pointer, so the text is replaced by a
    // marker instead of building a string from null.
    std::string out = text ? text : "<unprintable>";
    JS_FreeCString(context_, text);
    return out;
  }
  std::string take_exception() {
    // Takes the pending exception out of the context, which leaves it clear for the next script.
    // The value is then owned here and has to be freed.
    const JSValue exception = JS_GetException(context_);
    std::string out = to_string(exception);
    JS_FreeValue(context_, exception);
    return out;
  }

  // Members are initialised in the order of declaration, so the runtime has to stay above the
  // context that is made from it.
  JSRuntime* runtime_ = JS_NewRuntime();
  JSContext* context_ = JS_NewContext(runtime_);
};

json command(std::string_view name, std::string_view class_name, std::string_view member,
             json extra = json::object()) {
  json value = {{"name", name}, {"class", class_name}, {"member", member}};
  // Adds the extra fields to the basic ones. A key that appears in both takes the value from
  // extra.
  value.update(extra);
  return value;
}

json param(std::string_view name, std::string_view type) { return {{"name", name}, {"type", type}}; }

json constructable(std::string_view name) { return {{"name", name}, {"constructable", true}}; }

Library parse(const json& doc) {
  auto library = parse_library(doc.dump());
  EXPECT_TRUE(library.has_value()) << library.error();
  // On a failed parse the expectation reports the error, and the empty library lets the test go on
  // without touching a value that is not there.
  return library ? *std::move(library) : Library{};
}

// By default no predicate is given. Tests on the real definitions pass one that accepts each
// command.
std::string generate(const Library& library, HostId host = HostId::Gta3,
                     const ExtensionPredicate& predicate = nullptr) {
  auto api = generate_runtime_api(library, host, predicate);
  EXPECT_TRUE(api.has_value()) << api.error();
  return api.value_or("");
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  // Advances by one character after a hit, so overlapping occurrences count too. The log checks
  // use it to prove that a message appears exactly once.
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// A constructor command: it takes four inputs and returns the handle of a new Car. Several tests
// share it to give Car a usable Create.
const json kCarCreate = command("CREATE_CAR", "Car", "Create",
                                {{"attrs", {{"is_constructor", true}}},
                                 {"input", {param("modelId", "model_vehicle"), param("x", "float"),
                                            param("y", "float"), param("z", "float")}},
                                 {"output", {param("handle", "Car")}}});
// The first input, self, makes this an instance method. It is left out of the JavaScript parameter
// list, and the object itself is passed in its place.
const json kCarSetHeading = command("SET_CAR_HEADING", "Car", "SetHeading",
                                    {{"input", {param("self", "Car"), param("heading", "float")}}});

TEST(RuntimeApi, WritesAConstructableClassWithAConstructorAndAChainableMethod) {
  // Car may be constructed and becomes a class, while Memory may not and becomes a plain object.
  const json classes = json::array({constructable("Car"), {{"name", "Memory"}, {"constructable", false}}});
  const Library library = parse(document(json::array({kCarCreate, kCarSetHeading}), "0.393", classes));
  const std::string api = generate(library);

  // The full text is fixed here, including its order: version line, event and timer helpers, the
  // definitions, and the memory helpers at the end, where the Memory object they extend already
  // exists. Static members keep their name, instance members start in lower case, so SetHeading
  // becomes setHeading. A method without a result returns this, which makes calls chainable.
  const std::string expected = std::string("// Quorvane Library v0.393\n") +
                               std::string(internal::kEventsAndTimersScript) +
                               "class Car {\n"
                               "    constructor(handle) {\n"
                               "        this.valueOf = () => +handle;\n"
                               "    }\n"
                               "    static Create(_modelId, _x, _y, _z) {\n"
                               "        return new this(native(\"CREATE_CAR\", _modelId, _x, _y, _z));\n"
                               "    };\n"
                               "    setHeading(_heading) {\n"
                               "        native(\"SET_CAR_HEADING\", this, _heading);\n"
                               "        return this;\n"
                               "    };\n"
                               "};\n"
                               "var Memory = {};\n" +
                               std::string(internal::kMemoryHelpersScript);
  EXPECT_EQ(api, expected);

  // The exact text alone would not prove that it is valid JavaScript, so it is also run.
  ScriptContext js;
  ASSERT_EQ(js.run(api), "");
  EXPECT_EQ(js.run(R"(
      replies.CREATE_CAR = 7;
      var car = Car.Create(130, 1, 2, 3);
      var chained = car.setHeading(90) === car;)"), "");
  EXPECT_EQ(js.json("calls"), R"([["CREATE_CAR",130,1,2,3],["SET_CAR_HEADING",{"handle":7},90]])");
  // The instance turns into its handle in arithmetic through the valueOf set in the constructor,
  // so with handle 7 the sum car + 1 is 8.
  EXPECT_EQ(js.json("[car instanceof Car, +car, chained, car + 1]"), "[true,7,true,8]");
}

TEST(RuntimeApi, ShapesEachKindOfResult) {
  // The log is part of what this test checks, so the tree that collects it must exist before the
  // API is generated.
  test::ConfigTree tree;
  // Each command stands for one result shape: a constructor, a condition, a condition with an
  // output, a destructor, a method without inputs, a variable argument list and several outputs.
  // The rest belong to World, which has no class description and is therefore written as a plain
  // object.
  const json commands = json::array({
      kCarCreate,
      command("IS_CAR_HEALTHY", "Car", "IsHealthy",
              {{"attrs", {{"is_condition", true}}}, {"input", {param("self", "Car")}}}),
      command("FIND_CAR", "Car", "Find",
              {{"attrs", {{"is_condition", true}, {"is_static", true}}},
               {"input", {param("x", "float")}},
               {"output", {param("found", "Car")}}}),
      command("DELETE_CAR", "Car", "Delete",
              {{"attrs", {{"is_destructor", true}}}, {"input", {param("self", "Car")}}}),
      command("HONK", "Car", "Honk"),
      command("CALL_WITH", "Car", "CallWith",
              {{"attrs", {{"is_static", true}}},
               {"input", {param("address", "int"), param("args", "arguments")}},
               {"output", {param("result", "int")}}}),
      command("GET_PAIR", "World", "GetPair",
              {{"output", {param("first", "Car"), param("count", "int"), param("second", "Car")}}}),
      command("COUNT_CARS", "World", "CountCars",
              {{"input", {param("zone", "zone_key")}}, {"output", {param("count", "int")}}}),
      command("CLEAR_AREA", "World", "Clear", {{"input", {param("self", "World")}}}),
      command("FORMAT", "World", "Format",
              {{"input", {param("format", "string"), param("args", "arguments")}}}),
      command("SPAWN_CAR", "World", "SpawnCar",
              {{"attrs", {{"is_constructor", true}}}, {"output", {param("car", "Car")}}}),
  });
  const std::string api = generate(parse(document(commands, "1.0", json::array({constructable("Car")}))));

  // A found Car is wrapped only if the native returned something, so a failed search gives
  // undefined and not a Car with an empty handle. The destructor does not return this, unlike
  // honk, since the object is gone. With several outputs only the fields of a constructable class
  // are wrapped, so count stays a number. SpawnCar sits on World but returns a Car, because the
  // output type decides there. The line endings inside the argument loop are part of the expected
  // text.
  const std::string_view methods[] = {
      "    isHealthy() {\n"
      "        return native(\"IS_CAR_HEALTHY\", this);\n"
      "    };\n",
      "    static Find(_x) {\n"
      "        var __result = native(\"FIND_CAR\", _x);\n"
      "        if (__result) return new Car(__result);\n"
      "    };\n",
      "    delete() {\n"
      "        native(\"DELETE_CAR\", this);\n"
      "    };\n",
      "    honk() {\n"
      "        native(\"HONK\");\n"
      "        return this;\n"
      "    };\n",
      "    static CallWith(_address, _args) {\n"
      "        var args = [\"CALL_WITH\", this];\r\n"
      "        for (var i = 0; i < arguments.length; i++) {\r\n"
      "            args.push(arguments[i]);\r\n"
      "        }\r\n"
      "        return native(...args);\n"
      "    };\n",
      "var World = {};\n",
      "World.GetPair = function () {\n"
      "    var __result = native(\"GET_PAIR\");\n"
      "    if (__result) __result[\"first\"] = new Car(__result[\"first\"]);\n"
      "    if (__result) __result[\"second\"] = new Car(__result[\"second\"]);\n"
      "    return __result;\n"
      "};\n",
      "World.CountCars = function (_zone) {\n"
      "    return native(\"COUNT_CARS\", _zone);\n"
      "};\n",
      "World.Clear = function () {\n"
      "    native(\"CLEAR_AREA\", this);\n"
      "};\n",
      "World.Format = function (_format, _args) {\n"
      "        var args = [\"FORMAT\"];\r\n"
      "        for (var i = 0; i < arguments.length; i++) {\r\n"
      "            args.push(arguments[i]);\r\n"
      "        }\r\n"
      "    native(...args);\n"
      "};\n",
      "World.SpawnCar = function () {\n"
      "    return new Car(native(\"SPAWN_CAR\"));\n"
      "};\n",
  };
  // Checks each method on its own, so the position within the API does not matter here.
  for (const auto method : methods) EXPECT_THAT(api, HasSubstr(method));
  // constructors, then static members, then instance members
  EXPECT_LT(api.find("static Create"), api.find("static CallWith"));
  EXPECT_LT(api.find("static Find"), api.find("    delete()"));

  // Both odd definitions are still generated and only reported: Honk lacks the input that would
  // carry its object, and World has no class description.
  const std::string log = tree.logged();
  EXPECT_THAT(log, HasSubstr("[ERROR] Method Honk should have at least one input parameter."));
  EXPECT_THAT(log, HasSubstr("[WARN] Description of class World not found"));

  ScriptContext js;
  ASSERT_EQ(js.run(api), "");
  // The first Find runs before a reply is set, so native returns undefined and nothing is wrapped.
  // In the JSON array below, that undefined shows as null.
  EXPECT_EQ(js.run(R"(
      replies.GET_PAIR = { first: 1, count: 2, second: 3 };
      var pair = World.GetPair();
      var none = Car.Find(0);
      replies.FIND_CAR = 5;
      var found = Car.Find(1);
      Car.CallWith(64, "a", 2);
      World.Format("%d", 9);)"), "");
  EXPECT_EQ(js.json("[pair.first instanceof Car, +pair.first, pair.count, +pair.second, none]"),
            "[true,1,2,3,null]");
  EXPECT_EQ(js.json("[found instanceof Car, +found]"), "[true,5]");
  // The first three calls are GET_PAIR and two FIND_CAR, so the slice starts at CALL_WITH. As a
  // static method of a class it passes the class itself first, whereas Format on the plain object
  // World passes only the script's arguments.
  EXPECT_EQ(js.json("calls.slice(3)"), R"([["CALL_WITH",{"class":"Car"},64,"a",2],["FORMAT","%d",9]])");
}

TEST(RuntimeApi, DerivedClassesExtendOnlyClassesDeclaredBeforeThem) {
  test::ConfigTree tree;
  const json commands = json::array({
      kCarCreate,
      command("CREATE_BOAT", "Boat", "Create",
              {{"attrs", {{"is_constructor", true}}}, {"output", {param("handle", "Boat")}}}),
      command("STEER", "Boat", "Steer", {{"input", {param("self", "Boat")}}}),
      command("CREATE_RAFT", "Raft", "Create",
              {{"attrs", {{"is_constructor", true}}}, {"output", {param("handle", "Raft")}}}),
      command("CREATE_SHIP", "Ship", "Create",
              {{"attrs", {{"is_constructor", true}}}, {"output", {param("handle", "Ship")}}}),
  });
  // Boat has a proper base. Raft names a global that exists in JavaScript but is not a class of
  // the definitions. Ship has a proper base but is not marked constructable.
  const json classes = json::array({
      constructable("Car"),
      {{"name", "Boat"}, {"extends", "Car"}, {"constructable", true}},
      {{"name", "Raft"}, {"extends", "Function"}, {"constructable", true}},  // not one of ours
      {{"name", "Ship"}, {"extends", "Car"}, {"constructable", false}},
  });
  const std::string api = generate(parse(document(commands, "1.0", classes)));
  // Boat has no constructor of its own and inherits the one that stores the handle from Car. Raft
  // loses its base and therefore gets a constructor. Ship is reported but still written with its
  // base.
  EXPECT_THAT(api, HasSubstr("class Boat extends Car {\n    static Create() {\n"));
  EXPECT_THAT(api, HasSubstr("class Raft {\n    constructor(handle) {\n"));
  EXPECT_THAT(api, HasSubstr("class Ship extends Car {\n"));
  const std::string log = tree.logged();
  EXPECT_THAT(log, HasSubstr("[ERROR] Class Raft extends \"Function\", which is not a class declared before it"));
  EXPECT_THAT(log, HasSubstr("[ERROR] Derived class must be constructable, but Ship is not"));

  ScriptContext js;
  ASSERT_EQ(js.run(api), "");
  // The inherited constructor must work for the derived class: new this inside Create makes a
  // Boat, with 4 as its handle.
  EXPECT_EQ(js.run("replies.CREATE_BOAT = 4; var boat = Boat.Create(); boat.steer();"), "");
  EXPECT_EQ(js.json("[boat instanceof Boat, boat instanceof Car, +boat, calls[1]]"),
            R"([true,true,4,["STEER",{"handle":4}]])");
  // A class without a base has Function.prototype as its prototype. If the base "Function" had
  // been accepted, it would be Function itself.
  EXPECT_EQ(js.json("Object.getPrototypeOf(Raft) === Function.prototype"), "true");
}

TEST(RuntimeApi, DefinesMemoryWithItsHelpersWithoutDefinitionsOfIt) {
  // With no commands and no classes, Memory must still be declared, because the memory helpers add
  // their functions to it.
  const std::string api = generate(parse(document(json::array())));
  EXPECT_EQ(api, "// Quorvane Library v1.0\n" + std::string(internal::kEventsAndTimersScript) +
                     "var Memory = {};\n" + std::string(internal::kMemoryHelpersScript));
  ScriptContext js;
  ASSERT_EQ(js.run(api), "");
  EXPECT_EQ(js.json("[typeof Memory.ReadU8, typeof Memory.Fn.ThiscallFloat, typeof Memory.Watch]"),
            R"(["function","function","function"])");
}

// Definitions that try to inject code through every name and text they give.
Library hostile_library() {
  // The name contains a quote and a closing bracket. Copied as it is into native("..."), it would
  // end the string early and turn the rest into a statement that sets the global pwned.
  const std::string evil_name = R"(X");globalThis.pwned=1;(")";
  // The same idea for an output name, which ends up inside __result["..."]. The trailing slashes
  // would comment out what follows it.
  const std::string evil_output = R"(a"];globalThis.pwned=1;//)";
  const json commands = json::array({
      command(evil_name, "Car", "Evil",
              {{"input", {param("self", "Car")}}, {"short_desc", "*/ globalThis.pwned=1; /*\n"}}),
      command("PAIR", "Car", "Pair",
              {{"input", {param("self", "Car")}},
               {"output", {param(evil_output, "Car"), param("b\xE2\x80\xA8'", "Car")}}}),
      command("BAD_MEMBER", "Car", "Foo()"),
      command("BAD_CLASS", "A;b", "Get"),
      command("BAD_CLASS_TOO", "A;b", "Set"),
      command("BAD_PARAM", "Car", "Param", {{"input", {param("x=1", "int")}}}),
      command("GLOBAL", "Function", "Make"),
      kCarCreate,
  });
  const json classes = json::array({constructable("Car"),
                                    {{"name", "Odd"}, {"extends", "A;b"}, {"constructable", true}}});
  // The version is written into a line comment, and a line feed, a carriage return and the
  // character U+2028 each end such a comment in JavaScript. Anything after them would run as code
  // if they were kept.
  json doc = document(commands, "1.0\nglobalThis.pwned=1;\r\xE2\x80\xA8globalThis.pwned=2;", classes);
  // Gives Odd a command of its own, so that the class is written and its base has to be dealt
  // with.
  doc["extensions"][0]["commands"].push_back(command("ODD_CREATE", "Odd", "Create",
                                                     {{"attrs", {{"is_constructor", true}}}}));
  return parse(doc);
}

TEST(RuntimeApi, NothingFromTheDefinitionsChangesWhatTheCodeDoes) {
  test::ConfigTree tree;
  const std::string api = generate(hostile_library());

  // Each of the three line ends has become one space: one before the first assignment and two
  // before the second. All of it therefore stays in the comment.
  EXPECT_THAT(api, StartsWith("// Quorvane Library v1.0 globalThis.pwned=1;  globalThis.pwned=2;\n"));
  // Names that have to be identifiers cannot be quoted, so the commands that use an invalid one
  // are left out. Odd keeps its place and loses only its base.
  EXPECT_THAT(api, Not(HasSubstr("Foo()")));
  EXPECT_THAT(api, Not(HasSubstr("A;b")));
  EXPECT_THAT(api, Not(HasSubstr("x=1")));
  EXPECT_THAT(api, Not(HasSubstr("class Function")));
  EXPECT_THAT(api, HasSubstr("class Odd {\n"));

  ScriptContext js;
  ASSERT_EQ(js.run(api), "");
  // The replies use the odd output names as keys, so the pair is wrapped only if the generated
  // code looks up exactly these names.
  EXPECT_EQ(js.run(R"(
      replies.CREATE_CAR = 3;
      replies.PAIR = { ["a\"];globalThis.pwned=1;//"]: 4, "b\u2028'": 5 };
      var car = Car.Create();
      car.evil();
      var pair = car.pair();
      var names = Object.getOwnPropertyNames(Car.prototype).sort();)"), "");
  EXPECT_EQ(js.json("typeof pwned"), R"("undefined")");
  // Quoting must not alter the name either. The native has to receive the same characters that the
  // definitions gave.
  EXPECT_EQ(js.json("calls[1][0]"), js.json(R"("X\");globalThis.pwned=1;(\"")"));
  EXPECT_EQ(js.json(R"([+pair["a\"];globalThis.pwned=1;//"], +pair["b\u2028'"]])"), "[4,5]");
  // Create is a static member and so is not on the prototype. The list would also show a member
  // from one of the rejected commands.
  EXPECT_EQ(js.json("names"), R"(["constructor","evil","pair"])");

  const std::string log = tree.logged();
  // The first text needs its own delimiter because it contains a bracket followed by a quote,
  // which would end a plain raw string.
  const std::string_view reports[] = {
      R"~(its member "Foo()" is not a valid name)~",
      R"(its class "A;b" is not a valid name)",
      R"(its parameter "x=1" is not a valid name)",
      R"(its class "Function" would hide a standard global)",
      R"(Class Odd has the base "A;b", which is not a valid name)",
  };
  // Two commands use the class "A;b", yet it must be reported once, so a bad class with many
  // commands does not flood the log.
  for (const auto report : reports) EXPECT_EQ(count(log, report), 1u) << report << "\nin:\n" << log;
}

// ---- the API in parts ----------------------------------------------------------------------

RuntimeApiParts generate_parts(const Library& library, HostId host = HostId::Gta3,
                               const ExtensionPredicate& predicate = nullptr) {
  // Works like generate() for the API in parts, with empty parts as the answer after a reported
  // failure.
  auto parts = generate_runtime_api_parts(library, host, predicate);
  EXPECT_TRUE(parts.has_value()) << parts.error();
  return parts.value_or(RuntimeApiParts{});
}

// Puts every part in place at once, as a context does on each first use: the head, each global
// with its flags, then its methods, made for the global's value. "" or the first error.
std::string assemble(ScriptContext& js, const RuntimeApiParts& parts) {
  // The head has to run first. The errors of all steps are joined, so an empty result means that
  // none of them threw.
  std::string error = js.run(parts.head);
  for (const auto& global : parts.globals) {
    // These flags copy what a declaration in a script gives. An object declared with var is an
    // enumerable property that cannot be deleted, and a class does not show up when the global
    // object is listed.
    const std::string flags = global.enumerable ? "enumerable: true, configurable: false"
                                                : "enumerable: false, configurable: true";
    // Each script is an expression and gets its name only here. The two variables are reused for
    // each global and member, which works because each value is put in place before the next one
    // is made.
    error += js.run("var __value = " + global.script);
    error += js.run("Object.defineProperty(globalThis, \"" + global.name + "\", { value: __value, writable: true, " +
                    flags + " });");
    for (const auto& member : global.members) {
      // A member's script is a function that takes the finished global and returns the method.
      // Instance members go on the prototype and the others on the global itself. Methods of a
      // class are not enumerable, while functions assigned to a plain object are, so the flag
      // follows the kind of the global.
      error += js.run("var __make = " + member.script);
      error += js.run("Object.defineProperty(" + std::string(member.on_prototype ? "__value.prototype" : "__value") +
                      ", \"" + member.name + "\", { value: __make(__value), writable: true, configurable: true, " +
                      "enumerable: " + (global.enumerable ? "true" : "false") + " });");
    }
  }
  return error;
}

// What a script can see of the API's globals: each one's kind, its own properties (flags and,
// for functions, name, length and whether a constructor) and a class's prototype and base.
constexpr std::string_view kApiShape = R"js(
function shapeOf(object) {
    return Object.getOwnPropertyNames(object).map(function (key) {
        var d = Object.getOwnPropertyDescriptor(object, key);
        var v = d.value;
        var kind = typeof v === "function" ? "fn " + v.name + "/" + v.length + ("prototype" in v ? " ctor" : "")
                                           : typeof v;
        return key + ":" + (d.writable ? "w" : "-") + (d.enumerable ? "e" : "-") + (d.configurable ? "c" : "-") +
               (d.get || d.set ? "a" : "") + ":" + kind;
    }).join(" ");
}
function apiShape(names) {
    return names.map(function (name) {
        var value = globalThis[name] !== undefined ? globalThis[name] : (0, eval)(name);
        var out = name + " " + typeof value + " {" + shapeOf(value) + "}";
        if (typeof value === "function")
            out += " prototype {" + shapeOf(value.prototype) + "} base " + Object.getPrototypeOf(value).name;
        return out;
    });
}
)js";

// Describes the API as text, so two contexts can be compared with a single string. A class
// declared in a script is not a property of globalThis, so apiShape falls back to an indirect
// eval, which finds the name in the global scope in either form.
std::string api_shape(ScriptContext& js, const RuntimeApiParts& parts) {
  EXPECT_EQ(js.run(kApiShape), "");
  // Math is added by hand so that the functions the API puts on it are compared as well.
  std::string names = "[\"Math\"";
  for (const auto& global : parts.globals) names += ",\"" + global.name + "\"";
  return js.json("apiShape(" + names + "])");
}

TEST(RuntimeApiParts, MakeTheSameApiAsTheWholeText) {
  const auto dir = test::fixtures_dir();
  if (!dir) GTEST_SKIP() << "no fixtures";
  const auto library = internal::load_library(*dir / "gta3.json", *dir / "unknown_x86.json");
  ASSERT_TRUE(library.has_value()) << library.error().message;
  // Accepts each command, so the comparison covers the full library and not a filtered part.
  const auto all = [](const Command&) { return true; };
  const RuntimeApiParts parts = generate_parts(*library, HostId::Gta3, all);
  // Guards against a comparison of two nearly empty APIs, which would also be equal.
  ASSERT_GT(parts.globals.size(), 50u);

  // Two separate engines, so that neither form of the API can find something the other one
  // defined.
  ScriptContext whole, made;
  ASSERT_EQ(whole.run(generate(*library, HostId::Gta3, all)), "");
  ASSERT_EQ(assemble(made, parts), "");
  const std::string shape = api_shape(whole, parts);
  // Checks a known piece of the description first, since two equal error texts would also pass the
  // comparison below. Create/4 means that the method is named Create and declares four parameters.
  EXPECT_THAT(shape, HasSubstr(R"(Car function {length:--c:number name:--c:string prototype:---:object )"
                               R"(Create:w-c:fn Create/4)"));
  EXPECT_THAT(shape, HasSubstr(R"(World object {)"));
  EXPECT_EQ(api_shape(made, parts), shape);

  // the same calls reach `native`, and the same results come back wrapped
  const std::string_view calls = R"(
      replies.CREATE_PLAYER = 1;
      replies.STORE_CAR_PLAYER_IS_IN = 12;
      var player = Player.Create(0, 811, -939, 35);
      var chained = player.setHeading(180) === player;
      var car = player.storeCarIsIn();
      Car.IsDead(car);
      Clock.SetTimeOfDay(12, 30);
      World.ClearArea(1, 2, 3, 4, true);)";
  // The same script runs in both engines and has to give the same records. The car shows the full
  // path: the native answers 12, the method wraps it in a Car, and passing that Car to IsDead
  // hands the native an object with handle 12.
  for (ScriptContext* js : {&whole, &made}) {
    ASSERT_EQ(js->run(calls), "");
    EXPECT_EQ(js->json("calls"),
              R"([["CREATE_PLAYER",0,811,-939,35],["SET_PLAYER_HEADING",{"handle":1},180],)"
              R"(["STORE_CAR_PLAYER_IS_IN",{"handle":1}],["IS_CAR_DEAD",{"handle":12}],["SET_TIME_OF_DAY",12,30],)"
              R"(["CLEAR_AREA",1,2,3,4,true]])");
    EXPECT_EQ(js->json("[chained, player instanceof Player, car instanceof Car, +car, typeof Math.RandomFloatInRange]"),
              R"([true,true,true,12,"function"])");
  }
}

TEST(RuntimeApiParts, EachPartDeclaresNothingAndNothingFromTheDefinitionsChangesWhatItDoes) {
  test::ConfigTree tree;
  const RuntimeApiParts parts = generate_parts(hostile_library());
  EXPECT_THAT(parts.head, StartsWith("// Quorvane Library v1.0 globalThis.pwned=1;  globalThis.pwned=2;\n"));
  std::vector<std::string> names;
  for (const auto& global : parts.globals) names.push_back(global.name);
  // The invalid class "A;b" and the class Function must not become globals, while Memory is there
  // without being defined.
  EXPECT_EQ(names, (std::vector<std::string>{"Car", "Memory", "Odd"}));

  // Alone, each script is one value and leaves the global scope as it was.
  for (const auto& global : parts.globals) {
    // The script of the global comes first, and the check below tells it from the member scripts
    // by its address.
    std::vector<const std::string*> scripts = {&global.script};
    for (const auto& member : global.members) scripts.push_back(&member.script);
    for (const std::string* script : scripts) {
      // A new engine for each script, so it must work without the head or any other part. Making a
      // value must not depend on what ran before.
      ScriptContext js;
      // The declaration of before takes effect before the list is read, so the list already
      // contains that name. After the next script only value may have been added at the end.
      ASSERT_EQ(js.run("var before = Object.getOwnPropertyNames(globalThis).join();"), "");
      ASSERT_EQ(js.run("var value = " + *script), "") << *script;
      // A global gives an object or a class, which is a function to typeof. A member script gives
      // the function that makes the method.
      EXPECT_EQ(js.json("[typeof value, Object.getOwnPropertyNames(globalThis).join() === before + ',value']"),
                script == &global.script ? (global.enumerable ? R"(["object",true])" : R"(["function",true])")
                                         : R"(["function",true])")
          << *script;
      EXPECT_EQ(js.json("typeof pwned"), R"("undefined")") << *script;
    }
  }

  ScriptContext js;
  // Once the parts are in place together, they must pass the same checks as the whole text in the
  // test above.
  ASSERT_EQ(assemble(js, parts), "");
  EXPECT_EQ(js.run(R"(
      replies.CREATE_CAR = 3;
      replies.PAIR = { ["a\"];globalThis.pwned=1;//"]: 4, "b\u2028'": 5 };
      var car = Car.Create();
      car.evil();
      var pair = car.pair();
      var names = Object.getOwnPropertyNames(Car.prototype).sort();)"), "");
  EXPECT_EQ(js.json("typeof pwned"), R"("undefined")");
  EXPECT_EQ(js.json("calls[1][0]"), js.json(R"("X\");globalThis.pwned=1;(\"")"));
  EXPECT_EQ(js.json(R"([+pair["a\"];globalThis.pwned=1;//"], +pair["b\u2028'"]])"), "[4,5]");
  EXPECT_EQ(js.json("names"), R"(["constructor","evil","pair"])");
}

// ---- the embedded helpers ------------------------------------------------------------------

// Memory natives as the bindings add them: each call recorded, conversions shown by name.
constexpr std::string_view kMemoryNatives = R"js(
["Read", "Write", "CallFunctionReturn", "CallFunctionReturnFloat", "CallMethodReturn", "CallMethodReturnFloat"]
    .forEach(function (name) {
        Memory[name] = function (...args) {
            calls.push([name].concat(args));
            return replies[name];
        };
    });
["ToFloat", "FromFloat", "ToU8", "ToU16", "ToU32", "ToI8", "ToI16", "ToI32"].forEach(function (name) {
    Memory[name] = function (value) { return name + "(" + value + ")"; };
});
replies.Read = 200;
replies.CallFunctionReturn = replies.CallMethodReturn = 0x12345;
replies.CallFunctionReturnFloat = replies.CallMethodReturnFloat = 1.5;
)js";

class Helpers : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty library leaves just the helpers and the empty Memory object. The natives are added
    // to Memory afterwards, so the helpers have to look them up when they are called, not when
    // their script runs.
    ASSERT_EQ(js.run(generate(Library{})), "");
    ASSERT_EQ(js.run(kMemoryNatives), "");
  }
  ScriptContext js;
};

TEST_F(Helpers, ListenersSeeTheirEventsEachRoundUntilStopped) {
  // The listener throws on the second of its three events. It must still see the third, with the
  // error logged, and must not see the event named "y". The value 2 is in seen because it is
  // stored before the throw.
  ASSERT_EQ(js.run(R"(
      var seen = [];
      var stop = addEventListener("x", function (event) {
          seen.push(event.data);
          if (event.data === 2) throw new Error("boom");
      });
      KIVO.lastEvents = [{ name: "x", data: 1 }, { name: "y", data: 9 }, { name: "x", data: 2 }, { name: "x", data: 3 }];)"),
            "");
  // A listener begins by waiting 0 ms, so the events set after addEventListener are still seen in
  // its first round.
  EXPECT_EQ(js.json("pending.map(function (wait) { return wait.ms; })"), "[0]");
  js.tick();
  EXPECT_EQ(js.json("[seen, logs]"), R"([[1,2,3],["Error in x listener: Error: boom"]])");

  // Now reading the queue itself fails. The listener must log this and stay alive for the next
  // round. The property stays configurable so that the next step can replace it.
  ASSERT_EQ(js.run(R"(Object.defineProperty(KIVO, "lastEvents", {
      get: function () { throw new SyntaxError("bad data"); }, configurable: true });)"), "");
  js.tick();
  EXPECT_EQ(js.json("logs[1]"), R"("Error in x listener: SyntaxError: bad data")");

  ASSERT_EQ(js.run(R"(Object.defineProperty(KIVO, "lastEvents", { value: [{ name: "x", data: 4 }] });)"), "");
  js.tick();
  EXPECT_EQ(js.json("seen"), "[1,2,3,4]");
  ASSERT_EQ(js.run("stop();"), "");
  js.tick();
  // After stop() the waiting round ends without asking for another, so nothing is pending and the
  // last event is not delivered again.
  EXPECT_EQ(js.json("[seen, pending.length]"), "[[1,2,3,4],0]");
}

TEST_F(Helpers, DispatchQueuesTheJsonOfThePayload) {
  ASSERT_EQ(js.run(R"(dispatchEvent("ready", { level: 2, name: "a" });)"), "");
  // The payload is stored as JSON text and not as an object, so later changes to the original do
  // not reach the listeners.
  EXPECT_EQ(js.json("KIVO.lastEvents"), R"([{"name":"ready","data":"{\"level\":2,\"name\":\"a\"}"}])");
  // The setter throws when the helper stores the queue. The error must end up in the log and not
  // in the script that dispatched the event.
  ASSERT_EQ(js.run(R"(Object.defineProperty(KIVO, "lastEvents", {
      set: function () { throw new Error("queue closed"); } });
      dispatchEvent("ready", 1);)"), "");
  EXPECT_EQ(js.json("logs"), R"(["Error dispatching event: Error: queue closed"])");
}

TEST_F(Helpers, TimersRunUntilCleared) {
  // One timer of each sort: one with arguments, one that is cleared, a repeating one and one that
  // throws. Clearing "length" or -1 must do nothing, even though "length" is the name of a
  // property that arrays have.
  ASSERT_EQ(js.run(R"(
      var fired = [];
      var ids = [
          setTimeout(function (a, b) { fired.push("once" + a + b); }, 50, 1, 2),
          setTimeout(function () { fired.push("cleared"); }),
          setInterval(function (tag) { fired.push(tag); }, 10, "every"),
          setTimeout(function () { throw new Error("late"); }),
      ];
      clearTimeout(ids[1]);
      clearTimeout("length");
      clearInterval(-1);)"), "");
  // Ids count up from 0. The cleared timer still has its wait pending, since a wait cannot be
  // taken back, so its callback has to be skipped when the wait ends.
  EXPECT_EQ(js.json("[ids, pending.map(function (wait) { return wait.ms; })]"), "[[0,1,2,3],[50,0,10,0]]");
  // A tick ends all waits whatever their length. The one-time timers therefore run in the first
  // tick, and the repeating one runs in both, which gives a single "once12", two "every" and one
  // logged error.
  js.tick();
  js.tick();
  EXPECT_EQ(js.json("[fired, logs]"), R"([["once12","every","every"],["Error: late"]])");
  ASSERT_EQ(js.run("clearInterval(ids[2]);"), "");
  js.tick();
  // The interval asks for no further wait once it is cleared. The next timer gets id 4, so ids of
  // finished timers are not given out again. pending.length is read before that new timer adds its
  // own wait.
  EXPECT_EQ(js.json("[fired.length, pending.length, setTimeout(function () {})]"), "[3,0,4]");
}

// With the runtime's hook, a timer's error goes to the script error report, not to log.
TEST(HelpersWithRuntimeHooks, ReportTimerErrors) {
  ScriptContext js;
  // The hook must exist before the API runs, because the API picks it up at that moment and then
  // removes the global, as the check below shows.
  ASSERT_EQ(js.run(R"(var reported = [];
      globalThis.__kivoInternal = { reportError: function (error) { reported.push(String(error)); } };)"), "");
  ASSERT_EQ(js.run(generate(Library{})), "");
  EXPECT_EQ(js.json("typeof __kivoInternal"), R"("undefined")");
  // An interval survives its own errors: two ticks give two reports, and the next wait of 5 ms is
  // already pending.
  ASSERT_EQ(js.run(R"(setInterval(function () { throw new TypeError("late"); }, 5);)"), "");
  js.tick();
  js.tick();
  EXPECT_EQ(js.json("[logs, reported, pending.map(function (wait) { return wait.ms; })]"),
            R"([[],["TypeError: late","TypeError: late"],[5]])");
}

TEST_F(Helpers, MemoryReadsWritesAndCallsGoThroughTheNatives) {
  struct Case {
    // The expression to run, then the native calls it must cause and its result, both as JSON
    // text.
    std::string_view expression;
    std::string_view calls;
    std::string_view result;
  };
  // Read and Write take an address, a size in bytes and a flag that is false when left out.
  // Unsigned reads are converted after the native call, and unsigned writes are turned into the
  // signed form before it. For a function call the address is followed by the number of arguments
  // and a second number, which equals that count for Cdecl and is 0 for Stdcall and Thiscall.
  // Thiscall also passes the object, here 32, right after the address.
  const Case cases[] = {
      {"Memory.ReadFloat(16)", R"~([["Read",16,4,false]])~", R"~("ToFloat(200)")~"},
      {"Memory.WriteFloat(16, 1.5, true)", R"~([["Write",16,4,"FromFloat(1.5)",true]])~", "undefined"},
      {"Memory.ReadI8(1)", R"~([["Read",1,1,false]])~", "200"},
      {"Memory.ReadI16(1, true)", R"~([["Read",1,2,true]])~", "200"},
      {"Memory.ReadI32(1)", R"~([["Read",1,4,false]])~", "200"},
      {"Memory.ReadU8(1)", R"~([["Read",1,1,false]])~", R"~("ToU8(200)")~"},
      {"Memory.ReadU16(1)", R"~([["Read",1,2,false]])~", R"~("ToU16(200)")~"},
      {"Memory.ReadU32(1, true)", R"~([["Read",1,4,true]])~", R"~("ToU32(200)")~"},
      {"Memory.WriteI8(1, 5)", R"~([["Write",1,1,5,false]])~", "undefined"},
      {"Memory.WriteI16(1, 5, true)", R"~([["Write",1,2,5,true]])~", "undefined"},
      {"Memory.WriteI32(1, 5)", R"~([["Write",1,4,5,false]])~", "undefined"},
      {"Memory.WriteU8(1, 255)", R"~([["Write",1,1,"ToI8(255)",false]])~", "undefined"},
      {"Memory.WriteU16(1, 65535)", R"~([["Write",1,2,"ToI16(65535)",false]])~", "undefined"},
      {"Memory.WriteU32(1, 7, true)", R"~([["Write",1,4,"ToI32(7)",true]])~", "undefined"},
      // 0x12345 in each form: low byte 0x45 = 69, low half 0x2345 = 9029
      {"Memory.Fn.Cdecl(4096)(1, 2)", R"~([["CallFunctionReturn",4096,2,2,1,2]])~", R"~("ToI32(74565)")~"},
      {"Memory.Fn.CdeclFloat(4096)(1)", R"~([["CallFunctionReturnFloat",4096,1,1,1]])~", "1.5"},
      {"Memory.Fn.CdeclI8(4096)()", R"~([["CallFunctionReturn",4096,0,0]])~", R"~("ToI8(69)")~"},
      {"Memory.Fn.CdeclI16(4096)()", R"~([["CallFunctionReturn",4096,0,0]])~", R"~("ToI16(9029)")~"},
      {"Memory.Fn.CdeclI32(4096)()", R"~([["CallFunctionReturn",4096,0,0]])~", R"~("ToI32(74565)")~"},
      {"Memory.Fn.CdeclU8(4096)()", R"~([["CallFunctionReturn",4096,0,0]])~", R"~("ToU8(69)")~"},
      {"Memory.Fn.CdeclU16(4096)()", R"~([["CallFunctionReturn",4096,0,0]])~", R"~("ToU16(9029)")~"},
      {"Memory.Fn.CdeclU32(4096)()", R"~([["CallFunctionReturn",4096,0,0]])~", R"~("ToU32(74565)")~"},
      {"Memory.Fn.Stdcall(4096)(7, 8)", R"~([["CallFunctionReturn",4096,2,0,7,8]])~", R"~("ToI32(74565)")~"},
      {"Memory.Fn.StdcallFloat(4096)(7)", R"~([["CallFunctionReturnFloat",4096,1,0,7]])~", "1.5"},
      {"Memory.Fn.StdcallU8(4096)(7)", R"~([["CallFunctionReturn",4096,1,0,7]])~", R"~("ToU8(69)")~"},
      {"Memory.Fn.Thiscall(4096, 32)(7)", R"~([["CallMethodReturn",4096,32,1,0,7]])~", R"~("ToI32(74565)")~"},
      {"Memory.Fn.ThiscallFloat(4096, 32)()", R"~([["CallMethodReturnFloat",4096,32,0,0]])~", "1.5"},
      {"Memory.Fn.ThiscallI16(4096, 32)(7, 8)", R"~([["CallMethodReturn",4096,32,2,0,7,8]])~", R"~("ToI16(9029)")~"},
  };
  for (const auto& c : cases) {
    // The record is emptied for each case, so the comparison sees only the calls of this
    // expression.
    ASSERT_EQ(js.run("calls = []; var result = " + std::string(c.expression) + ";"), "") << c.expression;
    EXPECT_EQ(js.json("calls"), c.calls) << c.expression;
    EXPECT_EQ(js.json("result"), c.result) << c.expression;
  }
  std::vector<std::string> factories;
  // Three families in eight forms give 24 factories. Comparing the full list of keys also catches
  // a factory that is added or renamed without a change here.
  for (const char* family : {"Cdecl", "Stdcall", "Thiscall"})
    for (const char* form : {"", "Float", "I8", "I16", "I32", "U8", "U16", "U32"})
      factories.push_back(std::string("\"") + family + form + "\"");
  // Sorting the names with their quotes gives the same order as sorting them without in
  // JavaScript, because the quote sorts before letters and digits, so "Cdecl" still comes before
  // "CdeclFloat".
  std::ranges::sort(factories);
  std::string names;
  for (const auto& name : factories) names += (names.empty() ? "" : ",") + name;
  EXPECT_EQ(js.json("Object.keys(Memory.Fn).sort()"), "[" + names + "]");
}

TEST_F(Helpers, WatchesShareOneTimerPerIntervalAndReportChanges) {
  // The first two watches use the same interval, given once as a number and once as an option. The
  // second returns false from its callback, which ends it. The third has a negative interval and a
  // matcher that treats values less than 10 apart as equal.
  ASSERT_EQ(js.run(R"(
      var value = 1, other = "a", changes = [];
      var stopA = Memory.Watch(function () { return value; },
                               function (now, before) { changes.push(["a", now, before]); }, 10);
      var stopB = Memory.Watch(function () { return other; },
                               function (now, before) { changes.push(["b", now, before]); return false; },
                               { interval: 10 });
      var stopC = Memory.Watch(function () { return value; },
                               function (now, before) { changes.push(["c", now, before]); },
                               { interval: -5, matcher: function (a, b) { return Math.abs(a - b) < 10; } });
      var intervals = function () { return pending.map(function (wait) { return wait.ms; }); };)"), "");
  // Three watches need only two timers: one of 10 ms for the first two, and one of 0 ms, to which
  // the negative interval was raised.
  EXPECT_EQ(js.json("intervals()"), "[10,0]");
  js.tick();
  // The first round must not report anything, as the values still equal those the watches started
  // with.
  EXPECT_EQ(js.json("changes"), "[]");
  ASSERT_EQ(js.run(R"(value = 2; other = "b";)"), "");
  js.tick();
  ASSERT_EQ(js.run(R"(value = 3; other = "c";)"), "");
  js.tick();
  ASSERT_EQ(js.run("value = 20;"), "");
  js.tick();
  // The second watch reports "b" and then stops, so "c" never appears. The third ignores 2 and 3,
  // since they are less than 10 away from 1, and reports 20 with 1 as the old value: a value that
  // counts as equal does not become the new point of comparison.
  EXPECT_EQ(js.json("changes"), R"([["a",2,1],["b","b","a"],["a",3,2],["a",20,3],["c",20,1]])");
  // Stopping twice must be harmless. The 10 ms timer then ends, because the second watch had
  // already ended itself and no other watch uses that interval.
  ASSERT_EQ(js.run("stopA(); stopA();"), "");
  js.tick();
  EXPECT_EQ(js.json("intervals()"), "[0]");
  ASSERT_EQ(js.run("stopC();"), "");
  js.tick();
  EXPECT_EQ(js.json("[intervals(), logs]"), "[[],[]]");
}

// ---- the real definitions ------------------------------------------------------------------

TEST(RuntimeApi, RealDefinitionsEvaluateAndCallThroughNative) {
  const auto dir = test::fixtures_dir();
  if (!dir) GTEST_SKIP() << "no fixtures";
  const auto library = internal::load_library(*dir / "gta3.json", *dir / "unknown_x86.json");
  ASSERT_TRUE(library.has_value()) << library.error().message;
  // Without filtering, each real command gets its code generated and evaluated, so one that gives
  // invalid JavaScript would break the run below.
  const std::string api = generate(*library, HostId::Gta3, [](const Command&) { return true; });
  EXPECT_THAT(api, StartsWith("// Quorvane Library v0.393\n"));

  ScriptContext js;
  ASSERT_EQ(js.run(api), "");
  ASSERT_EQ(js.run(R"(
      replies.CREATE_PLAYER = 1;
      replies.STORE_CAR_PLAYER_IS_IN = 12;
      var player = Player.Create(0, 811, -939, 35);
      player.setHeading(180);
      var car = player.storeCarIsIn();
      Car.IsDead(car);
      Clock.SetTimeOfDay(12, 30);)"), "");
  EXPECT_EQ(js.json("calls"),
            R"([["CREATE_PLAYER",0,811,-939,35],["SET_PLAYER_HEADING",{"handle":1},180],)"
            R"(["STORE_CAR_PLAYER_IS_IN",{"handle":1}],["IS_CAR_DEAD",{"handle":12}],["SET_TIME_OF_DAY",12,30]])");
  EXPECT_EQ(js.json("[player instanceof Player, +player, car instanceof Car, +car]"), "[true,1,true,12]");
  // The definitions add functions to the standard Math object and must not replace it, so Math.abs
  // still has to work.
  EXPECT_EQ(js.json("[Math.abs(-2), typeof Math.RandomFloatInRange, typeof Memory.ReadFloat]"),
            R"([2,"function","function"])");
}

}  // namespace
}  // namespace kivo::definitions
