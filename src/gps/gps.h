// The symbol locator: turns the name of a host function or datum ("CGame::Process",
// "ScriptParams", ...) into its address in the host process.
//
// A source is chosen once at start-up for the identified host (`create_symbol_source`) and
// installed as the process-wide one (`install_symbol_source`); the hook installer, start-up and
// the SDK's GetSymbolAddress ask it afterwards. The per-host addresses are data: JSON tables
// (name -> hexadecimal text) compiled into the module, never code.
//
// Threads: every function here may be called from any thread. The tables guard their own maps,
// so `get` and `set` may run at the same time on one source.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/utils.h"

namespace kivo::gps {

// ---- hexadecimal text -------------------------------------------------------------------

// Upper-case hexadecimal digits without leading zeros ("0" for zero), as the tables store them;
// utils::parse_hex reads them back.
std::string format_hex(std::uint32_t value);

// ---- sources ----------------------------------------------------------------------------

class SymbolSource {
 public:
  virtual ~SymbolSource() = default;
  // The address of `name` (compared exactly), or none when the source does not know it. A
  // table entry of "0" marks a symbol the host does not have: it answers none as well, so no
  // caller ever takes 0 for an address.
  virtual std::optional<std::uint32_t> get(std::string_view name) const = 0;
  // Records (or replaces) the address of `name`.
  virtual void set(std::string_view name, std::uint32_t address) = 0;
};

// name -> hexadecimal text, the form the tables are written in.
using SymbolTexts = std::map<std::string, std::string, std::less<>>;

// Offsets from the host executable's load address (hosts whose image may be relocated):
// `get` answers offset + base, `set` stores address - base, both modulo 2^32.
class RelativeTable : public SymbolSource {
 public:
  RelativeTable(SymbolTexts texts, std::uintptr_t image_base)
      : texts_(std::move(texts)), base_(static_cast<std::uint32_t>(image_base)) {}
  std::optional<std::uint32_t> get(std::string_view name) const override;
  void set(std::string_view name, std::uint32_t address) override;
  SymbolTexts texts() const;  // a copy, as the table stores it

 private:
  mutable std::shared_mutex mutex_;
  SymbolTexts texts_;
  std::uint32_t base_;
};

// Addresses as they are (the classic releases load at their preferred base): a relative table
// over base 0.
class AbsoluteTable final : public RelativeTable {
 public:
  explicit AbsoluteTable(SymbolTexts texts) : RelativeTable(std::move(texts), 0) {}
};

// name -> address, probed without building a string per lookup.
struct SymbolNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};
using SymbolAddresses =
    std::unordered_map<std::string, std::uint32_t, SymbolNameHash, std::equal_to<>>;

// The symbols of a re-implementation host, read from the program database (PDB) it ships beside
// its executable: procedure, public and data records, each at module base + its section's
// address + its offset. Names are the PDB's own, so only undecorated ones ("CTheScripts::Process")
// serve the hooks.
class PdbSymbols final : public SymbolSource {
 public:
  explicit PdbSymbols(SymbolAddresses addresses) : addresses_(std::move(addresses)) {}
  // Reads the file. One that is missing or does not read as a PDB leaves the source empty and
  // logs nothing: hook installation reports the first name it then misses.
  PdbSymbols(const std::filesystem::path& pdb, std::uintptr_t module_base);
  std::optional<std::uint32_t> get(std::string_view name) const override;
  void set(std::string_view name, std::uint32_t address) override;
  std::size_t size() const;  // how many names it knows

 private:
  mutable std::shared_mutex mutex_;
  SymbolAddresses addresses_;
};

// `source.get(name)`, except that a name beginning with "*" names a place holding the address:
// the rest of the name is looked up and the 32-bit value stored there in this process is the
// answer (one read per leading "*"). None when a name is missing or a place is not readable;
// an unreadable place is checked first, never faulted on.
std::optional<std::uint32_t> lookup(const SymbolSource& source, std::string_view name);

// ---- choosing the source for a host -----------------------------------------------------

// What start-up knows of the host executable; passed in so that the choice is a pure function.
struct HostFacts {
  std::optional<std::array<std::uint16_t, 4>> file_version;  // none: no version resource
  std::optional<std::uintmax_t> file_size;                   // in bytes; none: unknown
  std::uintptr_t image_base = 0;                             // where the executable is loaded
  std::optional<std::filesystem::path> executable;           // for sources beside the file
  // Copies host memory at `address` into `out`; false (and nothing read) when it is not all
  // readable. Empty: this process's memory, checked with platform::is_readable first.
  std::function<bool(std::uintptr_t address, std::span<std::byte> out)> read_memory;
};

// The JSON text of an address table by its id ("gta3", "V5", "IV-A", ...); none when there is
// no such table. The text must outlive the call.
using TableProvider = std::function<std::optional<std::string_view>(std::string_view id)>;

// The tables compiled into the module: "gta3", "vc", "sa" and "bully"; none for any other id.
std::optional<std::string_view> builtin_table(std::string_view id);

// The source for `host`, or null (logged) when there is none:
// - gta3, vc, sa, bully: the built-in table of that name as an AbsoluteTable;
// - gta_iv and the three unreal hosts: the first selection row matching the facts names a
//   table, read from `tables` into a RelativeTable over `facts.image_base`;
// - the re-implementations: a PdbSymbols source over the PDB file in the working directory
//   (pdb_location in gps/internal.h says which file and module); empty when the file is missing
//   or unreadable, null without a line for reLCS/reVCS when the executable's name is not known
//   as text;
// - anything else, no matching row, or a row whose table `tables` lacks: null with the warning
//   "The host version is unknown or unsupported. ...".
// A table that is not a JSON object of texts is logged as an error and gives null.
std::unique_ptr<SymbolSource> create_symbol_source(utils::HostId host, const HostFacts& facts,
                                                   const TableProvider& tables = builtin_table);
// The same for this process: the facts of platform::executable_path(), its file version, size
// and image base, and the built-in tables.
std::unique_ptr<SymbolSource> create_symbol_source(utils::HostId host);

// ---- the process-wide source ------------------------------------------------------------

// Makes `source` the one `symbol_source()` answers (null: none). A source once installed is
// never destroyed, since another thread may still be reading it; installing again replaces the
// answer only.
void install_symbol_source(std::unique_ptr<SymbolSource> source);
// The installed source, or null before start-up installed one (or when the host has none).
SymbolSource* symbol_source();

}  // namespace kivo::gps
