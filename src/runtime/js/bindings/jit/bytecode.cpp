// The host's own bytecode: one command with its operands, run by the command step of the host
// (or of the runtime) on the calling script's record; outputs land in the record's locals.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "config/config.h"
#include "runtime/js/bindings/jit/builders.h"
#include "utils/utils.h"

namespace kivo::runtime::js::jit {
namespace {

// Operand codes of the host's bytecode.
constexpr std::uint8_t kEnd = 0, kInt32 = 1, kGlobal = 2, kLocal = 3, kFloat = 6, kSizedText = 14,
                       kLocalText16 = 17;
// A 16-byte text variable spans four locals.
constexpr std::uint16_t kText16Locals = 4;
// Outputs of one command; the hosts' records have at most 40 locals.
constexpr std::size_t kMaxOutputs = 64;

// v x 16 as the host's fixed-point i16: clamped, truncated toward zero, NaN 0.
std::int16_t fixed_point(float value) {
  // The range checks come before the cast because converting an out-of-range or NaN double to an
  // integer is undefined. 2.3 gives 36.8 and is stored as 36; 2048.0 gives 32768 and is stored as
  // 32767.
  const double scaled = static_cast<double>(value) * 16.0;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<std::int16_t>(scaled);
}

// Appends one command to the area at `at_`, behind the opcode word that `begin_image` wrote. The
// order is inputs, `end_inputs`, outputs, `end_arguments` where the list needs closing, `execute`,
// then the reads. Each output call writes a reference to a local and notes that local in
// `slot_locals_`, which is how a read finds the result after the run. An integer input of 5
// becomes the bytes 1, 5, 0, 0, 0.
class BytecodeBuilder final : public CommandBuilder {
 public:
  // The area must exist and hold the opcode at `start`; `begin_image` checks both. A command
  // without an id counts as 0 here, which can't reach a nonzero threshold, so it is never taken
  // for an extension command.
  BytecodeBuilder(const definitions::Command& command, record::RunningScript& record, std::size_t start)
      : name_(command.name),
        record_(record),
        rules_(record::active_rules()),
        area_(command_area()),
        start_(start),
        at_(start + 2),
        extension_(config::cs_delegated() && rules_.extension_threshold != 0 &&
                   command.id.value_or(0) >= rules_.extension_threshold) {}

  Status write_int(std::int32_t value) override { return put(kInt32, value); }

  Status write_int_pointer(std::int32_t) override { return no_pointers(); }

  Status write_float(float value) override {
    // The operand code is the same for both forms; only the host's rules tell how many bytes
    // follow. 1.5 is written as the 16-bit value 24 here, and as its four float bytes below.
    if (rules_.fixed_point_floats) return put(kFloat, fixed_point(value));
    return put(kFloat, value);
  }

  Status write_float_pointer(float) override { return no_pointers(); }

  Status write_string(std::string_view text) override {
    // The length goes into a single byte, hence the limit of 255, and no terminator follows the
    // text: "ABC" takes five bytes, 14, 3 and the letters.
    if (rules_.sa_family || extension_) {
      if (text.size() > 255)
        return std::unexpected(fmt::format("Text argument of command {} is longer than 255 bytes", name_));
      if (!fits(2 + text.size())) return std::unexpected(does_not_fit(name_));
      area_[at_++] = kSizedText;
      area_[at_++] = static_cast<std::uint8_t>(text.size());
      std::memcpy(area_ + at_, text.data(), text.size());
      at_ += text.size();
      return {};
    }
    // A label has no operand code in front of it, and a text that is too long is cut, not refused.
    if (!fits(kLabelSize)) return std::unexpected(does_not_fit(name_));
    write_label(area_ + at_, text);
    at_ += kLabelSize;
    return {};
  }

  Status write_vector3(float x, float y, float z) override {
    // Three separate float operands. When one fails, those before it stay in the area, so the
    // image must not be run after an error.
    for (float value : {x, y, z})
      if (Status written = write_float(value); !written) return written;
    return {};
  }

  Status write_int_global(std::int32_t index) override {
    // The operand is a byte offset with four bytes per variable: index 10 is written as 40. The
    // product is taken unsigned to keep overflow defined, and its low 16 bits are stored.
    return put(kGlobal, static_cast<std::uint16_t>(static_cast<std::uint32_t>(index) * 4));
  }

  Status end_inputs() override {
    // Outputs fill the record's locals from 0 upwards, in the order they are declared.
    next_local_ = 0;
    return {};
  }

  Status output_int() override {
    // the host may store fewer bytes than a whole cell
    if (!record::set_local(record_.script(), next_local_, 0)) return std::unexpected(too_many_outputs(name_));
    return output(kLocal, 1);
  }

  Status output_float() override { return output(kLocal, 1); }

  Status output_string() override {
    // The text itself lands in the locals, so four are reserved: with a text output at local 0,
    // the next output goes to local 4.
    if (!extension_) return output(kLocalText16, kText16Locals);
    // The other extension library writes a text result through the address in the variable.
    std::uint8_t* buffer = string_buffer();
    if (!buffer) return std::unexpected(fmt::format("Command {}: no memory for its text output", name_));
    // Cleared before the run so that a command that writes nothing reads back as an empty text,
    // not as the result of an earlier call.
    std::memset(buffer, 0, kStringBufferSize);
    const auto address = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(buffer));
    if (!record::set_local(record_.script(), next_local_, address)) return std::unexpected(too_many_outputs(name_));
    return output(kLocal, 1);
  }

  Status output_vector(int) override {
    return std::unexpected(fmt::format("Vector outputs of command {} are not supported on this host", name_));
  }

