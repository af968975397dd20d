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
  ~FakeHost() override { hooks::set_host_interface({}); }
};

using MissionFlag = FakeHost;

TEST_F(MissionFlag, NeedsTheOffsetAndTheScriptSpace) {
  hooks::HostInterface host;
  EXPECT_EQ(mission_flag_address(host).error(), "Undefined mission flag or script space address");
  std::uint32_t offset = 12;
  host.data.on_a_mission_flag = reinterpret_cast<hooks::Address>(&offset);
  EXPECT_EQ(mission_flag_address(host).error(), "Undefined script space address");
  std::array<std::uint8_t, 32> space{};
  host.data.script_space = reinterpret_cast<hooks::Address>(space.data());
  EXPECT_EQ(mission_flag_address(host).value(), host.data.script_space + 12);
}

// ---- scripts --------------------------------------------------------------------------------

std::u16string wide_text(const void* address) {
  return address ? std::u16string(static_cast<const char16_t*>(address)) : u"<none>";
}

class BootScript : public FakeHost {
 protected:
  void run(const std::string& source) {
    js::run_boot_script(tree_.file("t.boot.mjs", source), {"t", {}});
  }
  kivo::test::TempTree tree_;
};

// A plug-in loader's text that is not UTF-8 decodes as every other text does: one U+FFFD for
// each maximal subpart of an ill-formed sequence, not one per byte.
char* ill_formed_json(const char*) {
  static constexpr char kText[] = "{\"t\": \"a\xE2\x82" "b\xF0\x9F\x98" "c\xFF" "d\xC0\xAF" "e\"}";
  char* text = static_cast<char*>(std::malloc(sizeof kText));  // as AllocMem does; the runtime frees it
  std::memcpy(text, kText, sizeof kText);
  return text;
}

TEST_F(BootScript, PluginLoaderTextIsMadeValidLikeEveryOtherText) {
  add_plugin_loader(*utils::Glob::compile("*.illformed", {.star_matches_separator = true}), ill_formed_json);
  tree_.file("x.illformed");
  run("import data from './x.illformed';\n"
      "FxtStore.insert('loaded', data.t, true);\n");
  EXPECT_EQ(wide_text(fxt::global_store().get("loaded")), u"a\uFFFDb\uFFFDc\uFFFDd\uFFFD\uFFFDe");
}

TEST_F(BootScript, OnMissionWritesTheHostFlagAndTheScriptsOwn) {
  std::uint32_t offset = 8;
  std::array<std::uint8_t, 16> space{};
  space[8] = 0xff;  // the write covers a whole 32-bit cell
  space[9] = 0xff;
  hooks::HostInterface host;
  host.data.on_a_mission_flag = reinterpret_cast<hooks::Address>(&offset);
  host.data.script_space = reinterpret_cast<hooks::Address>(space.data());
  hooks::set_host_interface(host);
  run("const before = ONMISSION;\n"
      "ONMISSION = false;\n"
      "const cleared = ONMISSION;\n"
      "ONMISSION = 1;\n"
      "FxtStore.insert('mission', `${before} ${cleared} ${ONMISSION}`, true);\n");
  EXPECT_EQ(wide_text(fxt::global_store().get("mission")), u"true false true");
  EXPECT_EQ(space[8], 1);
  EXPECT_EQ(space[9], 0);
}

TEST_F(BootScript, OnMissionThrowsOnAHostWithoutTheFlag) {
  run("try { ONMISSION; } catch (e) { FxtStore.insert('get', e.message, true); }\n"
      "try { ONMISSION = true; } catch (e) { FxtStore.insert('set', e.message, true); }\n");
  EXPECT_EQ(wide_text(fxt::global_store().get("get")), u"[\"t\"] Undefined mission flag or script space address");
  EXPECT_EQ(wide_text(fxt::global_store().get("set")), u"[\"t\"] Undefined mission flag or script space address");
}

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
  EXPECT_EQ(wide_text(fxt::local_store().get("nul")), u"") << "a wide text cannot hold a NUL";
  EXPECT_EQ(wide_text(fxt::local_store().get("1")), u"2") << "keys and values are converted to text";
}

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
  run("const v = KIVO.version;\n"
      "FxtStore.insert('v', [v.major, v.minor, v.patch, v.pre, v.build, `${v}`, typeof KIVO.apiVersion]\n"
      "  .map(String).join(' '), true);\n");
  EXPECT_EQ(wide_text(fxt::global_store().get("v")), u"1 5 1 undefined undefined 1.5.1 undefined");
}

