// The host manifest (KIVO/.config/manifest.json) and mod manifests (mod.json), any bytes. What
// reads is usable as the runtime uses it: names that identify and describe a host, a mod name
// that is trimmed and not empty, and entry patterns that compile or are refused as values.
#include "definitions/definitions.h"
#include "fuzz_support.h"
#include "utils/utils.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const utils::ManifestFile host = utils::parse_host_manifest(text);
  const std::optional<std::filesystem::path> executable{"/games/gta3.exe"};
  const utils::HostId id = utils::identify_host(host, executable, false);
  KIVO_FUZZ_CHECK(id != utils::HostId::Unknown || !host.host);
  (void)utils::host_name_of(id, host);
  (void)utils::host_description_of(id, host, executable);
  (void)definitions::file_names(id, host);
  (void)definitions::takes_shared_library(id, host);

  if (const auto mod = utils::parse_mod_manifest(text)) {
    if (mod->name) {
      KIVO_FUZZ_CHECK(!mod->name->empty());
      KIVO_FUZZ_CHECK(utils::trim(*mod->name) == *mod->name);
    }
    if (mod->entries)
      for (std::string pattern : *mod->entries) {
        std::replace(pattern.begin(), pattern.end(), '\\', '/');
        (void)utils::Glob::compile(pattern, utils::GlobOptions{});
      }
  }
  return 0;
}
