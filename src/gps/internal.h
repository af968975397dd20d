// Inside the symbol locator: the embedded tables and the seam for the debug-symbol source.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "gps/gps.h"

namespace kivo::gps::detail {

struct EmbeddedTable {
  std::string_view id;    // "gta3", ...
  std::string_view text;  // the JSON file's bytes as they are in src/gps/tables
};
// Generated at configure time from src/gps/tables/*.json (cmake/GpsTables.cmake).
std::span<const EmbeddedTable> embedded_tables();

// The source of the re-implementation hosts, which ship a PDB beside the executable instead of
// a fixed layout. Not built yet: null, and no warning, since those hosts are supported and the
// missing piece is ours, not the host's.
std::unique_ptr<SymbolSource> pdb_symbol_source(utils::HostId host, const HostFacts& facts);

}  // namespace kivo::gps::detail
