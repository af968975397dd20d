// The dictionaries in the global store, and the two CText::Get replacements against a stand-in
// for the host's own lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "fxt/fxt.h"
#include "hooks/interfaces/interfaces.h"
#include "runtime/core/core.h"
#include "runtime/kivo_tree.h"
#include "utils/log.h"

#if defined(__i386__)
#define TEST_THISCALL __attribute__((thiscall))
#else
#define TEST_THISCALL
#endif

namespace kivo::runtime {
namespace {

namespace fs = std::filesystem;

std::string wide_at(const void* text) {
  if (!text) return "<none>";
  std::string out;
  for (const auto* unit = static_cast<const char16_t*>(text); *unit; ++unit)
    out += *unit < 0x80 ? static_cast<char>(*unit) : '?';
  return out;
}

std::string global_text(std::string_view key) { return wide_at(fxt::global_store().get(key)); }

// A file that cannot be opened reads as an empty string, so a check that some text is absent means
// little unless another check finds text that must be there.
std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Loads once, changes the store and one file, then reloads, so that each later lookup shows which
// generation answered. It works on the tree shared by the process and is skipped where the roots
// already point elsewhere.
TEST(Dictionaries, ModTextsOverrideSharedOnesAndAReloadReplacesTheWholeStore) {
  if (!test::in_kivo_tree()) GTEST_SKIP() << "the process's roots were fixed elsewhere";
  test::TempTree& tree = test::kivo_tree();
  test::TempTree logs;
  ASSERT_TRUE(log::init_log(logs.root()));
  config::set_allow_fxt(true);
  config::set_allow_js(true);
  const fs::path shared = tree.file("KIVO/KIVO_TEXT/shared.fxt", "DT_BOTH shared\nDT_SHARED shared only");
  tree.file("KIVO/KIVO_TEXT/sub/deep.fxt", "DT_DEEP deep");
  // The empty index.js is what sets dtmod apart from dtplain, which has a text file but no script
  // and must contribute nothing.
  tree.file("KIVO/dtmod/index.js", "");
  tree.file("KIVO/dtmod/texts.fxt", "DT_BOTH mod");
  tree.file("KIVO/dtmod/sub/deep.fxt", "DT_DEEP mod deep");
  tree.file("KIVO/dtplain/texts.fxt", "DT_PLAIN not a mod");

  load_dictionaries();
  EXPECT_EQ(global_text("DT_BOTH"), "mod");
  EXPECT_EQ(global_text("DT_SHARED"), "shared only");
  EXPECT_EQ(global_text("DT_DEEP"), "<none>") << "sub-folders are not loaded";
  EXPECT_EQ(global_text("DT_PLAIN"), "<none>") << "a folder that is no mod has no texts";

  fxt::global_store().insert("DT_INSERTED", "by a script");
  // Keeps the raw pointer from before the reload; it is read again afterwards to show that
  // replacing the store does not free the old texts at once.
  const void* before = fxt::global_store().get("DT_SHARED");
  // The temporary stream closes at the end of this statement, so the new content is in the file
  // before the reload. It also truncates the file, which drops the shared DT_BOTH.
  std::ofstream(shared, std::ios::binary) << "DT_SHARED changed";
  reload_dictionaries();
  EXPECT_EQ(global_text("DT_SHARED"), "changed");
  EXPECT_EQ(global_text("DT_BOTH"), "mod");
  EXPECT_EQ(global_text("DT_INSERTED"), "<none>") << "a reload drops what scripts inserted";
  EXPECT_EQ(wide_at(before), "shared only") << "the previous generation stays readable";
  log::close_log_for_tests();

  const std::string log_text = read_all(logs.root() / "kivo_vesk.log");
  EXPECT_THAT(log_text, testing::HasSubstr("[INFO] FXT files successfully loaded"));
  EXPECT_THAT(log_text, testing::HasSubstr("[INFO] FXT files successfully reloaded"));
  EXPECT_THAT(log_text, testing::Not(testing::HasSubstr("[ERROR]")));
  // Swaps in a newly made store of the same width, so this test's texts do not stay behind for
  // later tests in the process.
  fxt::global_store().adopt(*fxt::make_text_store(fxt::global_store().is_wide()));
}

// ---- CText::Get ----

// What the host's own lookup was asked, and its answer: the address of this record.
struct HostCall {
  std::uintptr_t self = 0;
  std::uintptr_t key = 0;
  int calls = 0;
};
HostCall g_host;

// Records its arguments and returns the address of g_host, which no stored text can share, so a
// pointer comparison proves that the host answered. The key is taken as an integer because the
// UTF-16 variant passes a plain number there.
const void* TEST_THISCALL host_text_get(void* self, std::uintptr_t key) {
  g_host = {reinterpret_cast<std::uintptr_t>(self), key, g_host.calls + 1};
  return &g_host;
}

class TextGet : public testing::Test {
 protected:
  TextGet() : previous_(hooks::host_interface()) {
    // Changes a copy of the table, so the other host functions stay as they were and previous_
    // remains intact for the destructor.
    hooks::HostInterface table = previous_;
    table.functions.text_get = reinterpret_cast<hooks::Address>(&host_text_get);
    hooks::set_host_interface(table);
    g_host = {};
    fxt::global_store().insert("TG_KEY", "global");
    fxt::global_store().insert("TG_SHADOWED", "global");
    fxt::global_store().insert("", "the empty key");
    fxt::global_store().insert("TG_\xC3\xA9", "accented");
    fxt::local_store().insert("TG_SHADOWED", "local");
  }
  ~TextGet() override {
    // The global store outlives the fixture, so its keys are removed one by one. A key added in
    // the constructor must be added here as well.
    for (const char* key : {"TG_KEY", "TG_SHADOWED", "", "TG_\xC3\xA9"}) fxt::global_store().remove(key);
    fxt::end_local_store();
    hooks::set_host_interface(previous_);
  }
  hooks::HostInterface previous_;
};

using NarrowGet = const void*(TEST_THISCALL*)(void* text, const char* key);
using WideGet = const void*(TEST_THISCALL*)(const char16_t* const* record, std::uintptr_t argument);

// Covers both outcomes of a lookup: one of our texts is returned without calling the host, or the
// host is called exactly once with the original arguments.
TEST_F(TextGet, NulTerminatedKeysFindOurTextsBeforeTheHosts) {
  const auto get = reinterpret_cast<NarrowGet>(host_replacements().text_get);
  int self = 0;
  const struct {
    const char* key;
    std::string text;  // "<host>": the host's answer
  } cases[] = {
      {"TG_KEY", "global"},
      {"TG_SHADOWED", "local"},         // the calling thread's own text first
      {"TG_\xC3\xA9", "accented"},
      {"TG_\xFF", "the empty key"},     // not UTF-8: looked up as the empty key
      {"TG_UNKNOWN", "<host>"},
      {nullptr, "<host>"},
  };
  for (const auto& c : cases) {
    // Clears the call count, so the checks for 0 or 1 calls apply to this case alone.
    g_host = {};
    const void* found = get(&self, c.key);
    if (c.text == "<host>") {
      EXPECT_EQ(found, &g_host) << (c.key ? c.key : "null");
      EXPECT_EQ(g_host.calls, 1);
      EXPECT_EQ(g_host.self, reinterpret_cast<std::uintptr_t>(&self));
      EXPECT_EQ(g_host.key, reinterpret_cast<std::uintptr_t>(c.key)) << "the host gets the key as it came";
    } else {
      EXPECT_EQ(wide_at(found), c.text) << c.key;
      EXPECT_EQ(g_host.calls, 0) << c.key;
    }
  }
}

TEST_F(TextGet, Utf16KeyRecordsFindOurTextsBeforeTheHosts) {
  const auto get = reinterpret_cast<WideGet>(host_replacements().text_get_utf16);
  // 0xD800 is a high surrogate with no low one after it, so the key is not valid UTF-16. Unlike
  // the invalid UTF-8 key above, it goes to the host and does not find the text stored under the
  // empty key.
  const char16_t lone_surrogate[] = {u'T', char16_t(0xD800), 0};
  const struct {
    const char16_t* key;
    bool null_record;
    std::string text;
  } cases[] = {
      {u"TG_KEY", false, "global"},
      {u"TG_SHADOWED", false, "local"},
      {u"TG_\u00E9", false, "accented"},
      {u"TG_UNKNOWN", false, "<host>"},
      {lone_surrogate, false, "<host>"},
      {nullptr, false, "<host>"},  // a record without a key
      {nullptr, true, "<host>"},   // no record
  };
  for (const auto& c : cases) {
    g_host = {};
    // The first argument is not the key itself but the address of a record whose first slot points
    // to it, so a null key and a null record are separate cases.
    const char16_t* const record[] = {c.key};
    const char16_t* const* argument_ecx = c.null_record ? nullptr : record;
    // 0x1234 is an arbitrary marker; it only has to reach the host unchanged when none of our
    // texts match.
    const void* found = get(argument_ecx, 0x1234);
    if (c.text == "<host>") {
      EXPECT_EQ(found, &g_host);
      EXPECT_EQ(g_host.calls, 1);
      EXPECT_EQ(g_host.self, reinterpret_cast<std::uintptr_t>(argument_ecx));
      EXPECT_EQ(g_host.key, 0x1234u) << "the second argument passes through";
    } else {
      EXPECT_EQ(wide_at(found), c.text);
      EXPECT_EQ(g_host.calls, 0);
    }
  }
}

}  // namespace
}  // namespace kivo::runtime
