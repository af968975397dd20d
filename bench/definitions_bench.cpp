// Command definitions at set-up on host gta3 with the real files: both ensures (present and
// current, so no network), the enums index, and the library load the generation steps use.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "definitions/definitions.h"
#include "definitions/internal.h"
#include "utils/log.h"

namespace {

namespace fs = std::filesystem;
namespace definitions = kivo::definitions;
using kivo::utils::HostId;

// A KIVO/.config with the fixtures, and the log open beside it as at start-up.
struct ConfigDir {
  ConfigDir() {
    root = fs::temp_directory_path() / "kivo-bench-definitions";
    fs::remove_all(root);
    fs::create_directories(root / ".config");
    for (const char* name : {"gta3.json", "gta3.enums.mts", "unknown_x86.json", "unknown_x86.enums.mts"})
      fs::copy_file(fs::path(KIVO_FIXTURES_DIR) / "definitions" / name, root / ".config" / name);
    kivo::log::init_log(root);
  }
  ~ConfigDir() {
    kivo::log::close_log_for_tests();
    fs::remove_all(root);
  }
  fs::path root;
};

void BM_DefinitionsAtSetUp(benchmark::State& state) {
  ConfigDir dir;
  const definitions::internal::Site site{dir.root / ".config", {}, /*merge_shared=*/true};
  const definitions::Endpoints endpoints;
  const definitions::Fetch offline = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("offline"));
  };
  std::size_t commands = 0;
  for (auto _ : state) {
    if (!definitions::internal::ensure_definitions(HostId::Gta3, false, endpoints, offline, site) ||
        !definitions::internal::ensure_definitions(HostId::Unknown, false, endpoints, offline, site)) {
      state.SkipWithError("the fixtures are not current");
      return;
    }
    const auto names = definitions::internal::write_enums_index({HostId::Gta3, HostId::Unknown}, site);
    auto library = definitions::internal::load_library(site.definitions_path(HostId::Gta3), site.shared_path());
    if (!library || names.empty()) {
      state.SkipWithError("the fixtures did not load");
      return;
    }
    commands = 0;
    for (const auto& extension : library->extensions) commands += extension.commands.size();
    benchmark::DoNotOptimize(library);
  }
  state.counters["commands"] = static_cast<double>(commands);
}
BENCHMARK(BM_DefinitionsAtSetUp)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
