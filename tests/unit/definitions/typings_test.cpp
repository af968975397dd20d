/*
 * Checks the TypeScript declarations that the generator writes for a definitions library. Most
 * tests build a small JSON document with the helpers below, parse it into a Library, generate the
 * text for host Gta3 and compare it with the exact text expected. Other tests look at repeated
 * names, at the time taken for a very long result list, and at texts that try to leave their
 * comments. The last one copies the real definition files into a temporary tree and runs a type
 * checker over the result, so it is skipped unless both the checker and the files are present.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "runtime/ts/ts.h"
#include "test_support.h"

namespace kivo::definitions {
namespace {

using test::document;
using test::json;
using utils::HostId;

// Builds one entry of a command's input or output list. An empty name stands for an unnamed value,
// which the generator writes as "_".
json param(std::string_view name, std::string_view type) {
  return {{"name", name}, {"type", type}};
}

// Builds one command with just the fields that every command here shares; "id", "short_desc",
// "platforms" and "versions" are added by wrapping the result in with(). A call that passes {} for
// attrs or input hands over JSON null rather than the default empty object or array, so the parser
// meets both forms.
json command(std::string_view name, std::string_view class_name, std::string_view member,
             json attrs = json::object(), json input = json::array(), json output = json::array()) {
  return {{"name", name},           {"class", class_name},       {"member", member},
          {"attrs", std::move(attrs)}, {"input", std::move(input)}, {"output", std::move(output)}};
}

// Works on its own copy, so calls can be nested to set several keys and the argument stays
// unchanged. A key that already exists is replaced: small_document uses this to turn a command's
// "class" into null.
json with(json object, std::string_view key, json value) {
  object[std::string(key)] = std::move(value);
  return object;
}

// Passes the document through its serialized text, so the tests cover the real text parser. On
// failure the test is marked failed and goes on with an empty Library instead of dereferencing a
// missing value; the error is read only in that case, because the streamed part of a passing
// expectation is not evaluated.
Library parse(const json& doc) {
  auto library = parse_library(doc.dump());
  EXPECT_TRUE(library.has_value()) << library.error();
  return library ? *std::move(library) : Library{};
}

// The null predicate limits the output to the default extension. `enums` holds the names that may
// become an import from './enums'; with the default empty set, a type that is neither built in nor
// a declared class comes out as unknown.
std::string typings(const Library& library, const std::set<std::string>& enums = {}) {
  auto text = generate_typings(library, enums, HostId::Gta3, nullptr);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The declarations after the fixed head.
std::string classes_part(const std::string& text) {
  // Cuts after the end of the head, not at its start. When the head is missing the test has
  // already failed, and returning the whole text lets the following comparison show what was
  // written instead.
  const auto head = text.find(internal::kTypingsHead);
  EXPECT_NE(head, std::string::npos);
  return head == std::string::npos ? text : text.substr(head + internal::kTypingsHead.size());
}

// The code a script engine would see: line comments, block comments and string literals
// removed as the language's scanner removes them.
std::string code_outside_comments(std::string_view text) {
  std::string code;
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("//")) {
      // Four sequences end a line comment in the language: LF, CR, U+2028 and U+2029, the last two
      // being three bytes each in UTF-8. Looking for LF alone would hide code that a script engine
      // runs after one of the others. The loop stops before the terminator, which therefore stays
      // in the result.
      const auto line_end = [&] {
        const std::string_view at = text.substr(i);
        return at.starts_with('\n') || at.starts_with('\r') || at.starts_with("\xE2\x80\xA8") ||
               at.starts_with("\xE2\x80\xA9");
      };
      while (i < text.size() && !line_end()) ++i;
    } else if (rest.starts_with("/*")) {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (text[i] == '"' || text[i] == '\'') {
      const auto end = text.find(text[i], i + 1);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      code += text[i++];
    }
  }
  return code;
}

// Car, a boat deriving from it, an object-form Hud and a class whose base is never declared.
json small_document() {
  // The order matters to the expected text: Boat stands second here but is written after Hud, Math
  // and Memory, because classes with a base follow those without. Math is missing from this list
  // on purpose and comes into being through its command alone.
  const json classes = {
      {{"name", "Car"}, {"constructable", true}, {"desc", "Vehicles"}},
      {{"name", "Boat"}, {"constructable", true}, {"desc", "Boats"}, {"extends", "Car"}},
      {{"name", "Hud"}, {"constructable", false}, {"desc", "Screen"}},
      {{"name", "Ghost"}, {"constructable", true}, {"desc", "Spirits"}, {"extends", "Nowhere"}},
  };
  // The commands are not sorted by member, so the expected text also pins the generator's
  // ordering. Between them they cover constructors, a destructor, conditions with and without
  // results, single and multiple results, unnamed values and a type, Gadget, that is neither a
  // class nor an enum.
  const json commands = {
      with(with(command("CREATE_CAR", "Car", "Create", {{"is_constructor", true}},
                        {param("modelId", "model_vehicle"), param("x", "float")},
                        {param("handle", "Car")}),
                "id", "00A5"),
           "short_desc", "Creates a car"),
      with(command("SET_CAR_HEADING", "Car", "SetHeading", {},
                   {param("self", "Car"), param("heading", "float")}),
           "id", "0175"),
      command("IS_CAR_HEALTH_GREATER", "Car", "IsHealthGreater", {{"is_condition", true}},
              {param("self", "Car"), param("health", "int")}),
      command("GET_CAR_SPEED_IF_MOVING", "Car", "GetSpeedIfMoving", {{"is_condition", true}},
              {param("self", "Car")}, {param("speed", "float"), param("", "float")}),
      command("DELETE_CAR", "Car", "Delete", {{"is_destructor", true}}, {param("self", "Car")}),
      command("GIVE_CAR_WEAPON", "Car", "GiveWeapon", {},
              {param("self", "Car"), param("weapon", "WeaponType"), param("gadget", "Gadget")}),
      command("GET_CAR_DRIVER", "Car", "GetDriver", {{"is_condition", true}},
              {param("self", "Car")}, {param("driver", "Car")}),
      command("GET_CAR_STATE", "Car", "GetState", {}, {param("self", "Car")},
              {param("at", "Vector3"), param("name", "string"), param("on", "bool"),
               param("boat", "Boat")}),
      command("SET_BOAT_SPEED", "Boat", "SetSpeed", {},
              {param("self", "Boat"), param("speed", "float")}),
      command("DISPLAY_HUD", "Hud", "Display", {{"is_static", true}}, {param("flag", "bool")}),
      command("PRINT_HUD", "Hud", "Print", {},
              {param("text", "gxt_key"), param("", "int"), param("args", "arguments")}),
      command("GET_HUD_MODE", "Hud", "GetMode", {{"is_static", true}}, {}, {param("", "int")}),
      command("CREATE_GHOST", "Ghost", "Create", {{"is_constructor", true}}, {},
              {param("", "int")}),
      command("RANDOM_FLOAT_IN_RANGE", "Math", "RandomFloatInRange", {{"is_static", true}},
              {param("min", "float"), param("max", "float")}, {param("result", "float")}),
      // never declared
      command("HUD_UNSUPPORTED", "Hud", "Unsupported", {{"is_unsupported", true}}),
      command("HUD_NOP", "Hud", "Nop", {{"is_nop", true}}),
      with(command("HUD_CONSOLE", "Hud", "Console"), "platforms", {"console"}),
      with(command("HUD_DE", "Hud", "Remastered"), "versions", {"1.0 [DE]"}),
      with(command("HUD_LOOSE", "Hud", "Loose"), "class", nullptr),
  };
  return document(commands, "1.0", classes);
}

TEST(Typings, DeclaresEachClassAndMemberByItsKind) {
  test::ConfigTree tree;  // the log, for the description Math lacks
  const std::string text = typings(parse(small_document()), {"WeaponType"});
  EXPECT_TRUE(
      text.starts_with("// Quorvane Library v1.0\n/// <reference no-default-lib=\"true\" />\n"));
  // How results map to types: a condition without results gives boolean, and one with results adds
  // "| undefined". One result is written as its bare type, several as an object. An instance
  // method without results returns its own class, so calls can be chained, while a destructor and
  // object members give void. Boat repeats the inherited Create with Boat as its result and has no
  // constructor of its own; Ghost gets one because its base is not declared.
  const std::string expected = std::string(R"(/** Vehicles
 * 
 * https://example.invalid/classes/Car */
