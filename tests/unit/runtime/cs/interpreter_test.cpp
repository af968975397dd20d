// Compiled scripts run frame by frame over the test engine: the list, the pass and the
// runtime's own commands, as a script sees them (variables, memory, log lines).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "hooks/interfaces/interfaces.h"
#include "host_engine/host_engine.h"
#include "platform/platform.h"
#include "runtime/cs/cs.h"
#include "runtime/record/record.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

namespace kivo::runtime::cs {
namespace {

using test::Bytecode;
using test::Game;
using utils::HostId;
namespace op = test::opcode;

// The runtime's opcodes (the same on the three games the engine plays).
constexpr std::uint16_t kGosub = 0x0050;
constexpr std::uint16_t kWriteMemory = 0x0A8C;
// 2701 in decimal, which is how the permission refusal prints it.
constexpr std::uint16_t kReadMemory = 0x0A8D;
constexpr std::uint16_t kIntAdd = 0x0A8E;
constexpr std::uint16_t kIntSub = 0x0A8F;
constexpr std::uint16_t kIntMul = 0x0A90;
constexpr std::uint16_t kIntDiv = 0x0A91;
constexpr std::uint16_t kTerminate = 0x0A93;
constexpr std::uint16_t kCallFunction = 0x0AA5;
constexpr std::uint16_t kCallFunctionReturn = 0x0AA7;
constexpr std::uint16_t kCallMethodReturn = 0x0AA8;

// Sa leaves the switch for the final return, so each path returns a value. With no default label,
// a compiler can warn when a new game is not handled here.
HostId host_of(Game game) {
  switch (game) {
    case Game::Gta3:
      return HostId::Gta3;
    case Game::Vc:
      return HostId::Vc;
    case Game::Sa:
      break;
  }
  return HostId::Sa;
}

// One engine, one runtime record and one log per test; everything global is put back after.
class Interpreter : public testing::Test {
 protected:
  // The host interface is saved before play() can replace it, and the runtime when it is
  // exchanged; the destructor needs both to put the process back as it was.
  Interpreter() : previous_interface_(hooks::host_interface()) {
    log::init_log(logs_.root());
    config::reset_for_tests();
    config::set_allow_cs(true);
    config::set_cs_delegated(false);
    previous_runtime_ = exchange_runtime(&runtime_);
  }

  ~Interpreter() override {
    {
      // Scripts are disposed first, under the list lock, while the runtime and the engine they ran
      // on still exist. The members are destroyed after this body, by which time the globals no
      // longer point at them.
      std::lock_guard lock(script_list_lock());
      dispose_all();
    }
    exchange_runtime(previous_runtime_);
    hooks::set_host_interface(previous_interface_);
    record::select_host_for_tests(utils::host_id());
    config::reset_for_tests();
    set_current_time(0);
    log::close_log_for_tests();
  }

  // `commands_of`: whose registration to use; the SA family runs its own control flow, so its
  // rows ask for III's to reach the runtime's GOSUB.
  void play(Game game, std::optional<HostId> commands_of = std::nullopt) {
    // A second play() in one test replaces the engine, so the globals start afresh. The runtime
    // record is not replaced: commands registered by an earlier play() stay in it.
    engine_ = std::make_unique<test::Engine>(game);
    hooks::set_host_interface(engine_->host_interface());
    record::select_host_for_tests(host_of(game));
    register_builtin_commands(runtime_, commands_of.value_or(host_of(game)), true, true);
  }

  // Reads a kivo.ini as start-up does (for the keys that have no setter).
  void load_ini(std::string_view general) {
    ini_.file("kivo.ini", fmt::format("[General]\n{}\n[Host]\n", general));
    config::load_config(ini_.root());
    // Set again after the load, so that compiled scripts are allowed whatever the load left in
    // that setting.
    config::set_allow_cs(true);
  }

  // Writes the bytecode to a real file and loads it from there, as the loader takes a path. The
  // default token lets the memory and native-call commands through. It takes the list lock itself,
  // so code that runs inside a pass calls add_compiled_script directly instead.
  std::expected<void, std::string> add(const std::string& name, const Bytecode& code,
                                       std::vector<std::string> tokens = {"mem"}, const ScriptGlobals& initial = {}) {
    const auto& bytes = code.bytes();
    const fs::path path = files_.file(name + ".cs", std::string(bytes.begin(), bytes.end()));
    std::lock_guard lock(script_list_lock());
    return add_compiled_script(path, ScriptIdentity{name, std::move(tokens)}, initial, std::nullopt);
  }

