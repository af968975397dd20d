// The engine's commands and its own scripts, per game: the same bytecode meets three record
// layouts and two instruction-pointer forms (offsets on III/VC, addresses on SA).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_engine/host_engine.h"

namespace kivo::test {
namespace {

// Tests of the script engine: bytecode is written at kCode, a script is started there, and it is
// driven either one command at a time with step or a frame at a time with run_frame. Results are
// read back through the script's RecordView, the engine's globals, its journal of executed
// commands and its fault list. Engines are built fresh for each game or case, so no script state
// carries over. The replaceable-entry and routing tests use plain function pointers, which cannot
// capture, so their state sits in file-level variables that must be set before the engine runs.
constexpr Game kGames[] = {Game::Gta3, Game::Vc, Game::Sa};
// Offset in the script space where the test scripts begin. Jump targets are built from it, so code
// written here must also be the code that jumps expect to find.
constexpr std::uint32_t kCode = 0x200;

const char* game_name(Game game) {
  switch (game) {
    case Game::Gta3: return "gta3";
    case Game::Vc: return "vc";
    case Game::Sa: return "sa";
  }
  return "?";
}

// Runs one command the way the runtime would ask the game to.
std::int8_t step(Engine& engine, void* record) {
  // Goes through the published address instead of a member call, so these tests also check that
  // the host interface hands out a working entry. The result is the command's own status, such as
  // kContinue or kError.
  const auto process = reinterpret_cast<ProcessOneCommandFn>(
      engine.host_interface().functions.process_one_command);
  return process(record);
}

// Reduces the journal to its opcode numbers, so a test can compare the exact order of execution in
// one expectation.
std::vector<std::uint16_t> opcodes(const std::vector<Command>& journal) {
  std::vector<std::uint16_t> out;
  for (const Command& c : journal) out.push_back(c.opcode);
  return out;
}

TEST(HostEngineCommands, ConditionsUpdateTheCompareFlagThroughAndOr) {
  struct Condition {
    std::int32_t number;  // the condition is "local 0 (= 5) > number"
    bool negated;
  };
  struct Case {
    const char* what;
    // Operand of the command that opens the condition list: 0 announces one condition, 1 to 7
    // announce that number plus one joined by AND, and from 21 on the number minus 19 joined by
    // OR. So 7 means eight ANDed conditions and 22 means three ORed ones.
    std::int32_t and_or;
    std::vector<Condition> conditions;
    bool expected;
  };
  // Local 0 holds 5, so t is 5 > 3 and f is 5 > 7. The names not_t and not_f give the outcome
  // after negation: not_t is NOT (5 > 7), which is true, and not_f is NOT (5 > 3), which is false.
  const Condition t{3, false}, f{7, false}, not_t{7, true}, not_f{3, true};
  const Case cases[] = {
      {"single true", 0, {t}, true},
      {"single false", 0, {f}, false},
      {"single NOT", 0, {not_f}, false},
      {"single NOT of false", 0, {not_t}, true},
      {"AND 2, both", 1, {t, t}, true},
      {"AND 2, one false", 1, {t, f}, false},
      {"AND 2, first false", 1, {f, t}, false},
      {"AND 3 with NOT", 2, {t, not_t, t}, true},
      {"AND 8", 7, {t, t, t, t, t, t, t, t}, true},
      {"AND 8, last false", 7, {t, t, t, t, t, t, t, f}, false},
      {"OR 2, none", 21, {f, f}, false},
      {"OR 2, last", 21, {f, t}, true},
      {"OR 3, NOT", 22, {f, f, not_t}, true},
      {"OR 3, none", 22, {f, not_f, f}, false},
  };
  for (Game game : kGames) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(game_name(game)) + ": " + c.what);
      Engine engine(game);
      Bytecode code(game);
      code.op(opcode::kAndOr).i32(c.and_or);
      for (const Condition& cond : c.conditions) {
        // Negation is a bit ORed into the opcode itself, not a separate command, so a negated
        // condition still takes one step.
        const auto negate = cond.negated ? opcode::kNot : std::uint16_t{0};
        code.op(opcode::kIsIntLvarGreaterThanNumber | negate).local(0).i32(cond.number);
      }
      engine.write_code(kCode, code);
      const Engine::ScriptId id = engine.start_script(kCode);
      engine.view(id).set_local_int(0, 5);
      // Starts the flag at the opposite of the expected result, so a case cannot pass merely
      // because the commands left the flag alone.
      engine.view(id).set_compare_flag(!c.expected);

