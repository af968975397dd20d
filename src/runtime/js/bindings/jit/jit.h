// Command images for `native`: the builders that encode one JavaScript command call in the form
// the host runs it in (the host's own bytecode, the Stories bytecode, a native call context on
// GTA IV, a Lua stack on Bully, or the plug-in encoding), run it on the calling script's record
// and read its outputs back.
//
// A builder lives for one call. Images are written straight into static scratch areas at 32-bit
// addresses (a record's instruction pointer holds 32 bits) and run in place; the areas, the
// string output buffer, the GTA IV cells and the image offset are used by one call at a time:
// the caller holds its script's turn (see `hold_turn`) from the first write to the last read.
// Host words a builder points at its image or script while the command runs (the Stories script
// space base, GTA IV's running thread, Bully's script manager) hold their own values again when
// `execute` returns, whatever the outcome.
//
// Every operation returns an error value instead of throwing; the caller turns the text into
// the script's exception.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "definitions/definitions.h"
#include "runtime/record/record.h"

namespace kivo::runtime::js::jit {

inline constexpr std::size_t kCommandAreaSize = 2048;
inline constexpr std::size_t kStringBufferSize = 1024;

using Status = std::expected<void, std::string>;

class CommandBuilder {
 public:
  virtual ~CommandBuilder() = default;

  virtual Status write_int(std::int32_t value) = 0;
  virtual Status write_int_pointer(std::int32_t value) = 0;
  virtual Status write_float(float value) = 0;
  virtual Status write_float_pointer(float value) = 0;
  virtual Status write_string(std::string_view text) = 0;
  virtual Status write_vector3(float x, float y, float z) = 0;
  // `index`: a global variable's index.
  virtual Status write_int_global(std::int32_t index) = 0;
  virtual Status end_inputs() = 0;
  virtual Status output_int() = 0;
  virtual Status output_float() = 0;
  virtual Status output_string() = 0;
  virtual Status output_vector(int components) = 0;
  // After `execute`: the output of slot `slot` (the first output is slot 0, a vector takes three).
  virtual std::expected<std::int32_t, std::string> read_int(int slot) = 0;
  virtual std::expected<float, std::string> read_float(int slot) = 0;
  virtual std::expected<std::string, std::string> read_string(int slot) = 0;
  virtual Status end_arguments() = 0;
  // Where the image starts: the record's instruction pointer is set here to run it.
  virtual std::uintptr_t image_start() const = 0;
  virtual std::expected<CommandResult, std::string> execute(const definitions::Command& command) = 0;
};

// The bytecode area (2048 bytes), the stories area (2048 bytes, reLCS and reVCS) and the string
// output buffer (1024 bytes), allocated once and kept for the process; null when no memory at a
// 32-bit address is left.
std::uint8_t* command_area();
std::uint8_t* stories_area();
std::uint8_t* string_buffer();

// The byte offset in the area where the next image starts. Every per-frame pass over the
// JavaScript scripts resets it before any script has its turn; each call of a positional command
// moves it on by one, so that such calls in one frame run at distinct addresses.
std::uint32_t image_offset();
void reset_image_offset();

// Which builder a call of `command` takes: a plug-in's handler wins; otherwise the host's kind
// from its rules row. The error when a command for the host's bytecode (or the Stories bytecode)
// has no opcode. Reads no script state: it comes before the arguments.
enum class BuilderKind : std::uint8_t { Plugin, Bytecode, Stories, Rage, Lua };
std::expected<BuilderKind, std::string> builder_kind(const definitions::Command& command);

// The builder for one call on `record`, its image begun (for either bytecode: the image offset
// moved for a positional command and the opcode written; on GTA IV the native call context
// cleared; on Bully a Lua state opened, closed again when the builder is dropped). The error
// when an area is full or missing, or when the host lacks what the builder needs.
std::expected<std::unique_ptr<CommandBuilder>, std::string> begin_image(BuilderKind kind,
                                                                       const definitions::Command& command,
                                                                       record::RunningScript& record);

// ---- native maps (GTA IV, Bully) ---------------------------------------------------------------
//
// On GTA IV and Bully a command is a native function of the host, called by its name: the map
// gives its address. Its source is embedded JSON (name -> hexadecimal text), chosen by host and,
// on GTA IV, by the executable's version; GTA IV's values count from the executable's image base.
// A host without a source gets an empty map, and every command there fails with "Can't find
// {name} address".

// Native name (exact) -> address.
struct NativeNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using NativeMap = std::unordered_map<std::string, std::uintptr_t, NativeNameHash, std::equal_to<>>;

using ExecutableVersion = std::array<std::uint16_t, 4>;

// What picks a map: the host, its executable's file version and image base.
struct NativeMapFacts {
  utils::HostId host = utils::HostId::Unknown;
  std::optional<ExecutableVersion> version;
  std::uintptr_t image_base = 0;
};

// A source's text by its id ("bully", "gta_iv_1.2.0.43", "gta_iv_1.2.0.59"); none when missing.
using NativeSources = std::function<std::optional<std::string_view>(std::string_view id)>;
// The sources built into the module.
std::optional<std::string_view> embedded_native_source(std::string_view id);

// Builds the map for `facts` from `sources`. A source that is not a JSON object of texts logs
// "Failed to deserialize native map: {error}" and gives an empty map; a value that is not a
// hexadecimal 32-bit number logs "{name}: {error}" and is left out.
NativeMap build_native_map(const NativeMapFacts& facts, const NativeSources& sources = embedded_native_source);

// The address of a native of the process's host, the map built on the first call (the first
// concurrent callers wait for it); none when the map does not have the name. Any thread.
std::optional<std::uintptr_t> native_address(std::string_view name);
// A command's native as a call needs it: when found, the call is traced for the script; when
// not, the script's log gets "Can't find {name} address" (the command then ends in Error).
std::optional<std::uintptr_t> native_for_call(record::RunningScript& record, std::string_view name);
// Tests: looks names up in `map` instead (null: the process's own again); returns the previous.
const NativeMap* set_native_map_for_tests(const NativeMap* map);

// ---- the host objects of a script thread (GTA IV, Bully) -----------------------------------
//
// The host's natives expect a script of its own around them: on GTA IV a host script thread
// (GtaThread) built in the record's host block, after the host's allocator was set up for the
// calling thread (MemAllocator::Init); on Bully a LuaScript in storage the thread owns. A script
// thread starts them on its first turn and ends them on its way out; nothing on other hosts.
// Host code runs only in a turn: both are called on the script's own thread while it holds it.

// The error (for the script log) when the host lacks a function; then nothing was started and
// the script's commands on these hosts fail.
std::expected<void, std::string> start_host_objects(record::RunningScript& record);
// GTA IV: GtaThread::Kill on the record, only `in_turn` (a script whose turn was taken from it
// may not run host code; its host thread is left as it is). Frees the thread's storage. Nothing
// when none were started.
void end_host_objects(bool in_turn);

}  // namespace kivo::runtime::js::jit