TEST_F(BootScript, EveryContextEvaluatesTheCompiledRuntimeApiFirst) {
  set_runtime_api("var fromApi = 40;\nfunction addTwo(x) { return x + 2; }\n"
                  "globalThis.seen = typeof FxtStore;\n"
                  "try { undeclared = 1; } catch (e) { globalThis.strict = e.name; }\n");
  EXPECT_FALSE(runtime_api()->bytecode.empty());
  run("FxtStore.insert('api', `${addTwo(fromApi)} ${globalThis.strict} ${globalThis.seen}`, true);\n");
  run("FxtStore.insert('again', String(addTwo(fromApi)), true);\n");
  set_runtime_api("");
  // strict mode stays, and it runs before the bindings exist
  EXPECT_EQ(wide_text(fxt::global_store().get("api")), u"42 ReferenceError undefined");
  EXPECT_EQ(wide_text(fxt::global_store().get("again")), u"42") << "each context gets its own copy";
}

TEST_F(BootScript, MemoryTranslateLooksUpTheInstalledSymbolSource) {
  const std::string script =
      "FxtStore.insert('symbols', ['Place', '*Place', 'Lacking', '*Low', 'Missing']\n"
      "  .map((name) => Memory.Translate(name)).join(' '), true);\n";
  run(script);
  EXPECT_EQ(wide_text(fxt::global_store().get("symbols")), u"0 0 0 0 0") << "no source";

  auto* cell = static_cast<std::uint32_t*>(platform::allocate_low(sizeof(std::uint32_t)));
  *cell = 0xC0FFEE;
  const auto place = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cell));
  gps::install_symbol_source(std::make_unique<gps::AbsoluteTable>(
      gps::SymbolTexts{{"Place", gps::format_hex(place)}, {"Lacking", "0"}, {"Low", "10"}}));
  run(script);
  gps::install_symbol_source(nullptr);
  platform::free_low(cell, sizeof(std::uint32_t));
  const std::string expected = std::to_string(place) + " " + std::to_string(0xC0FFEE) + " 0 0 0";
  EXPECT_EQ(wide_text(fxt::global_store().get("symbols")), std::u16string(expected.begin(), expected.end()));
}

TEST(RuntimeApiBytecode, IsEmptyForTextThatDoesNotCompile) {
  EXPECT_TRUE(compile_runtime_api("").empty());
  EXPECT_TRUE(compile_runtime_api("function (").empty());
  EXPECT_FALSE(compile_runtime_api("var x = 1;").empty());
}

// ---- the host's text box ----------------------------------------------------------------------

using TextBox = FakeHost;

TEST_F(TextBox, RefusesHostsWithoutOne) {
  hooks::HostInterface host;
  for (HostId id : {HostId::Gta3Unreal, HostId::VcUnreal, HostId::SaUnreal})
    EXPECT_EQ(show_host_text_box(id, host, "x").error(), "not implemented");
  host.functions.set_help_message = 0x1000;  // never called: the host is not a known one
  for (HostId id : {HostId::Unknown, HostId::Custom})
    EXPECT_EQ(show_host_text_box(id, host, "x").error(),
              "Can't show a text box: the host has no help-message function");
  host.functions.set_help_message = 0;
  EXPECT_FALSE(show_host_text_box(HostId::Vc, host, "x"));
}

#if defined(__i386__)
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
