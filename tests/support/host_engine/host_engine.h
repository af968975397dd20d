// A small script engine that stands in for a game's, for tests: the script records of GTA III,
// Vice City and San Andreas, their operand encodings and a handful of their commands. The
// runtime reaches it only through the addresses in `host_interface()`, as it reaches a game.
//
// Thread rules. The host functions are free functions, as the games' are, so they find the
// engine through one process-wide pointer: one engine at a time (a newer one takes over, and
// the functions do nothing but fail once none is left). They run on the caller's thread and,
// like a game's, expect one caller at a time (the frame, or one script in its turn). The journal,
// the faults and the last help key sit under a mutex and may be read from any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/interfaces/interfaces.h"

// The games' member functions take the record in ECX on 32-bit x86; elsewhere the runtime calls
// host functions as plain functions with the record first.
#if defined(__i386__)
#define KIVO_TEST_THISCALL __attribute__((thiscall))
#else
#define KIVO_TEST_THISCALL
#endif

namespace kivo::test {

enum class Game { Gta3, Vc, Sa };

// Operand code bytes. III and Vice City have no code for text: a text label is 8 bytes inline.
namespace operand {
inline constexpr std::uint8_t kEnd = 0;           // ends a variable-length argument list
inline constexpr std::uint8_t kInt32 = 1;
inline constexpr std::uint8_t kGlobal = 2;        // u16 byte offset in script space
inline constexpr std::uint8_t kLocal = 3;         // u16 index
inline constexpr std::uint8_t kInt8 = 4;
inline constexpr std::uint8_t kInt16 = 5;
inline constexpr std::uint8_t kFloat = 6;         // GTA III: i16 of value x 16; else f32
inline constexpr std::uint8_t kText8 = 9;         // SA: 8 bytes
inline constexpr std::uint8_t kGlobalText8 = 10;  // SA: u16 byte offset
inline constexpr std::uint8_t kLocalText8 = 11;   // SA: u16 index
inline constexpr std::uint8_t kTextSized = 14;    // SA: u8 length, then the bytes
inline constexpr std::uint8_t kText16 = 15;       // SA: 16 bytes
inline constexpr std::uint8_t kGlobalText16 = 16;
inline constexpr std::uint8_t kLocalText16 = 17;
}  // namespace operand

// The commands the engine runs (the same opcodes on every game).
namespace opcode {
inline constexpr std::uint16_t kNot = 0x8000;  // or-ed into a condition's opcode word
inline constexpr std::uint16_t kWait = 0x0001;
inline constexpr std::uint16_t kGoto = 0x0002;
inline constexpr std::uint16_t kSetVarInt = 0x0004;
inline constexpr std::uint16_t kSetVarFloat = 0x0005;
inline constexpr std::uint16_t kSetLvarInt = 0x0006;
inline constexpr std::uint16_t kSetLvarFloat = 0x0007;
inline constexpr std::uint16_t kAddValToIntVar = 0x0008;
inline constexpr std::uint16_t kAddValToIntLvar = 0x000A;
inline constexpr std::uint16_t kAddValToFloatLvar = 0x000B;
inline constexpr std::uint16_t kIsIntLvarGreaterThanNumber = 0x0019;
inline constexpr std::uint16_t kGotoIfFalse = 0x004D;
inline constexpr std::uint16_t kTerminateThisScript = 0x004E;
inline constexpr std::uint16_t kGosub = 0x0050;
inline constexpr std::uint16_t kReturn = 0x0051;
inline constexpr std::uint16_t kCreateChar = 0x009A;
inline constexpr std::uint16_t kGetCharCoordinates = 0x00A0;
inline constexpr std::uint16_t kAndOr = 0x00D6;
inline constexpr std::uint16_t kGetGameTimer = 0x01BD;
inline constexpr std::uint16_t kGetGroundZFor3dCoord = 0x02CE;
inline constexpr std::uint16_t kPrintHelp = 0x03E5;
}  // namespace opcode

// What a command returns to the loop that runs it; any other value also ends the script.
inline constexpr std::int8_t kContinue = 0;
inline constexpr std::int8_t kYield = 1;   // the script waits until the next frame
inline constexpr std::int8_t kError = -1;  // unknown command or a bad operand
inline constexpr std::int8_t kHalt = 2;    // TERMINATE_THIS_SCRIPT

inline constexpr std::size_t kRecordSize = 1024;
inline constexpr std::uint32_t kScriptSpaceSize = 64 * 1024;
// III and Vice City jump to a negative label at this offset minus the label, as the games do
// for mission code loaded after the main script (kept inside our small script space).
inline constexpr std::uint32_t kMissionSpaceOffset = 0xC000;
inline constexpr std::size_t kScriptParamCells = 32;

// The host functions, in the games' calling conventions. The III/VC forms take the instruction
// pointer to read from; the SA ones read and advance the record's own.
using ProcessOneCommandFn = std::int8_t(KIVO_TEST_THISCALL*)(void* script);
using ProcessCommandsFn = std::int8_t(KIVO_TEST_THISCALL*)(void* script, std::int32_t opcode);
using CollectParametersFn = void(KIVO_TEST_THISCALL*)(void* script, std::uint32_t* ip,
                                                      std::int16_t count);
using StoreParametersFn = CollectParametersFn;
using PointerToScriptVariableFn = void*(KIVO_TEST_THISCALL*)(void* script, std::uint32_t* ip,
                                                             std::int16_t kind);
using SaCollectParametersFn = void(KIVO_TEST_THISCALL*)(void* script, std::int16_t count);
using SaStoreParametersFn = SaCollectParametersFn;
using SaPointerToScriptVariableFn = void*(KIVO_TEST_THISCALL*)(void* script, std::uint8_t kind);
using SaReadTextLabelFn = void(KIVO_TEST_THISCALL*)(void* script, char* buffer,
                                                    std::uint8_t size);

// One command the engine ran, as the journal keeps it.
struct Command {
  const void* script = nullptr;       // the record it ran on
  std::uint16_t opcode = 0;           // without the NOT bit
  bool negated = false;               // the record's NOT flag while it ran
  std::vector<std::uint32_t> params;  // every cell it collected, in order
  std::string text;                   // its text argument, up to the first NUL

