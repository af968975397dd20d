// GTA IV: a command is a native function of the host, called by name with a native call
// context. Arguments travel through static 32-bit cells; an output, a pointer argument and a
// vector argument are the address of a result cell the native writes. While the native runs the
// calling script's record is the host's running thread.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "hooks/interfaces/interfaces.h"
#include "runtime/js/bindings/jit/builders.h"
#include "utils/utils.h"
#include "x86/x86.h"

namespace kivo::runtime::js::jit {
namespace {

constexpr std::size_t kCells = 16;
constexpr std::uint32_t kVectorSlots = 4;

// The host's layout.
struct NativeCallContext {
  std::uint32_t results;         // address of the first result cell
  std::uint32_t argument_count;
  std::uint32_t arguments;       // address of the first argument cell
  std::uint32_t vector_count;    // vector results the native left pending
  std::array<std::uint32_t, kVectorSlots> vector_destinations;
  struct Vector {
    float x, y, z;
    std::uint32_t unk_c;
  };
  std::array<Vector, kVectorSlots> vectors;  // where the native left them
};
static_assert(offsetof(NativeCallContext, argument_count) == 4);
static_assert(offsetof(NativeCallContext, arguments) == 8);
static_assert(offsetof(NativeCallContext, vector_count) == 12);
static_assert(offsetof(NativeCallContext, vector_destinations) == 16);
static_assert(offsetof(NativeCallContext, vectors) == 32);
static_assert(sizeof(NativeCallContext) == 96);

// One set for every call: one script runs a command at a time.
struct Cells {
  NativeCallContext context;
  std::array<std::uint32_t, kCells> results;
  std::array<std::uint32_t, kCells> arguments;
};

// At a 32-bit address: the context holds the cells' addresses in 32 bits.
Cells* static_cells() {
  static Cells* const cells = reinterpret_cast<Cells*>(record::addressable_area(sizeof(Cells)));
  return cells;
}

std::uint32_t address_of(const void* at) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at)); }

class RageBuilder final : public CommandBuilder {
 public:
  RageBuilder(const definitions::Command& command, record::RunningScript& record, Cells& cells)
      : name_(command.name), record_(record), cells_(cells), condition_(command.attrs.is_condition ? 1 : 0) {
    // Cleared whole: an output the native leaves alone reads 0, not the last call's value.
    std::memset(&cells_, 0, sizeof cells_);
    cells_.context.results = address_of(cells_.results.data());
    cells_.context.arguments = address_of(cells_.arguments.data());
  }

  Status write_int(std::int32_t value) override { return push(static_cast<std::uint32_t>(value)); }
  Status write_float(float value) override { return push(std::bit_cast<std::uint32_t>(value)); }

  Status write_string(std::string_view text) override {
    if (arguments_full()) return std::unexpected(too_many_arguments());
    // The native reads the text through its address until it returns.
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    auto copy = record::AddressableBytes::copy_of(bytes);
    if (!copy) return std::unexpected(fmt::format("Command {}: no memory for its text argument", name_));
    const std::uint32_t address = address_of(copy->data());
    texts_.push_back(*std::move(copy));
    return push(address);
  }

