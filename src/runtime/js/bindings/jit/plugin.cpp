// The plug-in encoding: each value behind its code byte, outputs as reserved cells the handler
// fills in place (see record::set_int_param and friends), read back in order with a cursor.
#include <cstring>

#include <fmt/format.h>

#include "runtime/js/bindings/jit/builders.h"
#include "utils/log.h"

namespace kivo::runtime::js::jit {
namespace {

using record::kPluginFloat;
using record::kPluginInt;
using record::kPluginText;

// A text argument: at most 127 bytes and its zero. A text output: 128 reserved bytes.
constexpr std::size_t kTextArgument = 127;
constexpr std::size_t kTextOutput = 128;

class PluginBuilder final : public CommandBuilder {
 public:
  // Writing begins at `start` itself, with no bytes kept for a command number ahead of the
  // operands: execute() finds the handler by name.
  PluginBuilder(const definitions::Command& command, record::RunningScript& record, std::size_t start)
      : name_(command.name), record_(record), area_(command_area()), start_(start), at_(start) {}

  Status write_int(std::int32_t value) override { return put(kPluginInt, &value, sizeof value); }
  Status write_float(float value) override { return put(kPluginFloat, &value, sizeof value); }

  // The plug-in encoding has no form for these: the argument is dropped.
  Status write_int_pointer(std::int32_t) override { return {}; }
  Status write_float_pointer(float) override { return {}; }
  Status write_int_global(std::int32_t) override { return {}; }

  // A longer text is cut, not refused: 200 bytes go in as the code, the first 127 bytes and a
  // zero, 129 bytes in all.
  Status write_string(std::string_view text) override {
    const std::size_t length = std::min(text.size(), kTextArgument);
    // The whole argument is checked before its first byte goes in, so a failure leaves at_ where
    // it was.
    if (!fits(1 + length + 1)) return std::unexpected(does_not_fit(name_));
    area_[at_++] = kPluginText;
    std::memcpy(area_ + at_, text.data(), length);
    at_ += length;
    area_[at_++] = 0;
    return {};
  }

  // Three floats, each a code byte and 4 value bytes: with all 15 checked here, no put() below can
  // fail halfway, and their results need no look.
  Status write_vector3(float x, float y, float z) override {
    if (!fits(3 * 5)) return std::unexpected(does_not_fit(name_));
    for (float value : {x, y, z}) put(kPluginFloat, &value, sizeof value);
    return {};
  }

  // The first output cell will start here, so this has to run after the last input and before the
  // first output is reserved.
  Status end_inputs() override {
    cursor_ = at_;
    return {};
  }

  Status output_int() override { return reserve(kPluginInt, 4); }
  Status output_float() override { return reserve(kPluginFloat, 4); }
  Status output_string() override { return reserve(kPluginText, kTextOutput); }
  // Nothing is reserved for a vector: such an output cannot be read back.
  Status output_vector(int) override { return {}; }

  // The slot is ignored: outputs must be read once each, in the order they were reserved and with
  // the matching type, since the cursor only moves forward.
  std::expected<std::int32_t, std::string> read_int(int) override {
    std::int32_t value = 0;
    if (!take(&value, sizeof value)) return std::unexpected(missing_output());
    return value;
  }

  std::expected<float, std::string> read_float(int) override {
    float value = 0;
    if (!take(&value, sizeof value)) return std::unexpected(missing_output());
    return value;
  }

  std::expected<std::string, std::string> read_string(int) override {
    if (cursor_ + 1 + kTextOutput > at_) return std::unexpected(missing_output());
    const auto* text = reinterpret_cast<const char*>(area_ + cursor_ + 1);
    // The length is bounded because a handler may fill all 128 bytes and leave no zero.
    std::string value(text, strnlen(text, kTextOutput));
    // The cursor passes the whole reservation, however short the text was.
    cursor_ += 1 + kTextOutput;
    return value;
  }

  Status end_arguments() override {
    if (!fits(1)) return std::unexpected(does_not_fit(name_));
    area_[at_++] = 0;
    return {};
  }

  std::uintptr_t image_start() const override { return reinterpret_cast<std::uintptr_t>(area_ + start_); }

  std::expected<CommandResult, std::string> execute(const definitions::Command&) override {
    record::trace_command(record_, name_);
    // The handler takes its operands from the script's instruction pointer, so that must be at the
    // image before the call.
    record::set_ip(record_, image_start());
    const Runtime* runtime_record = runtime();
    if (!runtime_record || !runtime_record->plugin_commands.contains(name_)) {
      record::script_error(record_, fmt::format("Command {} has no plug-in handler", name_));
      return CommandResult::Error;
    }
    // Has to stay a named local: it lasts until the handler has returned and its result has been
    // converted.
    const record::RunningCommand running(record_);
    return record::command_result(runtime_record->plugin_commands.call(name_, record_.script()));
  }

 private:
  // Offsets count from the start of the area, not of the image, so the bytes before start_ use up
  // room too.
  bool fits(std::size_t bytes) const { return at_ + bytes <= kCommandAreaSize; }

  Status put(std::uint8_t code, const void* value, std::size_t size) {
    if (!fits(1 + size)) return std::unexpected(does_not_fit(name_));
    area_[at_++] = code;
    std::memcpy(area_ + at_, value, size);
    at_ += size;
    return {};
  }

  // The code and zeroed room for the handler's value.
  Status reserve(std::uint8_t code, std::size_t size) {
    if (!fits(1 + size)) return std::unexpected(does_not_fit(name_));
    area_[at_++] = code;
    std::memset(area_ + at_, 0, size);
    at_ += size;
    return {};
  }

  // Skips the code byte unchecked and copies the value. With one int input and one int output from
  // offset 0, the cursor starts at 5 and the end mark brings at_ to 11: the first read needs 10
  // and passes, a second needs 15 and fails, leaving the cursor in place.
  bool take(void* value, std::size_t size) {
    if (cursor_ + 1 + size > at_) return false;
    std::memcpy(value, area_ + cursor_ + 1, size);
    cursor_ += 1 + size;
    return true;
  }

  std::string missing_output() const { return fmt::format("Command {} has no further output", name_); }

  // A view only: the command's name must outlive the builder.
  std::string_view name_;
  record::RunningScript& record_;
  std::uint8_t* area_;
  std::size_t start_;
  // Next free byte; after end_arguments() it is one past the end mark.
  std::size_t at_;
  std::size_t cursor_ = 0;
};

}  // namespace

std::unique_ptr<CommandBuilder> make_plugin_builder(const definitions::Command& command,
                                                    record::RunningScript& record, std::size_t start) {
  return std::make_unique<PluginBuilder>(command, record, start);
}

}  // namespace kivo::runtime::js::jit