  std::expected<std::int32_t, std::string> read_int(int slot) override {
    // A slot is the position of an output, not the number of its local: behind a 16-byte text in
    // slot 0, slot 1 is local 4.
    const auto local = local_of(slot);
    if (!local) return std::unexpected(local.error());
    const auto value = record::get_local(record_.script(), *local);
    if (!value) return std::unexpected(missing_output(slot));
    return *value;
  }

  std::expected<float, std::string> read_float(int slot) override {
    const auto value = read_int(slot);
    if (!value) return std::unexpected(value.error());
    // The local holds the float's bits, so they are reinterpreted, not converted: 0x3F800000 reads
    // as 1.0.
    return std::bit_cast<float>(*value);
  }

  std::expected<std::string, std::string> read_string(int slot) override {
    const auto local = local_of(slot);
    if (!local) return std::unexpected(local.error());
    std::string_view text;
    if (extension_) {
      const auto address = record::get_local(record_.script(), *local);
      if (!address) return std::unexpected(missing_output(slot));
      // Widened through the unsigned type: an address with its top bit set is a negative i32 and
      // would otherwise be sign-extended where pointers are wider.
      const auto* at = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(*address)));
      if (!at) return std::string();
      // Our own buffer is bounded; an address the command put there instead is the host's text.
      const bool own = reinterpret_cast<const std::uint8_t*>(at) == string_buffer();
      text = std::string_view(at, own ? strnlen(at, kStringBufferSize) : std::strlen(at));
    } else {
      const std::int32_t* cell = record::local_cell(record_.script(), *local);
      if (!cell) return std::unexpected(missing_output(slot));
      // never past the last local
      const std::size_t room = (rules_.places.local_count - *local) * 4u;
      // With 40 locals and the text at local 36, `room` is 16 bytes; a text that fills them all
      // needs no terminator.
      const auto* at = reinterpret_cast<const char*>(cell);
      text = std::string_view(at, strnlen(at, room));
    }
    // Returned as an own copy, since later commands reuse both the locals and the buffer.
    return std::string(utils::utf8_or_empty(text));
  }

  // `execute` does not add this byte itself, so a command whose argument list must be closed needs
  // this call after its last operand.
  Status end_arguments() override { return put_code(kEnd); }

  std::uintptr_t image_start() const override { return reinterpret_cast<std::uintptr_t>(area_ + start_); }

  std::expected<CommandResult, std::string> execute(const definitions::Command& command) override {
    // A zero opcode after the image: whoever reads on past the command stops at a no-op.
    if (Status ended = put_bytes(std::uint16_t{0}); !ended) return std::unexpected(ended.error());
    // The image runs in place: the pointer is set only once the image is complete, and the area
    // must stay untouched until the command returns.
    record::set_ip(record_, image_start());
    return run_with_mission_mark(record_, command);
  }

 private:
  // `at_` may equal the area size, which means full; the byte at that index is never written.
  bool fits(std::size_t bytes) const { return at_ + bytes <= kCommandAreaSize; }

  template <typename T>
  Status put_bytes(T value) {
    if (!fits(sizeof value)) return std::unexpected(does_not_fit(name_));
    // Operands follow one another without padding, so `at_` may be unaligned; copying bytes avoids
    // a misaligned store.
    std::memcpy(area_ + at_, &value, sizeof value);
    at_ += sizeof value;
    return {};
  }

  Status put_code(std::uint8_t code) { return put_bytes(code); }

  // A code and its value, both or neither.
  template <typename T>
  Status put(std::uint8_t code, T value) {
    // The type of `value` sets the operand's width, so callers convert first: an i32 takes five
    // bytes with its code, a u16 three. With both parts checked here, the write below can't fail
    // after the code byte is in.
    if (!fits(1 + sizeof value)) return std::unexpected(does_not_fit(name_));
    area_[at_++] = code;
    return put_bytes(value);
  }

  Status output(std::uint8_t code, std::uint16_t locals) {
    if (outputs_ == kMaxOutputs) return std::unexpected(fmt::format("Command {} has too many outputs", name_));
    // The slot is recorded only after its operand was written, so a failed output leaves no slot
    // behind.
    if (Status written = put(code, next_local_); !written) return written;
    slot_locals_[outputs_++] = next_local_;
    next_local_ = static_cast<std::uint16_t>(next_local_ + locals);
    return {};
  }

  std::expected<std::uint16_t, std::string> local_of(int slot) const {
    if (slot < 0 || static_cast<std::size_t>(slot) >= outputs_) return std::unexpected(missing_output(slot));
    return slot_locals_[static_cast<std::size_t>(slot)];
  }

  std::string missing_output(int slot) const {
    return fmt::format("Command {} has no output in slot {}", name_, slot);
  }

  Status no_pointers() const {
    return std::unexpected(fmt::format("Pointer arguments of command {} are not supported on this host", name_));
  }

  // A view, not a copy: the text behind `command.name` must outlive the builder.
  std::string_view name_;
  record::RunningScript& record_;
  const record::HostRules& rules_;
  std::uint8_t* area_;
  std::size_t start_;
  // The next free byte, from `start_ + 2` up to the area size.
  std::size_t at_;
  bool extension_;
  std::uint16_t next_local_ = 0;
  // The first local of each output; only entries below `outputs_` are valid. Integer, 16-byte
  // text, integer gives 0, 1, 5.
  std::array<std::uint16_t, kMaxOutputs> slot_locals_{};
  std::size_t outputs_ = 0;
};

}  // namespace

std::unique_ptr<CommandBuilder> make_bytecode_builder(const definitions::Command& command,
                                                      record::RunningScript& record, std::size_t start) {
  return std::make_unique<BytecodeBuilder>(command, record, start);
}

}  // namespace kivo::runtime::js::jit
