// The disk cache of transpiled output: the hash under its keys, the entries' checksum, what a key covers, entries that
// are damaged, a folder that cannot be written, writers at once, pruning, and the transpiler
// reading the cache before it loads the compiler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ts/compiler.h"
#include "runtime/ts/xxh64.h"
#include "runtime/ts/disk_cache.h"
#include "runtime/ts/sha256.h"
#include "runtime/ts/ts.h"
#include "utils/log.h"

namespace kivo::runtime::ts {
namespace {

namespace fs = std::filesystem;

// Apart from other runs of the same test (ctest runs the programs of several presets at once).
std::string unique() { return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()); }

struct HashCase {
  std::string input;
  const char* digest;
};

TEST(Sha256, MatchesPublishedVectors) {
  const HashCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // the lengths where the padding needs one block or two
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(to_hex(sha256(c.input)), c.digest);
    // fed in uneven pieces that straddle the blocks
    Sha256 pieces;
    for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step % 97 + 13)
      pieces.update(std::string_view(c.input).substr(at, step));
    EXPECT_EQ(to_hex(pieces.finish()), c.digest);
  }
}

TEST(Xxh64, MatchesPublishedVectors) {
  struct Case {
    std::string input;
    std::uint64_t seed, hash;
  };
  // below one stripe, exactly one, many; both seeds the cache uses
  const Case cases[] = {
      {"", 0, 0xef46db3751d8e999ull},
      {"abc", 0, 0x44bc2cf5ad770999ull},
      {"Nobody inspects the spammish repetition", 0, 0xfbcea83c8a378bf1ull},
      {std::string(31, 'a'), 0, 0xfe47067cda802916ull},
      {std::string(32, 'a'), 0, 0x856e843298f99ad7ull},
      {std::string(1000000, 'a'), 0, 0xdc483aaa9b4fdc40ull},
      {"abc", 0x9E3779B97F4A7C15ull, 0x2ed0f59d6b43ac8bull},
      {std::string(100, 'a'), 0x9E3779B97F4A7C15ull, 0x2b7dc6230aba06dfull},
  };
  for (const Case& c : cases) EXPECT_EQ(xxh64(c.input, c.seed), c.hash) << c.input.size();
}

TEST(Crc32, MatchesPublishedVectors) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(crc32(std::string(1000000, 'a')), 0xDC25BFBCu);
}

TEST(CacheKey, ChangesWithEverythingTheOutputDependsOn) {
  struct Material {
    const char* what;
    std::string fingerprint, path, source;
  };
  const Material materials[] = {
      {"base", "5.9.3-aaaa", "/game/KIVO/a.ts", "let x: number = 1;"},
      {"compiler version or options", "5.9.4-aaaa", "/game/KIVO/a.ts", "let x: number = 1;"},
      {"path (named in the source map)", "5.9.3-aaaa", "/game/KIVO/b.ts", "let x: number = 1;"},
      {"one byte of the source", "5.9.3-aaaa", "/game/KIVO/a.ts", "let x: number = 2;"},
      {"a longer source", "5.9.3-aaaa", "/game/KIVO/a.ts", "let x: number = 1;\n"},
      // the same bytes split differently between the fields
      {"field boundaries", "5.9.3-aaaa", "/game/KIVO/a.tslet x", ": number = 1;"},
  };
  std::vector<std::string> keys;
  for (const Material& m : materials) {
    const std::string key = to_hex(cache_key(m.fingerprint, m.path, m.source));
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_NE(key, keys[i]) << m.what << " vs " << materials[i].what;
    keys.push_back(key);
  }
  EXPECT_EQ(to_hex(cache_key("5.9.3-aaaa", "/game/KIVO/a.ts", "let x: number = 1;")), keys[0]);
}

class DiskCacheTest : public testing::Test {
 protected:
  DiskCacheTest() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("kivo-ts-cache-" + std::string(info->name()) + "-" + unique());
    fs::remove_all(root_);
    fs::create_directories(root_);
    (void)log::init_log(root_);
  }
  ~DiskCacheTest() override {
    log::close_log_for_tests();
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }
  fs::path folder() const { return root_ / ".config" / "ts-cache"; }
  std::string log_text() const {
    std::ifstream file(root_ / "kivo_vesk.log", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
  static std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder())) found.push_back(entry.path());
    return found;
  }

  fs::path root_;
  const Digest key_ = cache_key("fp", "/game/KIVO/a.ts", "let a: number = 1;");
  const std::string output_ = "let a = 1;\n//# sourceMappingURL=data:application/json;base64,e30=";
};