      // The bound is inclusive because the list has one command more than it has conditions: the
      // opening and/or command comes first.
      for (std::size_t i = 0; i <= c.conditions.size(); ++i) {
        ASSERT_EQ(step(engine, engine.record(id)), kContinue) << "command " << i;
      }
      EXPECT_EQ(engine.view(id).compare_flag(), c.expected);
      // The pending count must be back at zero once the last condition has run, or the next
      // condition in a script would be folded into this finished list.
      EXPECT_EQ(engine.view(id).and_or_state(), 0);
      // The whole encoding must have been consumed, so operand sizes were read correctly. The view
      // reports an offset for all three games, which lets one comparison serve both
      // instruction-pointer forms.
      EXPECT_EQ(engine.view(id).code_offset(), kCode + code.size());
    }
  }
}

TEST(HostEngineCommands, AndOrRefusesCountsOutsideItsRanges) {
  // Values on either side of the accepted ranges: 9 is past the AND counts, 20 falls just below
  // the first OR count of 21, 29 is past the OR counts, and -1 is negative.
  for (std::int32_t n : {9, 20, 29, -1}) {
    Engine engine(Game::Vc);
    engine.write_code(kCode, Bytecode(Game::Vc).op(opcode::kAndOr).i32(n));
    const Engine::ScriptId id = engine.start_script(kCode);
    EXPECT_EQ(step(engine, engine.record(id)), kError) << n;
    EXPECT_EQ(engine.faults().size(), 1u) << n;
  }
}

TEST(HostEngineCommands, WaitSetsTheWakeTimeAndTheScriptSleepsUntilThen) {
  for (Game game : kGames) {
    SCOPED_TRACE(game_name(game));
    Engine engine(game);
    // loop: WAIT 100; global 0 += 1; GOTO loop
    engine.write_code(kCode, Bytecode(game)
                                 .op(opcode::kWait).i32(100)
                                 .op(opcode::kAddValToIntVar).global(0).i8(1)
                                 .op(opcode::kGoto).i32(static_cast<std::int32_t>(kCode)));
    const Engine::ScriptId id = engine.start_script(kCode);
    // Sets the clock before running the frame, since the engine decides from that time whether the
    // script is due, and returns the loop counter as it stands afterwards.
    const auto frame_at = [&](std::uint32_t ms) {
      engine.set_time_ms(ms);
      engine.run_frame();
      return engine.global_int(0);
    };

    // The first frame only reaches WAIT, so the counter stays 0 and the wake time becomes 1000 +
    // 100. The wake time is inclusive: 1099 is too early, while 1100 resumes after the WAIT, adds
    // 1, loops and sleeps again until 1200.
    EXPECT_EQ(frame_at(1000), 0);
    EXPECT_EQ(engine.view(id).wake_time(), 1100u);
    EXPECT_EQ(frame_at(1099), 0);
    EXPECT_EQ(frame_at(1100), 1);
    EXPECT_EQ(engine.view(id).wake_time(), 1200u);
    // The script is long overdue at 5000, so only the pause can hold it back. The same time
    // without the pause then runs exactly one more round, however many 100 ms periods have passed.
    engine.set_paused(true);
    EXPECT_EQ(frame_at(5000), 1);
    engine.set_paused(false);
    EXPECT_EQ(frame_at(5000), 2);
    // The first frame contributes the lone 1 (WAIT). The frames that woke the script, at 1100 and
    // at the unpaused 5000, add 8, 2, 1 each: add, jump, wait. Sleeping and paused frames add
    // nothing.
    EXPECT_EQ(opcodes(engine.journal()),
              (std::vector<std::uint16_t>{1, 8, 2, 1, 8, 2, 1}));
    EXPECT_TRUE(engine.alive(id));
    EXPECT_TRUE(engine.faults().empty());
  }
}

