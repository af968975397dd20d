// `native`: command images as the builders write them, and JavaScript calls that reach the test
// engine (a game's script engine stand-in) through the host interface, as they reach a game.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "definitions/definitions.h"
#include "fxt/fxt.h"
#include "host_engine/host_engine.h"
#include "hooks/interfaces/interfaces.h"
#include "runtime/core/core.h"
#include "runtime/js/bindings/jit/jit.h"
#include "runtime/js/js.h"
#include "runtime/record/record.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

namespace kivo::runtime::js {
namespace {

using namespace std::chrono_literals;
using definitions::Command;
using definitions::CommandParam;
using definitions::ParamType;
using test::Engine;
using test::Game;
using utils::HostId;

// ---- fixtures -------------------------------------------------------------------------------

std::filesystem::path gta3_file() { return std::filesystem::path(KIVO_FIXTURES_DIR) / "definitions" / "gta3.json"; }

// A parse failure is recorded against the running test, but the caller still gets an empty
// library, so the set-up goes on and the later checks fail normally instead of crashing.
definitions::Library gta3_library() {
  std::ifstream in(gta3_file(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto library = definitions::parse_library(text);
  EXPECT_TRUE(library) << "the gta3 fixture definitions";
  return library.value_or(definitions::Library{});
}

// A vector parameter carries its size of 3; the other kinds carry 0.
CommandParam param(std::string name, ParamType::Kind kind, definitions::ParamSource source = {}) {
  return CommandParam{std::move(name), ParamType{kind, kind == ParamType::Kind::Vector ? std::uint8_t{3} : std::uint8_t{0}, {}},
                      source};
}

// An absent id marks a command that has no opcode and is found by its name, as the plug-in
// commands of these tests are.
Command command(std::string name, std::optional<std::uint16_t> id, std::vector<CommandParam> input,
                std::vector<CommandParam> output = {}) {
  Command c;
  c.name = std::move(name);
  c.id = id;
  c.input = std::move(input);
  c.output = std::move(output);
  return c;
}

// Plug-in commands of the tests (their handlers below), beside the gta3 fixture's.
const Command kEcho = command("TEST_ECHO", std::nullopt,
                              {param("count", ParamType::Kind::Int), param("scale", ParamType::Kind::Float),
                               param("text", ParamType::Kind::String)},
                              {param("sum", ParamType::Kind::Int), param("said", ParamType::Kind::String)});
const Command kSecret = command("TEST_SECRET", std::nullopt, {});

std::string g_echo_seen;  // what the echo handler read, on the script's thread in its turn

// The getters and setters take no position, so their order is what ties them to the parameters in
// kEcho: count, scale, text, then sum and said. For (5, 1.5, "abc") the results are 6 and "abc!".
// The buffer holds 15 characters and a closing zero.
std::int32_t echo(void* script, std::string_view, const void*) {
  const std::int32_t count = record::get_int_param(script);
  const float scale = record::get_float_param(script);
  char text[16] = {};
  record::get_string_param(script, text, sizeof text);
  g_echo_seen = fmt::format("{} {} {}", count, scale, text);
  record::set_int_param(script, count + 1);
  record::set_string_param(script, std::string(text) + "!");
  return 0;
}

// This has nothing to do: the command exists to be refused by the permission check before its
// handler is reached.
std::int32_t secret(void*, std::string_view, const void*) { return 0; }

// What the mission mark was while MISSION_HAS_FINISHED ran (gta3's mark A).
std::atomic<int> g_mark_seen{-1};
// The mark is read straight from the raw script record at gta3's offset, during the command,
// because it has changed again by the time the test can look. The value is atomic as the handler
// runs on the script's thread.
std::int32_t mission_has_finished(void* script, std::uint16_t, const void*) {
  g_mark_seen.store(static_cast<const std::uint8_t*>(script)[record::host_rules(HostId::Gta3).places.mission_a]);
  return 0;
}

// The engine of one game as the process's host, the gta3 definitions (and the test commands) as
// the command map, and a runtime record with the test commands. Every global is restored after:
// the Windows build runs all tests of a program in one process.
class NativeCommand : public ::testing::Test {
 protected:
  explicit NativeCommand(Game game = Game::Gta3, HostId host = HostId::Gta3) : engine_(game) {
    // The host of the record rules is noted before it is replaced, so that the destructor can put
    // it back.
    previous_host_ = record::active_rules().host;
    record::select_host_for_tests(host);
    hooks::HostInterface interface = engine_.host_interface();
    // The interface keeps the address of this offset and it is read on each use, so it is a member
    // that lives as long as the fixture and not a local variable.
    mission_offset_ = 0x100;
    interface.data.on_a_mission_flag = reinterpret_cast<hooks::Address>(&mission_offset_);
    hooks::set_host_interface(interface);
    runtime_.plugin_commands.set_log_registrations(false);
    runtime_.plugin_commands.register_command(kEcho.name, kEcho.name, echo);
    // The last argument names the permission the command asks for. The echo command above names
    // none and so runs at the default level.
    runtime_.plugin_commands.register_command(kSecret.name, kSecret.name, secret, "secret");
    runtime_.cs_commands.set_log_registrations(false);
    runtime_.cs_commands.register_command(0x00D8, "MISSION_HAS_FINISHED", mission_has_finished);
    // The exchange hands back the runtime that was active, which the destructor reinstates. It
    // comes last, when the record is completely filled.
    previous_runtime_ = exchange_runtime(&runtime_);
  }

  // The Windows stage runs the tests where the shared fixtures are not.
  void SetUp() override {
    // A skip leaves out the rest of the set-up and the test body, but the destructor still runs,
    // so it can't count on the map or the log having been set.
    if (!std::filesystem::is_regular_file(gta3_file())) GTEST_SKIP() << "no " << gta3_file();
    map_ = definitions::build_command_map(gta3_library());
    map_.insert_or_assign(kEcho.name, kEcho);
    map_.insert_or_assign(kSecret.name, kSecret);
    // The map is handed over by address, so map_ has to stay in place until the destructor has put
    // the earlier one back.
    previous_map_ = definitions::set_command_map_for_tests(&map_);
    log::init_log(logs_.root());  // after the fixture's own complaints
  }

  ~NativeCommand() override {
    {
      // Scripts go first, while the runtime, the command map and the host they use are still in
      // place, and under the lock that guards the script list. The block releases the lock before
      // the globals are restored.
      std::lock_guard lock(script_list_lock());
      dispose_all();
    }
    // The log is closed before the members are destroyed, as its file lies in the directory that
    // logs_ owns.
    log::close_log_for_tests();
    exchange_runtime(previous_runtime_);
    definitions::set_command_map_for_tests(previous_map_);
    hooks::set_host_interface({});
    record::select_host_for_tests(previous_host_);
    config::reset_for_tests();
    set_runtime_api("");
  }

  // Runs a boot script (on this thread, in one go); `out` is what it stored with `put`.
  std::string run_boot(const std::string& source) {
    run_boot_script(tree_.file("t.boot.mjs", "FxtStore.delete('out', true);\n"
                                                        "const put = (t) => FxtStore.insert('out', String(t), true);\n" +
                                                        source),
                    {"t", {}});
    return stored("out");
  }

  static std::string stored(const char* key) {
    const void* text = fxt::global_store().get(key);
    if (!text) return "<none>";
    const std::u16string wide(static_cast<const char16_t*>(text));
    return std::string(wide.begin(), wide.end());  // ASCII in these tests
  }

  // A script on its own thread; the frames are ticked by `frame`.
  std::shared_ptr<JsScript> start(const std::string& name, const std::string& source) {
    // Creating a script adds to the list that the frames walk, so it needs the same lock as a
    // pass.
    std::lock_guard lock(script_list_lock());
    auto script = create_script(tree_.file(name + ".js", source), {name, {}}, {}, std::nullopt);
    EXPECT_TRUE(script) << script.error();
    return script.value_or(nullptr);
  }

  // One frame at the engine's and the runtime's clock, 100 ms on.
  void frame() {
    // The engine's clock moves before the tick, so scripts that wake in this frame already read
    // the new time. Two reads of the game timer one frame apart therefore differ by exactly 100.
    time_ += 100;
    engine_.set_time_ms(time_);
    tick(time_, 100);
  }

  // The condition is checked before the first frame, so nothing is ticked when it already holds.
  // The deadline is real time and not game time, as it is there to stop a test whose script never
  // gets done; the yield lets the script's own thread run between frames.
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      frame();
      std::this_thread::yield();
    }
    return true;
  }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    std::ifstream in(logs_.root() / "kivo_vesk.log");
    // The first nine characters of a line are cut off so that the message begins at its level,
    // such as "[WARN]", and can be compared with a fixed text. Shorter lines are kept whole.
    for (std::string line; std::getline(in, line);) messages.push_back(line.size() > 9 ? line.substr(9) : line);
    return messages;
  }

