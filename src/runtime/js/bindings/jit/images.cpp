// The scratch areas, the image offset, and the choice of a builder per call.
#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "runtime/js/bindings/jit/builders.h"

namespace kivo::runtime::js::jit {
namespace {

// Written by the driving thread between passes and by the script holding the turn; the turn
// hand-over orders them, the atomic only keeps the race detector's view simple.
std::atomic<std::uint32_t> g_image_offset{0};

}  // namespace

// Allocated on the first call. A null result is kept as well, so a failed allocation is not tried
// again.
std::uint8_t* command_area() {
  static std::uint8_t* const area = record::addressable_area(kCommandAreaSize);
  return area;
}

std::uint8_t* stories_area() {
  static std::uint8_t* const area = record::addressable_area(kCommandAreaSize);
  return area;
}

std::uint8_t* string_buffer() {
  static std::uint8_t* const buffer = record::addressable_area(kStringBufferSize);
  return buffer;
}

std::uint32_t image_offset() { return g_image_offset.load(std::memory_order_relaxed); }

void reset_image_offset() { g_image_offset.store(0, std::memory_order_relaxed); }

std::string does_not_fit(std::string_view name) {
  return fmt::format("Command {} does not fit in the {}-byte command area", name, kCommandAreaSize);
}

std::string not_supported(std::string_view what, std::string_view name) {
  return fmt::format("{} of command {} are not supported on this host", what, name);
}

std::string too_many_outputs(std::string_view name) {
  return fmt::format("Command {} has more outputs than the record has locals", name);
}

void write_label(std::uint8_t* at, std::string_view text) {
  // Zeroing first supplies the padding and the final zero: "ABCDEFGHIJ" is stored as "ABCDEFG" and
  // a zero.
  std::memset(at, 0, kLabelSize);
  std::memcpy(at, text.data(), std::min(text.size(), kLabelSize - 1));
}

CommandResult run_with_mission_mark(record::RunningScript& record, const definitions::Command& command) {
  // True only for a record that started as a mission and has since cleared its mark. A record
  // still marked runs the command unchanged, and one that never was a mission is not given the
  // mark.
  const bool mark = record.was_mission != 0 && record.mission == 0 && command.name == "MISSION_HAS_FINISHED";
  if (mark) record::set_mission(record, 1);
  const CommandResult result = record::process_one_command(record, command.name);
  if (mark) record::set_mission(record, 0);
  return result;
}

// `word` must be the address of four readable and writable bytes that stay valid for the object's
// lifetime. The old value is saved before the new one goes in.
HostWordSwap::HostWordSwap(std::uintptr_t word, std::uint32_t value) : word_(word) {
  std::memcpy(&saved_, reinterpret_cast<const void*>(word_), sizeof saved_);
  std::memcpy(reinterpret_cast<void*>(word_), &value, sizeof value);
}

// Writes the saved value back without looking at the current one, so a change made to the word
// during the command is dropped.
HostWordSwap::~HostWordSwap() { std::memcpy(reinterpret_cast<void*>(word_), &saved_, sizeof saved_); }

std::expected<BuilderKind, std::string> builder_kind(const definitions::Command& command) {
  // Asked before the host's rules and the opcode check, so a plug-in's command needs no opcode and
  // wins on every host.
  if (const Runtime* record = runtime(); record && record->plugin_commands.contains(command.name))
    return BuilderKind::Plugin;
  BuilderKind kind = BuilderKind::Bytecode;
  switch (record::active_rules().command_image) {
    case record::CommandImage::Bytecode:
      break;
    case record::CommandImage::Stories:
      kind = BuilderKind::Stories;
      break;
    // Natives are called by name: no opcode needed.
    case record::CommandImage::NativeContext:
      return BuilderKind::Rage;
    case record::CommandImage::LuaStack:
      return BuilderKind::Lua;
  }
  // Only the two bytecode kinds get this far, and both images start with the opcode.
  if (!command.id)
    return std::unexpected(fmt::format("Command {} is not supported by any available plugin.", command.name));
  return kind;
}

std::expected<std::unique_ptr<CommandBuilder>, std::string> begin_image(BuilderKind kind,
                                                                       const definitions::Command& command,
                                                                       record::RunningScript& record) {
  switch (kind) {
    case BuilderKind::Rage:
      return make_rage_builder(command, record);
    case BuilderKind::Lua:
      return make_lua_builder(command, record);
    case BuilderKind::Plugin:
    case BuilderKind::Bytecode:
    case BuilderKind::Stories:
      break;
  }
  // The plug-in encoding shares the command area with the host's bytecode. It starts at the
  // current offset, neither moving it nor writing an opcode first.
  std::uint8_t* area = kind == BuilderKind::Stories ? stories_area() : command_area();
  if (!area) return std::unexpected(fmt::format("Command {}: no memory for its command image", command.name));
  if (kind == BuilderKind::Plugin) return make_plugin_builder(command, record, image_offset());

  // Moved before the start is read: after a reset the first positional call starts at byte 1, the
  // next at 2. Other calls start at the current offset and overwrite the image before them.
  if (command.attrs.is_positional) g_image_offset.fetch_add(1, std::memory_order_relaxed);
  const std::size_t start = image_offset();
  // Leaves room for the opcode, which the builders rely on when they begin at `start + 2`. The
  // last start that passes is 2046.
  if (start + 2 > kCommandAreaSize) return std::unexpected(does_not_fit(command.name));
  // `builder_kind` gives an error for a bytecode command without an id, so the 0 is not reached
  // with a kind taken from there.
  const std::uint16_t opcode = command.id.value_or(0);
  std::memcpy(area + start, &opcode, sizeof opcode);
  if (kind == BuilderKind::Stories) return make_stories_builder(command, record, start);
  return make_bytecode_builder(command, record, start);
}

}  // namespace kivo::runtime::js::jit
