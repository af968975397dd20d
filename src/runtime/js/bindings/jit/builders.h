// The builders of this folder, made by `begin_image`, and what they share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/js/bindings/jit/jit.h"

namespace kivo::runtime::js::jit {

// The host's bytecode; `start`: where the image (its opcode word, already written) begins.
std::unique_ptr<CommandBuilder> make_bytecode_builder(const definitions::Command& command,
                                                      record::RunningScript& record, std::size_t start);
// The Stories bytecode in the stories area, from `start` (the opcode word already written).
std::unique_ptr<CommandBuilder> make_stories_builder(const definitions::Command& command,
                                                     record::RunningScript& record, std::size_t start);
// The plug-in encoding, from `start`.
std::unique_ptr<CommandBuilder> make_plugin_builder(const definitions::Command& command,
                                                    record::RunningScript& record, std::size_t start);
// A GTA IV native call context over the static cells, cleared; the error when no memory at a
// 32-bit address is left for them.
std::expected<std::unique_ptr<CommandBuilder>, std::string> make_rage_builder(const definitions::Command& command,
                                                                             record::RunningScript& record);
// A Bully Lua stack over a state from the host's lua_open; the error when the host has none.
std::expected<std::unique_ptr<CommandBuilder>, std::string> make_lua_builder(const definitions::Command& command,
                                                                            record::RunningScript& record);

// "Command {name} does not fit in the 2048-byte command area".
std::string does_not_fit(std::string_view name);
// "{what} of command {name} are not supported on this host".
std::string not_supported(std::string_view what, std::string_view name);
// "Command {name} has more outputs than the record has locals".
std::string too_many_outputs(std::string_view name);

// The text label of the III/VC-era encodings (the host's and the Stories' on reLCS): 8 bytes
// inline, cut to 7 and padded with zeros, so the last is always zero.
inline constexpr std::size_t kLabelSize = 8;
void write_label(std::uint8_t* at, std::string_view text);

// Runs the image at the record's pointer. MISSION_HAS_FINISHED only resets what a mission set up
// when the record is a mission script: one that cleared its own mark still gets the clean-up it
// asked for, marked for the span of the command.
CommandResult run_with_mission_mark(record::RunningScript& record, const definitions::Command& command);

// A 32-bit host word set for the span of a command and given its own value back when this ends,
// on every path out of `execute`.
class HostWordSwap {
 public:
  HostWordSwap(std::uintptr_t word, std::uint32_t value);
  ~HostWordSwap();
  HostWordSwap(const HostWordSwap&) = delete;
  HostWordSwap& operator=(const HostWordSwap&) = delete;

 private:
  std::uintptr_t word_;
  std::uint32_t saved_;
};

// The calling thread's host objects (see start_host_objects): the record whose GTA IV host
// thread it built (null: none) and the address of its Bully LuaScript (0: none).
const void* thread_host_thread();
std::uintptr_t thread_lua_script();

// The built-in native map sources (generated from natives/*.json).
struct EmbeddedNativeSource {
  std::string_view id;
  std::string_view text;
};
std::span<const EmbeddedNativeSource> embedded_native_sources();

}  // namespace kivo::runtime::js::jit
