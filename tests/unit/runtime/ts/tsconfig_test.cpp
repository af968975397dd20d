/*
 * Checks the text of the generated tsconfig.json and the rules for writing it into a KIVO
 * directory. The fixture gives each test its own temporary directory, with the log opened beside
 * KIVO rather than in it. The tests then call ensure_tsconfig on that KIVO and compare the bytes
 * on disk and the log text with what they expect. The log has to be open before the call, because
 * silence on success and the error line on failure are both read back from it.
 */
#include "runtime/ts/ts.h"

#include "utils/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace kivo::runtime::ts {
namespace {

namespace fs = std::filesystem;

// Line ends are CRLF, the last one included, and the comparisons are exact, so a change to one
// option or space in the generated text has to be repeated here.
constexpr std::string_view kExpected =
    "{\r\n"
    "  \"compilerOptions\": {\r\n"
    "    \"target\": \"ES2020\",\r\n"
    "    \"module\": \"esnext\",\r\n"
    "    \"noEmit\": true,\r\n"
    "    \"moduleDetection\": \"force\",\r\n"
    "    \"moduleResolution\": \"bundler\",\r\n"
    "    \"resolveJsonModule\": true,\r\n"
    "    \"allowSyntheticDefaultImports\": true,\r\n"
    "    \"allowImportingTsExtensions\": true,\r\n"
    "    \"allowArbitraryExtensions\": true,\r\n"
    "    \"allowJs\": true,\r\n"
    "    \"checkJs\": true,\r\n"
    "    \"lib\": [\"ES2020\"],\r\n"
    "    \"types\": []\r\n"
    "  },\r\n"
    "  \"include\": [\"**/*.ts\", \"**/*.mts\", \".config/*.d.ts\"]\r\n"
    "}\r\n";

std::string read_all(const fs::path& path) {
  // Binary mode keeps the CR of each CRLF, which text mode on Windows would drop. A file that
  // cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory per test with the log open in it; the log is closed again afterwards.
class TsconfigTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // random: the same tests may run at once from several build directories
    root_ = fs::temp_directory_path() /
            fmt::format("kivo-tsconfig-{}-{:x}", info->name(), std::random_device()());
    fs::create_directories(root_ / "KIVO");
    log_path_ = log::init_log(root_ / "log");
    ASSERT_TRUE(log_path_);
  }
  void TearDown() override {
    // The log lies under root_, so it is closed before the tree is removed: Windows can refuse to
    // delete an open file.
    log::close_log_for_tests();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path kivo() const { return root_ / "KIVO"; }
  std::string logged() const { return read_all(*log_path_); }

  fs::path root_;
  std::optional<fs::path> log_path_;
};

TEST_F(TsconfigTest, TextIsTheEditorProjectFileByteForByte) {
  EXPECT_EQ(tsconfig_text(), kExpected);
  // With exceptions turned off, a parse error yields a discarded value, so bad JSON fails the
  // expectation instead of throwing.
  EXPECT_FALSE(nlohmann::json::parse(tsconfig_text(), nullptr, false).is_discarded());
}

TEST_F(TsconfigTest, WritesTheFileWhenMissing) {
  ensure_tsconfig(kivo());
  EXPECT_EQ(read_all(kivo() / "tsconfig.json"), kExpected);
  EXPECT_EQ(logged(), "");

  // deleted by the user: written again at the next start
  fs::remove(kivo() / "tsconfig.json");
  ensure_tsconfig(kivo());
  EXPECT_EQ(read_all(kivo() / "tsconfig.json"), kExpected);
}

TEST_F(TsconfigTest, NeverReplacesAnExistingFile) {
  const std::string user = "{ \"compilerOptions\": { \"strict\": true } }\n";
  write_all(kivo() / "tsconfig.json", user);
  ensure_tsconfig(kivo());
  EXPECT_EQ(read_all(kivo() / "tsconfig.json"), user);

  // Existence decides, not content: an empty file stays empty.
  write_all(kivo() / "tsconfig.json", "");
  ensure_tsconfig(kivo());
  EXPECT_EQ(read_all(kivo() / "tsconfig.json"), "");

  // a directory of that name is left alone too
  fs::remove(kivo() / "tsconfig.json");
  fs::create_directory(kivo() / "tsconfig.json");
  ensure_tsconfig(kivo());
  EXPECT_TRUE(fs::is_directory(kivo() / "tsconfig.json"));
  EXPECT_EQ(logged(), "");
}

TEST_F(TsconfigTest, LogsAnErrorWhenTheFileCannotBeCreated) {
  // KIVO is a regular file: nothing can be created inside it
  fs::remove(kivo());
  write_all(kivo(), "not a directory");
  ensure_tsconfig(kivo());
  EXPECT_EQ(read_all(kivo()), "not a directory");
  const std::string prefix = " [ERROR] Failed to create tsconfig.json in KIVO directory: ";
  const std::string log = logged();
  const auto at = log.find(prefix);
  ASSERT_NE(at, std::string::npos) << log;
  // one line, with the reason after the colon
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  // The 1 stands for the closing newline, so at least one character of reason must follow the
  // prefix.
  EXPECT_GT(log.size(), at + prefix.size() + 1) << log;
}

}  // namespace
}  // namespace kivo::runtime::ts