  std::int32_t int_at(std::size_t i) const { return static_cast<std::int32_t>(params.at(i)); }
  float float_at(std::size_t i) const { return std::bit_cast<float>(params.at(i)); }
};

struct Vec3 {
  float x = 0, y = 0, z = 0;
  bool operator==(const Vec3&) const = default;
};

// Assembles a game's bytecode for tests: `Bytecode(Game::Sa).op(opcode::kWait).i32(100)`.
class Bytecode {
 public:
  explicit Bytecode(Game game) : game_(game) {}

  Bytecode& op(std::uint16_t opcode);  // or opcode::kNot in for a negated condition
  Bytecode& i32(std::int32_t value);   // code 1
  Bytecode& i16(std::int16_t value);   // code 5
  Bytecode& i8(std::int8_t value);     // code 4
  Bytecode& f(float value);            // code 6, fixed point on GTA III (rounded to 1/16)
  Bytecode& global(std::uint16_t index);  // code 2, the cell at index x 4
  Bytecode& local(std::uint16_t index);   // code 3
  // An 8-byte text label: inline with no code on III/VC, code 9 on SA.
  Bytecode& label(std::string_view text);
  // SA text of any form: 9 and 15 pad or cut to 8 or 16 bytes, 14 writes the length first.
  Bytecode& text(std::uint8_t code, std::string_view text);
  // Any variable operand with its raw u16 (an offset for globals, an index for locals).
  Bytecode& var(std::uint8_t code, std::uint16_t raw);
  Bytecode& end();  // code 0
  Bytecode& u8(std::uint8_t value);
  Bytecode& u16(std::uint16_t value);

  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  Game game_;
  std::vector<std::uint8_t> bytes_;
};

// Typed access to a record in a game's layout; the record stays its owner's.
class RecordView {
 public:
  RecordView(Game game, void* record, std::uint32_t script_space_base);

  std::string name() const;
  std::uint32_t ip() const;  // the raw field: an offset on III/VC, an address on SA
  std::uint32_t code_offset() const;  // where the ip stands, as an offset in script space
  void set_code_offset(std::uint32_t offset);  // also the base ip on SA
  std::int32_t local_int(std::uint16_t index) const;
  float local_float(std::uint16_t index) const;
  void set_local_int(std::uint16_t index, std::int32_t value);
  void set_local_float(std::uint16_t index, float value);
  bool compare_flag() const;
  void set_compare_flag(bool value);
  std::uint16_t and_or_state() const;
  void set_and_or_state(std::uint16_t value);
  bool not_flag() const;
  std::uint16_t gosub_depth() const;
  std::uint32_t wake_time() const;

