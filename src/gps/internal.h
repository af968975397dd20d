// Inside the symbol locator: the embedded tables and where the re-implementations' PDBs are.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gps/gps.h"

namespace kivo::gps::detail {

struct EmbeddedTable {
  std::string_view id;    // "gta3", ...
  std::string_view text;  // the JSON file's bytes as they are in src/gps/tables
};
// Generated at configure time from src/gps/tables/*.json (cmake/GpsTables.cmake).
std::span<const EmbeddedTable> embedded_tables();

// Where a re-implementation host's symbols are: the PDB file it ships, looked for in the working
// directory, and the module whose load address the records are relative to.
struct PdbLocation {
  std::optional<std::string> module;  // a loaded library's file name; none: the host executable
  std::string file;                   // the PDB's file name, UTF-8
  bool operator==(const PdbLocation&) const = default;
};
// None for hosts that ship no PDB, and for reLCS and reVCS when the executable's path or its
// file stem is not known as text (their PDB is named after the executable).
std::optional<PdbLocation> pdb_location(utils::HostId host,
                                        const std::optional<std::filesystem::path>& executable);

// The source of the re-implementation hosts (pdb_location): a PdbSymbols over the executable's
// image base or the named module's load address. Empty when the file or the module is missing;
// null when pdb_location is none. Logs nothing: these hosts are supported, and a missing symbol
// is reported by whoever needs it.
std::unique_ptr<SymbolSource> pdb_symbol_source(utils::HostId host, const HostFacts& facts);

}  // namespace kivo::gps::detail
