// kivo.ini as the reader gets it: any bytes. A document that reads must write back to text that
// reads to the same document, and applying it must leave settings the runtime can use (paths
// that are Unicode, so that Windows can take them).
#include "config/config.h"
#include "fuzz_support.h"
#include "utils/utils.h"

namespace {

using namespace kivo;

// The same sections and entries. An empty unnamed section first (a file starting "[]") is
// nothing the writer keeps: it leaves out the header of keys before any section.
bool same(const config::IniDocument& a, const config::IniDocument& b) {
  const auto sections = [](const config::IniDocument& document) {
    std::span<const config::IniSection> all(document.sections);
    if (!all.empty() && all.front().name.empty() && all.front().entries.empty()) all = all.subspan(1);
    return all;
  };
  const auto left = sections(a);
  const auto right = sections(b);
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (left[i].name != right[i].name || left[i].entries != right[i].entries) return false;
  return true;
}

bool usable(const std::optional<std::filesystem::path>& path) {
  return !path || utils::path_to_utf8(*path).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = config::parse_ini(text);
  if (!document) {
    KIVO_FUZZ_CHECK(document.error().line >= 1);
    return 0;
  }

  const std::string written = config::write_ini(*document);
  const auto again = config::parse_ini(written);
  KIVO_FUZZ_CHECK(again.has_value());
  KIVO_FUZZ_CHECK(same(*document, *again));

  config::Config applied;
  config::apply_file(applied, *document);
  KIVO_FUZZ_CHECK(usable(applied.log_directory));
  KIVO_FUZZ_CHECK(usable(applied.definitions_source.ca_file));

  // The default file written from those settings reads back to them.
  const auto defaults = config::parse_ini(config::default_file_text(applied));
  KIVO_FUZZ_CHECK(defaults.has_value());
  config::Config reread;
  config::apply_file(reread, *defaults);
  KIVO_FUZZ_CHECK(reread.log_directory == applied.log_directory);
  return 0;
}
