#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gps/gps.h"
#include "gps/internal.h"
#include "gps/pdb_reader.h"
#include "utils/temp_tree.h"

namespace kivo::gps {
namespace {

using detail::PdbContents;
using detail::PdbLocation;
using detail::read_pdb;
using utils::HostId;

constexpr std::uint32_t kBase = 0x400000;

[[maybe_unused]] std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  put_u16(bytes, at, static_cast<std::uint16_t>(value));
  put_u16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The fixture built with the tests: re3.exe's PDB and the linker's map of the same program.
class PdbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KIVO_PDB_FIXTURE_DIR
    dir_ = KIVO_PDB_FIXTURE_DIR;
    pdb_ = read_bytes(dir_ / "re3.pdb");
    ASSERT_FALSE(pdb_.empty()) << "the build writes " << (dir_ / "re3.pdb");
#else
    GTEST_SKIP() << "no PDB fixture in this build";
#endif
  }

  // The address the linker gave `name`, relative to the image: the map names functions with
  // their parameters ("CTheScripts::Process()") and C-level data with the underscore of the
  // 32-bit Windows convention ("_ScriptParams").
  std::optional<std::uint32_t> map_address(std::string_view name) const {
    std::string underscored = "_";
    underscored += name;
    std::string called(name);
    called += '(';
    std::ifstream in(dir_ / "re3.map");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string address, size, align;
      if (!(fields >> address >> size >> align)) continue;
      std::string symbol;
      std::getline(fields >> std::ws, symbol);
      if (symbol == name || symbol == underscored || symbol.starts_with(called)) {
        return static_cast<std::uint32_t>(std::stoul(address, nullptr, 16));
      }
    }
    return std::nullopt;
  }

  std::filesystem::path dir_;
  std::string pdb_;
};

constexpr std::string_view kHostNames[] = {
    "CTheScripts::Process", "CRunningScript::ProcessOneCommand",
    "CRunningScript::CollectParameters", "ScriptParams", "CTheScripts::ScriptSpace"};

TEST_F(PdbFixture, FindsTheHostNamesWhereTheLinkerPutThem) {
  const PdbSymbols symbols(dir_ / "re3.pdb", kBase);
  for (std::string_view name : kHostNames) {
    const auto expected = map_address(name);
    ASSERT_TRUE(expected) << name << " is not in the map file";
    EXPECT_EQ(symbols.get(name), kBase + *expected) << name;
  }
}

// Where the section index of each data record named `name` lies in the file: the last field
// before the name, after the record's kind (S_GDATA32), its type and its offset.
std::vector<std::size_t> data_section_fields(std::string_view pdb, std::string_view name) {
  std::vector<std::size_t> out;
  const std::string needle = std::string(name) + '\0';
  for (auto at = pdb.find(needle); at != std::string_view::npos; at = pdb.find(needle, at + 1)) {
    if (at >= 12 && pdb[at - 12] == '\x0D' && pdb[at - 11] == '\x11') out.push_back(at - 2);
  }
  return out;
}

TEST_F(PdbFixture, IgnoresRecordsWhoseSectionIsNotInTheHeaders) {
  const auto contents = read_pdb(pdb_);
  ASSERT_TRUE(contents) << contents.error();
  const auto sections = static_cast<std::uint16_t>(contents->section_addresses.size());
  ASSERT_GT(sections, 0);
  const auto fields = data_section_fields(pdb_, "ScriptParams");
  ASSERT_FALSE(fields.empty());

  const std::pair<std::uint16_t, bool> cases[] = {{0, false}, {sections, true}, {sections + 1, false}};
  for (const auto& [section, kept] : cases) {
    std::string patched = pdb_;
    for (std::size_t at : fields) put_u16(patched, at, section);
    const auto read = read_pdb(patched);
    ASSERT_TRUE(read) << read.error();
    const auto addresses = detail::symbol_addresses(*read, kBase);
    EXPECT_EQ(addresses.contains("ScriptParams"), kept) << "section " << section;
    EXPECT_TRUE(addresses.contains("CTheScripts::Process")) << "section " << section;
  }
}

