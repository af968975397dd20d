// The script record every script runs on, and the one step that runs a command on it.
//
// A `RunningScript` starts with a 1024-byte block in the host's own script-record layout, so
// that the host's command routines decode and run its commands as if it were one of theirs;
// the runtime's own fields follow. Compiled scripts are one, every JavaScript script embeds one
// as its command context, and plug-in handlers receive one. Where the host block keeps each
// field differs per host: the places are one table row per host (`HostRules`), chosen once.
//
// Functions that take a `void* script` work on any record, the host's own included (a host
// script whose command the runtime serves); those that take a `RunningScript&` only on the
// runtime's records.
//
// Threads: a compiled script's record is touched only by the driving thread; a JavaScript
// script's record by its own thread while it holds the turn and by the driving thread
// otherwise. The scratch state here (ScriptParams through the host) is used by one command at a
// time for the same reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/shared/shared.h"
#include "utils/utils.h"

namespace kivo::runtime::record {

namespace fs = std::filesystem;

inline constexpr std::size_t kHostBlockSize = 1024;
inline constexpr std::string_view kScriptLogTarget = "kivo_vesk::runtime::cs::log";

// ---- per-host rules -----------------------------------------------------------------------

// How the host block holds the instruction pointer.
enum class IpRule : std::uint8_t {
  ScriptSpaceOffset,  // III/VC: a u32 offset from the host's script space base
  FixedOffset,        // DE III/VC: the code must lie at a fixed offset of the script space
  Address,            // SA family, GTA IV, Bully, custom, unknown: the address itself
  SwappedBase,        // reLCS, reVCS: an offset from a script space base swapped per command
};

// How a JavaScript command call is handed to the host: the host's own bytecode (run through its
// command step), the Stories bytecode with its swapped base, a native call context (GTA IV) or
// a Lua stack (Bully).
enum class CommandImage : std::uint8_t { Bytecode, Stories, NativeContext, LuaStack };

// Byte offsets of the host block's fields; -1 where the host's record has no such field.
struct RecordPlaces {
  std::int16_t name = -1;  // 8 bytes
  std::int16_t ip = -1;
  std::int16_t base_ip = -1;
  std::int16_t gosub_stack = -1;
  std::uint8_t gosub_capacity = 0;
  std::int16_t gosub_depth = -1;  // u16
  std::int16_t locals = -1;
  std::uint16_t local_count = 0;
  std::int16_t timer_a = -1, timer_b = -1;
  std::int16_t compare_flag = -1;
  std::int16_t wake_time = -1;  // u32 ms
  std::int16_t and_or = -1;     // u16
  std::int16_t not_flag = -1;
  std::int16_t mission_a = -1, mission_b = -1;
  std::int16_t external_type = -1;
};

// Everything the record operations, the command step and the encoders need to know of a host.
struct HostRules {
  utils::HostId host = utils::HostId::Unknown;
  RecordPlaces places;
  IpRule ip_rule = IpRule::Address;
  std::uint32_t fixed_ip = 0;  // FixedOffset: the offset
  // Floats as an i16 holding value x 16 (re3, gta3, gta3_unreal) instead of an f32.
  bool fixed_point_floats = false;
  // The SA family: texts as [14][length][bytes], results through StoreParameters,
  // CollectParameters without the instruction-pointer argument.
  bool sa_family = false;
  // Opcodes from here up belong to the other extension library when compiled scripts are
  // delegated (1500 on gta3 and vc, 2700 on sa and reSA); 0 where there is none.
  std::uint16_t extension_threshold = 0;
  // The host decodes operands and has command groups (not GTA IV, Bully, custom, unknown).
  bool host_decoding = false;
  // The script-log offset of any record: the pointer itself (III/VC and DE), the pointer minus
  // the base pointer (SA family), else 0.
  enum class LogOffset : std::uint8_t { Ip, IpMinusBase, Zero } log_offset = LogOffset::Zero;
  CommandImage command_image = CommandImage::Bytecode;
};

// The table row of a host (pure).
const HostRules& host_rules(utils::HostId host);
// The row of the process's host, chosen once on first use.
const HostRules& active_rules();
// Tests run one host's rules at a time in one process.
void select_host_for_tests(utils::HostId host);

// ---- the record ---------------------------------------------------------------------------

// Bytes at addresses that fit in 32 bits: a record's instruction pointer holds them. Plain
// heap memory on a 32-bit process; on a 64-bit one (tests, benchmarks) memory in the low
// 4 GiB. Move-only.
class AddressableBytes {
 public:
  AddressableBytes() = default;
  // None when no such memory is left. `zeroed_tail` more bytes follow the copy, zero-filled and
  // not counted in size(); they are freed with it.
  static std::optional<AddressableBytes> copy_of(std::span<const std::uint8_t> bytes,
                                                 std::size_t zeroed_tail = 0);
  AddressableBytes(AddressableBytes&& other) noexcept;
  AddressableBytes& operator=(AddressableBytes&& other) noexcept;
  AddressableBytes(const AddressableBytes&) = delete;
  AddressableBytes& operator=(const AddressableBytes&) = delete;
  ~AddressableBytes();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t allocated_ = 0;  // size_ and the zeroed tail
};

// Static scratch memory at a 32-bit address (command images): `size` bytes, allocated once per
// call site and never freed. Null when none is left.
std::uint8_t* addressable_area(std::size_t size);

struct RunningScript {
  // First: host routines take the record's address as their script record.
  alignas(16) std::array<std::uint8_t, kHostBlockSize> block{};