TEST(HostEngineCommands, OwnScriptLoopsUntilItsConditionHoldsAndTerminates) {
  for (Game game : kGames) {
    SCOPED_TRACE(game_name(game));
    Engine engine(game);
    // local 0 = 0; loop: local 0 += 1; IF local 0 > 4 ELSE GOTO loop; TERMINATE
    Bytecode code(game);
    code.op(opcode::kSetLvarInt).local(0).i32(0);
    // The label is taken after the initialisation has been encoded, so the jump lands on the
    // addition. Taking it earlier would reset local 0 on every pass and the loop would never end.
    const auto loop = static_cast<std::int32_t>(kCode + code.size());
    code.op(opcode::kAddValToIntLvar).local(0).i8(1)
        .op(opcode::kAndOr).i32(0)
        .op(opcode::kIsIntLvarGreaterThanNumber).local(0).i8(4)
        .op(opcode::kGotoIfFalse).i32(loop)
        .op(opcode::kTerminateThisScript);
    engine.write_code(kCode, code);
    const Engine::ScriptId id = engine.start_script(kCode, "counter");

    engine.run_frame();
    // The condition is strictly greater than 4, so the passes with 1 to 4 jump back and the fifth
    // falls through to the terminate command. The record can still be read after the script has
    // ended.
    EXPECT_EQ(engine.view(id).local_int(0), 5);
    EXPECT_FALSE(engine.alive(id));
    EXPECT_EQ(engine.view(id).name(), "counter");
    // One initialisation, five passes of four commands (add, and/or, compare, conditional jump)
    // and one terminate: 22 in all.
    EXPECT_EQ(engine.journal().size(), 1u + 5 * 4 + 1);
    EXPECT_TRUE(engine.faults().empty());
  }
}

TEST(HostEngineCommands, AScriptThatNeverWaitsIsCutOffForTheFrame) {
  Engine engine(Game::Gta3);
  engine.write_code(kCode, Bytecode(Game::Gta3).op(opcode::kGoto).i32(kCode));
  const Engine::ScriptId id = engine.start_script(kCode);
  engine.run_frame();
  // Being cut off is recorded as a fault but does not end the script. Without the cut-off,
  // run_frame would never return from this jump to itself.
  EXPECT_EQ(engine.faults().size(), 1u);
  EXPECT_TRUE(engine.alive(id));
}

TEST(HostEngineCommands, JumpsToNegativeLabelsAsTheGamesDo) {
  struct Case {
    Game game;
    std::uint32_t expected_offset;
  };
  const Case cases[] = {
      {Game::Gta3, kMissionSpaceOffset + 8},  // from the mission space
      {Game::Vc, kMissionSpaceOffset + 8},
      {Game::Sa, kCode + 8},  // from the record's base ip
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(game_name(c.game));
    Engine engine(c.game);
    // A negative target is a distance from a base, taken with its sign dropped: -8 means base + 8.
    // Only the base differs between the games, as the expected offsets show.
    engine.write_code(kCode, Bytecode(c.game).op(opcode::kGoto).i32(-8));
    const Engine::ScriptId id = engine.start_script(kCode);
    EXPECT_EQ(step(engine, engine.record(id)), kContinue);
    EXPECT_EQ(engine.view(id).code_offset(), c.expected_offset);
  }
}

