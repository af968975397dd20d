// The re-implementation hosts' symbol source: their PDB, read once at start-up.
#include <mutex>
#include <new>

#include "gps/internal.h"
#include "gps/pdb_reader.h"
#include "platform/platform.h"

namespace kivo::gps {

PdbSymbols::PdbSymbols(const std::filesystem::path& pdb, std::uintptr_t module_base) {
  auto contents = detail::read_pdb_file(pdb);
  if (!contents) return;
  try {
    addresses_ = detail::symbol_addresses(*contents, static_cast<std::uint32_t>(module_base));
  } catch (const std::bad_alloc&) {
    // Start-up goes on without symbols, as for a file it could not read.
  }
}

std::optional<std::uint32_t> PdbSymbols::get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto found = addresses_.find(name);
  if (found == addresses_.end()) return std::nullopt;
  return found->second;
}

void PdbSymbols::set(std::string_view name, std::uint32_t address) {
  std::unique_lock lock(mutex_);
  if (const auto found = addresses_.find(name); found != addresses_.end()) {
    found->second = address;
  } else {
    addresses_.emplace(std::string(name), address);
  }
}

std::size_t PdbSymbols::size() const {
  std::shared_lock lock(mutex_);
  return addresses_.size();
}

namespace detail {

std::optional<PdbLocation> pdb_location(utils::HostId host,
                                        const std::optional<std::filesystem::path>& executable) {
  using utils::HostId;
  switch (host) {
    case HostId::Re3:
      return PdbLocation{std::nullopt, "re3.pdb"};
    case HostId::ReVC:
      return PdbLocation{std::nullopt, "reVC.pdb"};
    case HostId::ReLCS:
    case HostId::ReVCS: {
      // These builds go by several executable names, and each ships its PDB under its own.
      if (!executable) return std::nullopt;
      const auto stem = utils::path_to_utf8(executable->stem());
      if (!stem || stem->empty()) return std::nullopt;
      return PdbLocation{std::nullopt, *stem + ".pdb"};
    }
    case HostId::ReSA:
      // The game's own executable with the re-implementation loaded into it as a plug-in.
      return PdbLocation{"gta_reversed.asi", "gta_reversed.pdb"};
    default:
      return std::nullopt;
  }
}

std::unique_ptr<SymbolSource> pdb_symbol_source(utils::HostId host, const HostFacts& facts) {
  const auto location = pdb_location(host, facts.executable);
  if (!location) return nullptr;
  std::uintptr_t base = facts.image_base;
  if (location->module) {
    const auto loaded = platform::loaded_module_base(*location->module);
    // Without the module there is nothing its records could be relative to; an empty source
    // reports the missing names where they are needed, as a missing PDB does.
    if (!loaded) return std::make_unique<PdbSymbols>(SymbolAddresses{});
    base = *loaded;
  }
  // A bare file name: the system resolves it against the working directory, where these hosts
  // keep their PDB beside the executable they are started from.
  return std::make_unique<PdbSymbols>(utils::path_from_utf8(location->file), base);
}

}  // namespace detail
}  // namespace kivo::gps