  // The whole message has to match, not a part of it, so a test also pins the script's name and
  // the position in the text.
  bool logged(const std::string& message) const {
    const auto messages = log_messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  // The status is atomic, so the test may poll it without a lock while the script's thread changes
  // it.
  static bool finished(const std::shared_ptr<JsScript>& script) {
    return script->status.load() == ScriptStatus::Finished;
  }

  Engine engine_;
  test::TempTree tree_;
  test::TempTree logs_;
  std::uint32_t time_ = 0;

 private:
  HostId previous_host_ = HostId::Unknown;
  std::uint32_t mission_offset_ = 0;
  definitions::CommandMap map_;
  const definitions::CommandMap* previous_map_ = nullptr;
  Runtime runtime_;
  Runtime* previous_runtime_ = nullptr;
};

class NativeCommandSa : public NativeCommand {
 protected:
  // Both values are needed: the first picks the test engine's behaviour and the second the rules
  // by which the runtime writes its commands. They have to name the same game.
  NativeCommandSa() : NativeCommand(Game::Sa, HostId::Sa) {}
};

// ---- images, against the builders ----------------------------------------------------------

std::vector<std::uint8_t> image_bytes(const jit::CommandBuilder& builder, std::size_t count) {
  // The image has no length of its own here, so the caller says how many bytes to compare, and
  // bytes after those are not looked at.
  const auto* start = reinterpret_cast<const std::uint8_t*>(builder.image_start());
  return {start, start + count};
}

// The bytes come in the machine's own order, as the builders write them: 0x02CE becomes CE 02 on
// x86. The type decides the width, which is why the callers name uint16_t or int16_t.
template <typename T>
std::vector<std::uint8_t> bytes_of(T value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A bytecode image starts with the 16-bit command id, followed by a type code and the value; a
// plug-in image has no id. On gta3 a float is stored as sixteenths in 16 bits, so 2.0 becomes 32,
// and -5000 would be -80000 and is held at -32768. Global 3 is written as byte offset 12, four
// bytes to a variable.
TEST(CommandImages, EncodeFloatsAndTextsAsEachHostReadsThem) {
  const HostId previous = record::active_rules().host;
  const Command ground = command("GROUND", 0x02CE, {param("x", ParamType::Kind::Float)});
  const std::string long_text(200, 'a');
  struct Case {
    const char* what;
    HostId host;
    bool plugin;
    std::function<jit::Status(jit::CommandBuilder&)> write;
    std::vector<std::uint8_t> expected;  // from the image's start
  };
  const Case cases[] = {
      {"gta3 float: value x 16 in 16 bits", HostId::Gta3, false, [](auto& b) { return b.write_float(2.0f); },
       join({bytes_of<std::uint16_t>(0x02CE), {6}, bytes_of<std::int16_t>(32)})},
      {"gta3 float clamped", HostId::Gta3, false, [](auto& b) { return b.write_float(-5000.0f); },
       join({bytes_of<std::uint16_t>(0x02CE), {6}, bytes_of<std::int16_t>(-32768)})},
      {"gta3 float NaN", HostId::Gta3, false, [](auto& b) { return b.write_float(std::nanf("")); },
       join({bytes_of<std::uint16_t>(0x02CE), {6}, bytes_of<std::int16_t>(0)})},
      {"sa float: 32 bits", HostId::Sa, false, [](auto& b) { return b.write_float(2.0f); },
       join({bytes_of<std::uint16_t>(0x02CE), {6}, bytes_of(2.0f)})},
      {"gta3 text: 7 bytes and a zero, no code", HostId::Gta3, false,
       [](auto& b) { return b.write_string("ABCDEFGHIJ"); },
       join({bytes_of<std::uint16_t>(0x02CE), {'A', 'B', 'C', 'D', 'E', 'F', 'G', 0}})},
      {"sa text: sized", HostId::Sa, false, [](auto& b) { return b.write_string("HELP"); },
       join({bytes_of<std::uint16_t>(0x02CE), {14, 4, 'H', 'E', 'L', 'P'}})},
      {"gta3 global: its byte offset", HostId::Gta3, false, [](auto& b) { return b.write_int_global(3); },
       join({bytes_of<std::uint16_t>(0x02CE), {2}, bytes_of<std::uint16_t>(12)})},
      {"plug-in text: 127 bytes and a zero", HostId::Gta3, true,
       [&](auto& b) { return b.write_string(long_text); },
       join({{25}, std::vector<std::uint8_t>(127, 'a'), {0}})},
      {"plug-in numbers and vectors", HostId::Gta3, true,
       [](auto& b) {
         (void)b.write_int(-2);
         (void)b.write_int_global(9);  // dropped
         // The vector follows the -2 directly, which shows that the dropped global left no bytes
         // behind. It has no code of its own and goes out as three floats.
         return b.write_vector3(1.0f, 2.0f, 3.0f);
       },
       join({{24}, bytes_of<std::int32_t>(-2), {23}, bytes_of(1.0f), {23}, bytes_of(2.0f), {23}, bytes_of(3.0f)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The host is chosen before the image is begun, as it decides the encoding, and the offset
    // goes back to the start so that no case depends on the images written before it.
    record::select_host_for_tests(c.host);
    jit::reset_image_offset();
    record::RunningScript script = record::create();
    auto builder = jit::begin_image(c.plugin ? jit::BuilderKind::Plugin : jit::BuilderKind::Bytecode, ground, script);
    ASSERT_TRUE(builder) << builder.error();
    ASSERT_TRUE(c.write(**builder));
    EXPECT_EQ(image_bytes(**builder, c.expected.size()), c.expected);
  }
  record::select_host_for_tests(previous);
}

// A refused write must leave the image as it was. The count further down relies on this: after the
// refused text, pointers and vector, the two bytes of the command id are still all that is used.
TEST(CommandImages, RefuseWhatTheHostCannotCarryOrTheAreaCannotHold) {
  const HostId previous = record::active_rules().host;
  record::select_host_for_tests(HostId::Sa);
  jit::reset_image_offset();
  record::RunningScript script = record::create();
  const Command ground = command("GROUND", 0x02CE, {});
  auto builder = jit::begin_image(jit::BuilderKind::Bytecode, ground, script);
  ASSERT_TRUE(builder);
  // On SA a text is preceded by its length in one byte, so 255 is the longest that can be written
  // and 256 is the first to fail.
  EXPECT_EQ(builder.value()->write_string(std::string(256, 'x')).error(),
            "Text argument of command GROUND is longer than 255 bytes");
  EXPECT_FALSE(builder.value()->write_int_pointer(1));
  EXPECT_FALSE(builder.value()->write_float_pointer(1));
  EXPECT_FALSE(builder.value()->output_vector(3));
  // 2046 bytes left: 409 ints of 5 bytes fit, the 410th passes the end
  for (int i = 0; i < 409; ++i) ASSERT_TRUE(builder.value()->write_int(i)) << i;
  // The 409 ints take 2045 of the 2046 bytes and leave one. An int needs five and an empty text
  // needs two, its code and its length, while the end mark needs one and takes it, so the second
  // end mark fails.
  EXPECT_EQ(builder.value()->write_int(0).error(), "Command GROUND does not fit in the 2048-byte command area");
  EXPECT_FALSE(builder.value()->write_string("")) << "2 bytes";
  EXPECT_TRUE(builder.value()->end_arguments()) << "the last byte";
  EXPECT_FALSE(builder.value()->end_arguments());
  record::select_host_for_tests(previous);
}

// A positional command moves the start on by one byte before it is written, so two of them in one
// pass never share an address. A plain command uses the current start without moving it, which is
// why the last plain one lands on area + 2 like the positional one before it.
TEST(CommandImages, PositionalCommandsStartOneByteApartUntilTheNextPass) {
  const HostId previous = record::active_rules().host;
  record::select_host_for_tests(HostId::Gta3);
  record::RunningScript script = record::create();
  Command positional = command("POSITIONAL", 0x0100, {});
  positional.attrs.is_positional = true;
  const Command plain = command("PLAIN", 0x0101, {});
  const auto start_of = [&](const Command& c) {
    return jit::begin_image(jit::BuilderKind::Bytecode, c, script).value()->image_start();
  };
  const auto pass = [] {
    // A pass works on the script list, so the caller has to hold its lock, even though this test
    // has no scripts.
    std::lock_guard lock(script_list_lock());
    run_pass(100);
  };
  pass();  // a pass starts again at the area's start
  const auto area = reinterpret_cast<std::uintptr_t>(jit::command_area());
  EXPECT_EQ(start_of(plain), area);
  EXPECT_EQ(start_of(positional), area + 1);
  EXPECT_EQ(start_of(positional), area + 2);
  EXPECT_EQ(start_of(plain), area + 2);
  pass();
  EXPECT_EQ(start_of(positional), area + 1);
  record::select_host_for_tests(previous);
}

// Whole floats keep a ".0" so that they can be told from ints, and negative zero keeps its sign.
// The values are exact in binary, so the expected text does not hang on rounding. An empty record
// still prints all its fields.
TEST(LastCommandDebugInfo, ShowsEveryKindOfValueAsTheTimeOutReportDoes) {
  LastCommandDebugInfo info;
  info.name = "SET_THING";
  info.input = {DebugInt{-5}, DebugFloat{2.0f}, DebugFloat{0.25f}, DebugVector3{1.0f, -2.5f, 3.0f}, DebugString{"abc"}};
  info.output = {DebugFloat{-0.0f}};
  info.if_result = true;
  EXPECT_EQ(format_last_command(info),
            "LastCommandDebugInfo { name: \"SET_THING\", input: [Int(-5), Float(2.0), Float(0.25), "
            "Vector3(1.0, -2.5, 3.0), String(\"abc\")], output: [Float(-0.0)], if_result: true }");
  EXPECT_EQ(format_last_command({}), "LastCommandDebugInfo { name: \"\", input: [], output: [], if_result: false }");
}

// ---- calls from scripts ---------------------------------------------------------------------

// What the engine's journal shows of the arguments, per JavaScript argument.
TEST_F(NativeCommand, ArgumentsArriveAsTheParameterTypesSay) {
  struct Case {
    const char* argument;
    std::int32_t arrives;
  };
  // Fractions are cut towards zero and the low 32 bits are kept: 4294967295.5 becomes 4294967295,
  // whose bits read as -1. The 1e30 case differs from JavaScript's own conversion, which would
  // give 0; -1 is what remains of the largest 64-bit integer when its low half is taken.
  const Case ints[] = {{"1.5", 1},       {"-1.5", -1}, {"4294967295.5", -1},          {"NaN", 0},
                       {"true", 1},      {"null", 0},  {"{ valueOf() { return 17 } }", 17},
                       {"2147483647", 2147483647},    {"1e30", -1}};
  for (const Case& c : ints) {
    // The journal collects calls until it is cleared, so without this the size check would fail
    // from the second case on.
    engine_.clear_journal();
    // IS_INT_LVAR_GREATER_THAN_NUMBER: two Int parameters
    run_boot(fmt::format("native('IS_INT_LVAR_GREATER_THAN_NUMBER', {}, 0);\n", c.argument));
    const auto journal = engine_.journal();
    ASSERT_EQ(journal.size(), 1u) << c.argument;
    EXPECT_EQ(journal[0].int_at(0), c.arrives) << c.argument;
  }
  // GET_GROUND_Z_FOR_3D_COORD: three Float parameters, on gta3 in fixed point
  engine_.clear_journal();
  // The test engine answers with a ground one below the z it is given, so 2 gives 1. All three
  // numbers are multiples of a sixteenth and pass through gta3's fixed point without loss, which
  // lets the checks below compare them exactly.
  EXPECT_EQ(run_boot("put(native('GET_GROUND_Z_FOR_3D_COORD', 3, 1.5, 2));\n"), "1");
  const auto journal = engine_.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].float_at(0), 3.0f);
  EXPECT_EQ(journal[0].float_at(1), 1.5f);
  EXPECT_EQ(journal[0].float_at(2), 2.0f);
}

TEST_F(NativeCommand, UnusableArgumentsAndNamesThrowClearErrors) {
  // Each call is caught on its own, and one that did not throw would leave 'none' in the list and
  // so shift nothing. Objects fail when they give no number: {} has a valueOf that returns the
  // object itself, and Object.create(null) has none at all.
  const std::string source =
      "const errors = [];\n"
      "for (const call of [\n"
      "  () => native('NO_SUCH'),\n"
      "  () => native(),\n"
      "  () => native('WAIT', {}),\n"
      "  () => native('WAIT', Symbol('s')),\n"
      "  () => native('WAIT', [1]),\n"
      "  () => native('WAIT', () => 1),\n"
      "  () => native('WAIT', 1n),\n"
      "  () => native('GET_CHAR_COORDINATES', Object.create(null)),\n"
      "]) { try { call(); errors.push('none'); } catch (e) { errors.push(e.message); } }\n"
      "put(errors.join('|'));\n";
  EXPECT_EQ(run_boot(source),
            "Command with the name NO_SUCH not found|"
            "Error calling function with 0 argument(s) while 1.. expected|"
            "the given object can not be coerced to a handle|"
            "Unknown argument type symbol in command WAIT|"
            "Unknown argument type array in command WAIT|"
            "Unknown argument type function in command WAIT|"
            "Unknown argument type Unknown type in command WAIT|"
            "the given object can not be coerced to a handle");
  // The arguments are checked before the command is run, so a refused call has no effect on the
  // game, not even the WAIT.
  EXPECT_TRUE(engine_.journal().empty()) << "nothing ran";
}

// Undefined is let through where a symbol or an array throws: the call goes ahead with 0 in its
// place and the log gets a warning. The result is again the given z less one, 7.5 giving 6.5.
TEST_F(NativeCommandSa, VectorArgumentsAndAnUndefinedArgument) {
  // SA: floats in 32 bits; an undefined argument is a warning and a 0
  EXPECT_EQ(run_boot("put(native('GET_GROUND_Z_FOR_3D_COORD', 0.25, undefined, 7.5));\n"), "6.5");
  const auto journal = engine_.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].float_at(0), 0.25f);
  EXPECT_EQ(journal[0].int_at(1), 0);
  EXPECT_TRUE(logged("[WARN] [\"t\"] 000000: Expected value, got 'undefined' in command GET_GROUND_Z_FOR_3D_COORD"));
}

// The shape follows the command's outputs: a condition without outputs gives true or false, a
// single output gives the bare value, and several give an object whose keys are the output names.
// The closing call is there to leave a known last command for the check of the debug info.
TEST_F(NativeCommand, ResultsAreBooleansBareValuesOrObjectsKeyedByOutputNames) {
  auto script = start("results",
                      "const greater = native('IS_INT_LVAR_GREATER_THAN_NUMBER', 5, 3);\n"
                      "const smaller = native('IS_INT_LVAR_GREATER_THAN_NUMBER', 1, 3);\n"
                      "const timer = native('GET_GAME_TIMER');\n"
                      "const at = native('GET_CHAR_COORDINATES', 7);\n"
                      "FxtStore.insert('out', JSON.stringify([greater, smaller, timer > 0, at]), true);\n"
                      "native('IS_INT_LVAR_GREATER_THAN_NUMBER', 9, 3);\n");
  ASSERT_TRUE(frames_until([&] { return finished(script); }));
  EXPECT_EQ(stored("out"), R"([true,false,true,{"x":7,"y":14,"z":10}])");
  // The record is written on the script's thread, so it is read under its own lock. It describes
  // the latest call, with the arguments 9 and 3 and not those of the first call.
  std::lock_guard lock(script->last_command_lock);
  EXPECT_EQ(format_last_command(script->last_command),
            "LastCommandDebugInfo { name: \"IS_INT_LVAR_GREATER_THAN_NUMBER\", input: [Int(9), Int(3)], output: [], "
            "if_result: true }");
}

// The engine gives the new character handle 1, and Create wraps it in an object whose numeric
// value is that handle. The method passes it on by itself, which is why the second journal entry
// has the single parameter 1 although the script gave none.
TEST_F(NativeCommand, GeneratedClassMethodsReachTheHost) {
  const definitions::Library library = gta3_library();
  auto api = definitions::generate_runtime_api(library, HostId::Gta3, nullptr);
  ASSERT_TRUE(api) << api.error();
  set_runtime_api(*api);
  EXPECT_EQ(run_boot("const c = Char.Create(4, 7, 1.5, -2, 3);\n"
                     "const p = c.getCoordinates();\n"
                     "put(`${+c} ${p.x} ${p.y} ${p.z}`);\n"),
            "1 1.5 -2 3");
  const auto journal = engine_.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].opcode, test::opcode::kCreateChar);
  // The journal holds floats as 32-bit patterns, although on gta3 they travel in fixed point. The
  // chosen numbers survive that unchanged, so their bits can be compared.
  EXPECT_EQ(journal[0].params, (std::vector<std::uint32_t>{4, 7, std::bit_cast<std::uint32_t>(1.5f),
                                                           std::bit_cast<std::uint32_t>(-2.0f),
                                                           std::bit_cast<std::uint32_t>(3.0f)}));
  EXPECT_EQ(journal[1].opcode, test::opcode::kGetCharCoordinates);
  EXPECT_EQ(journal[1].params, (std::vector<std::uint32_t>{1}));
}

