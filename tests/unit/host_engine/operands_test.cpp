// The engine's operand decoding and writing, reached the way the runtime reaches a game's: through
// the addresses in its host interface.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "host_engine/host_engine.h"
#include "host_engine/sa_script.h"

namespace kivo::test {
namespace {

// Scripts here are written and started at this offset, so the code offset expected after a call is
// kCode plus the bytes its operands take.
constexpr std::uint32_t kCode = 0x100;

// Labels SCOPED_TRACE, so a failure inside a loop tells which game it came from. The "?" is
// reached only by a value outside the three enumerators.
const char* game_name(Game game) {
  switch (game) {
    case Game::Gta3: return "gta3";
    case Game::Vc: return "vc";
    case Game::Sa: return "sa";
  }
  return "?";
}

// The address is a plain integer and nothing checks it against Fn: a signature that differs from
// the function behind it is undefined behaviour at the call.
template <typename Fn>
Fn slot(hooks::Address address) {
  return reinterpret_cast<Fn>(address);
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Calls CollectParameters or StoreParameters in the game's own form and leaves the record's ip
// where the call left it.
void call_params(Engine& engine, void* record, hooks::Address function, std::int16_t count) {
  // SA's form takes no ip argument and leaves the new position in the record, so nothing has to be
  // copied back.
  if (engine.game() == Game::Sa) {
    slot<SaCollectParametersFn>(function)(record, count);
    return;
  }
  RecordView view = engine.view(record);
  std::uint32_t ip = view.ip();
  slot<CollectParametersFn>(function)(record, &ip, count);
  // The call advances the local ip through its pointer. Without this the record would still stand
  // at the first operand and the code offset checks would fail on III and VC.
  view.set_code_offset(ip);
}

// Returns a copy of the first `count` slots, so the values stay as they were when a later call
// reuses the parameter array.
std::vector<std::uint32_t> collect(Engine& engine, void* record, std::int16_t count) {
  call_params(engine, record, engine.host_interface().functions.collect_parameters, count);
  return {engine.script_params(), engine.script_params() + count};
}

TEST(HostEngineOperands, CollectsEveryValueOperandInEachGamesEncoding) {
  struct Case {
    Game game;
    std::vector<std::uint8_t> code;  // raw, so the encoding itself is checked, not the assembler
    // Its size is also the operand count passed to the call, so it needs one entry per operand in
    // `code`.
    std::vector<std::uint32_t> expected;
  };
  // Each operand is a type byte and then its value, low byte first: 0xD4, 0xFE is 0xFED4, or -300.
  // A global is named by byte offset (12 / 4 = cell 3), a local by its index.
  const std::vector<std::uint8_t> integers = {
      1, 0xFB, 0xFF, 0xFF, 0xFF,  // i32 -5
      5, 0xD4, 0xFE,              // i16 -300
      4, 0xF9,                    // i8 -7
      4, 0x7F,                    // i8 127
      2, 12, 0,                   // global 3 (byte offset 12)
      3, 2, 0,                    // local 2
  };
  const auto with = [&](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> code = integers;
    code.insert(code.end(), tail.begin(), tail.end());
    return code;
  };
  // Short integers arrive sign-extended: the single byte 0xF9 becomes 0xFFFFFFF9. The closing 77
  // and 99 are what the loop below puts into global 3 and local 2.
  const std::vector<std::uint32_t> ints = {static_cast<std::uint32_t>(-5),
                                           static_cast<std::uint32_t>(-300),
                                           static_cast<std::uint32_t>(-7), 127, 77, 99};
  const auto then = [&](std::vector<std::uint32_t> tail) {
    std::vector<std::uint32_t> all = ints;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // On III 32 / 16 gives 2.0 and 0xFFF8, which is -8, gives -0.5. VC and SA carry the four bytes
  // of the float itself.
  const Case cases[] = {
      // GTA III: float constants are fixed point, value x 16 in an i16
      {Game::Gta3, with({6, 32, 0, 6, 0xF8, 0xFF}), then({bits(2.0f), bits(-0.5f)})},
      {Game::Vc, with({6, 0, 0, 0, 0x40, 6, 0, 0, 0, 0xBF}), then({bits(2.0f), bits(-0.5f)})},
      {Game::Sa, with({6, 0, 0, 0, 0x40, 6, 0, 0, 0, 0xBF}), then({bits(2.0f), bits(-0.5f)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(game_name(c.game));
    Engine engine(c.game);
    engine.set_global_int(3, 77);
    engine.write_code(kCode, c.code);
    const Engine::ScriptId id = engine.start_script(kCode);
    engine.view(id).set_local_int(2, 99);

    EXPECT_EQ(collect(engine, engine.record(id), static_cast<std::int16_t>(c.expected.size())),
              c.expected);
    // An operand read at the wrong width would end elsewhere. The shared integers take 18 bytes,
    // so III must stop at kCode + 24 and the other two at kCode + 28.
    EXPECT_EQ(engine.view(id).code_offset(), kCode + c.code.size());
    EXPECT_TRUE(engine.faults().empty());
  }
}

TEST(HostEngineOperands, AssemblerWritesWhatTheDecoderReads) {
  for (Game game : {Game::Gta3, Game::Vc, Game::Sa}) {
    SCOPED_TRACE(game_name(game));
    Engine engine(game);
    engine.set_global_int(5, -1);
    // -1.25 is -20 / 16, so it passes through III's fixed point exactly. A value that is no
    // multiple of 1/16 would not compare equal there.
    engine.write_code(kCode,
                      Bytecode(game).i32(1 << 20).i16(-2).i8(3).f(-1.25f).global(5).local(17));
    const Engine::ScriptId id = engine.start_script(kCode);
    engine.view(id).set_local_int(17, 42);  // past III/VC's 16 locals: TIMERB, reached as a local
    EXPECT_EQ(collect(engine, engine.record(id), 6),
              (std::vector<std::uint32_t>{1u << 20, static_cast<std::uint32_t>(-2), 3,
                                          bits(-1.25f), static_cast<std::uint32_t>(-1), 42}));
  }
  // The round trip would also pass if the assembler and decoder shared a mistake, so the bytes are
  // pinned once: 2.0 x 16 = 32, low byte first.
  EXPECT_EQ(Bytecode(Game::Gta3).f(2.0f).bytes(), (std::vector<std::uint8_t>{6, 32, 0}));
}

TEST(HostEngineOperands, BadOperandsAreFaultsNotCrashes) {
  struct Case {
    Game game;
    Bytecode code;
  };
  // On VC locals 0 to 15 are followed by the timers at 16 and 17, which makes 18 the first index
  // out of range.
  const Case cases[] = {
      {Game::Gta3, Bytecode(Game::Gta3).u8(9).label("TEXT")},   // no text codes on III
      {Game::Vc, Bytecode(Game::Vc).local(18)},                  // past the locals and timers
      {Game::Sa, Bytecode(Game::Sa).local(34)},
      {Game::Sa, Bytecode(Game::Sa).var(operand::kGlobal, 0xFFFE)},  // cell past the space
      {Game::Sa, Bytecode(Game::Sa).text(operand::kTextSized, "KEY")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(game_name(c.game));
    // A new engine per case keeps earlier faults out of the count checked below.
    Engine engine(c.game);
    engine.write_code(kCode, c.code);
    const Engine::ScriptId id = engine.start_script(kCode);
    collect(engine, engine.record(id), 1);
    // Exactly one: the bad operand is neither passed over in silence nor reported twice.
    EXPECT_EQ(engine.faults().size(), 1u);
  }
}

TEST(HostEngineOperands, StoresResultsIntoGlobalsAndLocals) {
  for (Game game : {Game::Gta3, Game::Vc, Game::Sa}) {
    SCOPED_TRACE(game_name(game));
    Engine engine(game);
    // Local 1 comes before local 0, so the test shows that slots are matched to operands in code
    // order, not by index.
    const Bytecode code = Bytecode(game).global(4).local(1).local(0);
    engine.write_code(kCode, code);
    const Engine::ScriptId id = engine.start_script(kCode);
    // Storing runs the other way from collecting: the slots must be filled before the call, and
    // the operands name where each one goes.
    engine.script_params()[0] = 5;
    engine.script_params()[1] = bits(1.5f);
    engine.script_params()[2] = static_cast<std::uint32_t>(-9);

    call_params(engine, engine.record(id), engine.host_interface().functions.store_parameters, 3);
    EXPECT_EQ(engine.global_int(4), 5);
    EXPECT_EQ(engine.view(id).local_float(1), 1.5f);
    EXPECT_EQ(engine.view(id).local_int(0), -9);
    EXPECT_EQ(engine.view(id).code_offset(), kCode + code.size());
  }
}

TEST(HostEngineOperands, SaPointsAtVariableCells) {
  Engine engine(Game::Sa);
  const Bytecode code = Bytecode(Game::Sa)
                            .global(7)
                            .local(3)
                            .var(operand::kGlobalText8, 40)
                            .var(operand::kLocalText16, 28);
  engine.write_code(kCode, code);
  const Engine::ScriptId id = engine.start_script(kCode);
  auto* record = static_cast<std::uint8_t*>(engine.record(id));
  const auto pointer = slot<SaPointerToScriptVariableFn>(
      engine.host_interface().functions.pointer_to_script_variable);

  // Each call decodes the next operand and moves the record on, so these four checks must stay in
  // the order of the code above. Plain global 7 is byte 28, while a text global already carries
  // its byte offset, 40.
  EXPECT_EQ(pointer(record, 1), engine.script_space() + 7 * 4);
  // Locals live inside the record itself, so this pointer is valid only as long as the record is.
  EXPECT_EQ(pointer(record, 1), record + offsetof(SaScript, locals) + 3 * 4);
  EXPECT_EQ(pointer(record, 2), engine.script_space() + 40);
  // a 16-byte text variable in locals 28..31
  EXPECT_EQ(pointer(record, 2), record + offsetof(SaScript, locals) + 28 * 4);
  EXPECT_EQ(engine.view(id).code_offset(), kCode + code.size());
  EXPECT_TRUE(engine.faults().empty());
}

TEST(HostEngineOperands, SaReadsEveryTextFormWithStrncpySemantics) {
  struct Case {
    const char* what;
    Bytecode code;
    std::uint8_t size;
    std::string expected;  // all `size` bytes of the buffer
  };
  // Expected strings with zeros are built with an explicit length, since a plain literal would end
  // at the first zero. "LONG TEXT" cut to 4 bytes leaves no terminator.
  const Case cases[] = {
      {"8-byte", Bytecode(Game::Sa).text(operand::kText8, "HELP1"), 8, {"HELP1\0\0\0", 8}},
      {"8-byte, full", Bytecode(Game::Sa).text(operand::kText8, "ABCDEFGH"), 8, "ABCDEFGH"},
      {"sized", Bytecode(Game::Sa).text(operand::kTextSized, "LONG TEXT"), 12,
       {"LONG TEXT\0\0\0", 12}},
      {"sized, cut", Bytecode(Game::Sa).text(operand::kTextSized, "LONG TEXT"), 4, "LONG"},
      {"16-byte", Bytecode(Game::Sa).text(operand::kText16, "SIXTEEN_CHARS"), 16,
       {"SIXTEEN_CHARS\0\0\0", 16}},
      {"global 8", Bytecode(Game::Sa).var(operand::kGlobalText8, 64), 8, {"GVAR\0\0\0\0", 8}},
      {"local 8", Bytecode(Game::Sa).var(operand::kLocalText8, 2), 8, {"LVAR\0\0\0\0", 8}},
      {"global 16", Bytecode(Game::Sa).var(operand::kGlobalText16, 64), 16,
       {"GVAR\0\0\0\0\0\0\0\0\0\0\0\0", 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine engine(Game::Sa);
    std::memcpy(engine.script_space() + 64, "GVAR", 4);
    engine.write_code(kCode, c.code);
    const Engine::ScriptId id = engine.start_script(kCode);
    auto* record = static_cast<std::uint8_t*>(engine.record(id));
    std::memcpy(record + offsetof(SaScript, locals) + 2 * 4, "LVAR", 4);

    // Larger than the biggest size, 16, and filled with '#', so that padding zeros differ from
    // untouched bytes and a write one past `size` shows.
    std::array<char, 20> buffer;
    buffer.fill('#');
    slot<SaReadTextLabelFn>(engine.host_interface().functions.read_text_label)(
        engine.record(id), buffer.data(), c.size);
    EXPECT_EQ(std::string(buffer.data(), c.size), c.expected);
    EXPECT_EQ(buffer[c.size], '#');
    // The whole operand is consumed even when the text is cut to fit the buffer.
    EXPECT_EQ(engine.view(id).code_offset(), kCode + c.code.size());
  }
}

TEST(HostEngineOperands, ScriptSpaceLiesWhereRecordsCanAddressIt) {
  Engine engine(Game::Sa);
  const hooks::HostInterface table = engine.host_interface();
  EXPECT_NE(table.data.script_space, 0u);
  // The end may equal 4 GiB, as the last byte lies one below it. The limit needs 64 bits to be
  // represented at all.
  EXPECT_LE(table.data.script_space + kScriptSpaceSize, std::uint64_t{1} << 32);
  EXPECT_EQ(table.data.script_space, engine.script_space_base());
}

}  // namespace
}  // namespace kivo::test