  std::string name;  // the short name, at most 7 bytes
  fs::path path;
  std::optional<fs::path> parent;  // the script that spawned this one
  AddressableBytes image;          // compiled scripts: the file's bytes
  std::uint32_t base_offset = 0;   // III/VC and DE: the pointer value of the code's first byte
  std::int32_t timer_a = 0;        // JavaScript scripts (compiled ones use the host block's)
  std::int32_t timer_b = 0;
  bool trace = false;              // the opcode log
  std::uint8_t was_mission = 0;
  std::uint8_t mission = 0;
  std::vector<std::string> tokens;  // permission tokens

  void* script() { return block.data(); }
  const void* script() const { return block.data(); }
};

// Zero bytes that follow a compiled script's code in its image. The host decodes a command's
// operands wherever the pointer leads, so a file whose last command is cut off (or that has no
// final command) would have it read past the image; instead it reads zeros, which end any
// argument list, and the pass ends the script once its pointer stands in them. Generous beside
// the longest command a host decodes.
inline constexpr std::size_t kCodeGuardBytes = 4096;

// Whether the record's pointer stands at or past the end of its compiled script's code (in the
// guard above): the script ran off its code.
bool past_end_of_code(const RunningScript& record);

// A fresh record: host block zero-filled, `trace` from "LogOpcodes".
RunningScript create();

// Reads the file into the record's image, gives it its identity and sets its initial local
// variables (keys: decimal local indices; numbers truncated to i32). The error (for the
// caller's log line) when the file cannot be read or an index is out of range; a bad key or a
// text value is logged and skipped. Logs "Loaded {path} and created a script with the name
// \"{name}\"".
std::expected<void, std::string> load(RunningScript& record, const fs::path& path, const ScriptIdentity& identity,
                                      const ScriptGlobals& initial);

// ---- operations on any record (the host block) ----------------------------------------------

// Sets the pointer of a runtime record to `address` (and its base, per host).
void set_ip(RunningScript& record, std::uintptr_t address);
// The address of the byte at the instruction pointer.
std::uintptr_t ip_address(const void* script);
// Moves the pointer to an address (keeping the base).
void move_ip(void* script, std::uintptr_t address);
// The pointer field's raw value (an offset or an address).
std::uint32_t ip_field(const void* script);
void set_ip_field(void* script, std::uint32_t value);
// The base instruction pointer (SA family and address hosts); 0 elsewhere.
std::uint32_t base_ip_field(const void* script);

// Bounded by the host's local count; out of range writes "Local variable index is out of
// bounds {index}" on the script log and fails (hosts without locals always fail).
bool set_local(void* script, std::uint32_t index, std::int32_t value);
std::optional<std::int32_t> get_local(const void* script, std::uint32_t index);
// The address of a local's cell; null when out of range.
std::int32_t* local_cell(void* script, std::uint32_t index);

std::uint8_t compare_flag(const void* script);
void set_compare_flag(void* script, bool flag);
// A condition's result through the NOT flag and the AND/OR state.
void update_compare_flag(void* script, bool flag);
std::uint8_t not_flag(const void* script);
void set_not_flag(void* script, bool flag);
std::uint16_t and_or_state(const void* script);
void set_and_or_state(void* script, std::uint16_t state);

std::uint32_t wake_time(const void* script);
void set_wake_time(void* script, std::uint32_t time_ms);
std::int32_t host_timer(const void* script, int which);  // 0: TIMERA, 1: TIMERB
void set_host_timer(void* script, int which, std::int32_t value);

// The gosub stack: false when it is full (push) or empty (pop).
bool push_gosub(void* script, std::uint32_t return_ip);
std::optional<std::uint32_t> pop_gosub(void* script);
std::uint16_t gosub_depth(const void* script);

// The 8 name bytes of the host block (the record's first 8 bytes where it has no name field).
std::string_view host_name_bytes(const void* script);
void write_host_name(void* script, std::string_view name);

// Mission marks (A, and B where the host has it) and the runtime's own memory of them.
void set_mission(RunningScript& record, std::uint8_t on);

// The pointer's distance from the start of the code, for log lines of runtime records.
std::uint32_t log_offset(const RunningScript& record);

// ---- the script log ------------------------------------------------------------------------

// What a script-log line shows of a record: its name (up to the first zero byte, at most 8
// bytes) and the offset of its instruction pointer.
struct ScriptLogView {
  std::string_view name_bytes;
  std::uint64_t offset = 0;
};
// "[\"{name}\"] {offset, at least 6 digits}: {text}" (pure).
std::string script_log_line(const ScriptLogView& view, std::string_view text);
// A record the runtime may not have created, by the rules of `host`.
ScriptLogView any_record_view(utils::HostId host, std::string_view name_bytes, std::uint32_t ip,
                              std::uint32_t base_ip);
ScriptLogView any_record_view(const void* script);
ScriptLogView own_view(const RunningScript& record);

// Lines about runtime records (their own name and log offset). Built only when logged.
void script_info(const RunningScript& record, std::string_view text);
void script_warn(const RunningScript& record, std::string_view text);
void script_error(const RunningScript& record, std::string_view text);
void script_line(log::Level level, const ScriptLogView& view, std::string_view text);
// The error line for any record, the host's own included.
void script_error_any(const void* script, std::string_view text);

// Marks the runtime record whose command this thread runs, for the span of the command: a line
// about the opaque record a handler was given then names the runtime's script by its own name
// (a JavaScript script's host block carries none).
class RunningCommand {
 public:
  explicit RunningCommand(const RunningScript& record);
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