 private:
  Game game_;
  std::uint8_t* record_;
  std::uint32_t base_;
};

// Where a game keeps the engine's data, when it is not the engine's own memory: a substitute game
// puts it at the game's real addresses. Each null field stays the engine's own; memory given
// here stays the caller's and must outlive the engine.
struct Placement {
  std::uint8_t* script_space = nullptr;  // kScriptSpaceSize bytes, below 4 GiB
  std::uint32_t* script_params = nullptr;  // kScriptParamCells cells
  std::uint32_t* time_ms = nullptr;
  float* time_step = nullptr;
  std::uint8_t* user_pause = nullptr;
  std::uint8_t* code_pause = nullptr;
  std::uint32_t* on_a_mission_flag = nullptr;
};

class Engine {
 public:
  struct State;

  // Becomes the process's current engine; the script space is zero-filled (a placed one too).
  explicit Engine(Game game, const Placement& placement = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Game game() const;

  // The engine's data and functions as a game's would be found. III/VC have no text reader
  // (slot 0), and their store/pointer slots hold the III/VC forms above.
  hooks::HostInterface host_interface() const;

  // Script space: in the low 4 GiB, since records hold 32-bit addresses into it.
  std::uint8_t* script_space() const;
  std::uint32_t script_space_base() const;  // its address, as records hold it
  std::uint32_t* script_params() const;     // kScriptParamCells cells
  // Out-of-range writes are refused (a fault) and write nothing.
  void write_code(std::uint32_t offset, std::span<const std::uint8_t> bytes);
  void write_code(std::uint32_t offset, const Bytecode& code) { write_code(offset, code.bytes()); }
  std::int32_t global_int(std::uint16_t index) const;
  float global_float(std::uint16_t index) const;
  void set_global_int(std::uint16_t index, std::int32_t value);
  void set_global_float(std::uint16_t index, float value);

  void set_time_ms(std::uint32_t ms);
  std::uint32_t time_ms() const;
  void set_paused(bool paused);  // the user pause; a paused frame runs no script

  // The engine's own scripts, as the game's script step runs them. A script's record is the
  // engine's (zeroed, named, its ip at `offset`) and lives as long as the engine.
  using ScriptId = std::size_t;
  ScriptId start_script(std::uint32_t offset, std::string_view name = "noname");
  void* record(ScriptId id) const;
  RecordView view(ScriptId id) const { return view(record(id)); }
  RecordView view(void* record) const;
  bool alive(ScriptId id) const;
  // Each live script that is not waiting runs command by command through
  // `process_one_command_entry` until a command yields or ends it (an error ends it too, with a
  // fault). A script still going after 10000 commands is left for the frame, with a fault.
  void run_frame();
  // Who runs one command for `run_frame`: this engine's ProcessOneCommand unless replaced.
  ProcessOneCommandFn process_one_command_entry;
  // The same step for a game whose own code calls ProcessOneCommand (re3's CTheScripts::Process
  // does): for each id below `script_count()` (more come when a command starts a script) that
  // is `due`, it runs commands while `settle` says so. No script is due in a paused frame.
  std::size_t script_count() const;
  bool due(ScriptId id) const;
  // Takes the result of the `commands`-th command the script ran in this frame: true when it
  // runs another one now, false once it yielded or ended (a failed command ends it with a fault,
  // as does running 10000 commands without waiting).
  bool settle(ScriptId id, std::int8_t result, int commands);
  // Whom ProcessOneCommand hands each hundred of commands to: null entries are the engine's own
  // ProcessCommands functions (a substitute game routes them through its code at the game's
  // addresses, where the runtime calls them too).
  void route_commands(const std::array<ProcessCommandsFn, hooks::kCommandHundreds>& routes);
  // Called by PRINT_HELP with the key it read, on the script's thread (after the key is kept).
  void on_print_help(std::function<void(const std::string& key)> callback);
  // Ends every script of the engine, as a game does when it starts its scripts again; their
  // records stay.
  void stop_scripts();

  // GET_GROUND_Z_FOR_3D_COORD answers z - 1: the ground lies one unit below any point asked
  // about, so that the answer shows which argument arrived where.
  //
  // Where a handle's GET_CHAR_COORDINATES answer comes from: the position a CREATE_CHAR gave
  // it, or (h, 2h, 10) for any handle the engine did not create.
  Vec3 char_coordinates(std::int32_t handle) const;

  // What happened, oldest first (copies; any thread).
  std::vector<Command> journal() const;
  void clear_journal();
  std::vector<std::uint16_t> unknown_opcodes() const;
  std::vector<std::string> faults() const;  // bad operands, overflows, refused writes
  std::string last_help_key() const;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kivo::test