// Small hand-made files (tests/fuzz/pdb/make_seeds.py writes them, as the fuzz target's seeds).
// Each block of a file belongs to one stream, so the streams read add up to less than the file;
// one that names a stream from many modules would have it copied once per module (4 MB took
// 6 s) and is refused once the copies pass twice the file's size.
TEST(PdbReader, ReadsEachStreamAtMostAboutOnce) {
  const std::filesystem::path seeds = KIVO_PDB_SEEDS_DIR;
  if (!std::filesystem::is_directory(seeds)) GTEST_SKIP() << "no source tree here";
  const auto valid = read_pdb(read_bytes(seeds / "valid.pdb"));
  ASSERT_TRUE(valid) << valid.error();
  const auto addresses = detail::symbol_addresses(*valid, kBase);
  EXPECT_EQ(addresses, (SymbolAddresses{{"CTheScripts::Process", kBase + 0x1010},
                                        {"ScriptParams", kBase + 0x5020},
                                        {"CRunningScript::ProcessOneCommand", kBase + 0x1040}}));

  const std::string shared = read_bytes(seeds / "shared_stream.pdb");
  ASSERT_FALSE(shared.empty());
  const auto refused = read_pdb(shared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("stream 4: the streams read add up to more than "
                                         "twice the file's {} bytes", shared.size()));
}

TEST(PdbAddresses, AreTheModuleBaseAndTheSectionAddressAndTheOffset) {
  PdbContents contents;
  contents.section_addresses = {0x1000, 0x3000};
  contents.symbols = {
      {"first", 1, 0x10},  {"second", 2, 0x20}, {"none", 0, 0x30},     {"past", 3, 0x40},
      {"again", 1, 0x50},  {"again", 2, 0x60},  {"wraps", 2, 0xFFFFF000},
  };
  const auto addresses = detail::symbol_addresses(contents, kBase);
  const SymbolAddresses expected = {
      {"first", kBase + 0x1010},
      {"second", kBase + 0x3020},
      {"again", kBase + 0x3060},  // the later record
      {"wraps", 0x402000},        // modulo 2^32
  };
  EXPECT_EQ(addresses, expected);
}

TEST(PdbSymbolsSource, SetReplacesOrAddsAName) {
  PdbSymbols symbols(SymbolAddresses{{"CTheScripts::ScriptSpace", 0x10}});
  symbols.set("CTheScripts::ScriptSpace", 0x20);
  symbols.set("ScriptParams", 0x30);
  EXPECT_EQ(symbols.get("CTheScripts::ScriptSpace"), 0x20u);
  EXPECT_EQ(symbols.get("ScriptParams"), 0x30u);
  EXPECT_EQ(symbols.get("scriptparams"), std::nullopt);
}

// Broken files are read to an error, never past the bytes given (the sanitizers watch that).
TEST_F(PdbFixture, BrokenFilesReadAsNothing) {
  const std::uint32_t block_size = 4096;
  ASSERT_EQ(pdb_.size() % block_size, 0u);
  const auto full = read_pdb(pdb_);
  ASSERT_TRUE(full) << full.error();

  const auto patched = [&](std::size_t at, std::uint32_t value) {
    std::string copy = pdb_;
    put_u32(copy, at, value);
    return copy;
  };
  // Where the structure is: the block map (at the block the header names) lists the
  // directory's blocks; the directory holds the stream count, the sizes, then each stream's
  // block list. The debug information stream (3) is one the reader must have.
  const std::size_t block_map = std::size_t{get_u32(pdb_, 52)} * block_size;
  const std::size_t directory = std::size_t{get_u32(pdb_, block_map)} * block_size;
  const std::uint32_t streams = get_u32(pdb_, directory);
  ASSERT_GT(streams, 3u);
  std::size_t dbi_blocks = directory + 4 + 4 * std::size_t{streams};
  for (std::size_t stream = 0; stream < 3; ++stream) {
    const std::uint32_t size = get_u32(pdb_, directory + 4 + 4 * stream);
    if (size != 0xFFFFFFFF) dbi_blocks += 4 * ((size + block_size - 1) / block_size);
  }

  const std::pair<std::string_view, std::string> cases[] = {
      {"empty", ""},
      {"only the magic", pdb_.substr(0, 32)},
      {"cut in the block map", pdb_.substr(0, block_map + 2)},
      {"cut after half the blocks", pdb_.substr(0, pdb_.size() / 2 / block_size * block_size)},
      {"cut by one byte", pdb_.substr(0, pdb_.size() - 1)},
      {"odd block size", patched(32, 4000)},
      {"block map past the file", patched(52, 0x10000000)},
      {"directory larger than the file", patched(44, 0xFFFFFFF0)},
      {"directory block past the file", patched(block_map, 0xFFFFFFFF)},
      {"stream count past the directory", patched(directory, 0x40000000)},
      {"stream size larger than the file", patched(directory + 4 + 4 * 3, 0x7FFFFFFF)},
      {"stream block past the file", patched(dbi_blocks, 0x00FFFFFF)},
  };
  for (const auto& [what, bytes] : cases) {
    const auto read = read_pdb(bytes);
    EXPECT_FALSE(read) << what;
  }

  std::mt19937 random(7);
  std::string garbage(pdb_.size(), '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  EXPECT_FALSE(read_pdb(garbage));
  garbage.replace(0, 32, pdb_.substr(0, 32));  // the magic, then noise
  EXPECT_FALSE(read_pdb(garbage));

  test::TempTree tree;
  EXPECT_EQ(PdbSymbols(tree.root() / "missing.pdb", kBase).size(), 0u);
  EXPECT_EQ(PdbSymbols(tree.file("re3.pdb", pdb_.substr(0, pdb_.size() / 2)), kBase).size(), 0u);
  EXPECT_EQ(PdbSymbols(tree.dir("dir.pdb"), kBase).size(), 0u);
}

// Words of the file overwritten with values chosen to break bounds; whatever comes back, the
// reader stays within the buffer and a result it gives holds only records it could read.
TEST_F(PdbFixture, SurvivesCorruptedCopies) {
  const std::uint32_t extremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 0x1000};
  std::mt19937 random(2024);
  // Most of the structure sits in the first blocks (header, block map, directory) and the
  // streams the reader copies; the rest of the file is hit less often.
  std::uniform_int_distribution<std::size_t> head(0, 8 * 4096 / 4 - 1);
  std::uniform_int_distribution<std::size_t> anywhere(0, pdb_.size() / 4 - 1);
  for (int round = 0; round < 400; ++round) {
    std::string copy = pdb_;
    for (int hits = 1 + round % 4; hits > 0; --hits) {
      const std::size_t word = round % 2 == 0 ? head(random) : anywhere(random);
      const std::uint32_t value =
          random() % 2 == 0 ? extremes[random() % std::size(extremes)] : random();
      put_u32(copy, word * 4, value);
    }
    if (const auto read = read_pdb(copy)) {
      (void)detail::symbol_addresses(*read, kBase);
    }
  }
}