TEST(HostEngineCommands, GosubAndReturnKeepTheDepthWithinTheRecordsStack) {
  struct Case {
    Game game;
    // How many return addresses the game's script record can hold, and so the deepest nesting of
    // GOSUB.
    std::uint16_t capacity;
  };
  for (const Case& c : {Case{Game::Gta3, 6}, Case{Game::Vc, 6}, Case{Game::Sa, 8}}) {
    SCOPED_TRACE(game_name(c.game));
    {
      Engine engine(c.game);
      // GOSUB outer; global 0 = 1; TERMINATE
      // outer: GOSUB inner; RETURN    inner: WAIT 0; RETURN
      constexpr std::int32_t kOuter = kCode + 0x40, kInner = kCode + 0x80;
      engine.write_code(kCode, Bytecode(c.game)
                                   .op(opcode::kGosub).i32(kOuter)
                                   .op(opcode::kSetVarInt).global(0).i8(1)
                                   .op(opcode::kTerminateThisScript));
      // The subroutines sit 0x40 and 0x80 bytes past kCode. A block that grew beyond 0x40 bytes
      // would be overwritten by, or overwrite, its neighbour.
      engine.write_code(kOuter,
                        Bytecode(c.game).op(opcode::kGosub).i32(kInner).op(opcode::kReturn));
      engine.write_code(kInner, Bytecode(c.game).op(opcode::kWait).i32(0).op(opcode::kReturn));
      const Engine::ScriptId id = engine.start_script(kCode);

      engine.run_frame();
      // WAIT 0 still ends the frame, even with the clock unchanged, so the script stops inside the
      // inner subroutine with both return addresses on its stack. The next frame unwinds them and
      // reaches the assignment to global 0.
      EXPECT_EQ(engine.view(id).gosub_depth(), 2);
      EXPECT_EQ(engine.global_int(0), 0);
      engine.run_frame();
      EXPECT_EQ(engine.view(id).gosub_depth(), 0);
      EXPECT_EQ(engine.global_int(0), 1);
      EXPECT_FALSE(engine.alive(id));
      EXPECT_TRUE(engine.faults().empty());
    }
    {
      Engine engine(c.game);  // a subroutine calling itself fills the stack and then fails
      engine.write_code(kCode, Bytecode(c.game).op(opcode::kGosub).i32(kCode));
      const Engine::ScriptId id = engine.start_script(kCode);
      engine.run_frame();
      // The failing call must not be counted: the depth stays at the capacity instead of going one
      // past the end of the stack.
      EXPECT_EQ(engine.view(id).gosub_depth(), c.capacity);
      EXPECT_FALSE(engine.alive(id));
      EXPECT_EQ(engine.faults().size(), 2u);  // the overflow, and the script it stopped
    }
    {
      Engine engine(c.game);
      engine.write_code(kCode, Bytecode(c.game).op(opcode::kReturn));
      const Engine::ScriptId id = engine.start_script(kCode);
      // A new script has no return address stored, so RETURN has to fail instead of popping below
      // the bottom of the stack.
      EXPECT_EQ(step(engine, engine.record(id)), kError);
    }
  }
}

TEST(HostEngineCommands, ValueCommandsWriteTheirVariablesAndTheJournal) {
  for (Game game : kGames) {
    SCOPED_TRACE(game_name(game));
    Engine engine(game);
    engine.set_time_ms(4321);
    Bytecode code(game);
    // One script covers the value commands, with operands in several encodings and results going
    // to locals and globals. The variables are kept apart so that each result can still be checked
    // after the script has ended.
    code.op(opcode::kCreateChar).i8(4).i16(7).f(1.5f).f(-2.0f).f(3.0f).local(0)
        .op(opcode::kGetCharCoordinates).local(0).local(1).local(2).local(3)
        .op(opcode::kGetCharCoordinates).i8(9).global(1).global(2).global(3)
        .op(opcode::kGetGameTimer).global(0)
        .op(opcode::kPrintHelp).label("HELP_1")
        .op(opcode::kSetVarInt).global(4).i32(7)
        .op(opcode::kAddValToIntVar).global(4).i8(-2)
        .op(opcode::kSetVarFloat).global(5).f(-3.5f)
        .op(opcode::kSetLvarInt).local(5).i32(10)
        .op(opcode::kAddValToIntLvar).local(5).i8(3)
        .op(opcode::kSetLvarFloat).local(6).f(1.5f)
        .op(opcode::kAddValToFloatLvar).local(6).f(0.25f)
        .op(opcode::kGetGroundZFor3dCoord).f(1.0f).f(2.0f).f(5.5f).local(7)
        .op(opcode::kTerminateThisScript);
    engine.write_code(kCode, code);
    const Engine::ScriptId id = engine.start_script(kCode);
    engine.run_frame();
    // The first fault is streamed only when the assertion fails, and then the list is not empty,
    // so front() is valid there.
    ASSERT_TRUE(engine.faults().empty()) << engine.faults().front();

    const RecordView v = engine.view(id);
    const std::int32_t handle = v.local_int(0);
    EXPECT_EQ(engine.char_coordinates(handle), (Vec3{1.5f, -2.0f, 3.0f}));
    EXPECT_EQ((Vec3{v.local_float(1), v.local_float(2), v.local_float(3)}),
              (Vec3{1.5f, -2.0f, 3.0f}));
    // Handle 9 was not produced by this script's create command, yet the engine still answers with
    // fixed coordinates rather than a fault.
    EXPECT_EQ((Vec3{engine.global_float(1), engine.global_float(2), engine.global_float(3)}),
              (Vec3{9.0f, 18.0f, 10.0f}));
    EXPECT_EQ(engine.global_int(0), 4321);
    EXPECT_EQ(engine.last_help_key(), "HELP_1");
    EXPECT_EQ(engine.global_int(4), 5);
    EXPECT_EQ(engine.global_float(5), -3.5f);
    EXPECT_EQ(v.local_int(5), 13);
    EXPECT_EQ(v.local_float(6), 1.75f);
    // The engine's ground height for this query is 1 below the z passed in: 5.5 gives 4.5.
    EXPECT_EQ(v.local_float(7), 4.5f);

    const std::vector<Command> journal = engine.journal();
    ASSERT_EQ(journal.size(), 14u);
    EXPECT_EQ(journal[0].opcode, opcode::kCreateChar);
    // Only the five inputs are recorded. The variable that receives the new handle is not among
    // them.
    EXPECT_EQ(journal[0].params.size(), 5u);
    EXPECT_EQ(journal[0].int_at(0), 4);
    EXPECT_EQ(journal[0].int_at(1), 7);
    // Parameters are indexed by position whatever their type: two integers come first, so index 3
    // is the second float.
    EXPECT_EQ(journal[0].float_at(3), -2.0f);
    EXPECT_EQ(journal[0].script, engine.record(id));
    EXPECT_EQ(journal[4].opcode, opcode::kPrintHelp);
    EXPECT_EQ(journal[4].text, "HELP_1");
  }
}

