/*
 * Checks how is_allowed decides whether a caller may run a command, given a permission level, the
 * command's token and the tokens the caller holds. A table of level and caller pairs fixes both
 * the decision and the exact refusal text for one command that needs a token. The remaining tests
 * cover commands with no token, exact token comparison, and the overload that takes no level and
 * uses the one recorded for the process. That last test changes process-wide state through
 * load_config, so it resets the record before and after.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"

namespace kivo::config {
namespace {

using Kind = PermissionLevel::Kind;

// Callers are built from the address of these vectors, so they must outlive each Caller below;
// namespace scope ensures that.
const std::vector<std::string> kHoldsMem = {"mem"};
const std::vector<std::string> kHoldsFs = {"fs", "net"};

constexpr const char* kAllowed = "";
constexpr const char* kNotInName =
    "READ_MEMORY is not allowed as the script's file name does not include [mem]";
constexpr const char* kNotEnabled =
    "READ_MEMORY is not allowed as \"mem\" is not enabled in the Permissions section of the config";
constexpr const char* kLevelNone = "READ_MEMORY is not allowed as the permission level is None";

struct Case {
  const char* what;
  PermissionLevel level;
  Caller caller;
  const char* expected;  // "" = allowed, else the refusal
};

class PermissionDecision : public testing::TestWithParam<Case> {};

TEST_P(PermissionDecision, Decides) {
  const auto result = is_allowed(GetParam().level, "READ_MEMORY", "mem", GetParam().caller);
  // Success is turned into an empty string, so one comparison covers both outcomes and a refusal
  // has to match word for word.
  EXPECT_EQ(result ? std::string() : result.error(), GetParam().expected);
}

const PermissionLevel kAll{Kind::All, {}};
const PermissionLevel kLax{Kind::Lax, {}};
const PermissionLevel kStrictMem{Kind::Strict, {"fs", "mem"}};
// With nothing listed, Strict refuses the host as well, although Lax allows the same host.
const PermissionLevel kStrictEmpty{Kind::Strict, {}};
const PermissionLevel kNone{Kind::None, {}};
const Caller kScriptWithMem{false, &kHoldsMem};
const Caller kScriptWithOthers{false, &kHoldsFs};
// A null list means no tokens: under Lax this caller gets the same refusal as one holding only fs
// and net.
const Caller kScriptWithNone{false, nullptr};
const Caller kHostScript{true, nullptr};

INSTANTIATE_TEST_SUITE_P(
    PermissionCases, PermissionDecision,
    testing::Values(
        Case{"all_script_without_token", kAll, kScriptWithNone, kAllowed},
        Case{"all_host", kAll, kHostScript, kAllowed},
        Case{"lax_script_holding", kLax, kScriptWithMem, kAllowed},
        Case{"lax_script_holding_others", kLax, kScriptWithOthers, kNotInName},
        Case{"lax_script_without_tokens", kLax, kScriptWithNone, kNotInName},
        Case{"lax_host", kLax, kHostScript, kAllowed},
        Case{"strict_listed_held", kStrictMem, kScriptWithMem, kAllowed},
        Case{"strict_listed_not_held", kStrictMem, kScriptWithOthers, kNotInName},
        Case{"strict_listed_host", kStrictMem, kHostScript, kAllowed},
        Case{"strict_unlisted_held", kStrictEmpty, kScriptWithMem, kNotEnabled},
        Case{"strict_unlisted_host", kStrictEmpty, kHostScript, kNotEnabled},
        Case{"none_script_holding", kNone, kScriptWithMem, kLevelNone},
        Case{"none_host", kNone, kHostScript, kLevelNone}),
    [](const auto& info) { return std::string(info.param.what); });

// An empty token bypasses the level, so even None lets WAIT through.
TEST(PermissionDecision, CommandWithoutTokenIsAlwaysAllowed) {
  for (const auto& level : {kAll, kLax, kStrictEmpty, kNone})
    for (const auto& caller : {kScriptWithNone, kHostScript})
      EXPECT_TRUE(is_allowed(level, "WAIT", "", caller).has_value());
}

TEST(PermissionDecision, TokensMatchExactly) {
  // One entry differs from mem only in case and the other merely starts with it, so a
  // case-insensitive or prefix comparison would fail here.
  const std::vector<std::string> tokens = {"Mem", "memory"};
  const auto result = is_allowed(kLax, "READ_MEMORY", "mem", Caller{false, &tokens});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kNotInName);
}

TEST(PermissionDecision, UsesTheProcessRecord) {
  reset_for_tests();
  EXPECT_EQ(is_allowed("READ_MEMORY", "mem", kScriptWithNone).error(), kNotInName);  // Lax
  EXPECT_TRUE(is_allowed("READ_MEMORY", "mem", kHostScript).has_value());

  // The random suffix keeps concurrent test runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kivo-permission-record-" + std::to_string(std::random_device()()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "kivo.ini", std::ios::binary) << "[General]\nPermissionLevel=None\n";
  // Loading replaces the recorded Lax level, so the host allowed a moment ago is now refused.
  load_config(dir);
  EXPECT_EQ(is_allowed("READ_MEMORY", "mem", kHostScript).error(), kLevelNone);
  EXPECT_TRUE(is_allowed("WAIT", "", kHostScript).has_value());
  reset_for_tests();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo::config
