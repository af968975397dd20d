#include "fxt/fxt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/log.h"
#include "utils/temp_tree.h"

namespace kivo::fxt {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string narrow_at(const void* text) { return static_cast<const char*>(text); }

// A text read through its address in either width; wide units above ASCII read as '?'.
std::string read_text(const void* text, bool wide) {
  if (!text) return "<none>";
  if (!wide) return narrow_at(text);
  std::string out;
  for (const auto* unit = static_cast<const char16_t*>(text); *unit; ++unit)
    out += *unit < 0x80 ? static_cast<char>(*unit) : '?';
  return out;
}

std::string text_at(const TextStore& store, std::string_view key) {
  return read_text(store.get(key), store.is_wide());
}

TEST(FxtDictionary, ParsesLinesByTheRules) {
  const struct {
    std::string bytes;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"KEY value", {{"KEY", "value"}}},
      {"# KEY value\n; KEY value\n  # indented comment\nK #v", {{"K", "#v"}}},
      {"\n\n   \nLONE\n\t\nK v\n", {{"K", "v"}}},
      {"K\tv", {}},                                 // a tab does not separate
      {"K\tv w", {{"K\tv", "w"}}},
      {"K  x", {{"K", " x"}}},                      // only the first space separates
      {"K a b  c", {{"K", "a b  c"}}},
      {"A 1\r\nB 2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A 1\nB 2", {{"A", "1"}, {"B", "2"}}},       // no LF after the last line
      {" \t K  v w \t\r\n", {{"K", " v w"}}},
      {"K v \xC2\xA0\n\xE3\x80\x80J w", {{"K", "v"}, {"J", "w"}}},  // Unicode white space
      {"K \r", {}},                                 // trimmed to a lone key
      {"K a\xFF" "b\n\xC3 x", {{"K", "a\xEF\xBF\xBD" "b"}, {"\xEF\xBF\xBD", "x"}}},
      {"K 1\nK 2", {{"K", "1"}, {"K", "2"}}},       // both, in file order
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_dictionary(c.bytes), c.pairs) << testing::PrintToString(c.bytes);
}

TEST(FxtEncoding, NarrowAndWideForms) {
  const struct {
    std::string value;
    std::string narrow;
    std::u16string wide;
  } cases[] = {
      {"Hi", "Hi", u"Hi"},
      {std::string("Hi\0", 3), "Hi", u"Hi"},  // the caller's terminator
      {std::string("\0", 1), "", u""},
      {std::string("H\0i", 3), "", u""},      // a NUL inside empties the text
      {std::string("Hi\0\0", 4), "", u""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
       u"caf\u00E9 \u20AC \U0001D11E"},
      // A lone surrogate as the script engine writes it keeps its unit in the wide form.
      {"a\xED\xA0\x80" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b", u"a\xD800" "b"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", u"a\uFFFD" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(narrow_text(c.value), c.narrow) << testing::PrintToString(c.value);
    EXPECT_EQ(wide_text(c.value), c.wide) << testing::PrintToString(c.value);
  }
}

TEST(TextStore, StoresUnitsWithTerminatorInTheHostWidth) {
  EXPECT_TRUE(is_narrow_host(utils::HostId::Sa));
  EXPECT_TRUE(is_narrow_host(utils::HostId::ReSA));
  for (auto host : {utils::HostId::Gta3, utils::HostId::Vc, utils::HostId::SaUnreal,
                    utils::HostId::GtaIv, utils::HostId::Custom, utils::HostId::Unknown})
    EXPECT_FALSE(is_narrow_host(host)) << static_cast<int>(host);

  const auto narrow = make_text_store_for(utils::HostId::Sa);
  const auto wide = make_text_store_for(utils::HostId::Vc);
  ASSERT_FALSE(narrow->is_wide());
  ASSERT_TRUE(wide->is_wide());
  for (TextStore* store : {narrow.get(), wide.get()}) {
    store->insert("GREET", "Hi");
    store->insert("NUL", std::string("a\0b", 3));
  }

  const auto* bytes = static_cast<const char*>(narrow->get("GREET"));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::vector<char>(bytes, bytes + 3), (std::vector<char>{'H', 'i', '\0'}));
  const auto* units = static_cast<const char16_t*>(wide->get("GREET"));
  ASSERT_NE(units, nullptr);
  EXPECT_EQ(std::u16string(units, 3), std::u16string(u"Hi\0", 3));

  // Stored, but as the empty text.
  ASSERT_NE(narrow->get("NUL"), nullptr);
  EXPECT_EQ(*static_cast<const char*>(narrow->get("NUL")), '\0');
  ASSERT_NE(wide->get("NUL"), nullptr);
  EXPECT_EQ(*static_cast<const char16_t*>(wide->get("NUL")), u'\0');
}

