// Choosing the source for the identified host. Hosts with one fixed executable use their
// built-in table; hosts shipped in several builds are told apart by file version and size,
// through selection rows kept as data.
#include <cstring>

#include <nlohmann/json.hpp>

#include "gps/gps.h"
#include "gps/internal.h"
#include "platform/platform.h"
#include "utils/log.h"

namespace kivo::gps {
namespace {

using utils::HostId;
using Version = std::array<std::uint16_t, 4>;

constexpr std::string_view kUnsupported =
    "The host version is unknown or unsupported. It can only run a self-hosted KIVO runtime with "
    "SDK commands.";

// Four bytes that must stand at a host address for a row to match: two builds of one version
// and size differ only there.
struct Marker {
  // An absolute address in the host process: marker_present passes it on as it stands, without
  // adding the image base.
  std::uintptr_t address;
  // Must be exactly four bytes long; with any other length marker_present reports no match and the
  // row is passed over.
  std::string_view bytes;
};

// One build of a host and the table that serves it. All conditions that are set must hold
// together; an empty size or marker is simply not checked.
struct SelectionRow {
  HostId host;
  Version version;
  std::optional<std::uintmax_t> size;  // none: any size
  std::optional<Marker> marker;
  // The id handed to the table provider. Rows may share one: G8 serves both 1.0.112.6680 at
  // 86546928 bytes and 1.0.113.21181 at 86546920 bytes.
  std::string_view table;
};

constexpr std::nullopt_t kAnySize = std::nullopt;
// Tells V9 from V8, whose rows have the same version and the same size, 87054832: with "main" at
// this address the build is V9, otherwise the next row gives V8.
constexpr Marker kVcMain{0x40EF510, "main"};

// First match wins, so a row with a marker comes before the row it refines.
const SelectionRow kSelectionRows[] = {
    {HostId::Gta3Unreal, {1, 0, 0, 14718}, kAnySize, {}, "G1"},
    {HostId::Gta3Unreal, {1, 0, 0, 15284}, kAnySize, {}, "G2"},
    {HostId::Gta3Unreal, {1, 0, 8, 11827}, kAnySize, {}, "G3"},
    {HostId::Gta3Unreal, {1, 0, 17, 38838}, kAnySize, {}, "G4"},
    {HostId::Gta3Unreal, {1, 0, 17, 39540}, 85691736, {}, "G5"},
    {HostId::Gta3Unreal, {1, 0, 17, 39540}, 85727064, {}, "G6"},
    {HostId::Gta3Unreal, {1, 0, 17, 39540}, 85696856, {}, "G7"},
    {HostId::Gta3Unreal, {1, 0, 112, 6680}, 86546928, {}, "G8"},
    {HostId::Gta3Unreal, {1, 0, 112, 6680}, 86503408, {}, "G9"},
    {HostId::Gta3Unreal, {1, 0, 112, 6680}, 86506992, {}, "G10"},
    {HostId::Gta3Unreal, {1, 0, 113, 21181}, 86546920, {}, "G8"},

    {HostId::VcUnreal, {1, 0, 0, 14718}, kAnySize, {}, "V1"},
    {HostId::VcUnreal, {1, 0, 0, 15399}, kAnySize, {}, "V2"},
    {HostId::VcUnreal, {1, 0, 8, 11827}, kAnySize, {}, "V3"},
    {HostId::VcUnreal, {1, 0, 17, 38838}, kAnySize, {}, "V4"},
    {HostId::VcUnreal, {1, 0, 17, 39540}, 86218584, {}, "V5"},
    {HostId::VcUnreal, {1, 0, 17, 39540}, 86229848, {}, "V6"},
    {HostId::VcUnreal, {1, 0, 17, 39540}, 86220632, {}, "V7"},
    {HostId::VcUnreal, {1, 0, 112, 6680}, 87054832, kVcMain, "V9"},
    {HostId::VcUnreal, {1, 0, 112, 6680}, 87054832, {}, "V8"},
    {HostId::VcUnreal, {1, 0, 112, 6680}, 87064048, {}, "V10"},
    {HostId::VcUnreal, {1, 0, 113, 21181}, 87064040, {}, "V11"},

    {HostId::SaUnreal, {1, 0, 0, 14296}, kAnySize, {}, "S1"},
    {HostId::SaUnreal, {1, 0, 0, 14388}, kAnySize, {}, "S2"},
    {HostId::SaUnreal, {1, 0, 0, 14718}, kAnySize, {}, "S3"},
    {HostId::SaUnreal, {1, 0, 0, 15483}, kAnySize, {}, "S4"},
    {HostId::SaUnreal, {1, 0, 8, 11827}, kAnySize, {}, "S5"},
    {HostId::SaUnreal, {1, 0, 17, 38838}, kAnySize, {}, "S6"},
    {HostId::SaUnreal, {1, 0, 17, 39540}, 88819032, {}, "S7"},
    {HostId::SaUnreal, {1, 0, 17, 39540}, 88843608, {}, "S8"},
    {HostId::SaUnreal, {1, 0, 17, 39540}, 88821592, {}, "S9"},
    {HostId::SaUnreal, {1, 0, 112, 6680}, 89496560, {}, "S10"},
    {HostId::SaUnreal, {1, 0, 112, 6680}, 89492464, {}, "S11"},
    {HostId::SaUnreal, {1, 0, 112, 6680}, 89496048, {}, "S12"},
    {HostId::SaUnreal, {1, 0, 113, 21181}, 89497064, {}, "S10"},

    {HostId::GtaIv, {1, 2, 0, 43}, kAnySize, {}, "IV-A"},
    {HostId::GtaIv, {1, 2, 0, 59}, kAnySize, {}, "IV-B"},
};

// The readability check has to come first, because copying from an unmapped address would crash
// the host. On false, the output is left untouched.
bool read_process_memory(std::uintptr_t address, std::span<std::byte> out) {
  if (!platform::is_readable(address, out.size())) return false;
  std::memcpy(out.data(), reinterpret_cast<const void*>(address), out.size());
  return true;
}

// Compares host memory with the marker. A reader supplied in the facts takes the place of direct
// access to this process; a failed read counts as the marker being absent, so selection moves on
// to later rows.
bool marker_present(const Marker& marker, const HostFacts& facts) {
  std::array<std::byte, 4> bytes{};
  // Keeps the comparison below, which covers four bytes, inside the marker's own text.
  if (marker.bytes.size() != bytes.size()) return false;
  const bool read = facts.read_memory ? facts.read_memory(marker.address, bytes)
                                      : read_process_memory(marker.address, bytes);
  return read && std::memcmp(bytes.data(), marker.bytes.data(), bytes.size()) == 0;
}

// The tests run from cheap to costly: memory is read only once host, version and any size already
// agree, so a marker address is never probed for a build it was not meant for.
bool matches(const SelectionRow& row, HostId host, const HostFacts& facts) {
  if (row.host != host || facts.file_version != row.version) return false;
  if (row.size && facts.file_size != row.size) return false;
  return !row.marker || marker_present(*row.marker, facts);
}

// Walks the rows in order and stops at the first match, which is why row order matters. The
// returned id points to a string literal and stays valid for the life of the process.
std::optional<std::string_view> selected_table(HostId host, const HostFacts& facts) {
  for (const auto& row : kSelectionRows) {
    if (matches(row, host, facts)) return row.table;
  }
  return std::nullopt;
}

// Turns a table's JSON text into name and address texts. It is all or nothing: one value that is
// not a string rejects the whole table. The address texts themselves are not checked here; they
// are parsed at lookup.
std::optional<SymbolTexts> parse_table(std::string_view id, std::string_view text) {
  // The false turns exceptions off: malformed text gives a discarded value, which is not an
  // object, so it ends in the same error as a well-formed array or number.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) {
    log::error("The address table {} is not a JSON object", id);
    return std::nullopt;
  }
  SymbolTexts texts;
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) {
      log::error("The address table {} has a value that is not text at \"{}\"", id, name);
      return std::nullopt;
    }
    texts.emplace(name, value.get<std::string>());
  }
  return texts;
}

