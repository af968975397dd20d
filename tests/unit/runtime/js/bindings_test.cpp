// The bindings' host-facing parts: version objects, the mission flag, the text box and the
// text stores, driven through boot scripts (which run on the test's own thread).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "definitions/definitions.h"
#include "fxt/fxt.h"
#include "gps/gps.h"
#include "hooks/interfaces/interfaces.h"
#include "platform/platform.h"
#include "runtime/js/bindings/bindings.h"
#include "runtime/js/js.h"
#include "utils/temp_tree.h"
#include "x86/x86.h"

namespace kivo::runtime::js {
namespace {

using utils::HostId;

TEST(VersionParts, SplitsAtEveryCharacterThatIsNotALetterOrDigit) {
  using V = VersionParts;
  struct Case {
    const char* text;
    VersionParts expected;
  };
  const Case cases[] = {
      {"1.5.1", V{"1", "5", "1", std::nullopt, std::nullopt}},
      {"1.0.0.7", V{"1", "0", "0", std::nullopt, "7"}},
      {"0.210.0-beta.3", V{"0", "210", "0", "beta", "3"}},
      {"2.0.0-rc", V{"2", "0", "0", "rc", std::nullopt}},
      {"007.01", V{"7", "1", std::nullopt, std::nullopt, std::nullopt}},
      {"1..2", V{"1", "2", std::nullopt, std::nullopt, std::nullopt}},
      {"", V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(version_parts(c.text), c.expected) << c.text;
}

// Restores an empty host interface when a test ends.
class FakeHost : public ::testing::Test {
 protected:
  // The interface a test installs holds addresses of that test's local variables, which are gone
  // once its body returns. Emptying it in the destructor covers a test that stopped early at a
  // failed assertion too.
  ~FakeHost() override { hooks::set_host_interface({}); }
};

using MissionFlag = FakeHost;

// The checks run in a fixed order, so the message tells how far the host got: with both addresses
// zero the first message names both, and once the flag is there the second names the script space
// alone.
TEST_F(MissionFlag, NeedsTheOffsetAndTheScriptSpace) {
  hooks::HostInterface host;
  EXPECT_EQ(mission_flag_address(host).error(), "Undefined mission flag or script space address");
  // The host's field is the address of a 32-bit offset, not of the flag itself. The flag's address
  // is the script space plus the number read there, here script_space + 12, so this variable has
  // to stay alive while the address is worked out.
  std::uint32_t offset = 12;
  host.data.on_a_mission_flag = reinterpret_cast<hooks::Address>(&offset);
  EXPECT_EQ(mission_flag_address(host).error(), "Undefined script space address");
  std::array<std::uint8_t, 32> space{};
  host.data.script_space = reinterpret_cast<hooks::Address>(space.data());
  EXPECT_EQ(mission_flag_address(host).value(), host.data.script_space + 12);
}

// ---- scripts --------------------------------------------------------------------------------

std::u16string wide_text(const void* address) {
  // A key that is not stored gives a null pointer. Turning it into a readable text makes a missing
  // entry show up as an ordinary mismatch instead of a crash in the string constructor.
  return address ? std::u16string(static_cast<const char16_t*>(address)) : u"<none>";
}

class BootScript : public FakeHost {
 protected:
  // The script runs to its end before this returns, so what it stored can be checked on the next
  // line. The "t" is the script's name, which the bindings put in front of error messages as
  // ["t"].
  void run(const std::string& source) {
    js::run_boot_script(tree_.file("t.boot.mjs", source), {"t", {}});
  }
  kivo::test::TempTree tree_;
};

// A plug-in loader's text that is not UTF-8 decodes as every other text does: one U+FFFD for
// each maximal subpart of an ill-formed sequence, not one per byte.
char* ill_formed_json(const char*) {
  // The literal is cut into pieces because a hex escape takes in every hex digit after it: "\x82b"
  // would be read as one escape. The cut-off sequences E2 82 and F0 9F 98 make one U+FFFD apiece
  // and FF makes one, but C0 can't begin a valid sequence, so C0 AF makes two.
  static constexpr char kText[] = "{\"t\": \"a\xE2\x82" "b\xF0\x9F\x98" "c\xFF" "d\xC0\xAF" "e\"}";
  char* text = static_cast<char*>(std::malloc(sizeof kText));  // as AllocMem does; the runtime frees it
  // The size of the array counts the closing zero, so the copy is a complete C string.
  std::memcpy(text, kText, sizeof kText);
  return text;
}

// The loader ignores the path it is given and returns its fixed JSON, so the imported file needs
// no content. It has to exist under a name the glob matches, and the parsed object arrives as the
// module's default export.
TEST_F(BootScript, PluginLoaderTextIsMadeValidLikeEveryOtherText) {
  add_plugin_loader(*utils::Glob::compile("*.illformed", {.star_matches_separator = true}), ill_formed_json);
  tree_.file("x.illformed");
  run("import data from './x.illformed';\n"
      "FxtStore.insert('loaded', data.t, true);\n");
  EXPECT_EQ(wide_text(fxt::global_store().get("loaded")), u"a\uFFFDb\uFFFDc\uFFFDd\uFFFD\uFFFDe");
}

TEST_F(BootScript, OnMissionWritesTheHostFlagAndTheScriptsOwn) {
  // The flag is the cell at bytes 8 to 11 of the space. Filled with FF FF 00 00 it is not zero, so
  // ONMISSION first reads as true.
  std::uint32_t offset = 8;
  std::array<std::uint8_t, 16> space{};
  space[8] = 0xff;  // the write covers a whole 32-bit cell
  space[9] = 0xff;
  hooks::HostInterface host;
  host.data.on_a_mission_flag = reinterpret_cast<hooks::Address>(&offset);
  host.data.script_space = reinterpret_cast<hooks::Address>(space.data());
  hooks::set_host_interface(host);
  // The values are taken into constants one after another, as the last template reads ONMISSION
  // again after the second write. Assigning the number 1 reads back as true, so the property
  // converts what it is given to a boolean.
  run("const before = ONMISSION;\n"
      "ONMISSION = false;\n"
      "const cleared = ONMISSION;\n"
      "ONMISSION = 1;\n"
      "FxtStore.insert('mission', `${before} ${cleared} ${ONMISSION}`, true);\n");
  EXPECT_EQ(wide_text(fxt::global_store().get("mission")), u"true false true");
  // The cell now holds the 32-bit value 1, stored with its low byte first. A write of a single
  // byte would have left the FF in byte 9.
  EXPECT_EQ(space[8], 1);
  EXPECT_EQ(space[9], 0);
}

// No interface is installed here, so both addresses are zero and reading fails just as writing
// does. The message is that of mission_flag_address with the script's name in front, thrown as an
// error the script can catch.
TEST_F(BootScript, OnMissionThrowsOnAHostWithoutTheFlag) {
  run("try { ONMISSION; } catch (e) { FxtStore.insert('get', e.message, true); }\n"
      "try { ONMISSION = true; } catch (e) { FxtStore.insert('set', e.message, true); }\n");
  EXPECT_EQ(wide_text(fxt::global_store().get("get")), u"[\"t\"] Undefined mission flag or script space address");
  EXPECT_EQ(wide_text(fxt::global_store().get("set")), u"[\"t\"] Undefined mission flag or script space address");
}

// The third argument picks the store: true means the global one, while false or nothing means the
// local one. The text under 'gone' is put into both stores and deleted from both, as one delete
// reaches a single store. The local store belongs to the thread, and it can be read here because
// the script ran on this one.
TEST_F(BootScript, FxtStoreInsertsAndDeletesInTheLocalOrTheGlobalStore) {
  run("FxtStore.insert('L', 'local');\n"
      "FxtStore.insert('G', 'global', true);\n"
      "FxtStore.insert('both', 'mine', false);\n"
      "FxtStore.insert('both', 'everyone', true);\n"
      "FxtStore.insert('gone', 'x'); FxtStore.delete('gone');\n"
      "FxtStore.insert('gone', 'y', true); FxtStore.delete('gone', true);\n"
      "FxtStore.insert('nul', 'a\\0b');\n"
      "FxtStore.insert(1, 2);\n");
  EXPECT_EQ(wide_text(fxt::local_store().get("L")), u"local");
  EXPECT_EQ(fxt::global_store().get("L"), nullptr);
  EXPECT_EQ(wide_text(fxt::global_store().get("G")), u"global");
  EXPECT_EQ(fxt::local_store().get("G"), nullptr);
  EXPECT_EQ(wide_text(fxt::lookup("both")), u"mine") << "the thread's own text wins";
  EXPECT_EQ(fxt::local_store().get("gone"), nullptr);
  EXPECT_EQ(fxt::global_store().get("gone"), nullptr);
  // The whole value is dropped, not cut at the NUL: the stored text is empty rather than "a". The
  // doubled backslash in the script source leaves the escape for JavaScript to read.
  EXPECT_EQ(wide_text(fxt::local_store().get("nul")), u"") << "a wide text cannot hold a NUL";
  EXPECT_EQ(wide_text(fxt::local_store().get("1")), u"2") << "keys and values are converted to text";
}

// Counts are checked before anything else happens, so exit(1, 2) throws instead of ending the
// script, and the loop goes on to collect the rest. The last call has a correct count and gets as
// far as looking for the host's function, which is missing as no interface is installed.
TEST_F(BootScript, ArgumentCountsAndTheTextBoxWithoutAHost) {
  run("const errors = [];\n"
      "for (const f of [() => FxtStore.insert('k'), () => FxtStore.delete(), () => showTextBox(),\n"
      "                 () => exit(1, 2), () => KIVO.debug.trace(), () => showTextBox('hi')]) {\n"
      "  try { f(); } catch (e) { errors.push(e.message); }\n"
      "}\n"
      "FxtStore.insert('errors', errors.join('|'), true);\n");
  EXPECT_EQ(wide_text(fxt::global_store().get("errors")),
            u"Error calling function with 1 argument(s) while 2..3 expected|"
            u"Error calling function with 0 argument(s) while 1..2 expected|"
            u"Error calling function with 0 argument(s) while 1..1 expected|"
            u"Error calling function with 2 argument(s) while 0..1 expected|"
            u"Error calling function with 0 argument(s) while 1..1 expected|"
            u"Can't show a text box: the host has no help-message function");
}

TEST_F(BootScript, VersionObjects) {
  // The values go through String before the join because Array.join writes undefined as an empty
  // text, which would hide whether pre and build are really undefined.
  run("const v = KIVO.version;\n"
      "FxtStore.insert('v', [v.major, v.minor, v.patch, v.pre, v.build, `${v}`, typeof KIVO.apiVersion]\n"
      "  .map(String).join(' '), true);\n");
  EXPECT_EQ(wide_text(fxt::global_store().get("v")), u"1 5 1 undefined undefined 1.5.1 undefined");
}

TEST_F(BootScript, EveryContextEvaluatesTheCompiledRuntimeApiFirst) {
  // The API text probes its own surroundings: the assignment to an undeclared name throws a
  // ReferenceError in strict mode alone, and typeof FxtStore is "undefined" as long as the
  // bindings are not there. Its var and function stay visible to the boot module as globals.
  set_runtime_api("var fromApi = 40;\nfunction addTwo(x) { return x + 2; }\n"
                  "globalThis.seen = typeof FxtStore;\n"
                  "try { undeclared = 1; } catch (e) { globalThis.strict = e.name; }\n");
  // The text is compiled when it is set, before a script has run.
  EXPECT_FALSE(runtime_api()->bytecode.empty());
  run("FxtStore.insert('api', `${addTwo(fromApi)} ${globalThis.strict} ${globalThis.seen}`, true);\n");
  run("FxtStore.insert('again', String(addTwo(fromApi)), true);\n");
  // The API is set for the whole process, so it is taken away again before the checks; otherwise
  // scripts of later tests would start with these globals.
  set_runtime_api("");
  // strict mode stays, and it runs before the bindings exist
  EXPECT_EQ(wide_text(fxt::global_store().get("api")), u"42 ReferenceError undefined");
  EXPECT_EQ(wide_text(fxt::global_store().get("again")), u"42") << "each context gets its own copy";
}

TEST_F(BootScript, MemoryTranslateLooksUpTheInstalledSymbolSource) {
  // A plain name gives the symbol's address and a leading star gives the 32-bit value stored
  // there. A symbol listed as 0, a star on an address too low to read and a name that is not
  // listed all give 0 instead of an error.
  const std::string script =
      "FxtStore.insert('symbols', ['Place', '*Place', 'Lacking', '*Low', 'Missing']\n"
      "  .map((name) => Memory.Translate(name)).join(' '), true);\n";
  run(script);
  EXPECT_EQ(wide_text(fxt::global_store().get("symbols")), u"0 0 0 0 0") << "no source";

  // The cell has to lie in low memory because symbol addresses are 32 bits wide here: in a 64-bit
  // build an ordinary address would lose its upper half in the cast below.
  auto* cell = static_cast<std::uint32_t*>(platform::allocate_low(sizeof(std::uint32_t)));
  *cell = 0xC0FFEE;
  const auto place = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cell));
  gps::install_symbol_source(std::make_unique<gps::AbsoluteTable>(
      gps::SymbolTexts{{"Place", gps::format_hex(place)}, {"Lacking", "0"}, {"Low", "10"}}));
  run(script);
  // The source goes before the cell is freed, since its table still lists the cell's address and a
  // lookup through it would read freed memory.
  gps::install_symbol_source(nullptr);
  platform::free_low(cell, sizeof(std::uint32_t));
  const std::string expected = std::to_string(place) + " " + std::to_string(0xC0FFEE) + " 0 0 0";
  EXPECT_EQ(wide_text(fxt::global_store().get("symbols")), std::u16string(expected.begin(), expected.end()));
}

// Text with a syntax error gives an empty result just as empty text does. The last case makes sure
// that the function does not simply return nothing for everything.
TEST(RuntimeApiBytecode, IsEmptyForTextThatDoesNotCompile) {
  EXPECT_TRUE(compile_runtime_api("").empty());
  EXPECT_TRUE(compile_runtime_api("function (").empty());
  EXPECT_FALSE(compile_runtime_api("var x = 1;").empty());
}

// ---- the runtime API made on first use -------------------------------------------------------

class LazyApi : public BootScript {
 protected:
  // Being a destructor, this also runs when an ASSERT leaves the test body early, so the parts one
  // test set never reach the next.
  ~LazyApi() override { set_runtime_api(""); }
  // The source has to declare an array named `out`; the line added here joins it and stores it
  // under the key. The global store outlives a test, so the tests use different keys and can't
  // read one another's results.
  std::string run_and_take(const std::string& key, const std::string& source) {
    run(source + "FxtStore.insert('" + key + "', out.join(' | '), true);\n");
    const void* text = fxt::global_store().get(key.c_str());
    if (!text) return "<none>";
    const std::u16string wide = wide_text(text);
    return std::string(wide.begin(), wide.end());  // ASCII here
  }
};

using Parts = definitions::RuntimeApiParts;

TEST_F(LazyApi, EachGlobalAndMethodIsMadeOnceWhenFirstUsed) {
  // scripts that note in `made` (from the head) when they run
  Parts parts;
  parts.head = "globalThis.made = [];\n";
  // The flag after a global's text makes it enumerable. In a method's entry true puts the method
  // on the prototype and false on the class itself. A method's text is a function that is called
  // with the finished class and returns the method.
  parts.globals = {
      {"Car",
       "(function () { made.push('Car'); class Car { constructor(handle) { this.valueOf = () => +handle; } }; "
       "return Car; })();\n",
       false,
       {{"Make", false, "(function (Car) { made.push('Make'); return { Make(h) { return new Car(h); } }.Make; });\n"},
        {"drive", true, "(function (Car) { made.push('drive'); return { drive() { return this; } }.drive; });\n"}}},
      {"Boat", "(function () { made.push('Boat'); class Boat extends Car {}; return Boat; })();\n", false, {}},
      {"World", "(function () { made.push('World'); var World = {}; return World; })();\n", true,
       {{"Count", false, "(function (World) { made.push('Count'); return function () { return 7; }; });\n"}}},
  };
  set_runtime_api(parts);
  // Keys are listed before anything is used, to show that listing makes nothing. In the later
  // entries the use stands left of made.join(), so JavaScript evaluates it first and the list
  // already includes what it caused.
  const std::string seen = run_and_take("lazy",
      "const out = [Object.keys(globalThis).filter((k) => ['Car', 'Boat', 'World'].includes(k)).join(), made.join()];\n"
      "const a = Car.Make(1), b = Car.Make(2);\n"
      "out.push(made.join());\n"
      "out.push([a.drive() === a, b instanceof Car, +b, typeof Car.prototype.drive].join());\n"
      "out.push(Object.keys(World).join() + ' ' + made.join());\n"
      "out.push(World.Count() + ' ' + made.join());\n"
      "const flags = (name) => { const d = Object.getOwnPropertyDescriptor(globalThis, name);\n"
      "  return (d.writable ? 'w' : '-') + (d.enumerable ? 'e' : '-') + (d.configurable ? 'c' : '-'); };\n"
      "out.push(flags('Car') + ' ' + flags('World'));\n");
  // Two calls of Car.Make leave one "Make", so the made method is kept. Listing World's keys makes
  // World but not Count, which waits for its call. Boat is never touched and never made. The flags
  // show Car as writable and configurable but not enumerable, and World as writable and enumerable
  // but not configurable.
  EXPECT_EQ(seen, "World |  | Car,Make | true,true,2,function | Count Car,Make,drive,World | "
                  "7 Car,Make,drive,World,Count | w-c we-");
}

// The maker throws on its first run and leaves a mark on globalThis, so a second run succeeds. The
// error reaches the script that touched the name, and the global stays unmade rather than being
// fixed as undefined.
TEST_F(LazyApi, AGlobalThatFailedToBeMadeIsTriedAgain) {
  Parts parts;
  parts.globals = {{"Flaky",
                    "(function () { if (!globalThis.tried) { globalThis.tried = true; throw new Error('not yet'); } "
                    "return { ok: 1 }; })();\n",
                    true,
                    {}}};
  set_runtime_api(parts);
  EXPECT_EQ(run_and_take("flaky", "const out = [];\n"
                                  "try { Flaky.ok; } catch (e) { out.push(e.message); }\n"
                                  "out.push(Flaky.ok);\n"),
            "not yet | 1");
}

// Script code can run while a global is made (a setter the making assigns through): whatever it
// does to the global object, the making neither corrupts it nor undoes it.
TEST_F(LazyApi, ScriptCodeRunningWhileAGlobalIsMadeCannotBreakTheGlobalObject) {
  // The makers assign Hook and Zap to plain objects. The script puts setters of those names on
  // Object.prototype, so these assignments run script code in the middle of the making.
  Parts parts;
  parts.globals = {
      {"Thing", "(function () { var Thing = {}; Thing.Hook = 1; return Thing; })();\n", true,
       {{"Count", false, "(function (Thing) { return function () { return 3; }; });\n"}}},
      {"Gone", "(function () { return {}; })();\n", false, {}},
      {"Self", "(function () { var o = {}; o.Zap = 1; return o; })();\n", false, {}},
  };
  set_runtime_api(parts);
  // Naming Thing sets off the first setter, which adds 300 globals and so makes the global object
  // grow while one of its properties is being filled in, and deletes Gone. Self is deleted by its
  // own making, and the finished object must not bring it back. Thing's keys show Count alone
  // because the setter swallowed Hook.
  EXPECT_EQ(run_and_take("hostile",
                         "Object.defineProperty(Object.prototype, 'Hook', { configurable: true, set(v) {\n"
                         "  for (let i = 0; i < 300; i++) globalThis['g' + i] = i;\n"
                         "  delete globalThis.Gone; } });\n"
                         "Object.defineProperty(Object.prototype, 'Zap', { configurable: true, set(v) {\n"
                         "  delete globalThis.Self; } });\n"
                         "const out = [typeof Thing, Thing.Count(), globalThis.g299, typeof Gone, typeof Self,\n"
                         "             Object.keys(Thing).join()];\n"),
            "object | 3 | 299 | undefined | undefined | Count");
}

TEST_F(LazyApi, TheApisMemoryGetsTheNativesWhenItIsMade) {
  // The library is empty, so Memory comes from the generator itself and not from a definition. The
  // natives must be on it by the time a script first sees it: ToU8(-1) giving 255 shows that they
  // work and are not just present.
  auto parts = definitions::generate_runtime_api_parts(definitions::Library{}, HostId::Gta3, nullptr);
  ASSERT_TRUE(parts);
  set_runtime_api(*std::move(parts));
  EXPECT_EQ(run_and_take("memory",
                         "const d = Object.getOwnPropertyDescriptor(globalThis, 'Memory');\n"
                         "const out = [typeof Memory.ReadU8, Memory.ToU8(-1), typeof Memory.Fn.Cdecl,\n"
                         "             typeof Memory.Watch, d.enumerable, d.configurable];\n"),
            "function | 255 | function | function | true | false");
}

// ---- the host's text box ----------------------------------------------------------------------

using TextBox = FakeHost;

TEST_F(TextBox, RefusesHostsWithoutOne) {
  hooks::HostInterface host;
  // These hosts are refused by their id before the function address is looked at; it is still zero
  // here, yet the message is not the one about a missing function.
  for (HostId id : {HostId::Gta3Unreal, HostId::VcUnreal, HostId::SaUnreal})
    EXPECT_EQ(show_host_text_box(id, host, "x").error(), "not implemented");
  host.functions.set_help_message = 0x1000;  // never called: the host is not a known one
  for (HostId id : {HostId::Unknown, HostId::Custom})
    EXPECT_EQ(show_host_text_box(id, host, "x").error(),
              "Can't show a text box: the host has no help-message function");
  // Now the reverse: a host that is known, but whose function address is zero, is refused as well
  // instead of being called at address 0.
  host.functions.set_help_message = 0;
  EXPECT_FALSE(show_host_text_box(HostId::Vc, host, "x"));
}

#if defined(__i386__)
// A 32-bit x86 member function gets its object in a register, and a free function does so only
// with this attribute. Without it iv_help would look for its first argument on the stack and read
// all of them wrongly.
#define KIVO_TEST_THISCALL __attribute__((thiscall))
#else
#define KIVO_TEST_THISCALL
#endif

struct Shown {
  std::u16string wide;
  std::string narrow;
  std::vector<int> flags;
  void* self = nullptr;
};
Shown g_shown;

void vc_help(const char16_t* text, bool a, bool b) { g_shown = {text, {}, {a, b}}; }
void sa_help(const char* text, bool a, bool b, bool c) { g_shown = {{}, text, {a, b, c}}; }
// The fourteen numbers after the text are recorded in the order they came, so one argument too few
// or in the wrong place shows in the comparison.
KIVO_TEST_THISCALL void iv_help(void* self, const char16_t* text, int a0, int a1, int a2, int a3,
                                        int a4, int a5, int a6, int a7, int a8, int a9, int b0, int b1,
                                        int b2, int b3) {
  g_shown = {text, {}, {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, b0, b1, b2, b3}, self};
}

TEST_F(TextBox, CallsTheHostWithItsOwnArguments) {
  hooks::HostInterface host;
  host.functions.set_help_message = reinterpret_cast<hooks::Address>(&vc_help);
  ASSERT_TRUE(show_host_text_box(HostId::Vc, host, "Hé"));
  EXPECT_EQ(g_shown.wide, u"Hé");
  EXPECT_EQ(g_shown.flags, (std::vector<int>{0, 0}));

  host.functions.set_help_message = reinterpret_cast<hooks::Address>(&sa_help);
  ASSERT_TRUE(show_host_text_box(HostId::Sa, host, "Hé"));
  EXPECT_EQ(g_shown.narrow, "Hé");
  EXPECT_EQ(g_shown.flags, (std::vector<int>{0, 0, 0}));

  // Nothing reads this variable's value. Its address stands for the host's text object, and the
  // call has to hand it over as the `this` of iv_help.
  int script_text = 0;
  host.functions.set_help_message = reinterpret_cast<hooks::Address>(&iv_help);
  host.data.iv_script_text = reinterpret_cast<hooks::Address>(&script_text);
  ASSERT_TRUE(show_host_text_box(HostId::GtaIv, host, "iv"));
  EXPECT_EQ(g_shown.wide, u"iv");
  EXPECT_EQ(g_shown.self, &script_text);
  EXPECT_EQ(g_shown.flags, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, -1}));
}

}  // namespace
}  // namespace kivo::runtime::js
