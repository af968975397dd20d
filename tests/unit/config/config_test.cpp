/*
 * Checks how the text of kivo.ini becomes a Config and how a Config becomes the default file. Text
 * goes through parse_ini into a document, apply_file lays the document over a Config, and
 * load_config does this for a directory and stores the outcome in a record shared by the whole
 * process, which the getters and snapshot() read. Tests that touch that record, the log or the
 * disk build on ConfigTest, which resets the shared state around each test; those that only apply
 * text to a local Config do without it. A test of logged errors has to open the log before the
 * call and close it before reading the text back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::config {
namespace {

namespace fs = std::filesystem;
using Kind = PermissionLevel::Kind;

// Serves in both directions: as the exact bytes default_file_text gives for Config{}, and as input
// that must apply back to Config{}. A changed default in Config therefore has to be changed here
// too, CRLF line ends included.
constexpr std::string_view kDefaultFile =
    "[General]\r\n"
    "AllowCs=1\r\n"
    "AllowJs=1\r\n"
    "AllowFxt=1\r\n"
    "LogOpcodes=0\r\n"
    "PermissionLevel=Lax\r\n"
    "LogDirectory=\r\n"
    "\r\n"
    "[Host]\r\n"
    "EnableSelfHost=0\r\n"
    "SelfHostFps=30\r\n"
    "\r\n"
    "[Permissions]\r\n"
    "mem=1\r\n"
    "dll=1\r\n"
    "fs=0\r\n"
    "net=0\r\n";

// Without the "[ERROR] " prefix, so that the tests can search for the message alone or with the
// log's prefix put before it.
constexpr std::string_view kStrictMissing =
    "'Permissions' section is not found in the config (expected due to the 'strict' permission "
    "level)";

// Binary mode keeps CRLF as two bytes on Windows, which the byte comparisons rely on. A file that
// cannot be opened reads as an empty string, so a missing file shows up as a failed comparison.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary as in read_all, so the bytes on disk are the ones given, invalid UTF-8 included. The
// parent directory must exist already; the function reports no failure.
void write_all(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A fresh directory per test, and a fresh process record.
class ConfigTest : public testing::Test {
 protected:
  // The reset comes last and covers what an earlier test in the same process left in the shared
  // record.
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // random: the same tests may run at once from several build directories
    root_ = fs::temp_directory_path() /
            fmt::format("kivo-config-{}-{}-{:x}", info->test_suite_name(), info->name(),
                        std::random_device()());
    // Clears what an earlier run may have left under the same name, so that a test for a missing
    // file does not find an old one.
    fs::remove_all(root_);
    fs::create_directories(root_);
    reset_for_tests();
  }
  // The log closes first because open_log() puts it below root_, and Windows does not delete a
  // file that is still open.
  void TearDown() override {
    log::close_log_for_tests();
    reset_for_tests();
    fs::remove_all(root_);
  }

  // Opens the log in its own directory; `logged()` reads it back.
  void open_log() { log_path_ = log::init_log(root_ / "log"); ASSERT_TRUE(log_path_); }
  // Gives an empty string when open_log() was not called. Tests close the log before calling this,
  // so that they read a finished file.
  std::string logged() { return log_path_ ? read_all(*log_path_) : std::string(); }

  // Parent of everything a test writes; removed again in TearDown.
  fs::path root_;
  // Empty until open_log() succeeds, which is how logged() knows whether there is a file to read.
  std::optional<fs::path> log_path_;
};

// ---- the default file -----------------------------------------------------------------------

using ConfigDefaultFile = ConfigTest;

// Compares the whole text, so the order of sections and keys, the blank lines and the line ends
// are fixed along with the values.
TEST_F(ConfigDefaultFile, MatchesTheDefaultBytes) { EXPECT_EQ(default_file_text(Config{}), kDefaultFile); }

// The record asks for Strict with only fs enabled, yet the text must say Lax and fs=0: these two
// parts come from constants and not from the record.
TEST_F(ConfigDefaultFile, TakesValuesFromTheRecordButFixesLevelAndPermissions) {
  Config config;
  config.allow_cs = false;
  config.log_opcodes = true;
  config.enable_self_host = true;
  // The largest 32-bit unsigned value; written through a signed type it would come out as -1.
  config.self_host_fps = 4294967295u;
  config.log_directory = fs::path("C:\\logs");
  config.permission_level = PermissionLevel{Kind::Strict, {"fs"}};
  const std::string text = default_file_text(config);
  EXPECT_NE(text.find("AllowCs=0\r\n"), std::string::npos);
  EXPECT_NE(text.find("LogOpcodes=1\r\n"), std::string::npos);
  // One search string spans both lines, so it also checks that the keys stand next to each other
  // in this order.
  EXPECT_NE(text.find("EnableSelfHost=1\r\nSelfHostFps=4294967295\r\n"), std::string::npos);
  EXPECT_NE(text.find("PermissionLevel=Lax\r\n"), std::string::npos);
  EXPECT_NE(text.find("[Permissions]\r\nmem=1\r\ndll=1\r\nfs=0\r\nnet=0\r\n"), std::string::npos);

  // the written directory reads back unchanged
  const auto document = parse_ini(text);
  // The directory holds a backslash, which is the escape character of the format, so it has to
  // survive both the writing and parse_ini.
  ASSERT_TRUE(document.has_value());
  Config read;
  EXPECT_TRUE(apply_file(read, *document));
  EXPECT_EQ(read.log_directory, config.log_directory);
}

// ---- applying a file ------------------------------------------------------------------------

struct ApplyCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made of
  // letters, digits and underscores only.
  const char* what;
  std::string text;
  // What apply_file must return: true only when the text has both [General] and [Host]. It says
  // nothing about whether fields changed.
  bool complete;
  // The whole record after applying the text to a fresh Config{}, so a field changed by mistake
  // fails the case too.
  Config expected;
};

// Starts from the defaults, lets the callable edit that copy and returns it, so that a case names
// only the fields that differ from Config{}.
Config with(auto change) {
  Config config;
  change(config);
  return config;
}

class ConfigApply : public testing::TestWithParam<ApplyCase> {};

TEST_P(ConfigApply, Applies) {
  const auto document = parse_ini(GetParam().text);
  ASSERT_TRUE(document.has_value());
  Config config;
  // Result and record are checked separately because a file can be incomplete and still change
  // fields, as in host_missing_keeps_general.
  EXPECT_EQ(apply_file(config, *document), GetParam().complete);
  EXPECT_EQ(config, GetParam().expected);
}

// Added to the texts that are about [General], so that apply_file finds both sections and returns
// true. Its one value equals the default and leaves the record as it was.
const std::string kHost = "[Host]\nEnableSelfHost=0\n";

INSTANTIATE_TEST_SUITE_P(
    ConfigCases, ConfigApply,
    testing::Values(
        ApplyCase{"default_file", std::string(kDefaultFile), true, Config{}},
        ApplyCase{"no_general_changes_nothing",
                  "[Host]\nEnableSelfHost=1\nSelfHostFps=60\n[general]\nAllowJs=0\n", false,
                  Config{}},
        ApplyCase{"only_1_is_true",
                  "[General]\nAllowCs=true\nAllowJs=0\nAllowFxt= 1 \nLogOpcodes=1\n" + kHost,
                  true,
                  with([](Config& c) {
                    // AllowCs is on by default, so "true" turning it off shows that text other
                    // than "1" counts as false. AllowFxt is not listed here because " 1 " is
                    // trimmed to "1" and keeps it on.
                    c.allow_cs = false;
                    c.allow_js = false;
                    c.log_opcodes = true;
                  })},
        ApplyCase{"keys_are_case_sensitive", "[General]\nallowjs=0\nALLOWCS=0\n" + kHost, true,
                  Config{}},
        ApplyCase{"missing_keys_keep_fields", "[General]\n" + kHost, true, Config{}},
        ApplyCase{"level_all", "[General]\nPermissionLevel=All\n" + kHost, true,
                  with([](Config& c) { c.permission_level.kind = Kind::All; })},
        ApplyCase{"level_none", "[General]\nPermissionLevel=nOnE\n" + kHost, true,
                  with([](Config& c) { c.permission_level.kind = Kind::None; })},
        ApplyCase{"level_unknown_keeps_lax", "[General]\nPermissionLevel=default\n" + kHost,
                  true, Config{}},
        ApplyCase{"level_strict_lists_enabled_in_file_order",
                  "[General]\nPermissionLevel=strict\n" + kHost +
                      "[Permissions]\nnet=1\nmem=1\nfs=0\ndll=true\ncustom=1\n",
                  true,
                  with([](Config& c) {
                    // The list follows the file and not a fixed order: net and mem enter, fs=0 and
                    // dll=true do not since neither value is "1", and custom enters although the
                    // default file has no such permission.
                    c.permission_level = {Kind::Strict, {"net", "mem", "custom"}};
                  })},
        ApplyCase{"level_strict_without_permissions", "[General]\nPermissionLevel=STRICT\n" + kHost,
                  true, with([](Config& c) { c.permission_level = {Kind::Strict, {}}; })},
        ApplyCase{"log_directory_trimmed", "[General]\nLogDirectory=\"  logs/here \t\"\n" + kHost,
                  true, with([](Config& c) { c.log_directory = fs::path("logs/here"); })},
        ApplyCase{"log_directory_unicode_spaces_only",
                  "[General]\nLogDirectory=\"\xC2\xA0 \xE3\x80\x80\"\n" + kHost, true, Config{}},
        // not UTF-8 (an overlong space is no space): no path, so the default stays
        ApplyCase{"log_directory_not_utf8", "[General]\nLogDirectory=\"\xC0\xA0logs\xFF\"\n" + kHost,
                  true, Config{}},
        ApplyCase{"log_directory_spaces_only", "[General]\nLogDirectory=\"   \"\n" + kHost, true,
                  Config{}},
        ApplyCase{"host_missing_keeps_general",
                  "[General]\nAllowJs=0\nPermissionLevel=none\n[Permissions]\n", false,
                  with([](Config& c) {
                    // Both [General] settings hold although the call returns false: the missing
                    // [Host] does not undo what was applied before.
                    c.allow_js = false;
                    c.permission_level.kind = Kind::None;
                  })},
        ApplyCase{"host_values", "[General]\n[Host]\nEnableSelfHost=1\nSelfHostFps=+60\n", true,
                  with([](Config& c) {
                    // "+60" gives 60, so one leading plus sign is accepted; the malformed numbers
                    // further down include "++5" and "+-5", which are not.
                    c.enable_self_host = true;
                    c.self_host_fps = 60;
                  })},
        ApplyCase{"fps_max", "[General]\n[Host]\nSelfHostFps=4294967295\n", true,
                  with([](Config& c) { c.self_host_fps = 4294967295u; })},
        ApplyCase{"fps_zero", "[General]\n[Host]\nSelfHostFps=0\n", true,
                  with([](Config& c) { c.self_host_fps = 0; })},
        // [Debug] applies on its own, like [Definitions]; only "1" turns it on
        ApplyCase{"script_stats_without_general", "[Debug]\nScriptStats=1\n", false,
                  with([](Config& c) { c.script_stats = true; })},
        ApplyCase{"script_stats_0", "[General]\n[Host]\n[Debug]\nScriptStats=0\n", true, Config{}},
        ApplyCase{"script_stats_true_is_off", "[General]\n[Host]\n[Debug]\nScriptStats=true\n",
                  true, Config{}},
        ApplyCase{"script_stats_section_is_case_sensitive", "[debug]\nScriptStats=1\n[Debug]\nscriptstats=1\n",
                  false, Config{}}),
    [](const auto& info) { return std::string(info.param.what); });

// A bad number is not an incomplete file: apply_file still returns true and the default of 30
// stays. 4294967296 is one above the 32-bit maximum and must be refused, where wrapping round
// would give 0. "60fps" and "1 0" show that digits at the start are not enough, and "0x10" that
// only decimal counts.
TEST(ConfigApplyFps, KeepsValueOnMalformedNumbers) {
  for (const char* value : {"-1", "+", "-", "++5", "+-5", "60fps", "abc", "", "4294967296",
                            "99999999999999999999", "0x10", "1 0"}) {
    // The quotes hand the value over as it stands, the empty one and the one with a space inside
    // included.
    const auto document = parse_ini(std::string("[General]\n[Host]\nSelfHostFps=\"") + value + "\"\n");
    ASSERT_TRUE(document.has_value()) << value;
    Config config;
    EXPECT_TRUE(apply_file(config, *document));
    EXPECT_EQ(config.self_host_fps, 30u) << value;
  }
}

// A present but empty LogDirectory clears a directory set before; a missing one keeps it.
TEST(ConfigApplyLogDirectory, EmptyClearsMissingKeeps) {
  Config config;
  config.log_directory = fs::path("old");
  ASSERT_TRUE(apply_file(config, *parse_ini("[General]\n[Host]\n")));
  EXPECT_EQ(config.log_directory, fs::path("old"));
  // The same Config goes through both files, so this call starts from "old" and has something to
  // clear.
  ASSERT_TRUE(apply_file(config, *parse_ini("[General]\nLogDirectory=\n[Host]\n")));
  EXPECT_FALSE(config.log_directory.has_value());
}

// A path that is not UTF-8 text (a file saved in a legacy code page) names nothing the system
// could open: the setting keeps its value and the line says which key was ignored.
TEST_F(ConfigTest, PathsThatAreNotUtf8AreIgnored) {
  open_log();
  Config config;
  config.log_directory = fs::path("old");
  config.definitions_source.ca_file = fs::path("ca.pem");
  // The bytes 0xF6 and 0xFF occur nowhere in valid UTF-8. Both keys are refused, yet the call
  // returns true, since the sections it needs are there.
  EXPECT_TRUE(apply_file(config, *parse_ini("[General]\nLogDirectory=C:\\Spiele\\L\xF6gs\n"
                                            "[Host]\n[Definitions]\nCaFile=\xFF.pem\n")));
  EXPECT_EQ(config.log_directory, fs::path("old"));
  EXPECT_EQ(config.definitions_source.ca_file, fs::path("ca.pem"));
  // Closing serves two ends: the text can be read back now, and the load_config call further down
  // runs without an open log.
  log::close_log_for_tests();
  const std::string text = logged();
  for (const char* line : {"[ERROR] LogDirectory in [General] of kivo.ini is not UTF-8 text; it is ignored\n",
                           "[ERROR] CaFile in [Definitions] of kivo.ini is not UTF-8 text; it is ignored\n"})
    EXPECT_NE(text.find(line), std::string::npos) << text;

  // At start-up the log is not open yet: the lines come back with the defaults kept.
  write_all(root_ / "kivo.ini", "[General]\nLogDirectory=\xC3\n[Host]\n");
  // 0xC3 opens a two-byte sequence that the line end cuts short. The message comes back in
  // `ignored` without the "[ERROR] " prefix, which the log adds.
  const LoadOutcome loaded = load_config(root_);
  EXPECT_TRUE(loaded.complete);
  EXPECT_EQ(loaded.ignored, std::vector<std::string>{
                                "LogDirectory in [General] of kivo.ini is not UTF-8 text; it is ignored"});
  EXPECT_EQ(snapshot(), Config{});
}

// [Definitions] applies on its own, even in a file without [General]; empty keys unset.
TEST(ConfigApplyDefinitions, ReadsTheOptionalSection) {
  Config config;
  // False because both [General] and [Host] are missing, while the values below are applied all
  // the same.
  EXPECT_FALSE(apply_file(config, *parse_ini("[Definitions]\nApiBase= http://127.0.0.1:8080/ \n"
                                             "RawBase=http://raw//\nEnumsBase=\nCaFile=ca.pem\n")));
  // Spaces around the value and slashes at its end are cut, two of them in the case of raw_base.
  EXPECT_EQ(config.definitions_source.api_base, "http://127.0.0.1:8080");
  EXPECT_EQ(config.definitions_source.raw_base, "http://raw");
  EXPECT_EQ(config.definitions_source.enums_base, std::nullopt);
  EXPECT_EQ(config.definitions_source.ca_file, fs::path("ca.pem"));
  // The config holds definition sources by now, and its default text must still equal that of an
  // untouched record.
  EXPECT_EQ(default_file_text(config), default_file_text(Config{})) << "the default file never has it";
  config.script_stats = true;
  EXPECT_EQ(default_file_text(config), kDefaultFile) << "nor [Debug]";
}

TEST_F(ConfigTest, StrictWithoutPermissionsReportsError) {
  open_log();
  Config config;
  // The first text has no [Permissions] and must report the error; the second has an empty one,
  // which is a valid way to enable nothing, and must stay silent.
  apply_file(config, *parse_ini("[General]\nPermissionLevel=Strict\n"));
  apply_file(config, *parse_ini("[General]\nPermissionLevel=Strict\n[Permissions]\n"));
  log::close_log_for_tests();
  const std::string text = logged();
  EXPECT_NE(text.find(std::string("[ERROR] ") + std::string(kStrictMissing) + "\n"),
            std::string::npos)
      << text;
  // The first and the last match are the same position, so the message occurs once; the check
  // above has ruled out that both are npos.
  EXPECT_EQ(text.find(kStrictMissing), text.rfind(kStrictMissing)) << "reported once";
}

// ---- loading --------------------------------------------------------------------------------

using ConfigLoad = ConfigTest;

// Two levels of the path are missing, so load_config has to create the parents as well before it
// writes the file.
TEST_F(ConfigLoad, MissingDirectoryGetsDefaultFileAndRecordKeepsDefaults) {
  const fs::path dir = root_ / "KIVO" / ".config";
  EXPECT_TRUE(load_config(dir).complete);
  EXPECT_EQ(read_all(dir / "kivo.ini"), kDefaultFile);
  EXPECT_EQ(snapshot(), Config{});
}

// The setter runs before the load, so the file must show AllowJs=0: load_config writes the record
// as it stands and does not go back to the defaults first.
TEST_F(ConfigLoad, DefaultFileIsWrittenFromTheCurrentRecord) {
  set_allow_js(false);
  EXPECT_TRUE(load_config(root_).complete);
  EXPECT_NE(read_all(root_ / "kivo.ini").find("AllowJs=0\r\n"), std::string::npos);
  EXPECT_FALSE(allow_js());
}

TEST_F(ConfigLoad, ExistingFileIsReadAndNotRewritten) {
  const std::string text =
      "[General]\nAllowJs=true\nLogOpcodes=1\nPermissionLevel=STRICT\nLogDirectory=  \n"
      "[Host]\nEnableSelfHost=1\nSelfHostFps=+60\n[Permissions]\nmem=1\nfs=0\n";
  write_all(root_ / "kivo.ini", text);
  EXPECT_TRUE(load_config(root_).complete);
  // The text has bare LF line ends and lacks some keys, so a file written anew in the default form
  // would differ here.
  EXPECT_EQ(read_all(root_ / "kivo.ini"), text);

  // "true" is not "1", so the key turns the setting off; AllowCs and AllowFxt are absent from the
  // file and keep their default of on.
  EXPECT_FALSE(allow_js());
  EXPECT_TRUE(allow_cs());
  EXPECT_TRUE(allow_fxt());
  EXPECT_TRUE(log_opcodes());
  EXPECT_TRUE(enable_self_host());
  EXPECT_EQ(self_host_fps(), 60u);
  EXPECT_EQ(permission_level(), (PermissionLevel{Kind::Strict, {"mem"}}));
  // The value is two spaces, which trim to nothing and leave the directory unset.
  EXPECT_FALSE(log_directory().has_value());
  EXPECT_FALSE(cs_delegated());
}

// [General] reaches the shared record even though the load counts as incomplete, while the [Host]
// fields stay at their defaults.
TEST_F(ConfigLoad, GeneralWithoutHostAppliesGeneralAndReturnsFalse) {
  write_all(root_ / "kivo.ini", "[General]\nAllowFxt=0\nLogDirectory= logs \n");
  EXPECT_FALSE(load_config(root_).complete);
  EXPECT_FALSE(allow_fxt());
  EXPECT_EQ(log_directory(), fs::path("logs"));
  EXPECT_EQ(self_host_fps(), 30u);
  EXPECT_FALSE(enable_self_host());
}

// AllowJs=0 stands before the broken header and must still have no effect: a fault anywhere
// rejects the whole text, so no half of a file is applied.
TEST_F(ConfigLoad, UnparsableFileLeavesDefaults) {
  write_all(root_ / "kivo.ini", "[General]\nAllowJs=0\n[Host\n");
  EXPECT_FALSE(load_config(root_).complete);
  EXPECT_EQ(snapshot(), Config{});
}

// Runs several loads against one open log and reads it once at the end, so each expected line
// names its own path or message.
TEST_F(ConfigLoad, ReportsErrorsWhenTheLogIsOpen) {
  open_log();
  // a regular file where the directory should be
  const fs::path blocker = root_ / "blocker";
  write_all(blocker, "x");
  // A directory cannot be created below a regular file, on any platform, so this failure needs no
  // special permissions.
  EXPECT_FALSE(load_config(blocker / "sub").complete);

  // a dangling link: its metadata cannot be read and writing through it fails (links are a
  // privilege on Windows, so this case runs where they are plain)
  const fs::path dir = root_ / "cfg";
#ifndef _WIN32
  fs::create_directories(dir);
  fs::create_symlink(root_ / "missing" / "target.ini", dir / "kivo.ini");
  EXPECT_FALSE(load_config(dir).complete);
#endif

  // An empty [Host] is enough for a complete load; the missing [Permissions] is reported but does
  // not make the result false.
  write_all(root_ / "kivo.ini", "[General]\nPermissionLevel=strict\n[Host]\n");
  EXPECT_TRUE(load_config(root_).complete);
  EXPECT_EQ(permission_level(), (PermissionLevel{Kind::Strict, {}}));
  log::close_log_for_tests();

  const std::string text = logged();
  // u8string() returns char8_t characters, so the bytes are copied into a std::string that can be
  // joined with the other text and searched for in the log.
  const auto u8 = [](const fs::path& p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
  };
  EXPECT_NE(text.find("[ERROR] Failed to create a directory " + u8(blocker / "sub") + "\n"),
            std::string::npos)
      << text;
#ifndef _WIN32
  EXPECT_NE(text.find("[ERROR] Failed to create a default configuration file " +
                      u8(dir / "kivo.ini") + "\n"),
            std::string::npos)
      << text;
#endif
  EXPECT_NE(text.find(kStrictMissing), std::string::npos) << text;
  // Compares the whole record, which shows that the failed loads before the last one left nothing
  // behind in it.
  EXPECT_EQ(snapshot(), (with([](Config& c) { c.permission_level = {Kind::Strict, {}}; })));
}

// Not rewritten (the user's folder stays), defaults kept, and the reason handed back for a log
// that is not open yet.
TEST_F(ConfigLoad, UnreadableFileKeepsDefaultsAndSaysWhy) {
  const fs::path ini = root_ / "kivo.ini";
  // A directory under the file's own name exists but cannot be read as a file, which keeps this
  // case apart from the missing file that gets the default text.
  fs::create_directories(ini);
  const LoadOutcome loaded = load_config(root_);
  EXPECT_FALSE(loaded.complete);
  EXPECT_EQ(loaded.unreadable, "Can't read the configuration file " + utils::display_path(ini) +
                                   ": not a regular file (a directory)");
  EXPECT_TRUE(fs::is_directory(ini));
  EXPECT_EQ(snapshot(), Config{});

  // fs::remove takes a directory only when it is empty, which it still is if load_config put
  // nothing inside.
  fs::remove(ini);
  write_all(ini, "[General]\n[Host]\n");
  EXPECT_EQ(load_config(root_).unreadable, std::nullopt);
}

// SetUp leaves the log closed and open_log() is not called, so this is the failing load from the
// test above with nowhere to report to.
TEST_F(ConfigLoad, ErrorsBeforeTheLogIsOpenAreDropped) {
  const fs::path blocker = root_ / "blocker";
  write_all(blocker, "x");
  EXPECT_FALSE(load_config(blocker / "sub").complete);  // must neither crash nor write anywhere
  EXPECT_EQ(snapshot(), Config{});
}

// ---- the record -----------------------------------------------------------------------------

using ConfigRecord = ConfigTest;

// Comparing the whole snapshot catches a setter that writes to a neighbouring field. cs_delegated
// is set only here, as the default file has no key for it.
TEST_F(ConfigRecord, SettersChangeOnlyTheirField) {
  set_allow_cs(false);
  set_allow_js(false);
  set_allow_fxt(false);
  set_cs_delegated(true);
  Config expected;
  expected.allow_cs = expected.allow_js = expected.allow_fxt = false;
  expected.cs_delegated = true;
  EXPECT_EQ(snapshot(), expected);
  reset_for_tests();
  EXPECT_EQ(snapshot(), Config{});
}

// Readers on several threads while set-up writes.
TEST_F(ConfigRecord, ConcurrentReadersSeeWholeValues) {
  write_all(root_ / "kivo.ini",
            "[General]\nPermissionLevel=strict\n[Host]\n[Permissions]\nmem=1\nfs=1\n");
  // Captured by reference in every reader, so the threads have to be joined before this goes out
  // of scope.
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const PermissionLevel level = permission_level();
        // The writer switches between the default Lax and Strict with two names. A reader may see
        // either, but a Strict level with fewer than two names would be a value caught half
        // written.
        if (level.kind == Kind::Strict) {
          EXPECT_EQ(level.enabled.size(), 2u);
        }
        (void)allow_js();
        (void)snapshot();
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // Puts the level back to Lax, so that each round makes the readers live through the change
    // again; without it only the first load would alter the level.
    reset_for_tests();
    // EXPECT and not ASSERT: an early return would destroy threads that are still joinable, which
    // terminates the process.
    EXPECT_TRUE(load_config(root_).complete);
    set_allow_js(i % 2 == 0);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  // The last round ended with a load and a setter for another field, so the level from the file,
  // names in file order, must still be there.
  EXPECT_EQ(permission_level(), (PermissionLevel{Kind::Strict, {"mem", "fs"}}));
}

}  // namespace
}  // namespace kivo::config