// Shared exit for hosts without a source: the user gets one warning and the caller a null pointer.
std::unique_ptr<SymbolSource> unsupported() {
  log::warn("{}", kUnsupported);
  return nullptr;
}

}  // namespace

// Ids are compared exactly, including case. None means that no embedded table has this id.
std::optional<std::string_view> builtin_table(std::string_view id) {
  for (const auto& table : detail::embedded_tables()) {
    if (table.id == id) return table.text;
  }
  return std::nullopt;
}

// Null means there is no source for this host, and the reason has been logged on each path decided
// here. A missing table or unmatched build gives the warning, a malformed table the error from
// parse_table.
std::unique_ptr<SymbolSource> create_symbol_source(HostId host, const HostFacts& facts,
                                                   const TableProvider& tables) {
  switch (host) {
    case HostId::Gta3:
    case HostId::Vc:
    case HostId::Sa:
    case HostId::Bully: {
      // The ids of the fixed tables are the hosts' names.
      const std::string_view id = host == HostId::Gta3 ? "gta3"
                                  : host == HostId::Vc ? "vc"
                                  : host == HostId::Sa ? "sa"
                                                       : "bully";
      const auto text = tables(id);
      if (!text) return unsupported();
      auto texts = parse_table(id, *text);
      // parse_table has already logged what is wrong, so the unsupported warning is not added.
      if (!texts) return nullptr;
      return std::make_unique<AbsoluteTable>(std::move(*texts));
    }
    case HostId::GtaIv:
    case HostId::Gta3Unreal:
    case HostId::VcUnreal:
    case HostId::SaUnreal: {
      const auto id = selected_table(host, facts);
      if (!id) return unsupported();
      // No public address data exists for any build of these hosts, so the built-in provider
      // has none of their tables: a build the rows recognise still has nothing to look symbols
      // up in, which for the user is the same as an unsupported version.
      const auto text = tables(*id);
      if (!text) return unsupported();
      auto texts = parse_table(*id, *text);
      if (!texts) return nullptr;
      // These tables hold offsets, so the source also needs the image base, which it adds on each
      // lookup.
      return std::make_unique<RelativeTable>(std::move(*texts), facts.image_base);
    }
    case HostId::Re3:
    case HostId::ReVC:
    case HostId::ReLCS:
    case HostId::ReVCS:
    case HostId::ReSA:
      return detail::pdb_symbol_source(host, facts);
    case HostId::Custom:
    case HostId::Unknown:
      break;
  }
  return unsupported();
}

// Gathers the facts from the running process. The memory reader stays unset, so markers are read
// directly from this process.
std::unique_ptr<SymbolSource> create_symbol_source(HostId host) {
  HostFacts facts;
  facts.image_base = platform::executable_image_base();
  if (auto path = platform::executable_path()) {
    facts.file_version = platform::file_version(*path);
    // With an error code file_size does not throw; if it fails, the size in the facts is left as
    // it was.
    std::error_code error;
    const auto size = std::filesystem::file_size(*path, error);
    if (!error) facts.file_size = size;
    // Moved last, since the version and size queries above still need the path.
    facts.executable = std::move(*path);
  }
  return create_symbol_source(host, facts);
}

}  // namespace kivo::gps