  // Moves the runtime's clock and the engine's together before the pass, so waits are judged by
  // the new time. The step is separate from the clock: frames at 0 and 50 still advance script
  // timers by 20 each unless a test passes another step.
  void frame(std::uint32_t time_ms, std::int32_t step_ms = 20) {
    set_current_time(time_ms);
    engine_->set_time_ms(time_ms);
    std::lock_guard lock(script_list_lock());
    run_compiled_scripts(step_ms);
  }

  // Takes a listed script out to look at its record.
  record::RunningScript take(const std::string& name) {
    std::lock_guard lock(script_list_lock());
    auto taken = remove_scripts([&](const record::RunningScript& script) { return script.name == name; });
    // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. If
    // nothing matched, an empty record is returned and the test goes on as failed.
    EXPECT_EQ(taken.size(), 1u) << name;
    return taken.empty() ? record::RunningScript{} : std::move(taken.front());
  }

  // Names come in list order, which the tests rely on to check the order of running.
  std::vector<std::string> names() {
    std::lock_guard lock(script_list_lock());
    return script_names();
  }

  // The log's messages holding `text`, without their time stamps.
  std::vector<std::string> log_lines(std::string_view text) {
    std::ifstream file(logs_.root() / "kivo_vesk.log");
    std::vector<std::string> lines;
    // Cuts nine characters, so that a result starts at its level, such as "[ERROR]". The file is
    // read while the log is still open, so a message must have reached the file by the time its
    // call returns.
    for (std::string line; std::getline(file, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line.substr(9));
    return lines;
  }

  // Operands are encoded for the game being played, so play() must come first; without it there is
  // no engine to ask.
  Bytecode code() const { return Bytecode(engine_->game()); }

  // Members are destroyed from last to first: the engine, then the runtime, then the temporary
  // trees that hold the script files and the log.
  test::TempTree logs_, files_, ini_;
  Runtime runtime_;
  Runtime* previous_runtime_ = nullptr;
  hooks::HostInterface previous_interface_;
  std::unique_ptr<test::Engine> engine_;
};

TEST_F(Interpreter, TimersCountWhileTheHostsWaitSleeps) {
  play(Game::Gta3);
  // TIMERA and TIMERB are the two cells after the locals: 16 and 17 on III.
  ASSERT_TRUE(add("sleeper", code()
                                 .op(op::kWait).i32(100)
                                 .op(op::kSetVarInt).global(0).local(16)
                                 .op(op::kSetVarInt).global(1).local(17)
                                 .op(kTerminate)));
  // The wait starts at time 0 and ends at 100, so the pass at 50 leaves the script asleep.
  frame(0);
  frame(50);
  EXPECT_EQ(engine_->global_int(0), 0) << "asleep until 100";
  frame(100);
  // Three passes of 20 ms each give 60, not the 100 ms the clock moved: the timers add up the
  // steps, and they do so while the script sleeps too.
  EXPECT_EQ(engine_->global_int(0), 60);
  EXPECT_EQ(engine_->global_int(1), 60);
  EXPECT_EQ(script_count(), 0);
}

TEST_F(Interpreter, GotoReachesTheScriptsOwnImageOrTheHostsScriptSpace) {
  play(Game::Gta3);
  // The code that a positive label reaches lies in the engine's script space at 0x100. It ends the
  // jumping script with its own terminate command, so "host" needs nothing after its GOTO.
  engine_->write_code(0x100, code().op(kIntAdd).i32(2).i32(3).global(1).op(kTerminate));
  // 7 bytes of GOTO, 5 that are never run, then the code of the negative label.
  ASSERT_TRUE(add("own", code()
                             .op(op::kGoto).i32(-12)
                             .u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFF)
                             .op(kIntAdd).i32(20).i32(3).global(0)
                             .op(kTerminate)));
  ASSERT_TRUE(add("host", code().op(op::kGoto).i32(0x100)));
  frame(0);
  // 20 + 3 from the script's own image: label -12 means offset 12, which is 7 bytes of GOTO plus 5
  // of filler. Had the jump not been taken, the 0xFF bytes would have run as an opcode.
  EXPECT_EQ(engine_->global_int(0), 23);
  EXPECT_EQ(engine_->global_int(1), 5);
  EXPECT_EQ(script_count(), 0);
  EXPECT_EQ(log_lines("[ERROR]"), std::vector<std::string>{});
}

// The record's return stack holds 6 entries on III and 8 on SA. GOTO fills bytes 0 to 6 and the
// GOSUB 7 to 13, so the failing call is logged at 14, right after its operand. The GOTO is there
// because offset 0 has no negative form and could not be named as a label in the script's own
// image.
TEST_F(Interpreter, GosubPastTheRecordsStackIsAnErrorAndPushesNothing) {
  const struct {
    Game game;
    std::uint16_t capacity;
  } cases[] = {{Game::Gta3, 6}, {Game::Sa, 8}};
  for (const auto& c : cases) {
    // III's registration is used for both games, so the runtime's GOSUB is what meets SA's deeper
    // stack.
    play(c.game, HostId::Gta3);
    // GOTO to offset 7, where a GOSUB calls itself until the stack is full.
    const std::string name = fmt::format("deep{}", c.capacity);
    ASSERT_TRUE(add(name, code().op(op::kGoto).i32(-7).op(kGosub).i32(-7)));
    frame(0);
    EXPECT_EQ(log_lines(fmt::format("[\"{}\"]", name)),
              std::vector<std::string>{fmt::format("[ERROR] [\"{}\"] 000014: Gosub stack overflow", name)});
    // Taking the script out also empties the list for the next game in the loop.
    record::RunningScript deep = take(name);
    EXPECT_EQ(record::gosub_depth(deep.script()), c.capacity);
    EXPECT_EQ(record::log_offset(deep), 14u) << "no jump after the overflow";
  }
}

TEST_F(Interpreter, IntegerArithmeticWrapsAndRefusesWhatWouldTrap) {
  play(Game::Gta3);
  // An empty result means the command must refuse with the given error. The others wrap at 32 bits
  // or cut toward zero: 65536 * 65537 is 2^32 + 65536, which leaves 65536, and -7 / 2 gives -3.
  // The smallest integer is written as -2147483647 - 1 because 2147483648 does not fit an int.
  const struct {
    std::uint16_t opcode;
    std::int32_t a, b;
    std::optional<std::int32_t> result;
    const char* error;
  } cases[] = {
      {kIntSub, 5, 7, -2, nullptr},
      {kIntAdd, 2147483647, 1, -2147483647 - 1, nullptr},
      {kIntMul, 65536, 65537, 65536, nullptr},
      {kIntDiv, -7, 2, -3, nullptr},
      {kIntDiv, 7, -2, -3, nullptr},
      {kIntDiv, 1, 0, std::nullopt, "INT_DIV: division by zero"},
      {kIntDiv, -2147483647 - 1, -1, std::nullopt, "INT_DIV: -2147483648 / -1 does not fit in 32 bits"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(fmt::format("{:04X} {} {}", c.opcode, c.a, c.b));
    const std::string name = fmt::format("arith{}", i);
    // A marker that the script overwrites once it gets past the arithmetic. If it is still there
    // after the pass, the script stopped at the failing command.
    engine_->set_global_int(0, 12345);
    ASSERT_TRUE(add(name, code()
                              .op(c.opcode).i32(c.a).i32(c.b).local(0)
                              .op(op::kSetVarInt).global(0).local(0)
                              .op(kTerminate)));
    frame(0);
    if (c.result) {
      EXPECT_EQ(engine_->global_int(0), *c.result);
      EXPECT_EQ(script_count(), 0);
      continue;
    }
    EXPECT_EQ(engine_->global_int(0), 12345);
    const auto errors = log_lines(c.error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(fmt::format("[ERROR] [\"{}\"] ", name))) << errors[0];
    EXPECT_EQ(script_count(), 1) << "stopped for the frame only";
    // The next frame goes on with the next command: the result variable was left as it was.
    frame(20);
    // No unknown opcode means that the refused command had still consumed its operands, result
    // variable included, so the script resumed on a command boundary.
    EXPECT_TRUE(engine_->unknown_opcodes().empty());
    EXPECT_EQ(engine_->global_int(0), 0) << "local 0 kept its value";
    EXPECT_EQ(script_count(), 0);
  }
  // Of the seven cases just the two refused divisions log an error; wrapping is silent.
  EXPECT_EQ(log_lines("[ERROR]").size(), 2u);
}

TEST_F(Interpreter, MemoryCommandsReadSignExtendedAndWriteLowBytes) {
  play(Game::Sa);
  // Script operands are 32-bit integers, so the memory must lie low enough for its address to fit
  // one, on a 64-bit build too.
  auto* memory = static_cast<std::uint8_t*>(platform::allocate_low(4096));
  ASSERT_NE(memory, nullptr);
  const auto address = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(memory));
  // Bytes are read low byte first and the sign is extended from the size read: 01 80 is 0x8001, or
  // 32769 - 65536 = -32767.
  const struct {
    std::vector<std::uint8_t> bytes;
    std::int32_t size;
    std::int32_t read;
  } reads[] = {
      {{0xFF}, 1, -1},
      {{0x01, 0x80}, 2, -32767},
      {{0x78, 0x56, 0x34, 0x92}, 4, static_cast<std::int32_t>(0x92345678u)},
  };
  // The name can be used again in each round because the script terminates within its one frame
  // and leaves the list.
  for (const auto& r : reads) {
    std::memcpy(memory, r.bytes.data(), r.bytes.size());
    ASSERT_TRUE(add("reader", code().op(kReadMemory).i32(address).i32(r.size).i32(0).global(0).op(kTerminate)));
    frame(0);
    EXPECT_EQ(engine_->global_int(0), r.read) << r.size;
  }

  // Size 3 is not an integer width: the low byte of the value, 0x34, is repeated three times.
  // Sizes 1, 2 and 4 store that many low bytes in memory order, so -2 becomes FE FF FF FF.
  const struct {
    std::int32_t size, value, protect;
    std::vector<std::uint8_t> bytes;  // the first five after the write
  } writes[] = {
      {3, 0x1234, 0, {0x34, 0x34, 0x34, 0xAA, 0xAA}},
      {2, 0x1234, 1, {0x34, 0x12, 0xAA, 0xAA, 0xAA}},
      {4, -2, 0, {0xFE, 0xFF, 0xFF, 0xFF, 0xAA}},
      {1, 0x1234, 0, {0x34, 0xAA, 0xAA, 0xAA, 0xAA}},
  };
  for (const auto& w : writes) {
    // The 0xAA filler shows that bytes after the written size are left alone.
    std::memset(memory, 0xAA, 8);
    ASSERT_TRUE(add("writer", code().op(kWriteMemory).i32(address).i32(w.size).i32(w.value).i32(w.protect).op(kTerminate)));
    frame(0);
    EXPECT_EQ(std::vector<std::uint8_t>(memory, memory + 5), w.bytes) << w.size;
  }

  // Refusals: address 0, a size of 0, a read of 3 bytes; the script stays for the next frame.
  ASSERT_TRUE(add("bad", code()
                             .op(kWriteMemory).i32(0).i32(4).i32(1).i32(0)
                             .op(kTerminate)));
  frame(0);
  // The refused write ends the script's turn, so its terminate command was not reached in this
  // pass.
  EXPECT_EQ(script_count(), 1);
  EXPECT_EQ(log_lines("WRITE_MEMORY: ").size(), 1u);
  platform::free_low(memory, 4096);
}

// Each script is turned down before any call is made. These checks also come before the refusal of
// native calls on other architectures, so the expected lines are the same on all builds.
TEST_F(Interpreter, NativeCallArgumentsThatCannotBePassedAreErrors) {
  play(Game::Gta3);
  // Nine length-prefixed texts, one more than the limit of 8: type byte 14, the length 2, then
  // "hi". The count operand says 9 as well, so the count check passes and the text limit is what
  // fails.
  Bytecode many = code().op(kCallFunction).i32(0x1000).i32(9).i32(0);
  for (int i = 0; i < 9; ++i) many.u8(14).u8(2).u8('h').u8('i');
  const struct {
    Bytecode script;
    const char* line;
  } cases[] = {
      {code().op(kCallFunction).i32(0x1000).i32(17).i32(0).end(), "unsupported number of arguments 17, 16 max"},
      {code().op(kCallFunction).i32(0x1000).i32(3).i32(0).i32(1).i32(2).end(),
       "arguments count mismatch: expected 3 got 2"},
      {code().op(kCallFunction).i32(0x1000).i32(1).i32(0).var(10, 0).end(), "unsupported argument type 10"},
      {many.end(), "too many text arguments: 8 max"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(add("caller", c.script));
    frame(0);
    // The log grows over the whole test, so each case needs a message of its own for the count of
    // 1 to hold.
    const auto lines = log_lines(c.line);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_TRUE(lines[0].starts_with("[ERROR] [\"caller\"] ")) << lines[0];
    // An erring script stays listed. It is disposed here so that the next case does not run it
    // again and repeat its line.
    std::lock_guard lock(script_list_lock());
    dispose_all();
  }
}

#if defined(__i386__)
// These calling conventions exist on 32-bit x86 alone. Elsewhere the macros are empty, so the
// functions still compile although no script can call them.
#define KIVO_STDCALL __attribute__((stdcall))
#define KIVO_CDECL __attribute__((cdecl))
#define KIVO_THISCALL __attribute__((thiscall))
#else
#define KIVO_STDCALL
#define KIVO_CDECL
#define KIVO_THISCALL
#endif

// Each parameter gets its own decimal digit, so the result shows the order in which the arguments
// arrived: operands 1, 2, 3 come back as 321.
std::int32_t KIVO_STDCALL three_digits(std::int32_t a, std::int32_t b, std::int32_t c) { return a * 100 + b * 10 + c; }
// Lengths stand in for the texts: "abcd", "hi", "x" arrive in reverse as 1, 2 and 4, which gives
// 124.
std::int32_t KIVO_CDECL text_lengths(const char* a, const char* b, const char* c) {
  return static_cast<std::int32_t>(std::strlen(a) * 100 + std::strlen(b) * 10 + std::strlen(c));
}
// A base of 1000 shows in the result that the object pointer arrived: operands 7 and 3 come in as
// b and a, so 1000 + 3 * 10 + 7 = 1037.
struct Counter {
  std::int32_t base;
};
// thiscall: the object in ECX, the arguments on the stack.
std::int32_t KIVO_THISCALL counter_plus(Counter* self, std::int32_t a, std::int32_t b) { return self->base + a * 10 + b; }

TEST_F(Interpreter, NativeCallsTakeTheArgumentsLastFirst) {
  play(Game::Gta3);
  // The cast keeps the low 32 bits. That is the whole pointer on x86-32; on a wider build it is
  // cut, which does no harm because the call is refused there.
  const auto address = [](auto* function) {
    return static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(function));
  };
  // In the script below, the number after the argument count is 0 for the stdcall and thiscall
  // functions, which remove their own arguments, and 3 for the cdecl one, which leaves that to the
  // caller.
  Counter counter{1000};
  // III's inline label and its length-prefixed text form, and an integer.
  ASSERT_TRUE(add("calls", code()
                               .op(kCallFunctionReturn).i32(address(&three_digits)).i32(3).i32(0)
                               .i32(1).i32(2).i32(3).global(0).end()
                               .op(kCallFunctionReturn).i32(address(&text_lengths)).i32(3).i32(3)
                               .label("abcd").u8(14).u8(2).u8('h').u8('i').label("x").global(1).end()
                               .op(kCallMethodReturn).i32(address(&counter_plus))
                               .i32(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(&counter))).i32(2).i32(0)
                               .i32(7).i32(3).global(2).end()
                               .op(kTerminate)));
  frame(0);
#if defined(__i386__)
  EXPECT_EQ(engine_->global_int(0), 321);
  EXPECT_EQ(engine_->global_int(1), 124);
  EXPECT_EQ(engine_->global_int(2), 1037);
  EXPECT_EQ(script_count(), 0);
  EXPECT_EQ(log_lines("[ERROR]"), std::vector<std::string>{});
#else
  // No x86-32 calls here: the first call fails and the script waits for the next frame.
  EXPECT_EQ(log_lines("CALL_FUNCTION_RETURN: unsupported on this architecture").size(), 1u);
  EXPECT_EQ(script_count(), 1);
#endif
}

TEST_F(Interpreter, TerminatedScriptsLeaveBeforeTheNextFrameAndTheOthersKeepTheirOrder) {
  play(Game::Gta3);
  ASSERT_TRUE(add("first", code().op(op::kWait).i32(0).op(op::kWait).i32(0)));
  ASSERT_TRUE(add("middle", code().op(kTerminate)));
  // A script on each side of the terminated one shows that closing the gap does not reorder the
  // rest. WAIT 0 ends the turn, so both are still there after one pass.
  ASSERT_TRUE(add("last", code().op(op::kWait).i32(0).op(op::kWait).i32(0)));
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "middle", "last"}));
  frame(0);
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(script_count(), 2);
  // The offset counts from the start of the script's code and points past the two-byte opcode,
  // hence 2 for a script whose first command terminates it.
  EXPECT_EQ(log_lines("terminated"), std::vector<std::string>{"[INFO] [\"middle\"] 000002: terminated"});
}