 private:
  const RunningScript* previous_;
};
// The opcode log: before a command runs, when the record traces. The command's name, or its
// opcode as 4 upper-case hexadecimal digits when no name is known.
void trace_command(const RunningScript& record, std::string_view name);
void trace_command(const RunningScript& record, std::uint16_t opcode);

// ---- arguments and results (the host's decoding and the plug-in encoding) ------------------

// Operand codes of the plug-in encoding.
inline constexpr std::uint8_t kPluginFloat = 23, kPluginInt = 24, kPluginText = 25;

// The host's decoding of the next `count` arguments into ScriptParams [0, count). An error when
// the host has none (or on an architecture without host code).
std::expected<void, std::string> collect(void* script, int count);
// ScriptParams [index]: 0 when the host has no ScriptParams.
std::uint32_t script_param(int index);
void set_script_param(int index, std::uint32_t value);

// One argument each, moving the pointer past it; both encodings. On a host without decoding
// (or an operand it cannot decode) the fault is reported on the script's log, once per command,
// and a neutral value returned: 0, 0.0, an empty text, nothing stored.
std::int32_t get_int_param(void* script);
float get_float_param(void* script);
// strncpy semantics into `buffer` of `size` bytes.
void get_string_param(void* script, char* buffer, std::int32_t size);
// Stores a result into the next argument (a variable, or a plug-in output slot).
void set_int_param(void* script, std::int32_t value);
void set_float_param(void* script, float value);
void set_string_param(void* script, std::string_view text);
// Starts a command's fault report afresh (the handler of the next command may report again);
// called on the command's thread before its handler runs.
void begin_argument_faults();
// Tests for, and consumes, the end-of-arguments code.
bool is_end_of_arguments(void* script);
// Moves the pointer past the next argument, a result variable, without writing it: a command
// that fails before storing its result leaves the script at its next command, not inside this
// one.
void skip_result(void* script);

// ---- host routines ---------------------------------------------------------------------------

// CRunningScript::GetPointerToScriptVariable (record, kind); none without the routine.
std::optional<std::uintptr_t> pointer_to_script_variable(void* script, std::uint8_t kind);
// CRunningScript::ReadTextLabelFromScript (record, buffer, size); false without the routine.
bool read_text_label(void* script, char* buffer, std::uint8_t size);

// ---- running a command ----------------------------------------------------------------------

// A handler's byte: -1, 0 and 1 as they are, anything else Halt.
CommandResult command_result(std::int32_t value);

// Runs the command at the record's pointer: the runtime's commands (with their permission),
// its interpreter commands, then the host's command groups (or the host's own single-command
// step when compiled scripts are delegated). `name` only names the command in the opcode log.
CommandResult process_one_command(RunningScript& record, std::optional<std::string_view> name = std::nullopt);

// A command of the host's own scripts, offered to the runtime first (the replacement of the
// host's single-command step): the runtime's commands, then the host's groups. Returns the
// handler's byte.
std::int8_t dispatch_host_command(void* script);

}  // namespace kivo::runtime::record
