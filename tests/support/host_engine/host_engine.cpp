/*
 * Runs game scripts without a game, by interpreting their bytecode over records laid out as GTA
 * III, Vice City or San Andreas has them. A frame walks the scripts that are due; each command is
 * decoded, sent to the handler for its hundred, run, and written to a journal. Handlers read
 * operands into a shared parameter array and write results back from it. The same operations are
 * exposed as plain functions whose addresses are handed out in a table. Those functions find their
 * engine through one global pointer, so an engine must exist before they do useful work.
 */
#include "host_engine/host_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "host_engine/gta3_script.h"
#include "host_engine/sa_script.h"
#include "host_engine/vc_script.h"

#if defined(__linux__) && defined(__x86_64__)
#include <sys/mman.h>
#elif UINTPTR_MAX > 0xFFFFFFFFu
#error "the script space must lie below 4 GiB: add this system's way to map low memory"
#endif

namespace kivo::test {

namespace {

// Everything that differs between the games, chosen once per engine.
struct GameRow {
  // Byte offsets into the game's record. All access to a record goes through them, so the
  // interpreter below needs no per-game record type.
  std::size_t ip, base_ip, gosub, depth, locals, compare, wake, and_or, not_flag, name;
  std::uint16_t gosub_capacity;
  std::uint16_t local_cells;  // the locals and the two timers after them, which scripts reach
  bool ip_is_address;         // SA: 32-bit addresses; III/VC: offsets from the space base
  bool fixed_point_floats;    // GTA III: float constants are i16 of value x 16
  bool typed_text;            // SA: text operands carry a code byte
  std::size_t command_groups;  // ProcessCommands hundreds the game has
};

// Derives a row from the record type itself, so changing a record's layout moves the offsets along
// with it. GTA III has 16 locals, which gives 18 reachable cells, with indexes 16 and 17 landing
// on the timers at 0x70 and 0x74.
template <typename R>
constexpr GameRow row_of(bool fixed_point, std::size_t groups) {
  // A record with a base_ip field marks San Andreas; this one test also decides address-style
  // instruction pointers and typed text.
  constexpr bool sa = requires { R::base_ip; };
  std::size_t base_ip = 0;
  // The branch must be decided at compile time, because offsetof on a missing field would not
  // compile.
  if constexpr (sa) {
    base_ip = offsetof(R, base_ip);
  }
  return GameRow{
      .ip = offsetof(R, ip),
      .base_ip = base_ip,
      .gosub = offsetof(R, gosub_stack),
      .depth = offsetof(R, gosub_depth),
      .locals = offsetof(R, locals),
      .compare = offsetof(R, compare_flag),
      .wake = offsetof(R, wake_time),
      .and_or = offsetof(R, and_or_state),
      .not_flag = offsetof(R, not_flag),
      .name = offsetof(R, name),
      .gosub_capacity = std::extent_v<decltype(R::gosub_stack)>,
      .local_cells = std::extent_v<decltype(R::locals)> + 2,
      .ip_is_address = sa,
      .fixed_point_floats = fixed_point,
      .typed_text = sa,
      .command_groups = groups,
  };
}

// GTA III's commands end in the 1100s, Vice City's in the 1400s, San Andreas' in the 2700s.
constexpr GameRow kRows[] = {
    row_of<Gta3Script>(true, 12),
    row_of<VcScript>(false, 15),
    row_of<SaScript>(false, hooks::kCommandHundreds),
};

// The enum value is used as the index, so kRows must keep the enum's order.
const GameRow& row_for(Game game) { return kRows[static_cast<std::size_t>(game)]; }

// Copying through memcpy allows reads at any alignment; operands follow one-byte codes, so they
// often sit at odd addresses.
template <typename T>
T load(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void store(void* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// Memory at a 32-bit address, as the games' records and bytecode name it.
std::uint8_t* at(std::uint32_t address) {
  return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

// Lossless only for memory below 4 GiB, which is why the script space is mapped there.
std::uint32_t address_of(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

std::uint8_t* allocate_space() {
#if defined(__linux__) && defined(__x86_64__)
  // MAP_32BIT keeps the block within reach of 32-bit addresses, and anonymous pages arrive filled
  // with zeros, as the other branch's trailing parentheses also ensure.
  void* p = mmap(nullptr, kScriptSpaceSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
#else
  return new (std::nothrow) std::uint8_t[kScriptSpaceSize]();
#endif
}

// Must mirror allocate_space branch for branch, since mapped memory cannot be released with
// delete.
void free_space(std::uint8_t* space) {
  if (space == nullptr) {
    return;
  }
#if defined(__linux__) && defined(__x86_64__)
  munmap(space, kScriptSpaceSize);
#else
  delete[] space;
#endif
}

// A script the engine started itself. It stays in the list after it ends, so script ids remain
// valid as indexes.
struct OwnScript {
  alignas(16) std::array<std::uint8_t, kRecordSize> record{};
  bool alive = true;
};

// Stops a script that loops without waiting from hanging the test.
constexpr int kCommandsPerFrame = 10000;

}  // namespace

struct Engine::State {
  // The engine's own data, for what the placement leaves to it.
  struct Own {
    std::array<std::uint32_t, kScriptParamCells> params{};
    std::uint32_t time_ms = 0;
    float time_step = 1.0f;
    std::uint8_t user_pause = 0;
    std::uint8_t code_pause = 0;
    std::uint32_t on_a_mission_flag = 0;
  };

  const GameRow* row;
  Game game;
  Own own;  // before the references below, which may bind to it
  // Must stay declared before `space`, whose initializer reads it; members are initialized in
  // declaration order.
  bool owns_space;
  std::uint8_t* space;
  std::span<std::uint32_t> params;
  std::uint32_t& time_ms;
  float& time_step;
  std::uint8_t& user_pause;
  std::uint8_t& code_pause;
  std::uint32_t& on_a_mission_flag;
  std::array<ProcessCommandsFn, hooks::kCommandHundreds> routes{};
  std::function<void(const std::string&)> on_print_help;
  // Held by pointer so that a record keeps its address when the list grows, even while one of its
  // commands is running.
  std::vector<std::unique_ptr<OwnScript>> scripts;
  std::vector<Vec3> chars;  // handle h is chars[h - 1]

  // The command being run: its journal entry, and whether an operand failed it.
  bool in_command = false;
  bool command_fault = false;
  Command pending;

  mutable std::mutex mutex;  // guards what follows
  std::vector<Command> journal;
  std::vector<std::uint16_t> unknown;
  std::vector<std::string> faults;
  std::string help_key;

  template <typename T>
  static T& placed_or(T* placed, T& own_value) { return placed != nullptr ? *placed : own_value; }

  // Each piece of game data is either the caller's, when the placement gives an address, or the
  // engine's own copy. The rest of the code uses the references and need not know which.
  State(Game g, const Placement& at)
      : row(&row_for(g)),
        game(g),
        owns_space(at.script_space == nullptr),
        space(owns_space ? allocate_space() : at.script_space),
        params(at.script_params != nullptr ? at.script_params : own.params.data(), kScriptParamCells),
        time_ms(placed_or(at.time_ms, own.time_ms)),
        time_step(placed_or(at.time_step, own.time_step)),
        user_pause(placed_or(at.user_pause, own.user_pause)),
        code_pause(placed_or(at.code_pause, own.code_pause)),
        on_a_mission_flag(placed_or(at.on_a_mission_flag, own.on_a_mission_flag)) {
    if (space == nullptr) {
      fault("the script space could not be allocated");
    } else if (!owns_space) {
      // A caller's block may hold old contents, while a block the engine allocated is already
      // zero.
      std::memset(space, 0, kScriptSpaceSize);
    }
  }
  ~State() {
    if (owns_space) free_space(space);
  }

  std::uint32_t base() const { return address_of(space); }

  // Records a message and, during a command, marks that command as failed, which dispatch turns
  // into kError. It takes the mutex, which is not recursive, so it must not be called with the
  // mutex held.
  void fault(std::string message) {
    if (in_command) command_fault = true;
    std::lock_guard lock(mutex);
    faults.push_back(std::move(message));
  }

  // --- record fields -------------------------------------------------------------------------
  static std::uint8_t* bytes(void* record) { return static_cast<std::uint8_t*>(record); }
  std::uint32_t ip(void* r) const { return load<std::uint32_t>(bytes(r) + row->ip); }
  void set_ip(void* r, std::uint32_t v) const { store(bytes(r) + row->ip, v); }
  // III/VC add the offset to the base in 32 bits, wrapping as on the games' machine, so code
  // outside script space (a command image in a caller's record) is reached by its offset too.
  std::uint8_t* code_at(std::uint32_t ip) const {
    // With a base of 0x40000000, code at 0x10000000 has offset 0xD0000000: the sum exceeds 32 bits
    // and wraps to the right address.
    return at(row->ip_is_address ? ip : base() + ip);
  }

  // --- operands ------------------------------------------------------------------------------
  // Reads operands at an instruction pointer in the game's own form, advancing it.
  struct Cursor {
    const State& state;
    // A reference, so every read moves the caller's instruction pointer at once, and an operand
    // that fails still leaves it past the bytes read so far.
    std::uint32_t& ip;
    const std::uint8_t* take(std::uint32_t n) {
      const std::uint8_t* p = state.code_at(ip);
      ip += n;
      return p;
    }
    std::uint8_t u8() { return *take(1); }
    std::uint16_t u16() { return load<std::uint16_t>(take(2)); }
    std::int32_t i32() { return load<std::int32_t>(take(4)); }
    float f32() { return load<float>(take(4)); }
  };

  // The whole width must fit, so a 16-byte text near the end of the space is refused even when its
  // first byte lies inside.
  std::uint8_t* global(std::uint16_t offset, std::uint32_t width) {
    if (space == nullptr || offset + width > kScriptSpaceSize) {
      fault(fmt::format("global variable at offset {} is outside the script space", offset));
      return nullptr;
    }
    return space + offset;
  }

  std::uint8_t* local(void* r, std::uint16_t index, std::uint16_t cells) {
    // Counts cells of four bytes. In GTA III, index 17 with one cell gives 18 and passes, while
    // index 18 is refused.
    if (index + cells > row->local_cells) {
      fault(fmt::format("local variable {} is past the record's locals", index));
      return nullptr;
    }
    return bytes(r) + row->locals + index * 4u;
  }

  // A variable operand: the address of its cell(s). Text variables only where the game has them.
  std::uint8_t* variable(void* r, Cursor& c, bool text_allowed) {
    const std::uint8_t code = c.u8();
    const bool text = text_allowed && row->typed_text;
    switch (code) {
      case operand::kGlobal: return global(c.u16(), 4);
      case operand::kLocal: return local(r, c.u16(), 1);
      case operand::kGlobalText8: if (text) return global(c.u16(), 8); break;
      case operand::kLocalText8: if (text) return local(r, c.u16(), 2); break;
      case operand::kGlobalText16: if (text) return global(c.u16(), 16); break;
      case operand::kLocalText16: if (text) return local(r, c.u16(), 4); break;
      default: break;
    }
    fault(fmt::format("operand code {} where a variable was expected", code));
    return nullptr;
  }

  // Every value comes back as 32 raw bits, whatever its type; the command decides whether to read
  // them as an integer or a float.
  std::optional<std::uint32_t> value(void* r, Cursor& c) {
    const std::uint8_t code = c.u8();
    switch (code) {
      case operand::kInt32: return static_cast<std::uint32_t>(c.i32());
      // Going through the signed type extends the sign: the byte 0xFF becomes 0xFFFFFFFF, which is
      // -1, and not 255.
      case operand::kInt8: return static_cast<std::uint32_t>(static_cast<std::int8_t>(c.u8()));
      case operand::kInt16:
        return static_cast<std::uint32_t>(static_cast<std::int16_t>(c.u16()));
      case operand::kFloat: {
        // Undoes the fixed-point form: a stored 24 becomes 1.5.
        const float f = row->fixed_point_floats
                            ? static_cast<std::int16_t>(c.u16()) / 16.0f
                            : c.f32();
        return std::bit_cast<std::uint32_t>(f);
      }
      case operand::kGlobal:
      case operand::kLocal: {
        c.ip -= 1;  // let `variable` read the code again
        // Text variables are refused here, because a text cell is not a number.
        const std::uint8_t* p = variable(r, c, false);
        if (p == nullptr) return std::nullopt;
        return load<std::uint32_t>(p);
      }
      default:
        fault(fmt::format("operand code {} where a value was expected", code));
        return std::nullopt;
    }
  }

  // A text operand: its bytes at the operand's own width.
  std::optional<std::string_view> text(void* r, Cursor& c) {
    const auto view = [](const std::uint8_t* p, std::size_t n) -> std::optional<std::string_view> {
      if (p == nullptr) return std::nullopt;
      return std::string_view(reinterpret_cast<const char*>(p), n);
    };
    // Without typed text there is no code byte to read, so the eight bytes are taken directly.
    if (!row->typed_text) {
      return view(c.take(8), 8);
    }
    const std::uint8_t code = c.u8();
    switch (code) {
      case operand::kText8: return view(c.take(8), 8);
      case operand::kText16: return view(c.take(16), 16);
      case operand::kTextSized: {
        const std::uint8_t n = c.u8();
        return view(c.take(n), n);
      }
      case operand::kGlobalText8:
      case operand::kLocalText8:
      case operand::kGlobalText16:
      case operand::kLocalText16: {
        const bool wide = code == operand::kGlobalText16 || code == operand::kLocalText16;
        // Steps back onto the code byte, because `variable` reads it for itself.
        c.ip -= 1;
        return view(variable(r, c, true), wide ? 16 : 8);
      }
      default:
        fault(fmt::format("operand code {} where a text was expected", code));
        return std::nullopt;
    }
  }

  // --- the host functions' bodies --------------------------------------------------------------
  void collect(void* r, std::uint32_t& ip, int count) {
    Cursor c{*this, ip};
    for (int i = 0; i < count; ++i) {
      if (static_cast<std::size_t>(i) >= params.size()) {
        fault(fmt::format("{} parameters are more than ScriptParams holds", count));
        return;
      }
      const auto v = value(r, c);
      if (!v) return;
      params[static_cast<std::size_t>(i)] = *v;
      if (in_command) pending.params.push_back(*v);
    }
  }

  // The reverse of collect: the operands are variables, and the parameter cells are copied into
  // them in order. Stops at the first operand that is not a variable.
  void store_params(void* r, std::uint32_t& ip, int count) {
    Cursor c{*this, ip};
    for (int i = 0; i < count && static_cast<std::size_t>(i) < params.size(); ++i) {
      std::uint8_t* p = variable(r, c, false);
      if (p == nullptr) return;
      store(p, params[static_cast<std::size_t>(i)]);
    }
  }

  void* pointer_to_variable(void* r, std::uint32_t& ip) {
    Cursor c{*this, ip};
    return variable(r, c, true);
  }

  // strncpy into `buffer`: at most `size` bytes, zero-padded after the text's end.
  void read_text_label(void* r, std::uint32_t& ip, char* buffer, std::size_t size) {
    Cursor c{*this, ip};
    const auto t = text(r, c);
    const std::string_view s = t ? t->substr(0, t->find('\0')) : std::string_view{};
    for (std::size_t i = 0; i < size; ++i) buffer[i] = i < s.size() ? s[i] : '\0';
    // The journal keeps the text up to its first zero, even where the buffer was too short for all
    // of it.
    if (in_command) pending.text = std::string(s);
  }

  // The same operations on the record's own instruction pointer, as the commands use them.
  template <typename F>
  decltype(auto) at_record_ip(void* r, F&& f) {
    std::uint32_t p = ip(r);
    struct Writeback {
      const State& s; void* r; std::uint32_t& p;
      ~Writeback() { s.set_ip(r, p); }
    } writeback{*this, r, p};
    return f(p);
  }
  void collect(void* r, int count) {
    at_record_ip(r, [&](std::uint32_t& p) { collect(r, p, count); });
  }
  void store_params(void* r, int count) {
    at_record_ip(r, [&](std::uint32_t& p) { store_params(r, p, count); });
  }
  std::uint8_t* variable(void* r) {
    return at_record_ip(r, [&](std::uint32_t& p) {
      return static_cast<std::uint8_t*>(pointer_to_variable(r, p));
    });
  }

  // Handles made by CREATE_CHAR give the stored position. Others get a predictable made-up one, so
  // handle 5 yields (5, 10, 10) when no such character exists.
  Vec3 coordinates(std::int32_t handle) const {
    if (handle >= 1 && static_cast<std::size_t>(handle) <= chars.size()) {
      return chars[static_cast<std::size_t>(handle) - 1];
    }
    const auto h = static_cast<float>(handle);
    return {h, 2 * h, 10};
  }

  std::int8_t process_one(void* r);
  std::int8_t dispatch(void* r, std::int32_t opcode, std::size_t group);
  // An empty result means the opcode is not implemented, which differs from a command that ran and
  // failed.
  std::optional<std::int8_t> run(void* r, std::uint16_t opcode);
  std::int8_t jump(void* r, std::int32_t label);
  void update_compare_flag(void* r, bool flag);
};

namespace {

// The functions below are called by bare address and carry no context, so this names the engine
// they act on. The engine built last takes it over.
std::atomic<Engine::State*> g_current{nullptr};

// --- the host functions, at the addresses the runtime is given ---------------------------------

std::int8_t KIVO_TEST_THISCALL process_one_command(void* script) {
  // Without an engine there is nothing to run, so the script is told the command failed.
  Engine::State* s = g_current.load();
  return s ? s->process_one(script) : kError;
}

// One distinct function per hundred opcodes. The group is baked in, which lets dispatch notice an
// opcode sent to the wrong handler.
template <std::size_t Group>
std::int8_t KIVO_TEST_THISCALL process_commands(void* script, std::int32_t opcode) {
  Engine::State* s = g_current.load();
  return s ? s->dispatch(script, opcode, Group) : kError;
}

// Expands to a table where entry g is the handler for group g, so it can be indexed by opcode /
// 100.
template <std::size_t... G>
constexpr std::array<ProcessCommandsFn, sizeof...(G)> make_groups(std::index_sequence<G...>) {
  return {&process_commands<G>...};
}
constexpr auto kGroups = make_groups(std::make_index_sequence<hooks::kCommandHundreds>{});

// The form for GTA III and Vice City: the caller supplies the instruction pointer to advance, and
// the record's own is not touched.
void KIVO_TEST_THISCALL collect_parameters(void* script, std::uint32_t* ip, std::int16_t count) {
  if (Engine::State* s = g_current.load()) s->collect(script, *ip, count);
}

void KIVO_TEST_THISCALL store_parameters(void* script, std::uint32_t* ip, std::int16_t count) {
  if (Engine::State* s = g_current.load()) s->store_params(script, *ip, count);
}

// The `kind` argument is unused; the operand's code byte alone decides where the variable lies.
void* KIVO_TEST_THISCALL pointer_to_script_variable(void* script, std::uint32_t* ip,
                                                     std::int16_t kind) {
  Engine::State* s = g_current.load();
  return s ? s->pointer_to_variable(script, *ip) : nullptr;
}

// The San Andreas form takes no instruction pointer, so it reads from the record and advances the
// pointer stored there.
void KIVO_TEST_THISCALL sa_collect_parameters(void* script, std::int16_t count) {
  if (Engine::State* s = g_current.load()) s->collect(script, count);
}

void KIVO_TEST_THISCALL sa_store_parameters(void* script, std::int16_t count) {
  if (Engine::State* s = g_current.load()) s->store_params(script, count);
}

// `kind` (the variable type the caller expects) is not checked: the operand code decides.
void* KIVO_TEST_THISCALL sa_pointer_to_script_variable(void* script, std::uint8_t kind) {
  Engine::State* s = g_current.load();
  return s ? s->variable(script) : nullptr;
}

void KIVO_TEST_THISCALL sa_read_text_label(void* script, char* buffer, std::uint8_t size) {
  if (Engine::State* s = g_current.load()) {
    s->at_record_ip(script,
                    [&](std::uint32_t& p) { s->read_text_label(script, p, buffer, size); });
  }
}

template <typename F>
hooks::Address address(F* function) {
  return reinterpret_cast<hooks::Address>(function);
}

}  // namespace

// --- commands ------------------------------------------------------------------------------------

std::int8_t Engine::State::process_one(void* r) {
  std::uint32_t p = ip(r);
  const std::uint16_t word = load<std::uint16_t>(code_at(p));
  // The pointer must be past the opcode before the handler runs, because handlers read their
  // operands from it.
  set_ip(r, p + 2);
  // Written for every command, so a NOT cannot carry over to the next one.
  bytes(r)[row->not_flag] = (word & opcode::kNot) != 0;
  const std::uint16_t op = word & ~opcode::kNot;
  const std::size_t group = op / 100u;
  // GTA III has 12 groups: opcode 1199 is in group 11 and goes on, while 1200 is in group 12 and
  // is recorded as unknown. The check also keeps the index into the routes in range.
  if (group >= row->command_groups) {
    std::lock_guard lock(mutex);
    unknown.push_back(op);
    return kError;
  }
  // A route set by the test takes precedence; a null entry falls back to the engine's own handler.
  const ProcessCommandsFn route = routes[group] != nullptr ? routes[group] : kGroups[group];
  return route(r, op);
}

// Wraps a command with its bookkeeping: it opens a journal entry, runs the command, and files the
// entry. An opcode that does not belong to this group, or is not implemented, goes to the unknown
// list and not to the journal.
std::int8_t Engine::State::dispatch(void* r, std::int32_t opcode, std::size_t group) {
  const auto op = static_cast<std::uint16_t>(opcode);
  std::optional<std::int8_t> result;
  if (opcode >= 0 && static_cast<std::size_t>(opcode) / 100u == group &&
      group < row->command_groups) {
    pending = Command{};
    pending.script = r;
    pending.opcode = op;
    pending.negated = bytes(r)[row->not_flag] != 0;
    // From here until it is cleared, operands read are added to the entry and faults count against
    // this command.
    in_command = true;
    command_fault = false;
    result = run(r, op);
    in_command = false;
  }
  // Taken only after the command has run, since fault and PRINT_HELP lock the same mutex.
  std::lock_guard lock(mutex);
  if (!result) {
    unknown.push_back(op);
    return kError;
  }
  journal.push_back(std::move(pending));
  // A failed command is still in the journal, but a fault in any operand overrides the result it
  // returned.
  return command_fault ? kError : *result;
}

// Labels of zero and above are offsets in the script space; negative ones are relative to separate
// code. A label that is out of range leaves the pointer just after the command's operands.
std::int8_t Engine::State::jump(void* r, std::int32_t label) {
  std::uint32_t target = 0;
  if (label >= 0) {
    if (static_cast<std::uint32_t>(label) >= kScriptSpaceSize) {
      fault(fmt::format("label {} is outside the script space", label));
      return kError;
    }
    target = row->ip_is_address ? base() + static_cast<std::uint32_t>(label)
                                : static_cast<std::uint32_t>(label);
  } else {
    // SA counts back from the record's base (its own code); III/VC from the mission space.
    const std::uint32_t from = row->ip_is_address ? load<std::uint32_t>(bytes(r) + row->base_ip)
                                                  : kMissionSpaceOffset;
    // Label -40 lands 40 bytes after the start. Widening to 64 bits first lets the lowest 32-bit
    // value be negated without overflow.
    target = from + static_cast<std::uint32_t>(-static_cast<std::int64_t>(label));
  }
  set_ip(r, target);
  return kContinue;
}

// The games' rule: NOT first, then the AND/OR state counts the conditions down.
void Engine::State::update_compare_flag(void* r, bool flag) {
  std::uint8_t* rec = bytes(r);
  if (rec[row->not_flag] != 0) flag = !flag;
  auto state = load<std::uint16_t>(rec + row->and_or);
  std::uint8_t& compare = rec[row->compare];
  if (state == 0) {
    compare = flag;
  } else if (state <= 8) {
    compare = compare && flag;
    --state;
  } else if (state == 21) {
    compare = compare || flag;
    state = 0;
  } else if (state >= 22 && state <= 28) {
    compare = compare || flag;
    --state;
  }
  store(rec + row->and_or, state);
}

std::optional<std::int8_t> Engine::State::run(void* r, std::uint16_t op) {
  std::uint8_t* rec = bytes(r);
  const auto int_param = [&](std::size_t i) { return static_cast<std::int32_t>(params[i]); };
  const auto float_param = [&](std::size_t i) { return std::bit_cast<float>(params[i]); };
  switch (op) {
    case opcode::kWait:
      collect(r, 1);
      // An absolute time: WAIT 500 at time 1000 stores 1500.
      store(rec + row->wake, time_ms + params[0]);
      return kYield;
    case opcode::kGoto:
      collect(r, 1);
      return jump(r, int_param(0));
    case opcode::kGotoIfFalse:
      // The label is read whether or not the jump is taken, so that falling through continues at
      // the next command.
      collect(r, 1);
      return rec[row->compare] != 0 ? kContinue : jump(r, int_param(0));
    case opcode::kGosub: {
      collect(r, 1);
      const auto depth = load<std::uint16_t>(rec + row->depth);
      // The depth is the next free slot, so GTA III's six entries are full when it reads 6.
      if (depth >= row->gosub_capacity) {
        fault(fmt::format("GOSUB past the {} levels the record holds", row->gosub_capacity));
        return kError;
      }
      // Saved after the label has been read, so RETURN resumes at the command following the GOSUB.
      store(rec + row->gosub + depth * 4u, ip(r));
      store(rec + row->depth, static_cast<std::uint16_t>(depth + 1));
      return jump(r, int_param(0));
    }
    case opcode::kReturn: {
      const auto depth = load<std::uint16_t>(rec + row->depth);
      if (depth == 0) {
        fault("RETURN without a GOSUB");
        return kError;
      }
      store(rec + row->depth, static_cast<std::uint16_t>(depth - 1));
      // The latest return point is one below the depth: at depth 1 it is slot 0.
      set_ip(r, load<std::uint32_t>(rec + row->gosub + (depth - 1) * 4u));
      return kContinue;
    }
    case opcode::kTerminateThisScript:
      // Looks for the record among the engine's own scripts; a record that belongs to the caller
      // matches none and is just told to halt.
      for (auto& s : scripts) {
        if (s->record.data() == rec) s->alive = false;
      }
      return kHalt;
    case opcode::kSetVarInt:
    case opcode::kSetLvarInt:
    case opcode::kSetVarFloat:
    case opcode::kSetLvarFloat: {
      // The target variable comes before the value in the bytecode, so it must be read first. The
      // value is read even if the target is bad, and dispatch then reports the failure.
      std::uint8_t* cell = variable(r);
      collect(r, 1);
      if (cell != nullptr) store(cell, params[0]);
      return kContinue;
    }
    case opcode::kAddValToIntVar:
    case opcode::kAddValToIntLvar: {
      std::uint8_t* cell = variable(r);
      collect(r, 1);
      // Added as unsigned so that overflow wraps: 2147483647 plus 1 gives -2147483648.
      if (cell != nullptr) store(cell, load<std::uint32_t>(cell) + params[0]);
      return kContinue;
    }
    case opcode::kAddValToFloatLvar: {
      std::uint8_t* cell = variable(r);
      collect(r, 1);
      if (cell != nullptr) store(cell, load<float>(cell) + float_param(0));
      return kContinue;
    }
    case opcode::kIsIntLvarGreaterThanNumber:
      collect(r, 2);
      update_compare_flag(r, int_param(0) > int_param(1));
      return kContinue;
    case opcode::kAndOr: {
      collect(r, 1);
      const std::int32_t n = int_param(0);
      // ANDOR n stands before n + 1 conditions, so the state starts one higher and the
      // conditions count it down; AND starts true, OR false. 8 and 28 (nine conditions, more
      // than the games' compilers write) leave a state the conditions ignore, as in the games.
      if (n == 0) {
        store(rec + row->and_or, std::uint16_t{0});
      } else if ((n >= 1 && n <= 8) || (n >= 21 && n <= 28)) {
        store(rec + row->and_or, static_cast<std::uint16_t>(n + 1));
        rec[row->compare] = n <= 8;
      } else {
        fault(fmt::format("ANDOR {} is neither a count of ANDs nor of ORs", n));
        return kError;
      }
      return kContinue;
    }
    case opcode::kGetGameTimer:
      // Results travel through ScriptParams: the value is put in the first cell and then copied to
      // the variable operand.
      params[0] = time_ms;
      store_params(r, 1);
      return kContinue;
    case opcode::kPrintHelp: {
      char key[8];
      at_record_ip(r, [&](std::uint32_t& p) { read_text_label(r, p, key, sizeof key); });
      // The length is bounded because a key of eight characters fills the array without a
      // terminating zero.
      std::string shown(key, strnlen(key, sizeof key));
      {
        // Held only for the assignment, so that the callback below can query the engine without
        // deadlocking.
        std::lock_guard lock(mutex);
        help_key = shown;
      }
      if (on_print_help) on_print_help(shown);
      return kContinue;
    }
    case opcode::kGetCharCoordinates: {
      // The handle uses the first cell, which the results then overwrite, so the position is
      // computed before any cell is written.
      collect(r, 1);
      const Vec3 v = coordinates(int_param(0));
      params[0] = std::bit_cast<std::uint32_t>(v.x);
      params[1] = std::bit_cast<std::uint32_t>(v.y);
      params[2] = std::bit_cast<std::uint32_t>(v.z);
      store_params(r, 3);
      return kContinue;
    }
    case opcode::kGetGroundZFor3dCoord:
      collect(r, 3);
      // Pretends the ground lies one unit below the height asked about: z 10 gives 9.
      params[0] = std::bit_cast<std::uint32_t>(float_param(2) - 1.0f);
      store_params(r, 1);
      return kContinue;
    case opcode::kCreateChar:
      collect(r, 5);
      // The position is in the third to fifth operands; the first two are read and journaled but
      // not otherwise used.
      chars.push_back({float_param(2), float_param(3), float_param(4)});
      // The size after the insertion is the handle, so the first character gets 1, matching the
      // lookup in coordinates.
      params[0] = static_cast<std::uint32_t>(chars.size());
      store_params(r, 1);
      return kContinue;
    default:
      return std::nullopt;
  }
}

}  // namespace kivo::test

namespace kivo::test {

// --- records -------------------------------------------------------------------------------------

RecordView::RecordView(Game game, void* record, std::uint32_t script_space_base)
    : game_(game), record_(static_cast<std::uint8_t*>(record)), base_(script_space_base) {}

// Stops at a zero or after eight bytes, so a name that fills its field is read whole.
std::string RecordView::name() const {
  const char* name = reinterpret_cast<const char*>(record_ + row_for(game_).name);
  return std::string(name, strnlen(name, 8));
}

std::uint32_t RecordView::ip() const { return load<std::uint32_t>(record_ + row_for(game_).ip); }

// Gives the same kind of offset for all games, taking the base off where the record holds an
// address.
std::uint32_t RecordView::code_offset() const {
  return row_for(game_).ip_is_address ? ip() - base_ : ip();
}

void RecordView::set_code_offset(std::uint32_t offset) {
  const GameRow& row = row_for(game_);
  if (!row.ip_is_address) {
    store(record_ + row.ip, offset);
    return;
  }
  store(record_ + row.ip, base_ + offset);
  // Negative labels count from this field, so it has to move together with the instruction
  // pointer.
  store(record_ + row.base_ip, base_ + offset);
}

// The index is not checked here; callers keep it within the record's locals and the two timers
// that follow them.
std::int32_t RecordView::local_int(std::uint16_t index) const {
  return load<std::int32_t>(record_ + row_for(game_).locals + index * 4u);
}

float RecordView::local_float(std::uint16_t index) const {
  return load<float>(record_ + row_for(game_).locals + index * 4u);
}

void RecordView::set_local_int(std::uint16_t index, std::int32_t value) {
  store(record_ + row_for(game_).locals + index * 4u, value);
}

void RecordView::set_local_float(std::uint16_t index, float value) {
  store(record_ + row_for(game_).locals + index * 4u, value);
}

bool RecordView::compare_flag() const { return record_[row_for(game_).compare] != 0; }
void RecordView::set_compare_flag(bool value) { record_[row_for(game_).compare] = value; }

std::uint16_t RecordView::and_or_state() const {
  return load<std::uint16_t>(record_ + row_for(game_).and_or);
}

void RecordView::set_and_or_state(std::uint16_t value) {
  store(record_ + row_for(game_).and_or, value);
}

bool RecordView::not_flag() const { return record_[row_for(game_).not_flag] != 0; }

std::uint16_t RecordView::gosub_depth() const {
  return load<std::uint16_t>(record_ + row_for(game_).depth);
}

std::uint32_t RecordView::wake_time() const {
  return load<std::uint32_t>(record_ + row_for(game_).wake);
}

// --- the engine ----------------------------------------------------------------------------------

Engine::Engine(Game game, const Placement& placement)
    : process_one_command_entry(&process_one_command),
      state_(std::make_unique<State>(game, placement)) {
  // Published once the state is complete, so the host functions do not see it half built.
  g_current.store(state_.get());
}

Engine::~Engine() {
  // A local copy, because a failed exchange writes the current value into it. The pointer is
  // cleared only if it still names this engine, so a newer engine stays reachable.
  State* self = state_.get();
  g_current.compare_exchange_strong(self, nullptr);
}

Game Engine::game() const { return state_->game; }

// The addresses lead into this engine's state or the caller's placement, so the table is usable
// only while both exist.
hooks::HostInterface Engine::host_interface() const {
  State& s = *state_;
  hooks::HostInterface table;
  table.data.script_params = address(s.params.data());
  table.data.script_space = address(s.space);
  table.data.time_in_ms = address(&s.time_ms);
  table.data.time_step = address(&s.time_step);
  table.data.user_pause = address(&s.user_pause);
  table.data.code_pause = address(&s.code_pause);
  table.data.on_a_mission_flag = address(&s.on_a_mission_flag);

  hooks::HostFunctions& f = table.functions;
  // This is the engine's own function, whereas run_frame calls through process_one_command_entry;
  // replacing that entry does not alter this table.
  f.process_one_command = address(&process_one_command);
  // Groups the game lacks keep the table's default entry.
  for (std::size_t g = 0; g < s.row->command_groups; ++g) {
    f.process_commands[g] = address(kGroups[g]);
  }
  // The two families of games call these functions with different arguments, so the table must
  // carry the matching form.
  if (s.row->typed_text) {
    f.collect_parameters = address(&sa_collect_parameters);
    f.store_parameters = address(&sa_store_parameters);
    f.pointer_to_script_variable = address(&sa_pointer_to_script_variable);
    f.read_text_label = address(&sa_read_text_label);
  } else {
    f.collect_parameters = address(&collect_parameters);
    f.store_parameters = address(&store_parameters);
    f.pointer_to_script_variable = address(&pointer_to_script_variable);
  }
  return table;
}

std::uint8_t* Engine::script_space() const { return state_->space; }
std::uint32_t Engine::script_space_base() const { return state_->base(); }
std::uint32_t* Engine::script_params() const { return state_->params.data(); }

void Engine::write_code(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  // The offset is tested first so that the subtraction cannot go below zero; comparing this way
  // also avoids a sum that could overflow.
  if (s.space == nullptr || offset > kScriptSpaceSize || bytes.size() > kScriptSpaceSize - offset) {
    s.fault(fmt::format("{} bytes at offset {} do not fit the script space", bytes.size(), offset));
    return;
  }
  std::memcpy(s.space + offset, bytes.data(), bytes.size());
}

// Takes an index in cells, not the byte offset used by bytecode. An offset outside the space
// records a fault and reads as 0.
std::int32_t Engine::global_int(std::uint16_t index) const {
  const std::uint8_t* p = state_->global(static_cast<std::uint16_t>(index * 4), 4);
  return p ? load<std::int32_t>(p) : 0;
}

float Engine::global_float(std::uint16_t index) const {
  return std::bit_cast<float>(global_int(index));
}

void Engine::set_global_int(std::uint16_t index, std::int32_t value) {
  if (std::uint8_t* p = state_->global(static_cast<std::uint16_t>(index * 4), 4)) store(p, value);
}

void Engine::set_global_float(std::uint16_t index, float value) {
  set_global_int(index, std::bit_cast<std::int32_t>(value));
}

void Engine::set_time_ms(std::uint32_t ms) { state_->time_ms = ms; }
std::uint32_t Engine::time_ms() const { return state_->time_ms; }
void Engine::set_paused(bool paused) { state_->user_pause = paused; }

// The returned id is the script's place in the list. A new record is all zeros, so its wake time
// is 0 and it is due at the next frame unless the engine is paused.
Engine::ScriptId Engine::start_script(std::uint32_t offset, std::string_view name) {
  State& s = *state_;
  auto script = std::make_unique<OwnScript>();
  // the game's names are at most 7 characters and a NUL
  std::memcpy(script->record.data() + s.row->name, name.data(),
              std::min<std::size_t>(name.size(), 7));
  // Also sets the code base where the record has one, so negative labels count from this offset.
  view(script->record.data()).set_code_offset(offset);
  s.scripts.push_back(std::move(script));
  return s.scripts.size() - 1;
}

// An id that was not given out makes at() throw std::out_of_range.
void* Engine::record(ScriptId id) const { return state_->scripts.at(id)->record.data(); }

RecordView Engine::view(void* record) const {
  return RecordView(state_->game, record, state_->base());
}

bool Engine::alive(ScriptId id) const { return state_->scripts.at(id)->alive; }

void Engine::route_commands(const std::array<ProcessCommandsFn, hooks::kCommandHundreds>& routes) {
  state_->routes = routes;
}

void Engine::on_print_help(std::function<void(const std::string& key)> callback) {
  state_->on_print_help = std::move(callback);
}

// Marks scripts as ended but keeps them, so their records can still be examined.
void Engine::stop_scripts() {
  for (auto& script : state_->scripts) script->alive = false;
}

void Engine::run_frame() {
  const ProcessOneCommandFn entry =
      process_one_command_entry != nullptr ? process_one_command_entry : &process_one_command;
  // The count is read again on each pass, so a script started by a callback during the frame also
  // runs in it.
  for (ScriptId id = 0; id < script_count(); ++id) {
    if (!due(id)) continue;
    // The work is in the condition: run one command, then let settle decide whether the script
    // goes on. The body is empty on purpose.
    for (int n = 1; settle(id, entry(record(id)), n); ++n) {
    }
  }
}

std::size_t Engine::script_count() const { return state_->scripts.size(); }

bool Engine::due(ScriptId id) const {
  const State& s = *state_;
  if (s.user_pause != 0 || s.code_pause != 0) return false;
  // A script wakes on the exact millisecond: one with wake time 1500 is due when the clock reads
  // 1500.
  return s.scripts.at(id)->alive && view(record(id)).wake_time() <= s.time_ms;
}

// Turns a command's result into a decision, returning true to run another command in this frame.
// `commands` counts those already run, including this one.
bool Engine::settle(ScriptId id, std::int8_t result, int commands) {
  State& s = *state_;
  OwnScript& script = *s.scripts.at(id);
  if (result == kContinue) {
    // The 10000th command in a row that does not wait ends the turn with a fault, but the script
    // stays alive and resumes next frame.
    if (commands < kCommandsPerFrame) return true;
    s.fault(fmt::format("script {} ran {} commands without waiting", id, commands));
    return false;
  }
  // A yield leaves the script alive for a later frame. Other results end it, and an error is also
  // reported as a fault.
  if (result != kYield) {
    if (result == kError) s.fault(fmt::format("script {} stopped on a failed command", id));
    script.alive = false;
  }
  return false;
}

Vec3 Engine::char_coordinates(std::int32_t handle) const { return state_->coordinates(handle); }

// Returns a copy made under the lock, so the caller can go through it while commands continue to
// be recorded.
std::vector<Command> Engine::journal() const {
  std::lock_guard lock(state_->mutex);
  return state_->journal;
}

void Engine::clear_journal() {
  std::lock_guard lock(state_->mutex);
  state_->journal.clear();
}

std::vector<std::uint16_t> Engine::unknown_opcodes() const {
  std::lock_guard lock(state_->mutex);
  return state_->unknown;
}

std::vector<std::string> Engine::faults() const {
  std::lock_guard lock(state_->mutex);
  return state_->faults;
}

std::string Engine::last_help_key() const {
  std::lock_guard lock(state_->mutex);
  return state_->help_key;
}

}  // namespace kivo::test
