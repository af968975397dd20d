// The record: creation, loading a compiled script, and the field operations over the host
// block, each through the host's row of places.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "config/config.h"
#include "hooks/interfaces/interfaces.h"
#include "platform/platform.h"
#include "runtime/record/record.h"
#include "utils/log.h"

namespace kivo::runtime::record {
namespace {

// Copies bytes, so a field may lie at any alignment. A negative offset marks a field this host
// lacks, and callers must test for it first.
template <typename T>
T read_at(const void* script, std::int16_t offset) {
  T value{};
  std::memcpy(&value, static_cast<const std::uint8_t*>(script) + offset, sizeof(T));
  return value;
}

template <typename T>
void write_at(void* script, std::int16_t offset, T value) {
  std::memcpy(static_cast<std::uint8_t*>(script) + offset, &value, sizeof(T));
}

const RecordPlaces& places() { return active_rules().places; }

// The base the pointer field counts from on hosts where it is an offset.
std::uintptr_t offset_base(const HostRules& rules) {
  // For SwappedBase this is not the base itself but the address of a 32-bit cell that holds it,
  // hence the extra read below.
  const std::uintptr_t space = hooks::host_interface().data.script_space;
  switch (rules.ip_rule) {
    case IpRule::ScriptSpaceOffset:
    case IpRule::FixedOffset:
      return space;
    case IpRule::SwappedBase:
      // Read at each use: a Stories command image swaps it while it runs.
      return space ? *reinterpret_cast<const std::uint32_t*>(space) : 0;
    case IpRule::Address:
      break;
  }
  return 0;
}

// A number from runScript's variables as i32: truncated toward zero, clamped, NaN 0.
std::int32_t to_i32(double value) {
  // NaN fails both comparisons below and would reach the cast, whose result is undefined for it;
  // the two bounds keep out-of-range values from the cast for the same reason. In between, 3.9
  // gives 3 and -3.9 gives -3.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

// ---- memory -----------------------------------------------------------------------------

std::optional<AddressableBytes> AddressableBytes::copy_of(std::span<const std::uint8_t> bytes,
                                                          std::size_t zeroed_tail) {
  // Written as a subtraction because the sum of the two sizes could wrap and pass the test.
  if (zeroed_tail > std::numeric_limits<std::size_t>::max() - bytes.size()) return std::nullopt;
  AddressableBytes result;
  const std::size_t allocated = bytes.size() + zeroed_tail;
  // The record's pointer field is 32 bits wide, so code has to lie at an address that fits it.
  result.data_ = static_cast<std::uint8_t*>(platform::allocate_low(allocated));
  if (!result.data_) return std::nullopt;
  // The size covers the code alone, so data plus size is the end of the script and
  // past_end_of_code can tell the zeroed tail from it.
  result.size_ = bytes.size();
  result.allocated_ = allocated;
  if (!bytes.empty()) std::memcpy(result.data_, bytes.data(), bytes.size());
  if (zeroed_tail != 0) std::memset(result.data_ + bytes.size(), 0, zeroed_tail);
  return result;
}

// Emptying the source leaves the block with one owner; otherwise both destructors would free it.
AddressableBytes::AddressableBytes(AddressableBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      allocated_(std::exchange(other.allocated_, 0)) {}

AddressableBytes& AddressableBytes::operator=(AddressableBytes&& other) noexcept {
  if (this != &other) {
    // The old block goes first, with the size it was allocated with. On self-assignment this would
    // free the very block being kept, hence the test above.
    platform::free_low(data_, allocated_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    allocated_ = std::exchange(other.allocated_, 0);
  }
  return *this;
}

AddressableBytes::~AddressableBytes() { platform::free_low(data_, allocated_); }

// The block comes back raw, without an owning object, so its lifetime is the caller's concern;
// null means the allocation failed.
std::uint8_t* addressable_area(std::size_t size) { return static_cast<std::uint8_t*>(platform::allocate_low(size)); }

// ---- creation and loading -------------------------------------------------------------------

bool past_end_of_code(const RunningScript& record) {
  if (record.image.data() == nullptr) return false;
  const auto end = reinterpret_cast<std::uintptr_t>(record.image.data()) + record.image.size();
  const std::uintptr_t ip = ip_address(record.script());
  // Only the guard behind the code counts. For 100 bytes of code at 0x1000 that begins at 0x1064;
  // an address beyond the guard has left the image altogether and gives false.
  return ip >= end && ip - end < kCodeGuardBytes;
}

RunningScript create() {
  RunningScript record;
  // Taken once at creation, so a later change of the setting does not reach records that already
  // exist.
  record.trace = config::log_opcodes();
  return record;
}

// Failing to read the file or to get memory leaves the record untouched. An out-of-bounds variable
// index fails later, when the record already has its new image, name and pointer.
std::expected<void, std::string> load(RunningScript& record, const fs::path& path, const ScriptIdentity& identity,
                                      const ScriptGlobals& initial) {
  auto bytes = utils::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message);
  auto image = AddressableBytes::copy_of(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), kCodeGuardBytes);
  if (!image) return std::unexpected(std::string("out of memory"));
  // This frees any earlier image, so the pointer has to be set again from the new one, as set_ip
  // does below.
  record.image = *std::move(image);
  record.name = identity.name;
  record.path = path;
  record.tokens = identity.tokens;
  if (config::allow_cs() && utils::is_known_host(active_rules().host)) write_host_name(record.script(), record.name);
  set_ip(record, reinterpret_cast<std::uintptr_t>(record.image.data()));

  for (const auto& [key, value] : initial) {
    std::uint32_t index = 0;
    const auto parsed = std::from_chars(key.data(), key.data() + key.size(), index);
    // The whole key must be a number: "12a" stops before its end, "-1" does not parse as unsigned,
    // and "4294967296" is out of range. Such a key is skipped and loading goes on.
    if (key.empty() || parsed.ec != std::errc() || parsed.ptr != key.data() + key.size()) {
      log::warn("Invalid argument index: {}", key);
      continue;
    }
    if (std::holds_alternative<std::string>(value)) {
      log::error("String arguments are not supported yet");
      continue;
    }
    // Unlike a bad key or a text value, an index the host has no local for ends the load.
    if (!set_local(record.script(), index, to_i32(std::get<double>(value))))
      return std::unexpected(fmt::format("Local variable index is out of bounds {}", index));
  }
  log::info("Loaded {} and created a script with the name \"{}\"", utils::display_path(path), record.name);
  return {};
}

// ---- the instruction pointer ------------------------------------------------------------------

void set_ip(RunningScript& record, std::uintptr_t address) {
  const HostRules& rules = active_rules();
  void* script = record.script();
  switch (rules.ip_rule) {
    case IpRule::ScriptSpaceOffset:
      // With the script space at 0x800000, code at 0x900010 gives 0x100010. Code below the space
      // wraps, and ip_address wraps back when it adds the base.
      record.base_offset = static_cast<std::uint32_t>(address - offset_base(rules));
      set_ip_field(script, record.base_offset);
      break;
    case IpRule::FixedOffset:
      // The address passed in plays no part here; the host's row gives the starting offset.
      record.base_offset = rules.fixed_ip;
      set_ip_field(script, rules.fixed_ip);
      break;
    case IpRule::SwappedBase:
      // The offset starts at zero because on these hosts the base itself is what points at the
      // code.
      set_ip_field(script, 0);
      break;
    case IpRule::Address:
      set_ip_field(script, static_cast<std::uint32_t>(address));
      if (rules.places.base_ip >= 0) write_at<std::uint32_t>(script, rules.places.base_ip, static_cast<std::uint32_t>(address));
      if (rules.places.external_type >= 0) write_at<std::uint8_t>(script, rules.places.external_type, 255);
      break;
  }
}

// The field as stored, which is an offset on some hosts; ip_address turns it into a real address.
std::uint32_t ip_field(const void* script) {
  return places().ip >= 0 ? read_at<std::uint32_t>(script, places().ip) : 0;
}

void set_ip_field(void* script, std::uint32_t value) {
  if (places().ip >= 0) write_at<std::uint32_t>(script, places().ip, value);
}

std::uint32_t base_ip_field(const void* script) {
  return places().base_ip >= 0 ? read_at<std::uint32_t>(script, places().base_ip) : 0;
}

// The two below run several times per command: the rules are looked up once in each.
std::uintptr_t ip_address(const void* script) {
  const HostRules& rules = active_rules();
  // Without a pointer field the base alone serves as the address, or 0 where the field would have
  // held an address.
  if (rules.places.ip < 0) return rules.ip_rule == IpRule::Address ? 0 : static_cast<std::uint32_t>(offset_base(rules));
  const auto field = read_at<std::uint32_t>(script, rules.places.ip);
  if (rules.ip_rule == IpRule::Address) return field;
  // Cutting the sum to 32 bits undoes the wrap of an offset taken from code that lies below the
  // base.
  return static_cast<std::uint32_t>(offset_base(rules) + field);
}

void move_ip(void* script, std::uintptr_t address) {
  const HostRules& rules = active_rules();
  if (rules.places.ip < 0) return;
  const auto field = rules.ip_rule == IpRule::Address ? static_cast<std::uint32_t>(address)
                                                       : static_cast<std::uint32_t>(address - offset_base(rules));
  // The inverse of ip_address: both use the same base, so an address written here reads back
  // unchanged while the base stays put.
  write_at<std::uint32_t>(script, rules.places.ip, field);
}

// The position within the script for log lines: code that starts at offset 0x100010 and has run
// 0x20 bytes shows 0x20.
std::uint32_t log_offset(const RunningScript& record) {
  const HostRules& rules = active_rules();
  switch (rules.log_offset) {
    case HostRules::LogOffset::Ip:
      return ip_field(record.script()) - record.base_offset;
    case HostRules::LogOffset::IpMinusBase:
      return ip_field(record.script()) - base_ip_field(record.script());
    case HostRules::LogOffset::Zero:
      break;
  }
  return 0;
}

// ---- locals, flags, timers ---------------------------------------------------------------------

std::int32_t* local_cell(void* script, std::uint32_t index) {
  // Points into the record's own block, so the cell is good only as long as the record is. Null
  // means the host has no locals or the index is past their count.
  const RecordPlaces& p = places();
  if (p.locals < 0 || index >= p.local_count) return nullptr;
  return reinterpret_cast<std::int32_t*>(static_cast<std::uint8_t*>(script) + p.locals + index * 4);
}

// Reports a bad index on the script's log itself, so callers need only act on the false.
bool set_local(void* script, std::uint32_t index, std::int32_t value) {
  const RecordPlaces& p = places();
  if (p.locals < 0 || index >= p.local_count) {
    script_error_any(script, fmt::format("Local variable index is out of bounds {}", index));
    return false;
  }
  write_at<std::int32_t>(script, static_cast<std::int16_t>(p.locals + index * 4), value);
  return true;
}

std::optional<std::int32_t> get_local(const void* script, std::uint32_t index) {
  const RecordPlaces& p = places();
  if (p.locals < 0 || index >= p.local_count) return std::nullopt;
  return read_at<std::int32_t>(script, static_cast<std::int16_t>(p.locals + index * 4));
}

std::uint8_t compare_flag(const void* script) {
  return places().compare_flag >= 0 ? read_at<std::uint8_t>(script, places().compare_flag) : 0;
}

void set_compare_flag(void* script, bool flag) {
  if (places().compare_flag >= 0) write_at<std::uint8_t>(script, places().compare_flag, flag ? 1 : 0);
}

std::uint8_t not_flag(const void* script) {
  return places().not_flag >= 0 ? read_at<std::uint8_t>(script, places().not_flag) : 0;
}

void set_not_flag(void* script, bool flag) {
  if (places().not_flag >= 0) write_at<std::uint8_t>(script, places().not_flag, flag ? 1 : 0);
}

std::uint16_t and_or_state(const void* script) {
  return places().and_or >= 0 ? read_at<std::uint16_t>(script, places().and_or) : 0;
}

void set_and_or_state(void* script, std::uint16_t state) {
  if (places().and_or >= 0) write_at<std::uint16_t>(script, places().and_or, state);
}

// Folds one condition's result into the flag. A state of 1 to 8 joins that many results with AND,
// and 21 to 28 joins 1 to 8 with OR; state 0 is a lone condition that replaces the flag.
void update_compare_flag(void* script, bool flag) {
  if (!active_rules().host_decoding) {
    // Hosts that run no host bytecode keep no NOT flag or AND/OR chain.
    set_compare_flag(script, flag);
    return;
  }
  // A set NOT flag inverts the result before it joins the chain.
  flag = flag != (not_flag(script) != 0);
  const std::uint16_t state = and_or_state(script);
  const bool current = compare_flag(script) != 0;
  if (state == 0) {
    set_compare_flag(script, flag);
  } else if (state >= 1 && state <= 8) {
    // From state 2, results true and false leave the flag false and the state at 0, given that the
    // flag was true at the start.
    set_compare_flag(script, current && flag);
    set_and_or_state(script, state - 1);
  } else if (state == 21) {
    set_compare_flag(script, current || flag);
    // The last OR goes straight to 0; counting down to 20 would leave a state that no branch
    // handles, and the flag would stop changing.
    set_and_or_state(script, 0);
  } else if (state >= 22 && state <= 28) {
    set_compare_flag(script, current || flag);
    set_and_or_state(script, state - 1);
  }
}

std::uint32_t wake_time(const void* script) {
  return places().wake_time >= 0 ? read_at<std::uint32_t>(script, places().wake_time) : 0;
}

void set_wake_time(void* script, std::uint32_t time_ms) {
  if (places().wake_time >= 0) write_at<std::uint32_t>(script, places().wake_time, time_ms);
}

std::int32_t host_timer(const void* script, int which) {
  // Any `which` other than 0 means the second timer.
  const std::int16_t place = which == 0 ? places().timer_a : places().timer_b;
  return place >= 0 ? read_at<std::int32_t>(script, place) : 0;
}

void set_host_timer(void* script, int which, std::int32_t value) {
  const std::int16_t place = which == 0 ? places().timer_a : places().timer_b;
  if (place >= 0) write_at<std::int32_t>(script, place, value);
}

std::uint16_t gosub_depth(const void* script) {
  return places().gosub_depth >= 0 ? read_at<std::uint16_t>(script, places().gosub_depth) : 0;
}

// False means no stack on this host or a full one, and nothing is written then. The return value
// is kept in the form the caller gives it.
bool push_gosub(void* script, std::uint32_t return_ip) {
  const RecordPlaces& p = places();
  const std::uint16_t depth = gosub_depth(script);
  if (p.gosub_stack < 0 || depth >= p.gosub_capacity) return false;
  write_at<std::uint32_t>(script, static_cast<std::int16_t>(p.gosub_stack + depth * 4), return_ip);
  write_at<std::uint16_t>(script, p.gosub_depth, depth + 1);
  return true;
}

std::optional<std::uint32_t> pop_gosub(void* script) {
  const RecordPlaces& p = places();
  const std::uint16_t depth = gosub_depth(script);
  if (p.gosub_stack < 0 || depth == 0) return std::nullopt;
  // Depth counts the used entries, so the top one is at depth - 1: with depth 3 the entry at index
  // 2 is returned and the depth becomes 2.
  write_at<std::uint16_t>(script, p.gosub_depth, depth - 1);
  return read_at<std::uint32_t>(script, static_cast<std::int16_t>(p.gosub_stack + (depth - 1) * 4));
}

// Always 8 raw bytes, with no promise of a terminating zero, and a view into the block rather than
// a copy. A host without a name field gives the first 8 bytes of the block.
std::string_view host_name_bytes(const void* script) {
  const std::int16_t place = places().name >= 0 ? places().name : 0;
  return {reinterpret_cast<const char*>(script) + place, 8};
}

void write_host_name(void* script, std::string_view name) {
  if (places().name < 0) return;
  char bytes[8] = {};
  // At most 7 characters are taken, so the eighth byte stays zero: "longname1" is stored as
  // "longnam". The zeroed array also clears what a longer earlier name left behind.
  std::memcpy(bytes, name.data(), std::min<std::size_t>(name.size(), 7));
  std::memcpy(static_cast<std::uint8_t*>(script) + places().name, bytes, 8);
}

void set_mission(RunningScript& record, std::uint8_t on) {
  const RecordPlaces& p = places();
  if (p.mission_a >= 0) write_at<std::uint8_t>(record.script(), p.mission_a, on);
  if (p.mission_b >= 0) write_at<std::uint8_t>(record.script(), p.mission_b, on);
  // Stays set when the mission flag is cleared later, so the record remembers that it once was a
  // mission.
  if (on != 0) record.was_mission = 1;
  record.mission = on;
}

}  // namespace kivo::runtime::record