// A file that ends inside a command, or after a command that goes on: the host decodes the
// missing operands from the zeros after the code, never past the image, and the script ends
// where its code does; the others go on.
TEST_F(Interpreter, ScriptsThatRunOffTheEndOfTheirCodeEndThere) {
  play(Game::Gta3);
  // Opcode and two integers take 2 + 5 + 5 = 12 bytes. Decoding the missing result reads one zero
  // byte after them, which is why the error names offset 13.
  ASSERT_TRUE(add("cut", code().op(kIntAdd).i32(2).i32(3)));  // no result operand
  // The WAIT is complete, so the script survives the first pass and is ended when it resumes at 7,
  // its end, in the second.
  ASSERT_TRUE(add("open", code().op(op::kWait).i32(0)));       // no final command
  ASSERT_TRUE(add("last", code().op(op::kWait).i32(0).op(op::kWait).i32(0).op(kTerminate)));
  frame(0);
  EXPECT_EQ(names(), (std::vector<std::string>{"open", "last"}));
  frame(20);
  EXPECT_EQ(names(), (std::vector<std::string>{"last"}));
  EXPECT_EQ(log_lines("past the end"),
            (std::vector<std::string>{"[ERROR] [\"cut\"] 000013: The script ran past the end of its code",
                                      "[ERROR] [\"open\"] 000007: The script ran past the end of its code"}));
}

