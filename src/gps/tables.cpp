// The table sources and the "*" rule.
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "gps/gps.h"
#include "platform/platform.h"

namespace kivo::gps {
namespace {

// A stored "0" means the host lacks the symbol: the caller gets none rather than address 0.
std::optional<std::uint32_t> address_of(const SymbolTexts& texts, std::string_view name) {
  // Callers hold the table's lock, as the text found is parsed in place. Zero is passed on as a
  // value; RelativeTable::get turns it into none.
  const auto found = texts.find(name);
  if (found == texts.end()) return std::nullopt;
  return utils::parse_hex(found->second);
}

// An existing entry is assigned to, because emplace would leave its old text in place.
void store(SymbolTexts& texts, std::string_view name, std::uint32_t value) {
  auto text = format_hex(value);
  if (const auto found = texts.find(name); found != texts.end()) {
    found->second = std::move(text);
  } else {
    texts.emplace(std::string(name), std::move(text));
  }
}

// The copy works for unaligned addresses too.
std::optional<std::uint32_t> read_u32(std::uint32_t address) {
  if (!platform::is_readable(address, sizeof(std::uint32_t))) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), sizeof value);
  return value;
}

}  // namespace

// Upper case, with no prefix or padding: 0x1A2B becomes "1A2B".
std::string format_hex(std::uint32_t value) { return fmt::format("{:X}", value); }

std::optional<std::uint32_t> RelativeTable::get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto offset = address_of(texts_, name);
  if (!offset || *offset == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*offset + base_);  // unsigned: wraps modulo 2^32
}

// Stores the distance from the base, the inverse of get. An address below the base wraps: 0x400000
// with base 0x500000 is stored as "FFF00000", and get adds the base back to reach 0x400000.
void RelativeTable::set(std::string_view name, std::uint32_t address) {
  std::unique_lock lock(mutex_);
  store(texts_, name, static_cast<std::uint32_t>(address - base_));
}

// Returns a copy made under the lock, so later calls to set do not affect it.
SymbolTexts RelativeTable::texts() const {
  std::shared_lock lock(mutex_);
  return texts_;
}

// Each leading "*" is one read through a pointer: "**X" looks up X, reads the address stored
// there, then reads again at that address. An unknown name or unreadable step ends the chain with
// none.
std::optional<std::uint32_t> lookup(const SymbolSource& source, std::string_view name) {
  std::size_t reads = 0;
  while (reads < name.size() && name[reads] == '*') ++reads;
  auto value = source.get(name.substr(reads));
  for (; value && reads > 0; --reads) value = read_u32(*value);
  return value;
}

}  // namespace kivo::gps
