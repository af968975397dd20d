// Inside the symbol locator: a reader of program databases (MSF 7.0 PDB files), as far as the
// re-implementation hosts need one: the symbol records that carry a section and an offset, and
// the section headers that turn those into addresses.
//
// The file comes from the game folder and is taken as hostile: every read is checked against the
// bytes at hand, and a file that does not hold together is an error, never a partial answer.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gps/gps.h"

namespace kivo::gps::detail {

// A procedure, public or data record: where it is, by section (1-based, as the records count)
// and offset in that section.
struct PdbSymbol {
  std::string name;  // as stored, decoded as UTF-8 with ill-formed sequences replaced
  std::uint16_t section = 0;
  std::uint32_t offset = 0;
};

struct PdbContents {
  std::vector<std::uint32_t> section_addresses;  // each section header's VirtualAddress, in order
  // The global symbol records, then those of every module in the order the debug information
  // lists them; within each, in stream order.
  std::vector<PdbSymbol> symbols;
};

// The contents of a PDB held in memory; an error naming the first thing that does not hold
// together (for tests and diagnostics: the symbol source logs nothing).
std::expected<PdbContents, std::string> read_pdb(std::string_view file);

// The same for a file. The whole file is read, up to this size; a larger one is an error.
// Generous for the largest re-implementation's database, small enough for a 32-bit process.
inline constexpr std::uintmax_t kMaxPdbBytes = std::uintmax_t{512} << 20;
std::expected<PdbContents, std::string> read_pdb_file(const std::filesystem::path& path);

// Name -> module base + VirtualAddress of section (index - 1) + offset, modulo 2^32; a later
// record replaces an earlier one of the same name. Records whose section index is 0 or beyond
// the section headers are left out.
SymbolAddresses symbol_addresses(const PdbContents& contents, std::uint32_t module_base);

}  // namespace kivo::gps::detail
