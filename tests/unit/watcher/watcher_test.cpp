#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/temp_tree.h"

namespace kivo::watcher {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, as "changed name" / "removed name" lines. The handler maps are
// process-wide, so each test registers extensions of its own.
class Recorder {
 public:
  void watch(const std::string& extension) {
    register_watch_handler(extension, HandlerMap::OnChanged, [this](const fs::path& path) { add("changed", path); });
    register_watch_handler(extension, HandlerMap::OnRemoved, [this](const fs::path& path) { add("removed", path); });
  }
  void unwatch(const std::string& extension) {
    register_watch_handler(extension, HandlerMap::OnChanged, {});
    register_watch_handler(extension, HandlerMap::OnRemoved, {});
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> seen = std::move(seen_);
    seen_.clear();
    std::sort(seen.begin(), seen.end());
    return seen;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return seen_.size() >= count; });
  }

 private:
  void add(const char* what, const fs::path& path) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::string(what) + " " + path.filename().string());
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// Times set explicitly: two writes within one tick of a coarse clock would otherwise look alike.
void touch(const fs::path& path, int seconds_later) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds_later));
}

bool wait_until(const auto& condition, std::chrono::milliseconds deadline = 10s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A long interval: the polls here are the test's own.
std::unique_ptr<Watcher> idle_watcher(const fs::path& root) {
  auto watcher = Watcher::create(1h);
  EXPECT_TRUE(watcher.has_value());
  EXPECT_TRUE((*watcher)->add_root(root).has_value());
  return std::move(*watcher);
}

TEST(Watcher, ReportsCreatedModifiedAndRemovedFilesByExtension) {
  test::TempTree tree;
  const fs::path kept = tree.file("kept.wa", "1");
  const fs::path gone = tree.file("deep/er/gone.wa", "1");
  tree.file("other.wb", "1");
  Recorder recorder;
  recorder.watch("wa");
  auto watcher = idle_watcher(tree.root());

  watcher->poll_now();
  EXPECT_EQ(recorder.take(), std::vector<std::string>{}) << "the first walk only takes the snapshot";

  tree.file("sub/new.wa", "1");
  tree.file("new.WA", "1");        // the extension is case-sensitive
  tree.file("new.wa.bak", "1");    // and exact
  tree.file("no_extension", "1");
  touch(kept, 5);
  touch(tree.root() / "other.wb", 5);  // no handler for it: nothing happens
  fs::remove(gone);
  watcher->poll_now();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"changed kept.wa", "changed new.wa", "removed gone.wa"}));

  watcher->poll_now();
  EXPECT_EQ(recorder.take(), std::vector<std::string>{}) << "each change is reported once";

  // A move is a removal under the old name and a change under the new one.
  fs::rename(kept, tree.root() / "sub" / "moved.wa");
  watcher->poll_now();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"changed moved.wa", "removed kept.wa"}));
  recorder.unwatch("wa");
}

// Names that sort before, between and after the known ones, folders that appear and vanish
// with folders inside, a file that becomes a folder: each file is reported once, by its path.
TEST(Watcher, KeepsTrackOfFilesAsTheirFoldersChange) {
  test::TempTree tree;
  const fs::path mix = tree.dir("mix");
  tree.file("mix/b.wg", "1");
  tree.file("mix/d.wg", "1");
  tree.file("doomed/x.wg", "1");
  tree.file("doomed/deeper/y.wg", "1");
  Recorder recorder;
  recorder.watch("wg");
  auto watcher = idle_watcher(tree.root());

  for (const char* name : {"e.wg", "c.wg", "a.wg"}) tree.file(mix / name, "1");
  tree.file("fresh/inner/z.wg", "1");
  fs::remove_all(tree.root() / "doomed");
  watcher->poll_now();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"changed a.wg", "changed c.wg", "changed e.wg", "changed z.wg",
                                                       "removed x.wg", "removed y.wg"}));

  touch(mix / "b.wg", 5);
  touch(mix / "c.wg", 5);
  touch(tree.root() / "fresh/inner/z.wg", 5);
  fs::remove(mix / "d.wg");
  fs::remove(mix / "e.wg");
  watcher->poll_now();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"changed b.wg", "changed c.wg", "changed z.wg",
                                                       "removed d.wg", "removed e.wg"}));

  fs::remove(mix / "a.wg");
  tree.file("mix/a.wg/inside.wg", "1");
  watcher->poll_now();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"changed inside.wg", "removed a.wg"}));

  watcher->poll_now();
  EXPECT_EQ(recorder.take(), std::vector<std::string>{}) << "each change is reported once";
  recorder.unwatch("wg");
}

TEST(Watcher, TheLatestRegistrationOfAnExtensionWins) {
  test::TempTree tree;
  Recorder first, second;
  first.watch("wc");
  second.watch("wc");
  register_watch_handler("wc", HandlerMap::OnRemoved, {});
  auto watcher = idle_watcher(tree.root());

  const fs::path file = tree.file("a.wc");
  watcher->poll_now();
  fs::remove(file);
  watcher->poll_now();
  EXPECT_EQ(first.take(), std::vector<std::string>{});
  EXPECT_EQ(second.take(), std::vector<std::string>{"changed a.wc"}) << "on_removed was unregistered";
  second.unwatch("wc");
}

TEST(Watcher, AFileUnderTwoRootsIsReportedForEach) {
  test::TempTree tree;
  Recorder recorder;
  recorder.watch("wd");
  auto watcher = idle_watcher(tree.root());
  ASSERT_TRUE(watcher->add_root(tree.dir("inner")).has_value());
  EXPECT_FALSE(watcher->add_root(tree.root() / "missing").has_value());

  tree.file("inner/x.wd");
  watcher->poll_now();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"changed x.wd", "changed x.wd"}));
  recorder.unwatch("wd");
}

TEST(Watcher, SkipsWhatItCannotRead) {
  test::TempTree tree;
  const fs::path locked = tree.dir("locked");
  tree.file("locked/inside.we");
  // Where the system has directory links (not Wine): not followed, so no endless walk.
  std::error_code no_links;
  fs::create_directory_symlink(tree.root(), tree.root() / "loop", no_links);
  Recorder recorder;
  recorder.watch("we");
  auto watcher = idle_watcher(tree.root());
  fs::permissions(locked, fs::perms::none);
  std::error_code error;
  const bool readable = fs::directory_iterator(locked, error) != fs::directory_iterator();
  tree.file("beside.we");
  watcher->poll_now();
  fs::permissions(locked, fs::perms::owner_all);
  if (readable) {
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"changed beside.we"});  // privileged user
  } else {
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"changed beside.we", "removed inside.we"}));
  }
  recorder.unwatch("we");
}

TEST(Watcher, ItsThreadPollsAndEndsWhenTheWatcherIsDropped) {
  test::TempTree tree;
  Recorder recorder;
  recorder.watch("wf");
  const std::size_t before = running_threads();
  for (int round = 0; round < 20; ++round) {
    auto watcher = Watcher::create(5ms);
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE((*watcher)->add_root(tree.root()).has_value());
    tree.file("r" + std::to_string(round) + ".wf");
    ASSERT_TRUE(recorder.wait_for(1, 10s)) << "round " << round;
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"changed r" + std::to_string(round) + ".wf"});
  }
  EXPECT_TRUE(wait_until([&] { return running_threads() == before; })) << "a polling thread was left behind";

  // Nothing is reported after the drop.
  tree.file("late.wf");
  EXPECT_FALSE(recorder.wait_for(1, 50ms));
  recorder.unwatch("wf");
}

}  // namespace
}  // namespace kivo::watcher