TEST(PdbLocationTable, NamesTheModuleAndTheFileOfEachHost) {
  using Path = std::optional<std::filesystem::path>;
  struct Row {
    HostId host;
    Path executable;
    std::optional<PdbLocation> expected;
  };
  const Path exe = std::filesystem::path("/games/re/reLCS.exe");
  const Row rows[] = {
      {HostId::Re3, exe, PdbLocation{std::nullopt, "re3.pdb"}},
      {HostId::Re3, std::nullopt, PdbLocation{std::nullopt, "re3.pdb"}},
      {HostId::ReVC, exe, PdbLocation{std::nullopt, "reVC.pdb"}},
      {HostId::ReLCS, exe, PdbLocation{std::nullopt, "reLCS.pdb"}},
      {HostId::ReVCS, std::filesystem::path("/g/reVCS.debug.exe"),
       PdbLocation{std::nullopt, "reVCS.debug.pdb"}},
      {HostId::ReLCS, std::nullopt, std::nullopt},
      {HostId::ReVCS, std::filesystem::path("/"), std::nullopt},  // no stem
#ifndef _WIN32
      // A file name that is not text (POSIX names are bytes).
      {HostId::ReLCS, std::filesystem::path("/g/\xFF\xFE.exe"), std::nullopt},
#endif
      {HostId::ReSA, exe, PdbLocation{"gta_reversed.asi", "gta_reversed.pdb"}},
      {HostId::Gta3, exe, std::nullopt},
      {HostId::Unknown, exe, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(detail::pdb_location(row.host, row.executable), row.expected)
        << static_cast<int>(row.host) << " "
        << (row.executable ? row.executable->string() : "(no path)");
  }
}

// The working directory is where these hosts keep their PDB.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST_F(PdbFixture, Re3ReadsItsPdbFromTheWorkingDirectory) {
  test::TempTree tree;
  tree.file("re3.pdb", pdb_);
  InDirectory in(tree.root());
  HostFacts facts;
  facts.image_base = 0x10000000;  // relocated

  const auto re3 = create_symbol_source(HostId::Re3, facts);
  ASSERT_NE(re3, nullptr);
  EXPECT_EQ(re3->get("CTheScripts::Process"),
            facts.image_base + map_address("CTheScripts::Process").value());

  // reVC finds no reVC.pdb there: a source that knows nothing.
  const auto revc = create_symbol_source(HostId::ReVC, facts);
  ASSERT_NE(revc, nullptr);
  EXPECT_EQ(revc->get("ScriptParams"), std::nullopt);
}

}  // namespace
}  // namespace kivo::gps