TEST_F(DiskCacheTest, OutputSurvivesARestart) {
  DiskCache(folder()).store(key_, output_);
  DiskCache restarted(folder());
  EXPECT_EQ(restarted.load(key_), output_);
  EXPECT_EQ(restarted.load(cache_key("fp", "/game/KIVO/a.ts", "let a: number = 2;")), std::nullopt);
  EXPECT_EQ(restarted.load(cache_key("fp2", "/game/KIVO/a.ts", "let a: number = 1;")), std::nullopt);
  // One entry and no temporary file; nothing with an extension the script watcher reacts to.
  const auto entries = files();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].extension(), ".ts-out");
}

TEST_F(DiskCacheTest, DamagedEntryIsAMissAndIsRewritten) {
  struct Damage {
    const char* what;
    std::string (*apply)(std::string entry);
  };
  const Damage damages[] = {
      {"empty", [](std::string) { return std::string(); }},
      {"truncated", [](std::string e) { return e.substr(0, e.size() - 5); }},
      {"cut in the header", [](std::string e) { return e.substr(0, 20); }},
      {"longer", [](std::string e) { return e + "x"; }},
      {"wrong header", [](std::string e) { return "kivo-ts-cache 0" + e.substr(15); }},
      {"one byte of the output changed", [](std::string e) { e[e.size() - 10] ^= 1; return e; }},
      {"another key's entry", [](std::string) { return encode_entry(sha256("other"), "other"); }},
      {"no length", [](std::string e) {
         const auto at = e.find("bytes ");
         return e.replace(at + 6, e.find('\n', at) - at - 6, "12x");
       }},
      {"a length not as written", [](std::string e) { return e.insert(e.find("bytes ") + 6, "0"); }},
  };
  DiskCache cache(folder());
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    cache.store(key_, output_);
    const fs::path path = cache.entry_path(key_);
    std::ifstream in(path, std::ios::binary);
    std::string entry((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damage.apply(entry);
    EXPECT_EQ(cache.load(key_), std::nullopt);
    cache.store(key_, output_);
    EXPECT_EQ(cache.load(key_), output_);
  }
  // the user is not told; the log has a Debug line per damaged entry at most
  EXPECT_EQ(count(log_text(), "[ERROR]") + count(log_text(), "[WARN]"), 0u) << log_text();
}

TEST_F(DiskCacheTest, UnwritableFolderWarnsOnceAndGoesOn) {
  // in place of the folder, a file: nothing can be created below it, not even as root
  fs::create_directories(folder().parent_path());
  std::ofstream(folder()) << "not a folder";
  DiskCache cache(folder());
  cache.store(key_, output_);
  cache.store(cache_key("fp", "/game/KIVO/b.ts", "b"), "b");
  EXPECT_EQ(cache.load(key_), std::nullopt);
  EXPECT_EQ(cache.prune(), 0u);
  EXPECT_EQ(count(log_text(), "is not writable"), 1u) << log_text();
  EXPECT_EQ(count(log_text(), "[WARN]"), 1u) << log_text();
}

TEST_F(DiskCacheTest, ReadOnlyFolderWarnsOnceAndStillReads) {
  DiskCache(folder()).store(key_, output_);
  fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
  if (std::ofstream(folder() / "probe")) GTEST_SKIP() << "the folder stays writable here (root, or Windows)";
  DiskCache cache(folder());
  cache.store(cache_key("fp", "/game/KIVO/b.ts", "b"), "b");
  cache.store(cache_key("fp", "/game/KIVO/c.ts", "c"), "c");
  EXPECT_EQ(cache.load(key_), output_);
  EXPECT_EQ(count(log_text(), "is not writable"), 1u) << log_text();
  fs::permissions(folder(), fs::perms::owner_all);
}

TEST_F(DiskCacheTest, WritersAtOnceLeaveOneIntactEntry) {
  DiskCache cache(folder());
  // a large output, so that a reader would catch a half-written file if there were one
  std::string output(256 * 1024, 'x');
  for (std::size_t i = 0; i < output.size(); i += 61) output[i] = static_cast<char>('a' + i % 26);
  std::atomic<bool> go{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 20; ++round) {
        if (i % 2 == 0) {
          cache.store(key_, output);
        } else if (auto loaded = cache.load(key_); loaded && *loaded != output) {
          ++torn;
        }
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cache.load(key_), output);
  EXPECT_EQ(files().size(), 1u) << "temporary files left behind";
  EXPECT_EQ(count(log_text(), "ignored"), 0u) << log_text();
}

TEST_F(DiskCacheTest, PruneRemovesOldUnusedAndOverBudget) {
  DiskCache::Limits limits{.max_age = std::chrono::hours(24 * 30), .max_bytes = 3000};
  DiskCache cache(folder(), limits);
  const auto now = fs::file_time_type::clock::now();
  const auto key = [](int i) { return cache_key("fp", "/game/KIVO/" + std::to_string(i) + ".ts", "x"); };
  const std::string output(900, 'o');  // about 1 KB per entry with its header
  // entry i was last used i days ago
  for (int i = 0; i < 5; ++i) {
    cache.store(key(i), output);
    fs::last_write_time(cache.entry_path(key(i)), now - std::chrono::hours(24 * i));
  }
  cache.store(key(40), output);
  fs::last_write_time(cache.entry_path(key(40)), now - std::chrono::hours(24 * 40));
  // a write that never finished, a recent one still going, and a file that is not ours
  std::ofstream(folder() / "abandoned.ts-out.1234-0.tmp") << "half";
  fs::last_write_time(folder() / "abandoned.ts-out.1234-0.tmp", now - std::chrono::hours(2));
  std::ofstream(folder() / "current.ts-out.1234-1.tmp") << "half";
  std::ofstream(folder() / "notes.txt") << "mine";
  fs::last_write_time(folder() / "notes.txt", now - std::chrono::hours(24 * 400));

  // the 40-day one, the abandoned write, and the three least recent that leave 2 KB of 3 KB
  EXPECT_EQ(cache.prune(now), 5u);
  for (int i : {0, 1}) EXPECT_EQ(cache.load(key(i)), output) << i;
  for (int i : {2, 3, 4, 40}) EXPECT_EQ(cache.load(key(i)), std::nullopt) << i;
  EXPECT_TRUE(fs::exists(folder() / "current.ts-out.1234-1.tmp"));
  EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
  EXPECT_FALSE(fs::exists(folder() / "abandoned.ts-out.1234-0.tmp"));
}

TEST_F(DiskCacheTest, HitRefreshesAnEntryThatPruningWouldTakeForUnused) {
  DiskCache cache(folder(), {.max_age = std::chrono::hours(24 * 30)});
  cache.store(key_, output_);
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(cache.entry_path(key_), now - std::chrono::hours(24 * 29));
  ASSERT_EQ(cache.load(key_), output_);
  EXPECT_EQ(cache.prune(now + std::chrono::hours(24 * 2)), 0u);
  EXPECT_EQ(cache.load(key_), output_);
}

// Through the transpiler: an intact entry is used as it is (this one is not what the compiler
// would write, so only the cache can have given it); a damaged one is transpiled and replaced.
TEST_F(DiskCacheTest, TranspilerReadsTheCacheBeforeCompiling) {
  use_disk_cache(folder());
  const std::string path = "/game/KIVO/cached-" + unique() + ".ts";
  const std::string source = "export const answer: number = 42;\n";
  const Digest key = cache_key(compiler_fingerprint(), path, source);
  DiskCache cache(folder());
  cache.store(key, "export const answer = 'from the cache';\n");
  EXPECT_EQ(transpile(source, path), "export const answer = 'from the cache';\n");

  const std::string changed = "export const answer: number = 43;\n";
  std::ofstream(cache.entry_path(cache_key(compiler_fingerprint(), path, changed)), std::ios::binary) << "garbage";
  auto javascript = transpile(changed, path);
  ASSERT_TRUE(javascript.has_value()) << javascript.error();
  EXPECT_NE(javascript->find("export const answer = 43;"), std::string::npos) << *javascript;
  EXPECT_EQ(cache.load(cache_key(compiler_fingerprint(), path, changed)), *javascript);
  // the output keeps its inline map, so a hit still reports TypeScript lines
  EXPECT_TRUE(extract_source_map(*cache.load(cache_key(compiler_fingerprint(), path, changed))).has_value());

  // A diagnostic is not kept: the user is about to fix it.
  const std::string broken = "let x: = ;\n";
  EXPECT_FALSE(transpile(broken, path).has_value());
  EXPECT_EQ(cache.load(cache_key(compiler_fingerprint(), path, broken)), std::nullopt);
  stop_using_disk_cache();
}

}  // namespace
}  // namespace kivo::runtime::ts