TEST(HostEngineCommands, UnknownOpcodesFailAndAreRecorded) {
  Engine engine(Game::Gta3);
  engine.write_code(kCode, Bytecode(Game::Gta3).op(0x0003).op(0x0C00));
  const Engine::ScriptId id = engine.start_script(kCode);
  // A failed step still moves past the opcode, which is why the second step meets 0x0C00 and not
  // 0x0003 again.
  EXPECT_EQ(step(engine, engine.record(id)), kError);
  EXPECT_EQ(step(engine, engine.record(id)), kError);  // a hundred GTA III does not have

  const hooks::HostFunctions functions = engine.host_interface().functions;
  const auto group_0 = reinterpret_cast<ProcessCommandsFn>(functions.process_commands[0]);
  // Opcodes are grouped by decimal hundreds: 0x03E5 is 997, which belongs to group 9, so group 0
  // must refuse it although the engine knows the command.
  EXPECT_EQ(group_0(engine.record(id), opcode::kPrintHelp), kError);  // not its hundred
  EXPECT_EQ(engine.unknown_opcodes(), (std::vector<std::uint16_t>{0x0003, 0x0C00, 0x03E5}));
  EXPECT_EQ(functions.process_commands[12], 0u);
  // The journal holds executed commands only; refused ones appear just in the unknown-opcode list.
  EXPECT_TRUE(engine.journal().empty());
}

std::int8_t (KIVO_TEST_THISCALL* g_engine_step)(void*) = nullptr;
std::vector<const void*> g_offered;

// Notes which script was offered, then hands over to the saved engine step, so the script behaves
// as it would without the replacement.
std::int8_t KIVO_TEST_THISCALL offer_then_run(void* script) {
  g_offered.push_back(script);
  return g_engine_step(script);
}

TEST(HostEngineCommands, OwnScriptsRunThroughTheReplaceableEntry) {
  Engine engine(Game::Sa);
  engine.write_code(kCode, Bytecode(Game::Sa)
                               .op(opcode::kSetVarInt).global(0).i8(3)
                               .op(opcode::kWait).i32(0));
  const Engine::ScriptId id = engine.start_script(kCode);
  // The engine's own entry must be saved before it is replaced. Read afterwards, it would be
  // offer_then_run itself, and the wrapper would call itself without end.
  g_engine_step = engine.process_one_command_entry;
  g_offered.clear();
  engine.process_one_command_entry = &offer_then_run;

  engine.run_frame();
  // The entry is called once per command, not once per frame: the assignment and the WAIT each
  // offer the same record.
  EXPECT_EQ(g_offered, (std::vector<const void*>{engine.record(id), engine.record(id)}));
  EXPECT_EQ(engine.global_int(0), 3);
}

// A game's own data, where a substitute game places the engine's: the engine must read and write
// only there, and hand the runtime those addresses.
struct GameData {
  alignas(16) std::uint8_t space[kScriptSpaceSize];
  std::uint32_t params[kScriptParamCells];
  std::uint32_t time_ms;
  float time_step;
  std::uint8_t user_pause, code_pause;
  std::uint32_t mission;
};