// The last two typeof checks make a method and a class without calling them. The journal still has
// just two commands, so making an API member sends nothing to the host.
TEST_F(NativeCommand, GeneratedClassesMadeOnFirstUseReachTheHost) {
  // as the runtime's set-up sets it: in parts, each class and method made on first use
  auto parts = definitions::generate_runtime_api_parts(gta3_library(), HostId::Gta3, nullptr);
  ASSERT_TRUE(parts) << parts.error();
  set_runtime_api(*std::move(parts));
  EXPECT_EQ(run_boot("const c = Char.Create(4, 7, 1.5, -2, 3);\n"
                     "const p = c.getCoordinates();\n"
                     "put(`${+c} ${p.x} ${p.y} ${p.z} ${c instanceof Char} ${typeof Char.prototype.setHeading} ${typeof Car}`);\n"),
            "1 1.5 -2 3 true function function");
  const auto journal = engine_.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].opcode, test::opcode::kCreateChar);
  EXPECT_EQ(journal[1].opcode, test::opcode::kGetCharCoordinates);
  EXPECT_EQ(journal[1].params, (std::vector<std::uint32_t>{1}));
}

// This needs a script on its own thread, as a boot script runs in one go with no frames to wait
// for. WAIT 0 gives control back until the next frame, which is 100 ms later on the test's clock,
// and its own result is undefined.
TEST_F(NativeCommand, WaitResumesTheScriptAtTheNextFrameAndTracesByName) {
  auto script = start("waiter",
                      "KIVO.debug.trace(true);\n"
                      "const before = native('GET_GAME_TIMER');\n"
                      "const resumed = native('WAIT', 0);\n"
                      "const after = native('GET_GAME_TIMER');\n"
                      "FxtStore.insert('waited', `${resumed} ${after - before}`, true);\n");
  ASSERT_TRUE(frames_until([&] { return finished(script); }));
  EXPECT_EQ(stored("waited"), "undefined 100");
  const auto messages = log_messages();
  // The text between the name and the command holds the position in the script, so the two ends of
  // the message are matched and the middle is left open. The count must be exactly one: a resumed
  // WAIT may not be traced again.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("[INFO] [\"waiter\"]") && m.ends_with(": WAIT"); }),
            1);
}