// What a plug-in's command may do from inside the pass: start one script and dispose another.
fs::path g_spawned_file;
std::vector<std::string> g_disposed;
// Runs as a command handler inside frame(), which already holds the list lock, so it uses the list
// functions directly and not the fixture's helpers. Returning 0 lets the calling script go on to
// its WAIT in the same pass.
std::int32_t spawn_and_dispose(void* script, std::uint16_t, const void*) {
  EXPECT_TRUE(add_compiled_script(g_spawned_file, ScriptIdentity{"late", {}}, {}, std::nullopt));
  // The removed records are handed back at once, though the pass is still going through the list.
  for (const auto& gone : remove_scripts([](const record::RunningScript& r) { return r.name == "victim"; }))
    g_disposed.push_back(gone.name);
  return 0;
}

TEST_F(Interpreter, ScriptsStartedOrDisposedDuringThePassChangeTheListAfterIt) {
  play(Game::Gta3);
  // Registered on the fixture's own runtime, so the extra opcode disappears with the test.
  runtime_.cs_commands.register_command(0x0C10, "SPAWN_AND_DISPOSE", spawn_and_dispose);
  // Adds 1 to global 5 each time it runs, so the value tells how many passes have reached it.
  const Bytecode late = code().op(kIntAdd).global(5).i32(1).global(5).op(op::kWait).i32(0);
  g_spawned_file = files_.file("late.cs", std::string(late.bytes().begin(), late.bytes().end()));
  g_disposed.clear();
  ASSERT_TRUE(add("first", code().op(0x0C10).op(op::kWait).i32(0).op(kTerminate)));
  ASSERT_TRUE(add("victim", code().op(kIntAdd).i32(1).i32(1).global(6).op(kTerminate)));
  frame(0);
  EXPECT_EQ(g_disposed, std::vector<std::string>{"victim"});
  EXPECT_EQ(engine_->global_int(6), 0) << "disposed before its turn came";
  EXPECT_EQ(engine_->global_int(5), 0) << "started after the pass";
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "late"}));
  // In this pass "first" resumes after its WAIT and terminates, while "late" has its first turn:
  // global 5 goes from 0 to 1 and one name is left.
  frame(20);
  EXPECT_EQ(engine_->global_int(5), 1);
  EXPECT_EQ(names(), std::vector<std::string>{"late"});
}