std::vector<std::int32_t> g_routed;
ProcessCommandsFn g_own_range;

// Stands in for one hundred's handler: logs the opcode, then passes it to the engine's own handler
// for that hundred, held in g_own_range.
std::int8_t KIVO_TEST_THISCALL route_then_run(void* script, std::int32_t opcode) {
  g_routed.push_back(opcode);
  return g_own_range(script, opcode);
}

TEST(HostEngineCommands, DataLivesWhereTheGamePlacesItAndCommandsTakeTheGamesRoutes) {
  if constexpr (sizeof(void*) > 4) {
    // Records hold 32-bit addresses into the space: a game's data is placed only in a 32-bit
    // process (the substitute games), and this test's heap lies above 4 GiB here.
    GTEST_SKIP() << "placed data must lie below 4 GiB";
  }
  for (Game game : kGames) {
    SCOPED_TRACE(game_name(game));
    auto data = std::make_unique<GameData>();
    // make_unique has already zeroed the struct, so the space is filled with a non-zero pattern
    // first. Otherwise the later check for 0 at kCode would pass even if the engine cleared
    // nothing.
    std::memset(data->space, 0xAA, sizeof data->space);  // the engine zero-fills it
    // The engine keeps using these addresses, so the data must outlive it. Declaring data first
    // ensures that, as locals are destroyed in reverse order.
    Engine engine(game, Placement{.script_space = data->space,
                                  .script_params = data->params,
                                  .time_ms = &data->time_ms,
                                  .time_step = &data->time_step,
                                  .user_pause = &data->user_pause,
                                  .code_pause = &data->code_pause,
                                  .on_a_mission_flag = &data->mission});
    const hooks::HostData placed = engine.host_interface().data;
    EXPECT_EQ(placed.script_space, reinterpret_cast<hooks::Address>(data->space));
    EXPECT_EQ(placed.script_params, reinterpret_cast<hooks::Address>(data->params));
    EXPECT_EQ(placed.time_in_ms, reinterpret_cast<hooks::Address>(&data->time_ms));
    EXPECT_EQ(placed.user_pause, reinterpret_cast<hooks::Address>(&data->user_pause));
    EXPECT_EQ(placed.on_a_mission_flag, reinterpret_cast<hooks::Address>(&data->mission));
    EXPECT_EQ(data->space[kCode], 0);

    // GET_GAME_TIMER (the 400s) is routed; WAIT and SET_VAR_INT (the 0s) are not.
    std::array<ProcessCommandsFn, hooks::kCommandHundreds> routes{};
    // Fetched before the route is installed, so that it is the engine's own handler the wrapper
    // forwards to. Entries left null in routes keep the engine's handling.
    g_own_range = reinterpret_cast<ProcessCommandsFn>(engine.host_interface().functions.process_commands[4]);
    routes[4] = &route_then_run;
    engine.route_commands(routes);
    g_routed.clear();
    engine.write_code(kCode, Bytecode(game)
                                 .op(opcode::kGetGameTimer).global(1)
                                 .op(opcode::kWait).i8(0)
                                 .op(opcode::kGoto).i32(kCode));
    engine.start_script(kCode);

    // Time and pause are written straight into the game's data, not through the engine's setters,
    // to show that the engine reads them from there.
    data->time_ms = 1234;
    data->user_pause = 1;  // the game's pause byte holds the frame back
    engine.run_frame();
    EXPECT_EQ(engine.global_int(1), 0);
    data->user_pause = 0;
    engine.run_frame();
    EXPECT_EQ(engine.global_int(1), 1234);
    // Globals are four-byte cells from the start of the space, so global 1 begins at byte 4. The
    // low byte comes first: 1234 is 0x4D2, so 0xD2 is expected.
    EXPECT_EQ(data->space[4], 1234 & 0xFF) << "the global lives in the placed space";
    EXPECT_EQ(g_routed, (std::vector<std::int32_t>{opcode::kGetGameTimer}));

    engine.stop_scripts();
    // The clock moves on so that a script still running would be due, loop back and store 2000 in
    // global 1. An unchanged 1234 therefore proves that it stopped.
    data->time_ms = 2000;
    engine.run_frame();
    EXPECT_EQ(engine.global_int(1), 1234) << "a stopped script runs no more";
  }
}

}  // namespace
}  // namespace kivo::test