// A halt is not an exception a script can hold up: the finally block does not run, so 'after' is
// never stored. Ending this way is normal and must leave no error in the log.
TEST_F(NativeCommand, AHaltEndsTheScriptSilently) {
  auto script = start("halting",
                      "try { native('TERMINATE_THIS_SCRIPT'); } finally { FxtStore.insert('after', 'ran', true); }\n");
  ASSERT_TRUE(frames_until([&] { return finished(script); }));
  EXPECT_EQ(stored("after"), "<none>");
  // (a slow machine may log that a script was not yet waiting when its turn came)
  for (const std::string& message : log_messages()) {
    if (message.find("missed a notification") == std::string::npos) {
      EXPECT_FALSE(message.starts_with("[ERROR]")) << message;
    }
  }
}

// The setting is changed in the default file's own text, so the test uses the real loader and not
// a hand-made configuration. The fixture's destructor resets the configuration afterwards.
TEST_F(NativeCommand, ARefusedPermissionIsLoggedAndEndsTheScript) {
  test::TempTree dir;
  std::string ini = config::default_file_text(config::Config{});
  const auto at = ini.find("PermissionLevel=Lax");
  // If the default text no longer has this setting the test stops here, since a replace at npos
  // would throw.
  ASSERT_NE(at, std::string::npos);
  ini.replace(at, std::strlen("PermissionLevel=Lax"), "PermissionLevel=None");
  dir.file("kivo.ini", ini);
  ASSERT_TRUE(config::load_config(dir.root()).complete);

  // TEST_SECRET was registered with a permission name, which the level None refuses. The refusal
  // ends the script as a halt does, without running its finally block, but it is logged as an
  // error.
  auto script = start("refused",
                      "try { native('TEST_SECRET'); } finally { FxtStore.insert('after', 'ran', true); }\n");
  ASSERT_TRUE(frames_until([&] { return finished(script); }));
  EXPECT_EQ(stored("after"), "<none>");
  EXPECT_TRUE(logged("[ERROR] [\"refused\"] 000000: TEST_SECRET is not allowed as the permission level is None"));
}