declare class Car {
    constructor(handle: number);
    /** Creates a car
    *
    * https://example.invalid?q=CREATE_CAR [00A5]*/
    static Create(modelId: int, x: float): Car;
    delete(): void;
    getDriver(): Car | undefined;
    getSpeedIfMoving(): {
        speed: float;
        _: float;
    } | undefined;
    getState(): {
        at: Vector3;
        name: string;
        on: boolean;
        boat: Boat;
    };
    giveWeapon(weapon: import('./enums').WeaponType, gadget: unknown): Car;
    isHealthGreater(health: int): boolean;
    setHeading(heading: float): Car;
}
/** Screen
 * 
 * https://example.invalid/classes/Hud */

interface Hud {
    Display(flag: boolean): void;
    GetMode(): int;
    Print(text: string, _: int, ...args: number[]): void;
}
declare var Hud: Hud
/** Class Math
 * 
 * https://example.invalid/classes/Math */

interface Math {
)") + std::string(internal::kMathMembers) +
                               R"(    RandomFloatInRange(min: float, max: float): float;
}
declare var Math: Math
/** Class Memory
 * 
 * https://example.invalid/classes/Memory */

interface Memory {
)" + std::string(internal::kMemoryMembers) + R"(}
declare var Memory: Memory
/** Boats
 * 
 * https://example.invalid/classes/Boat */