TEST(TextStore, ReplacedAndRemovedTextsStayReadable) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    const auto store = make_text_store(wide);
    store->insert("Key", "old");
    EXPECT_EQ(store->get("KEY"), nullptr);  // exact keys
    EXPECT_EQ(store->get("Key "), nullptr);

    const void* old_text = store->get("Key");
    store->insert("Key", "new");
    EXPECT_EQ(text_at(*store, "Key"), "new");
    // Under the sanitizers a freed text would fail these reads.
    EXPECT_EQ(read_text(old_text, wide), "old");

    const void* new_text = store->get("Key");
    store->remove("Key");
    store->remove("Key");  // absent: nothing happens
    EXPECT_EQ(store->get("Key"), nullptr);
    EXPECT_EQ(read_text(new_text, wide), "new");
  }
}

TEST(TextStore, ClearKeepsThePreviousGenerationReadable) {
  const auto store = make_text_store(false);
  store->insert("A", "first");
  const void* first = store->get("A");
  store->clear();
  EXPECT_EQ(store->get("A"), nullptr);
  EXPECT_EQ(narrow_at(first), "first");

  store->insert("A", "second");
  const void* second = store->get("A");
  store->clear();
  EXPECT_EQ(store->get("A"), nullptr);
  EXPECT_EQ(narrow_at(second), "second");
  store->insert("A", "third");
  EXPECT_EQ(text_at(*store, "A"), "third");
}

TEST(TextStore, LoadFileInsertsPairsLaterOnesWinning) {
  test::TempTree tree;
  const auto store = make_text_store(true);
  store->insert("KEEP", "kept");
  store->insert("K", "before");
  EXPECT_FALSE(store->load_file(tree.root() / "missing.fxt"));
  EXPECT_FALSE(store->load_file(tree.dir("folder.fxt")));
  EXPECT_EQ(text_at(*store, "K"), "before");

  EXPECT_TRUE(store->load_file(tree.file("a.fxt", "K one\nK two\nL three")));
  EXPECT_EQ(text_at(*store, "K"), "two");
  EXPECT_EQ(text_at(*store, "L"), "three");
  EXPECT_EQ(text_at(*store, "KEEP"), "kept");

  EXPECT_TRUE(store->load_file(tree.file("empty.fxt")));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TextStore, LoadDirTakesOnlyDictionariesDirectlyInside) {
  test::TempTree tree;
  const fs::path dir = tree.dir("texts");
  tree.file("texts/top.fxt", "TOP top");
  tree.file("texts/other.txt", "TXT txt");
  tree.file("texts/top.fxt.bak", "BAK bak");
  tree.file("texts/sub/deep.fxt", "DEEP deep");
  tree.dir("texts/folder.fxt");

  ASSERT_TRUE(log::init_log(tree.dir("log")));
  const auto store = make_text_store(false);
  EXPECT_TRUE(store->load_dir(dir));
  EXPECT_TRUE(store->load_dir(tree.root() / "missing"));
  log::close_log_for_tests();

  EXPECT_EQ(text_at(*store, "TOP"), "top");
  for (const char* key : {"TXT", "BAK", "DEEP"}) EXPECT_EQ(store->get(key), nullptr) << key;

  const std::string log_text = read_all(tree.root() / "log" / "kivo_vesk.log");
  EXPECT_THAT(log_text,
              testing::HasSubstr("[INFO] Found FXT dictionary " + *utils::path_to_utf8(dir / "top.fxt")));
  EXPECT_THAT(log_text, testing::Not(testing::HasSubstr("deep.fxt")));
  EXPECT_THAT(log_text, testing::Not(testing::HasSubstr("folder.fxt")));
  EXPECT_THAT(log_text, testing::Not(testing::HasSubstr("[ERROR]")));
}

// A reader keeps finding a whole text while another thread replaces, reloads and clears. Fewer
// than 1024 retirements and one clear, so no text the reader got is freed during the test.
TEST(TextStore, ReadersSeeWholeTextsDuringWrites) {
  test::TempTree tree;
  const fs::path file = tree.file("a.fxt", "K from-file\nL other");
  const auto store = make_text_store(true);
  store->insert("K", "initial");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      store->insert("K", "inserted");
      store->load_file(file);
      if (i == 150) store->clear();
      store->remove("L");
    }
    done = true;
  });
  while (!done) {
    const std::string text = text_at(*store, "K");
    EXPECT_THAT(text, testing::AnyOf("initial", "inserted", "from-file", "<none>"));
  }
  writer.join();
}

