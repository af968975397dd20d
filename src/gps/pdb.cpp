// The seam for the re-implementation hosts' debug-symbol source.
#include "gps/internal.h"

namespace kivo::gps::detail {

// The PDB reader does not exist yet. Until it replaces this body, these hosts get no source:
// hook installation then reports each name it misses, and start-up says nothing here, because
// the host itself is supported.
std::unique_ptr<SymbolSource> pdb_symbol_source(utils::HostId, const HostFacts&) { return nullptr; }

}  // namespace kivo::gps::detail
