/*
 * Checks which address table create_symbol_source chooses for a host from its version, its file
 * size and a few bytes of its memory. The fake provider answers an id with a table whose one key
 * is that id, so asking the returned source for the id shows which table was taken. The fixture
 * sends the log to a fresh directory and counts one warning text there, because an unrecognised
 * build has to give both a null source and one more warning. Other tests cover a null or empty
 * source that must come without the warning: missing PDBs, an unknown executable path and
 * malformed tables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "gps/gps.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

namespace kivo::gps {
namespace {

using utils::HostId;
using Version = std::array<std::uint16_t, 4>;

// Searched for as a substring that begins at the level tag, so whatever the log writes in front of
// the tag does not matter, but any change of the wording does.
constexpr std::string_view kWarning =
    "[WARN] The host version is unknown or unsupported. It can only run a self-hosted KIVO "
    "runtime with SDK commands.";
// Not zero, so that a relative table and an absolute one give different answers: offset 10 reads
// as 0x400010 with this base and as 0x10 without it.
constexpr std::uintptr_t kBase = 0x400000;

// Opens the log in a fresh directory for each test and reads it back.
class Selection : public ::testing::Test {
 protected:
  // The members are built before this body runs, so tree_ already has its directory when the log
  // is opened in it.
  Selection() { path_ = log::init_log(tree_.root()); }
  // The body of a destructor runs before the members are destroyed, so the log is closed while
  // tree_ still exists.
  ~Selection() override { log::close_log_for_tests(); }

  // Reads the file through a second stream while the log is still open, so it sees what has
  // reached the file by then. It rereads the whole file at each call.
  std::string log_text() const {
    std::ifstream in(*path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The count covers everything logged since the fixture was built, not just the last call. A test
  // that makes several selections has to compare the count before and after each one.
  std::size_t warnings() const {
    const std::string text = log_text();
    std::size_t count = 0;
    for (auto at = text.find(kWarning); at != std::string::npos; at = text.find(kWarning, at + 1))
      ++count;
    return count;
  }

  test::TempTree tree_;
  // log_text dereferences this without a check, so reading the log relies on init_log having
  // returned a path.
  std::optional<std::filesystem::path> path_;
};

// Every table the test offers is {"<its id>": "10"}: the answer names the table chosen.
std::optional<std::string_view> test_tables(std::string_view id) {
  // Static, because the provider hands out views: the text must outlive the call. A std::map does
  // not move its elements when others are added, so views given out earlier stay valid. The
  // transparent comparison lets find take the string_view directly.
  static std::map<std::string, std::string, std::less<>> texts;
  auto found = texts.find(id);
  if (found == texts.end())
    found = texts.emplace(std::string(id), "{\"" + std::string(id) + "\": \"10\"}").first;
  return std::string_view(found->second);
}

// The host's memory as the selection sees it: `marker` at 0x40EF510, or nothing readable.
auto memory_with(std::optional<std::string_view> marker) {
  // The marker is captured by value because the lambda outlives this function's parameter.
  return [marker](std::uintptr_t address, std::span<std::byte> out) {
    // The length must match exactly. With the four-letter markers below, a read of another length
    // or address fails, and the row that expects V9 would then get V8.
    if (!marker || address != 0x40EF510 || out.size() != marker->size()) return false;
    std::memcpy(out.data(), marker->data(), out.size());
    return true;
  };
}

// One input and its expected answer. An empty version, size or marker means that the fact could
// not be obtained; an empty table means no source and one more warning.
struct Row {
  HostId host;
  std::optional<Version> version;
  std::optional<std::uintmax_t> size;
  std::optional<std::string_view> marker;
  std::optional<std::string_view> table;
};

TEST_F(Selection, FirstMatchingRowNamesTheTable) {
  // Plain nullopt, not a wildcard: in the input columns it makes the fact unknown, and in the last
  // column it says that no table is chosen.
  constexpr auto any = std::nullopt;
  // Near misses stand beside the matches. Version 1.0.112.6680 with size 87054832 gives V9 only
  // when the memory reads "main"; "mail" or unreadable memory gives V8. The same version with size
  // 87064048 gives V10. For GTA IV, {43, 0, 2, 1} is a supported version with its parts reversed,
  // so it fails if the order is mixed up.
  const Row rows[] = {
      {HostId::Gta3Unreal, Version{1, 0, 0, 14718}, 1, any, "G1"},
      {HostId::Gta3Unreal, Version{1, 0, 0, 15284}, any, any, "G2"},
      {HostId::Gta3Unreal, Version{1, 0, 8, 11827}, 5, any, "G3"},
      {HostId::Gta3Unreal, Version{1, 0, 17, 38838}, any, any, "G4"},
      {HostId::Gta3Unreal, Version{1, 0, 17, 39540}, 85691736, any, "G5"},
      {HostId::Gta3Unreal, Version{1, 0, 17, 39540}, 85727064, any, "G6"},
      {HostId::Gta3Unreal, Version{1, 0, 17, 39540}, 85696856, any, "G7"},
      {HostId::Gta3Unreal, Version{1, 0, 112, 6680}, 86546928, any, "G8"},
      {HostId::Gta3Unreal, Version{1, 0, 112, 6680}, 86503408, any, "G9"},
      {HostId::Gta3Unreal, Version{1, 0, 112, 6680}, 86506992, any, "G10"},
      {HostId::Gta3Unreal, Version{1, 0, 113, 21181}, 86546920, any, "G8"},
      {HostId::Gta3Unreal, Version{1, 0, 17, 39540}, 85691737, any, any},  // one byte off
      {HostId::Gta3Unreal, Version{1, 0, 17, 39540}, any, any, any},       // size unknown
      {HostId::Gta3Unreal, Version{1, 0, 113, 21181}, 86546928, any, any}, // G8's size, not its version
      {HostId::Gta3Unreal, Version{1, 0, 0, 15399}, any, any, any},        // a vc_unreal version
      {HostId::Gta3Unreal, any, 85691736, any, any},                       // no version resource

      {HostId::VcUnreal, Version{1, 0, 0, 14718}, any, any, "V1"},
      {HostId::VcUnreal, Version{1, 0, 0, 15399}, 9, any, "V2"},
      {HostId::VcUnreal, Version{1, 0, 8, 11827}, any, any, "V3"},
      {HostId::VcUnreal, Version{1, 0, 17, 38838}, any, any, "V4"},
      {HostId::VcUnreal, Version{1, 0, 17, 39540}, 86218584, any, "V5"},
      {HostId::VcUnreal, Version{1, 0, 17, 39540}, 86229848, any, "V6"},
      {HostId::VcUnreal, Version{1, 0, 17, 39540}, 86220632, any, "V7"},
      {HostId::VcUnreal, Version{1, 0, 112, 6680}, 87054832, "main", "V9"},
      {HostId::VcUnreal, Version{1, 0, 112, 6680}, 87054832, "mail", "V8"},
      {HostId::VcUnreal, Version{1, 0, 112, 6680}, 87054832, any, "V8"},  // unreadable
      {HostId::VcUnreal, Version{1, 0, 112, 6680}, 87064048, "main", "V10"},
      {HostId::VcUnreal, Version{1, 0, 113, 21181}, 87064040, any, "V11"},
      {HostId::VcUnreal, Version{1, 0, 112, 6680}, 87054833, "main", any},
      {HostId::VcUnreal, Version{1, 0, 0, 15284}, any, any, any},
      {HostId::VcUnreal, any, any, any, any},

      {HostId::SaUnreal, Version{1, 0, 0, 14296}, any, any, "S1"},
      {HostId::SaUnreal, Version{1, 0, 0, 14388}, any, any, "S2"},
      {HostId::SaUnreal, Version{1, 0, 0, 14718}, any, any, "S3"},
      {HostId::SaUnreal, Version{1, 0, 0, 15483}, any, any, "S4"},
      {HostId::SaUnreal, Version{1, 0, 8, 11827}, any, any, "S5"},
      {HostId::SaUnreal, Version{1, 0, 17, 38838}, any, any, "S6"},
      {HostId::SaUnreal, Version{1, 0, 17, 39540}, 88819032, any, "S7"},
      {HostId::SaUnreal, Version{1, 0, 17, 39540}, 88843608, any, "S8"},
      {HostId::SaUnreal, Version{1, 0, 17, 39540}, 88821592, any, "S9"},
      {HostId::SaUnreal, Version{1, 0, 112, 6680}, 89496560, any, "S10"},
      {HostId::SaUnreal, Version{1, 0, 112, 6680}, 89492464, any, "S11"},
      {HostId::SaUnreal, Version{1, 0, 112, 6680}, 89496048, any, "S12"},
      {HostId::SaUnreal, Version{1, 0, 113, 21181}, 89497064, any, "S10"},
      {HostId::SaUnreal, Version{1, 0, 113, 21181}, 89497065, any, any},
      {HostId::SaUnreal, Version{1, 0, 0, 15284}, any, any, any},
      {HostId::SaUnreal, any, any, any, any},

      {HostId::GtaIv, Version{1, 2, 0, 43}, 123, any, "IV-A"},
      {HostId::GtaIv, Version{1, 2, 0, 59}, any, any, "IV-B"},
      {HostId::GtaIv, Version{1, 2, 0, 44}, any, any, any},
      {HostId::GtaIv, Version{43, 0, 2, 1}, any, any, any},
      {HostId::GtaIv, any, any, any, any},

      {HostId::Custom, Version{1, 0, 0, 14718}, any, any, any},
      {HostId::Unknown, Version{1, 2, 0, 43}, any, any, any},
  };
  for (const auto& row : rows) {
    // The rows share one loop, so each failure message has to carry the whole input to show which
    // row it came from.
    const std::string what = fmt::format("host {} version {} size {} marker {}",
                                         static_cast<int>(row.host),
                                         row.version ? fmt::format("{}", fmt::join(*row.version, "."))
                                                     : "none",
                                         row.size ? std::to_string(*row.size) : "none",
                                         row.marker.value_or("unreadable"));
    HostFacts facts;
    facts.file_version = row.version;
    facts.file_size = row.size;
    facts.image_base = kBase;
    facts.read_memory = memory_with(row.marker);
    // Taken before the call because the log keeps the warnings of the earlier rows.
    const std::size_t warned = warnings();
    const auto source = create_symbol_source(row.host, facts, test_tables);
    if (row.table) {
      // A fatal check, since the next line dereferences the source.
      ASSERT_NE(source, nullptr) << what;
      // The table's only key is its own id, so a wrong table would answer nullopt here. The text
      // "10" is hexadecimal and is added to the image base: 0x400010.
      EXPECT_EQ(source->get(*row.table), kBase + 0x10) << what;
      EXPECT_EQ(warnings(), warned) << what;
    } else {
      EXPECT_EQ(source, nullptr) << what;
      EXPECT_EQ(warnings(), warned + 1) << what;
    }
  }
}

// These versions do select tables when test_tables supplies them (G1, V3, S6 and IV-B above). A
// null source here therefore comes from the tables offered, not from the version.
TEST_F(Selection, RecognisedBuildsWithoutShippedTablesGetNoSource) {
  // The rows of these hosts name tables the module does not ship.
  const std::pair<HostId, Version> builds[] = {
      {HostId::Gta3Unreal, {1, 0, 0, 14718}},
      {HostId::VcUnreal, {1, 0, 8, 11827}},
      {HostId::SaUnreal, {1, 0, 17, 38838}},
      {HostId::GtaIv, {1, 2, 0, 59}},
  };
  for (const auto& [host, version] : builds) {
    HostFacts facts;
    facts.file_version = version;
    // No provider is passed, so the default one is asked for the table.
    EXPECT_EQ(create_symbol_source(host, facts), nullptr) << static_cast<int>(host);
  }
  // One warning for each of the four builds: a recognised version without a table is reported like
  // an unknown one.
  EXPECT_EQ(warnings(), std::size(builds));
  for (std::string_view id : {"G1", "V3", "S6", "IV-A", "IV-B"}) {
    EXPECT_EQ(builtin_table(id), std::nullopt) << id;
  }
}

TEST_F(Selection, ReimplementationsWithoutTheirPdbGetAnEmptySourceWithoutAWarning) {
  // The working directory, where the PDBs would be, holds none.
  const auto previous = std::filesystem::current_path();
  // The current directory belongs to the whole process, so the old one is kept and put back after
  // the loops.
  std::filesystem::current_path(tree_.root());
  for (HostId host : {HostId::Re3, HostId::ReVC, HostId::ReSA}) {
    const auto source = create_symbol_source(host, HostFacts{}, test_tables);
    ASSERT_NE(source, nullptr) << static_cast<int>(host);
    EXPECT_EQ(source->get("CTheScripts::Process"), std::nullopt) << static_cast<int>(host);
  }
  // These name their PDB after the executable, which is not known here.
  for (HostId host : {HostId::ReLCS, HostId::ReVCS}) {
    // Null here, unlike the empty source above: without the executable's path there is no file
    // name to look for.
    EXPECT_EQ(create_symbol_source(host, HostFacts{}, test_tables), nullptr)
        << static_cast<int>(host);
  }
  std::filesystem::current_path(previous);
  // HostFacts{} holds no version, yet neither loop may warn, because these hosts are not selected
  // by version.
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(Selection, FixedHostsUseTheirTableAsAbsoluteAddresses) {
  HostFacts facts;
  // If the base were added, the answer below would be 0x10000010 instead of 0x10. Version and size
  // stay unset because these hosts need neither.
  facts.image_base = 0x10000000;  // ignored: these executables are never relocated
  const std::pair<HostId, std::string_view> hosts[] = {
      {HostId::Gta3, "gta3"}, {HostId::Vc, "vc"}, {HostId::Sa, "sa"}, {HostId::Bully, "bully"}};
  for (const auto& [host, id] : hosts) {
    const auto source = create_symbol_source(host, facts, test_tables);
    ASSERT_NE(source, nullptr) << id;
    EXPECT_EQ(source->get(id), 0x10u) << id;
  }
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(Selection, MalformedTableIsAnErrorAndNoSource) {
  // Three ways to be malformed: text that does not parse, valid JSON that is an array, and an
  // object whose value is a number instead of hexadecimal text.
  for (std::string_view text : {"not json", "[\"52C5A0\"]", "{\"CText::Get\": 5422496}"}) {
    // This provider ignores the id it is given, so the name gta3 in the messages below comes from
    // the selection for the host.
    const TableProvider provider = [text](std::string_view) { return std::optional(text); };
    EXPECT_EQ(create_symbol_source(HostId::Gta3, HostFacts{}, provider), nullptr) << text;
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("[ERROR] The address table gta3 is not a JSON object"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] The address table gta3 has a value that is not text at \"CText::Get\""),
            std::string::npos)
      << log;
  // A broken table is reported as an error of the table and must not also be reported as an
  // unsupported host.
  EXPECT_EQ(warnings(), 0u);
}

}  // namespace
}  // namespace kivo::gps
