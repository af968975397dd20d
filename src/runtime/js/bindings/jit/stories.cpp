// The Stories bytecode (reLCS, reVCS): one command with its operands in the stories area, run by
// the host's command step with the host's script space base pointed at the image, so that the
// record's instruction pointer 0 is the image's first byte. Outputs land in the record's locals.
#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "hooks/interfaces/interfaces.h"
#include "runtime/js/bindings/jit/builders.h"

namespace kivo::runtime::js::jit {
namespace {

// Operand codes of the Stories encoding.
constexpr std::uint8_t kEnd = 0, kInt32 = 6, kFloat = 9, kText = 10;
// A local variable is one byte: this plus its index.
constexpr std::uint8_t kLocalLcs = 12, kLocalVcs = 13;

class StoriesBuilder final : public CommandBuilder {
 public:
  StoriesBuilder(const definitions::Command& command, record::RunningScript& record, std::size_t start)
      : name_(command.name),
        record_(record),
        rules_(record::active_rules()),
        area_(stories_area()),
        start_(start),
        at_(start + 2),
        vcs_(rules_.host == utils::HostId::ReVCS) {}

  Status write_int(std::int32_t value) override { return put(kInt32, value); }
  Status write_float(float value) override { return put(kFloat, value); }

  Status write_vector3(float x, float y, float z) override {
    if (!fits(3 * 5)) return std::unexpected(does_not_fit(name_));
    for (float value : {x, y, z}) (void)put(kFloat, value);
    return {};
  }

  Status write_string(std::string_view text) override {
    if (vcs_) {
      // The host reads up to the zero: a text's own zero would end it early and leave the rest
      // to be read as operands.
      text = text.substr(0, text.find('\0'));
      if (!fits(1 + text.size() + 1)) return std::unexpected(does_not_fit(name_));
      area_[at_++] = kText;
      std::memcpy(area_ + at_, text.data(), text.size());
      at_ += text.size();
      area_[at_++] = 0;
      return {};
    }
    if (!fits(kLabelSize)) return std::unexpected(does_not_fit(name_));
    write_label(area_ + at_, text);
    at_ += kLabelSize;
    return {};
  }

  Status write_int_pointer(std::int32_t) override { return std::unexpected(not_supported("Pointer arguments", name_)); }
  Status write_float_pointer(float) override { return std::unexpected(not_supported("Pointer arguments", name_)); }
  Status write_int_global(std::int32_t) override { return std::unexpected(not_supported("Global arguments", name_)); }

  Status end_inputs() override {
    next_local_ = 0;
    return {};
  }

  Status output_int() override {
    // the host may store fewer bytes than a whole cell
    if (!record::set_local(record_.script(), next_local_, 0)) return std::unexpected(too_many_outputs(name_));
    return output();
  }

  Status output_float() override {
    // Never a local the record does not have: the host would store past them.
    if (next_local_ >= rules_.places.local_count) return std::unexpected(too_many_outputs(name_));
    return output();
  }

  Status output_string() override { return std::unexpected(not_supported("Text outputs", name_)); }
  Status output_vector(int) override { return std::unexpected(not_supported("Vector outputs", name_)); }

  std::expected<std::int32_t, std::string> read_int(int slot) override {
    const auto value = slot < 0 ? std::nullopt : record::get_local(record_.script(), static_cast<std::uint32_t>(slot));
    if (!value) return std::unexpected(fmt::format("Command {} has no output in slot {}", name_, slot));
    return *value;
  }

  std::expected<float, std::string> read_float(int slot) override {
    const auto value = read_int(slot);
    if (!value) return std::unexpected(value.error());
    return std::bit_cast<float>(*value);
  }

  std::expected<std::string, std::string> read_string(int) override {
    return std::unexpected(not_supported("Text outputs", name_));
  }

  Status end_arguments() override {
    if (!fits(1)) return std::unexpected(does_not_fit(name_));
    area_[at_++] = kEnd;
    return {};
  }

  std::uintptr_t image_start() const override { return reinterpret_cast<std::uintptr_t>(area_ + start_); }

  std::expected<CommandResult, std::string> execute(const definitions::Command& command) override {
    // The host finds its script space through this word: while the command runs it is the image.
    const hooks::Address base_word = hooks::host_interface().data.script_space;
    if (base_word == 0)
      return std::unexpected(fmt::format("Command {} can't run: the host has no CTheScripts::ScriptSpace", name_));
    const HostWordSwap base(base_word, static_cast<std::uint32_t>(image_start()));
    record::set_ip(record_, image_start());
    return run_with_mission_mark(record_, command);
  }

 private:
  bool fits(std::size_t bytes) const { return at_ + bytes <= kCommandAreaSize; }

  template <typename T>
  Status put(std::uint8_t code, T value) {
    if (!fits(1 + sizeof value)) return std::unexpected(does_not_fit(name_));
    area_[at_++] = code;
    std::memcpy(area_ + at_, &value, sizeof value);
    at_ += sizeof value;
    return {};
  }

  Status output() {
    if (!fits(1)) return std::unexpected(does_not_fit(name_));
    area_[at_++] = static_cast<std::uint8_t>((vcs_ ? kLocalVcs : kLocalLcs) + next_local_);
    ++next_local_;
    return {};
  }

  std::string_view name_;
  record::RunningScript& record_;
  const record::HostRules& rules_;
  std::uint8_t* area_;
  std::size_t start_;
  std::size_t at_;
  bool vcs_;
  std::uint16_t next_local_ = 0;
};

}  // namespace

std::unique_ptr<CommandBuilder> make_stories_builder(const definitions::Command& command,
                                                     record::RunningScript& record, std::size_t start) {
  return std::make_unique<StoriesBuilder>(command, record, start);
}

}  // namespace kivo::runtime::js::jit