  Status write_int_pointer(std::int32_t value) override {
    return in_result_cells(std::array{static_cast<std::uint32_t>(value)});
  }
  Status write_float_pointer(float value) override {
    return in_result_cells(std::array{std::bit_cast<std::uint32_t>(value)});
  }
  Status write_vector3(float x, float y, float z) override {
    return in_result_cells(std::array{std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y),
                                      std::bit_cast<std::uint32_t>(z)});
  }

  // A native takes no global variables, and its argument lists have no end mark.
  Status write_int_global(std::int32_t) override { return {}; }
  Status end_arguments() override { return {}; }

  Status end_inputs() override {
    counter_ = 0;
    return {};
  }

  Status output_int() override { return reserve(1); }
  Status output_float() override { return reserve(1); }
  Status output_string() override { return reserve(1); }
  Status output_vector(int components) override { return reserve(static_cast<std::size_t>(std::max(components, 1))); }

  std::expected<std::int32_t, std::string> read_int(int slot) override {
    const auto cell = result_cell(slot);
    if (!cell) return std::unexpected(cell.error());
    return static_cast<std::int32_t>(**cell);
  }

  std::expected<float, std::string> read_float(int slot) override {
    const auto cell = result_cell(slot);
    if (!cell) return std::unexpected(cell.error());
    return std::bit_cast<float>(**cell);
  }

  std::expected<std::string, std::string> read_string(int slot) override {
    const auto cell = result_cell(slot);
    if (!cell) return std::unexpected(cell.error());
    const auto* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(**cell));
    if (!text) return std::string();
    return std::string(utils::utf8_or_empty(text));
  }

  std::uintptr_t image_start() const override { return reinterpret_cast<std::uintptr_t>(&cells_.context); }

  std::expected<CommandResult, std::string> execute(const definitions::Command&) override {
    const auto native = native_for_call(record_, name_);
    if (!native) return CommandResult::Error;
    // A native reaches the script it runs for through the running thread: without a host
    // thread built in the record it would act on an empty one.
    if (thread_host_thread() != record_.script())
      return std::unexpected(fmt::format("Command {} can't run: the script has no host script thread", name_));
    const hooks::Address running = hooks::host_interface().data.iv_running_thread;
    if (running == 0)
      return std::unexpected(fmt::format("Command {} can't run: the host has no ScrThread::ms_pRunningThread", name_));
    {
      const HostWordSwap thread(running, address_of(record_.script()));
      if (auto called = x86::call_cdecl<void>(*native, static_cast<void*>(&cells_.context)); !called)
        return std::unexpected(fmt::format("Command {} can't run: {}", name_, called.error()));
    }
    if (Status copied = copy_vectors(); !copied) return std::unexpected(copied.error());
    record::update_compare_flag(record_.script(), cells_.results[0] != 0);
    return CommandResult::Continue;
  }

 private:
  bool arguments_full() const { return cells_.context.argument_count >= kCells; }

  std::string too_many_arguments() const {
    return fmt::format("Command {} needs more than {} argument cells", name_, kCells);
  }

  Status push(std::uint32_t value) {
    if (arguments_full()) return std::unexpected(too_many_arguments());
    cells_.arguments[cells_.context.argument_count++] = value;
    return {};
  }

  // The next `count` result cells, their first one's address the next argument; both checked
  // before either is written.
  std::expected<std::size_t, std::string> take_result_cells(std::size_t count) {
    if (arguments_full()) return std::unexpected(too_many_arguments());
    const std::size_t first = condition_ + counter_;
    if (first + count > kCells)
      return std::unexpected(fmt::format("Command {} needs more than {} result cells", name_, kCells));
    counter_ += count;
    (void)push(address_of(&cells_.results[first]));
    return first;
  }

  Status reserve(std::size_t count) {
    const auto first = take_result_cells(count);
    if (!first) return std::unexpected(first.error());
    return {};
  }

  template <std::size_t N>
  Status in_result_cells(const std::array<std::uint32_t, N>& values) {
    const auto first = take_result_cells(N);
    if (!first) return std::unexpected(first.error());
    std::copy(values.begin(), values.end(), cells_.results.begin() + static_cast<std::ptrdiff_t>(*first));
    return {};
  }

  std::expected<std::uint32_t*, std::string> result_cell(int slot) {
    const std::size_t index = condition_ + static_cast<std::size_t>(slot);
    if (slot < 0 || index >= kCells) return std::unexpected(fmt::format("Command {} has no output in slot {}", name_, slot));
    return &cells_.results[index];
  }

  // The vectors the native left in the context go to the cells it was given for them, the last
  // first. The count and the destinations come from the host: neither is followed past the
  // context's slots or the result cells.
  Status copy_vectors() {
    NativeCallContext& context = cells_.context;
    if (context.vector_count > kVectorSlots)
      return std::unexpected(fmt::format("Command {} left {} vector results, more than the {} the context holds", name_,
                                         context.vector_count, kVectorSlots));
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(cells_.results.data());
    const std::uintptr_t end = first + sizeof cells_.results;
    while (context.vector_count > 0) {
      --context.vector_count;
      const std::uintptr_t destination = context.vector_destinations[context.vector_count];
      const NativeCallContext::Vector& vector = context.vectors[context.vector_count];
      const float xyz[3] = {vector.x, vector.y, vector.z};
      if (destination < first || destination + sizeof xyz > end)
        return std::unexpected(fmt::format("Command {} left a vector result for outside its result cells", name_));
      std::memcpy(reinterpret_cast<void*>(destination), xyz, sizeof xyz);
    }
    return {};
  }

  std::string_view name_;
  record::RunningScript& record_;
  Cells& cells_;
  std::size_t condition_;
  std::size_t counter_ = 0;
  std::vector<record::AddressableBytes> texts_;
};

}  // namespace

std::expected<std::unique_ptr<CommandBuilder>, std::string> make_rage_builder(const definitions::Command& command,
                                                                             record::RunningScript& record) {
  Cells* cells = static_cells();
  if (!cells) return std::unexpected(fmt::format("Command {}: no memory for its native call context", command.name));
  return std::make_unique<RageBuilder>(command, record, *cells);
}

}  // namespace kivo::runtime::js::jit