declare class Boat extends Car {
    /** Creates a car
    *
    * https://example.invalid?q=CREATE_CAR [00A5]*/
    static Create(modelId: int, x: float): Boat;
    setSpeed(speed: float): Boat;
}
/** Spirits
 * 
 * https://example.invalid/classes/Ghost */
declare class Ghost {
    constructor(handle: number);
    static Create(): Ghost;
}
)";
  // Comparing the whole text, not fragments, also proves that the five commands marked as never
  // declared left no trace.
  EXPECT_EQ(classes_part(text), expected);
}

TEST(Typings, WritesNamesThatCannotBeDeclaredAsUnderscores) {
  // Parameters and results are numbered separately, each list starting again at "_". Among the
  // parameters "self" is dropped even though the command is static, "this" becomes "_" and
  // "function" becomes "_2". Among the results the two empty names take "_" and "_2", so "a-b"
  // becomes "_3".
  const json commands = {
      command("HUD_NAMES", "Hud", "Names", {{"is_static", true}},
              {param("self", "Hud"), param("this", "int"), param("function", "float"),
               param("x", "int")},
              {param("", "int"), param("", "float"), param("a-b", "int"), param("default", "int"),
               param("x", "Hud")}),
      command("HUD_TYPES", "Hud", "Types", {{"is_static", true}},
              {param("a", "Bad{"), param("b", "WeaponType"), param("c", "Hud"), param("d", "Car")}),
  };
  const json classes = {{{"name", "Hud"}, {"constructable", false}, {"desc", "Screen"}}};
  // "Bad{" is put into the enum set so that only the identifier check can turn it into unknown.
  // "Hud" is both an enum and a class here, and "Car" is neither.
  const std::string text =
      typings(parse(document(commands, "1.0", classes)), {"Bad{", "WeaponType", "Hud"});
  // a property may be a reserved word, a parameter may not
  EXPECT_THAT(text, testing::HasSubstr("    Names(_: int, _2: float, x: int): {\n"
                                       "        _: int;\n"
                                       "        _2: float;\n"
                                       "        _3: int;\n"
                                       "        default: int;\n"
                                       "        x: Hud;\n"
                                       "    };\n"));
  // a class before an enum of the same name; a name that is no identifier is unknown
  EXPECT_THAT(text, testing::HasSubstr("    Types(a: unknown, b: import('./enums').WeaponType, "
                                       "c: Hud, d: unknown): void;\n"));
}