TEST_F(Interpreter, OpcodeLogNamesTheScriptAndTheOffsetPastTheOpcode) {
  load_ini("LogOpcodes=1");
  play(Game::Gta3);
  ASSERT_TRUE(add("intro", code().op(op::kWait).i32(0).op(kTerminate)));
  frame(0);
  frame(20);
  // WAIT with its integer takes 7 bytes, so the second opcode starts at 7 and is logged at 9.
  // Resuming after the wait does not log WAIT again.
  EXPECT_EQ(log_lines("[\"intro\"]"), (std::vector<std::string>{"[INFO] [\"intro\"] 000002: 0001",
                                                               "[INFO] [\"intro\"] 000009: 0A93",
                                                               "[INFO] [\"intro\"] 000009: terminated"}));
}

TEST_F(Interpreter, InitialVariablesBecomeLocals) {
  play(Game::Gta3);
  // The keys are local variable numbers written as text, and the values are doubles cut to
  // integers, so 2.9 is stored as 2.
  ASSERT_TRUE(add("vars", code().op(op::kWait).i32(0), {}, ScriptGlobals{{"0", 5.0}, {"3", 2.9}}));
  record::RunningScript vars = take("vars");
  EXPECT_EQ(record::get_local(vars.script(), 0), 5);
  EXPECT_EQ(record::get_local(vars.script(), 3), 2);

  // III has locals 0 to 15, and cell 16 is already TIMERA. The index is refused when the script is
  // added, so nothing enters the list.
  const auto refused = add("far", code().op(op::kWait).i32(0), {}, ScriptGlobals{{"16", 1.0}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Local variable index is out of bounds 16");
  EXPECT_EQ(script_count(), 0);
}

TEST_F(Interpreter, HostScriptsReachTheRuntimesCommandsThenTheirOwn) {
  // At this level a command that needs a token is refused to a host script, while INT_ADD, which
  // has none, still runs.
  load_ini("PermissionLevel=None");
  play(Game::Gta3);
  engine_->write_code(0, code()
                             .op(kIntAdd).i32(2).i32(3).global(10)
                             .op(op::kWait).i32(0)
                             .op(kReadMemory).i32(0x1000).i32(4).i32(0).global(11));
  // The test steps this script by hand, one command per dispatch: 0 means the runtime handled it
  // and the script may go on, 1 that its turn is over, and -1 that the command failed.
  void* main = engine_->record(engine_->start_script(0, "main"));
  EXPECT_EQ(record::dispatch_host_command(main), 0);
  EXPECT_EQ(engine_->global_int(10), 5);
  EXPECT_EQ(record::dispatch_host_command(main), 1) << "WAIT is the host's";
  ASSERT_FALSE(engine_->journal().empty());
  EXPECT_EQ(engine_->journal().back().opcode, op::kWait);
  EXPECT_EQ(record::dispatch_host_command(main), -1) << "refused, then unknown to the host";
  // INT_ADD takes 15 bytes and WAIT 7, so the third opcode lies at 22 and both lines name 24. The
  // first line prints the opcode in decimal and the second in hexadecimal: 2701 is 0x0A8D.
  EXPECT_EQ(log_lines("[\"main\"]"),
            (std::vector<std::string>{"[ERROR] [\"main\"] 000024: 2701 is not allowed as the permission level is None",
                                      "[ERROR] [\"main\"] 000024: Unknown opcode 0A8D"}));
}

TEST_F(Interpreter, HostsWithoutDecodingRefuseArgumentsWithALineAndGoOn) {
  // Set up by hand instead of through play(), which would install an engine that can decode. The
  // empty interface has no decoding functions to offer.
  record::select_host_for_tests(HostId::Unknown);
  hooks::set_host_interface({});
  register_builtin_commands(runtime_, HostId::Unknown, true, true);
  const struct {
    std::uint16_t opcode;
    const char* line;
  } cases[] = {
      {kIntAdd, "INT_ADD: the host does not decode script arguments"},
      {0x0AB0, "IS_KEY_PRESSED: the host does not decode script arguments"},
      {kReadMemory, "READ_MEMORY: the host does not decode script arguments"},
      {kCallFunction, "CALL_FUNCTION: the host does not decode script arguments"},
      {op::kGoto, "GOTO: the host does not decode script arguments"},
      {kGosub, "GOSUB: the host does not decode script arguments"},
  };
  for (const auto& c : cases) {
    // The opcode with its low byte first, then one operand: type byte 1 and a four-byte zero.
    // Bytecode is not used because it would need an engine.
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(c.opcode), static_cast<std::uint8_t>(c.opcode >> 8), 1, 0, 0, 0, 0};
    const fs::path path = files_.file(fmt::format("{:04X}.cs", c.opcode), std::string(std::begin(bytes), std::end(bytes)));
    // Held over the adding, the pass and the disposal, since run_compiled_scripts does not take it
    // here; frame() would lock and also needs an engine.
    std::lock_guard lock(script_list_lock());
    ASSERT_TRUE(add_compiled_script(path, ScriptIdentity{"nodec", {"mem"}}, {}, std::nullopt));
    run_compiled_scripts(20);
    EXPECT_EQ(script_count(), 1) << c.line;
    dispose_all();
    EXPECT_EQ(log_lines(c.line).size(), 1u) << c.line;
  }
}

// Which of the runtime's own commands each configuration registers, and under which opcodes.
TEST(BuiltinCommands, FollowTheHostAndTheConfiguration) {
  // Each row lists opcodes that must be present and opcodes that must be absent, for the ordinary
  // commands and for the builtins kept in a separate registry, plus the number of JavaScript
  // commands: 3 when allowed, otherwise 0.
  struct Case {
    HostId host;
    bool allow_cs, allow_js;
    std::vector<std::uint16_t> cs_commands, absent_cs_commands, cs_builtins, absent_cs_builtins;
    std::size_t js_commands;
  };
  // IS_KEY_PRESSED, 0x0AB0, stays registered where compiled scripts are off, but the memory and
  // arithmetic commands do not. On SaUnreal the jump builtins are absent even with compiled
  // scripts allowed.
  const Case cases[] = {
      {HostId::Vc, true, true, {0x0AB0, 0x0A8C, 0x0A8E, 0x0AA8}, {0x0C00}, {0x0002, 0x0050, 0x0A93}, {0x0C05}, 3},
      {HostId::VcUnreal, true, false, {0x0C00, 0x0C01, 0x0C04, 0x0A8D}, {0x0AB0, 0x0A8E}, {0x0002, 0x0C05},
       {0x0A93}, 0},
      {HostId::SaUnreal, true, true, {0x0C00, 0x0C01}, {}, {0x0C05}, {0x0002, 0x004C, 0x004D, 0x0050}, 3},
      {HostId::Sa, false, true, {0x0AB0}, {0x0A8E, 0x0A8C}, {}, {0x0002, 0x0A93}, 3},
      {HostId::Unknown, false, false, {0x0AB0}, {0x0A8D}, {}, {0x0002}, 0},
  };
  for (const Case& c : cases) {
    // A new record for each row; entries left from an earlier host would break the checks for
    // absence.
    Runtime record;
    register_builtin_commands(record, c.host, c.allow_cs, c.allow_js);
    const std::string label = utils::host_name_of(c.host, {});
    for (std::uint16_t opcode : c.cs_commands) EXPECT_TRUE(record.cs_commands.contains(opcode)) << label << opcode;
    for (std::uint16_t opcode : c.absent_cs_commands)
      EXPECT_FALSE(record.cs_commands.contains(opcode)) << label << opcode;
    for (std::uint16_t opcode : c.cs_builtins) EXPECT_TRUE(record.cs_builtins.contains(opcode)) << label << opcode;
    for (std::uint16_t opcode : c.absent_cs_builtins)
      EXPECT_FALSE(record.cs_builtins.contains(opcode)) << label << opcode;
    EXPECT_EQ(record.js_commands.size(), c.js_commands) << label;
  }

  Runtime record;
  register_builtin_commands(record, HostId::Gta3, true, true);
  EXPECT_EQ(record.cs_commands.permission_of(0x0A8C), "mem");
  EXPECT_EQ(record.cs_commands.permission_of(0x0A8E), std::nullopt);
  EXPECT_EQ(record.js_commands.permission_of("CALL_FUNCTION"), "mem");
  // 0 shows that the name is registered, as an unknown one would give -1.
  EXPECT_EQ(record.js_commands.call("READ_MEMORY", nullptr), 0) << "the JavaScript entries carry only the token";
  // Several commands carry this token, and the set lists it once.
  EXPECT_EQ(record.cs_commands.token_set(), std::vector<std::string>{"mem"});
}

}  // namespace
}  // namespace kivo::runtime::cs