// The object's keys are the output names in kEcho, in their order there. The text the handler read
// is checked apart from the results, so a fault in reading can be told from one in writing.
TEST_F(NativeCommand, PluginCommandsReadTheirArgumentsAndWriteOutputsInPlace) {
  g_echo_seen.clear();
  EXPECT_EQ(run_boot("put(JSON.stringify(native('TEST_ECHO', 5, 1.5, 'abc')));\n"), R"({"sum":6,"said":"abc!"})");
  EXPECT_EQ(g_echo_seen, "5 1.5 abc");
}

// ONMISSION is false again when the command runs, yet the handler still sees the script's mark as
// 1, so the mark does not simply follow the last assignment. After the command both the record's
// mission field and the raw mark are 0.
TEST_F(NativeCommand, MissionHasFinishedRunsAsAMissionScriptsCommand) {
  // The start value -1 is neither of the values expected of the mark, so a handler that never ran
  // can't pass for one that saw 0 or 1.
  g_mark_seen.store(-1);
  auto script = start("mission",
                      "ONMISSION = true;\n"
                      "ONMISSION = false;\n"
                      "native('MISSION_HAS_FINISHED');\n");
  ASSERT_TRUE(frames_until([&] { return finished(script); }));
  EXPECT_EQ(g_mark_seen.load(), 1);
  EXPECT_EQ(script->base.mission, 0);
  EXPECT_EQ(static_cast<const std::uint8_t*>(script->base.script())[record::active_rules().places.mission_a], 0);
}

}  // namespace
}  // namespace kivo::runtime::js