// Numbering repeated names costs a step per name: a downloaded file with a command of tens of
// thousands of unnamed results took minutes when each name counted up from 2 again.
TEST(Typings, NumbersManyRepeatedNamesInLinearTime) {
  constexpr int kResults = 30000;
  json outputs = json::array();
  for (int i = 0; i < kResults; ++i) outputs.push_back(param("", "int"));
  const json commands = {command("MANY", "Hud", "Many", {{"is_static", true}}, json::array(), outputs)};
  const json classes = {{{"name", "Hud"}, {"constructable", false}}};
  const Library library = parse(document(commands, "1.0", classes));

  // Only the generation is timed; building and parsing the large document happen before the clock
  // starts.
  const auto start = std::chrono::steady_clock::now();
  const std::string text = typings(library);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(text, testing::HasSubstr("        _: int;\n        _2: int;\n        _3: int;\n"));
  // The first name carries no number and the second is "_2", so the last of 30000 results is
  // "_30000". The closing brace in the pattern shows that nothing follows it.
  EXPECT_THAT(text, testing::HasSubstr(fmt::format("        _{}: int;\n    }}", kResults)));
  // far above the milliseconds it takes, even emulated; the quadratic numbering took minutes
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST(Typings, KeepsMathAnObjectAndGivesAMemoryClassStaticHelpers) {
  // Math is marked constructable and must still come out as an interface with a variable. Memory,
  // which is an interface when the document does not declare it, must become a class here so that
  // Pool can extend it, and its helpers turn into static members.
  const json classes = {
      {{"name", "Math"}, {"constructable", true}, {"desc", "Numbers"}},
      {{"name", "Memory"}, {"constructable", true}, {"desc", "Bytes"}},
      {{"name", "Pool"}, {"constructable", false}, {"desc", "Pools"}, {"extends", "Memory"}},
  };
  const json commands = {
      command("RANDOM_IN", "Math", "RandomIn", {{"is_static", true}}),
      command("GET_POOL_SIZE", "Pool", "GetSize", {}, {param("self", "Pool")},
              {param("size", "int")}),
  };
  const std::string text = typings(parse(document(commands, "1.0", classes)));
  EXPECT_THAT(text, testing::HasSubstr("\ninterface Math {\n"));
  EXPECT_THAT(text, testing::HasSubstr("    RandomIn(): void;\n}\ndeclare var Math: Math\n"));
  EXPECT_THAT(text, testing::HasSubstr("declare class Memory {\n"
                                       "    constructor(handle: number);\n"
                                       "    /** Reads a 32-bit float. */\n"
                                       "    static ReadFloat(address: int, vp?: boolean): "
                                       "float;\n"));
  EXPECT_THAT(text, testing::HasSubstr("    static Fn: {\n"
                                       "        /** Calls in cdecl; gives the result as a signed "
                                       "32-bit integer. */\n"
                                       "        Cdecl(address: int): (...args: (int | string)[]) "
                                       "=> int;\n"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("declare var Memory")));
  // a derived class is a class even when not constructable, as the runtime API writes it
  EXPECT_TRUE(text.ends_with("declare class Pool extends Memory {\n    getSize(): int;\n}\n"))
      << text;
}

// Texts from the definitions stay inside their comments whatever they hold: the code outside
// comments is the same as with harmless texts.
TEST(Typings, DefinitionTextsCannotEndTheirComments) {
  // Each argument lands in a different comment: the version in the first line, the URL and
  // description above the class, the short description and command name above the method. Class
  // and member names stay fixed, so two builds may differ only inside comments.
  const auto build = [](std::string_view version, std::string_view url, std::string_view desc,
                        std::string_view short_desc, std::string_view name) {
    const json set_heading = command(name, "Car", "SetHeading", {}, {param("self", "Car")});
    const json classes = {{{"name", "Car"}, {"constructable", true}, {"desc", desc}}};
    json doc = document({with(with(set_heading, "short_desc", short_desc), "id", "0175")}, version,
                        classes);
    doc["meta"]["url"] = url;
    return typings(parse(doc));
  };
  const std::string plain = build("1.0", "https://x", "Cars", "Sets", "SET_CAR_HEADING");
  // a URL ending in "*" would close the comment with the "/" of "/classes/"
  const std::string hostile = build(
      "1.0\n var v1;\r var v2;\xE2\x80\xA8 var v3;\xE2\x80\xA9 var v4;", "https://x*",
      "Cars */ var d; /*", "Sets */ var s;\n/* more *", "SET_*/ var n; /*");
  // Had any of the texts escaped, one of its "var" statements would remain in the hostile code and
  // the two results would differ.
  EXPECT_EQ(code_outside_comments(hostile), code_outside_comments(plain));
  // Each line terminator becomes one space, including the three-byte ones; the second space of
  // each pair was already in the text.
  EXPECT_TRUE(
      hostile.starts_with("// Quorvane Library v1.0  var v1;  var v2;  var v3;  var v4;\n"));
  EXPECT_THAT(hostile, testing::HasSubstr("/** Cars *\\/ var d; /*\n"
                                          " * \n"
                                          " * https://x*\\/classes/Car */\n"));
  EXPECT_THAT(hostile, testing::HasSubstr("    /** Sets *\\/ var s;\n"
                                          "/* more *\n"
                                          "    *\n"
                                          "    * https://x*?q=SET_*\\/ var n; /* [0175]*/\n"));
}

TEST(Typings, RealDefinitionsPassTheTypeChecker) {
  // Type checking needs the compiler: KIVO_TSC names its command (.deps/tsc/bin/tsc).
  const char* tsc = std::getenv("KIVO_TSC");
  // An empty variable counts as unset, so the test is skipped rather than run with an empty
  // command.
  if (!tsc || !*tsc) GTEST_SKIP() << "KIVO_TSC names no type checker";
  const auto fixtures = test::fixtures_dir();
  if (!fixtures) GTEST_SKIP() << "no fixtures folder";
  // What start-up writes for host gta3: the typings, the enums index and the project file.
  test::ConfigTree tree;
  // The project file and the example script go beside ".config", not into it, and the checker is
  // later pointed at this folder.
  const fs::path kivo = tree.config_dir().parent_path();
  for (const char* name :
       {"gta3.json", "gta3.enums.mts", "unknown_x86.json", "unknown_x86.enums.mts"})
    fs::copy_file(*fixtures / name, tree.config_dir() / name);
  // Needs the copied enum files in place. The names it returns are passed to the generator below,
  // so the typings import only enums known from the index.
  const auto names = internal::write_enums_index({HostId::Gta3, HostId::Unknown}, tree.site);
  const auto library = internal::load_library(tree.config_dir() / "gta3.json",
                                              tree.config_dir() / "unknown_x86.json");
  ASSERT_TRUE(library.has_value()) << library.error().message;
  ASSERT_TRUE(utils::write_file(kivo / "tsconfig.json", runtime::ts::tsconfig_text()));
  fs::copy_file(fs::path(KIVO_TEST_DATA) / "typings_example.ts", kivo / "example.ts");

  // Only the default extension, and every extension (more commands, other overloads).
  const ExtensionPredicate predicates[] = {nullptr, [](const Command&) { return true; }};
  // Both rounds write the same gta3.d.ts, so the second replaces the first and the checker sees
  // one set of declarations at a time.
  for (const auto& predicate : predicates) {
    const auto text = generate_typings(*library, names, HostId::Gta3, predicate);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(utils::write_file(tree.config_dir() / "gta3.d.ts", *text));
    const fs::path output = kivo / "tsc.txt";
    // The paths are quoted because the temporary folder may contain spaces. Error output joins
    // standard output in one file, which the failure message below prints; --noEmit keeps the
    // checker from writing scripts into the tree.
    const std::string command = fmt::format("\"{}\" --noEmit --strict -p \"{}\" > \"{}\" 2>&1", tsc,
                                            kivo.string(), output.string());
    EXPECT_EQ(std::system(command.c_str()), 0)
        << (predicate ? "every extension" : "default extension") << ":\n"
        << utils::read_file(output).value_or("no output");
  }
}

}  // namespace
}  // namespace kivo::definitions