TEST(FxtKeys, Utf16KeysDecodeOrAreRefused) {
  const struct {
    std::u16string key;
    std::optional<std::string> utf8;
  } cases[] = {
      {u"", ""},
      {u"GXT_KEY1", "GXT_KEY1"},
      {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {std::u16string(1, char16_t(0xD83D)), std::nullopt},          // a lone high surrogate
      {std::u16string{char16_t(0xD83D), u'x'}, std::nullopt},
      {std::u16string(1, char16_t(0xDE00)) + u"x", std::nullopt},   // a lone low surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(key_from_utf16(c.key), c.utf8) << testing::PrintToString(c.utf8);
}

// A reload swaps a whole generation in: what was inserted is gone, what it held stays readable
// for a host that kept the address, and a store of the other width is refused.
TEST(TextStore, AdoptReplacesTheWholeContentInOneStep) {
  const auto store = make_text_store(true);
  store->insert("OLD", "old");
  store->insert("BOTH", "old both");
  const void* kept = store->get("BOTH");
  const auto fresh = make_text_store(true);
  fresh->insert("BOTH", "new both");
  fresh->insert("NEW", "new");

  EXPECT_FALSE(store->adopt(*make_text_store(false)));
  ASSERT_TRUE(store->adopt(*fresh));
  EXPECT_EQ(text_at(*store, "OLD"), "<none>");
  EXPECT_EQ(text_at(*store, "BOTH"), "new both");
  EXPECT_EQ(text_at(*store, "NEW"), "new");
  EXPECT_EQ(read_text(kept, true), "old both");
  EXPECT_EQ(fresh->get("NEW"), nullptr) << "the fresh store gave its entries away";
}

// A reader during reloads never finds a key that both generations hold missing, nor a text of
// neither (a reload as clear-then-insert would show it an empty store). The writer waits for a
// whole read after each swap, so no text is freed while the reader holds its address.
TEST(TextStore, LookupsDuringReloadsSeeTheOldOrTheNewDictionary) {
  constexpr int kKeys = 200;
  const auto store = make_text_store(true);
  const auto generation = [](const char* value) {
    auto fresh = make_text_store(true);
    for (int i = 0; i < kKeys; ++i) fresh->insert("K" + std::to_string(i), value);
    return fresh;
  };
  store->adopt(*generation("a"));
  std::atomic<int> reads{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      store->adopt(*generation(i % 2 ? "a" : "b"));
      const int seen = reads.load();
      while (reads.load() < seen + 2 && !done.load()) std::this_thread::yield();
    }
    done = true;
  });
  int faults = 0;
  while (!done.load()) {
    const std::string text = text_at(*store, "K" + std::to_string(reads.load() % kKeys));
    if (text != "a" && text != "b") ++faults;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(faults, 0);
}

TEST(TextLookup, LocalEntriesShadowGlobalOnesOnTheirThreadOnly) {
  global_store().insert("FXT_TEST_SHARED", "global");
  global_store().insert("FXT_TEST_GLOBAL", "global only");
  local_store().insert("FXT_TEST_SHARED", "local");
  local_store().insert("FXT_TEST_LOCAL", "local only");

  EXPECT_EQ(lookup("FXT_TEST_SHARED"), local_store().get("FXT_TEST_SHARED"));
  EXPECT_EQ(lookup("FXT_TEST_GLOBAL"), global_store().get("FXT_TEST_GLOBAL"));
  EXPECT_EQ(lookup("FXT_TEST_LOCAL"), local_store().get("FXT_TEST_LOCAL"));
  EXPECT_EQ(lookup("FXT_TEST_NONE"), nullptr);

  const void* shared_elsewhere = nullptr;
  const void* local_elsewhere = &shared_elsewhere;
  std::thread([&] {
    shared_elsewhere = lookup("FXT_TEST_SHARED");
    local_elsewhere = lookup("FXT_TEST_LOCAL");
  }).join();
  EXPECT_EQ(shared_elsewhere, global_store().get("FXT_TEST_SHARED"));
  EXPECT_EQ(local_elsewhere, nullptr);

  local_store().clear();
  EXPECT_EQ(lookup("FXT_TEST_SHARED"), global_store().get("FXT_TEST_SHARED"));
  global_store().remove("FXT_TEST_SHARED");
  global_store().remove("FXT_TEST_GLOBAL");
}

// Script threads end their store themselves (thread exit frees nothing); another thread's end
// leaves this thread's entries alone, and a store used again after its end starts empty.
TEST(TextLookup, EndingALocalStoreDropsOnlyThatThreadsEntries) {
  global_store().insert("FXT_TEST_ENDED", "global");
  local_store().insert("FXT_TEST_ENDED", "local");
  std::thread([] {
    local_store().insert("FXT_TEST_ENDED", "other thread");
    end_local_store();
  }).join();
  EXPECT_EQ(lookup("FXT_TEST_ENDED"), local_store().get("FXT_TEST_ENDED"));

  end_local_store();
  EXPECT_EQ(lookup("FXT_TEST_ENDED"), global_store().get("FXT_TEST_ENDED"));
  EXPECT_EQ(local_store().get("FXT_TEST_ENDED"), nullptr);
  end_local_store();
  end_local_store();  // a thread without a store has nothing to end
  global_store().remove("FXT_TEST_ENDED");
}

}  // namespace
}  // namespace kivo::fxt
