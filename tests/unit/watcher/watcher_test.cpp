/*
 * Runs the folder watcher against real directory trees and checks which changes its handlers
 * report. A test registers a Recorder for an extension, creates a watcher over a TempTree, alters
 * files, polls, and compares the sorted reports. Apart from the test of the polling thread,
 * watchers get an interval of an hour, so the explicit polls decide when changes are seen. The
 * later fixtures repeat this with a limit on watches or with the log open, and undo those settings
 * in their destructors. Handlers point into the Recorder, so they are unregistered before it goes
 * away.
 */
#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

namespace kivo::watcher {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, as "changed name" / "removed name" lines. The handler maps are
// process-wide, so each test registers extensions of its own.
class Recorder {
 public:
  // The handlers capture this, so the recorder has to stay in place and alive until unwatch is
  // called for the same extension.
  void watch(const std::string& extension) {
    register_watch_handler(extension, HandlerMap::OnChanged, [this](const fs::path& path) { add("changed", path); });
    register_watch_handler(extension, HandlerMap::OnRemoved, [this](const fs::path& path) { add("removed", path); });
  }
  // Registering an empty function takes the handler away.
  void unwatch(const std::string& extension) {
    register_watch_handler(extension, HandlerMap::OnChanged, {});
    register_watch_handler(extension, HandlerMap::OnRemoved, {});
  }
  // Hands over the reports so far and starts again from none, so each call covers only what came
  // since the last one. Sorting makes the result independent of the order of the walk and puts
  // "changed" lines before "removed" ones; duplicates stay.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> seen = std::move(seen_);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
    seen_.clear();
    std::sort(seen.begin(), seen.end());
    return seen;
  }
  // Waits for at least count reports. The condition is tested under the lock before sleeping, so
  // reports that arrived before the call count too; false means the deadline passed first.
  bool wait_for(std::size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return seen_.size() >= count; });
  }

 private:
  // Can run on the watcher's own thread while the test waits or reads. Only the file name is kept,
  // so tests that need to tell files apart give them different names.
  void add(const char* what, const fs::path& path) {
    {
      // The inner scope releases the mutex before the notification, so the woken thread can take
      // it at once.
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
  // Counts from the file's present time, not from now, so repeated touches keep moving it forward.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds_later));
}

// The condition is tested before the clock, so it is evaluated at least once whatever the
// deadline.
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
  // Tests change files as soon as this function returns and expect the first poll to report them,
  // so the snapshot has to be complete once add_root is done.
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

  // In a folder of its own, so that new.WA below does not overwrite it on a file system that
  // ignores case.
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

  // The folder already holds b and d, so these names fall after, between and before the known
  // ones.
  for (const char* name : {"e.wg", "c.wg", "a.wg"}) tree.file(mix / name, "1");
  tree.file("fresh/inner/z.wg", "1");
  // Only the top folder is named here, yet the files at both levels below it have to be reported
  // as removed.
  fs::remove_all(tree.root() / "doomed");
  watcher->poll_now();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"changed a.wg", "changed c.wg", "changed e.wg", "changed z.wg",
                                                       "removed x.wg", "removed y.wg"}));

  touch(mix / "b.wg", 5);
  touch(mix / "c.wg", 5);
  touch(tree.root() / "fresh/inner/z.wg", 5);
  // d.wg was in the first snapshot, while e.wg is known only since the previous poll; both
  // removals count.
  fs::remove(mix / "d.wg");
  fs::remove(mix / "e.wg");
  watcher->poll_now();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"changed b.wg", "changed c.wg", "changed z.wg",
                                                       "removed d.wg", "removed e.wg"}));

  // The new folder takes the file's name, extension included. The file counts as removed, and the
  // folder itself is not reported, only the file inside it.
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
  // The second recorder has replaced both handlers of the first. Clearing OnRemoved leaves its
  // OnChanged in place and does not bring the first recorder's handler back.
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
  // The inner folder is now covered by two roots, its own and the tree's, and each root reports
  // x.wd separately.
  ASSERT_TRUE(watcher->add_root(tree.dir("inner")).has_value());
  // A root that does not exist is refused, and the roots added before it go on working.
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
  // Done after the snapshot, so inside.we is already known when its folder becomes unreadable.
  fs::permissions(locked, fs::perms::none);
  std::error_code error;
  // A privileged user can list the folder in spite of its permissions, so the expected result
  // depends on this probe. The folder holds a file, so a successful listing is not at its end,
  // while a failed one yields the end iterator.
  const bool readable = fs::directory_iterator(locked, error) != fs::directory_iterator();
  tree.file("beside.we");
  watcher->poll_now();
  // Restored before the checks, so that the tree can be deleted afterwards.
  fs::permissions(locked, fs::perms::owner_all);
  if (readable) {
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"changed beside.we"});  // privileged user
  } else {
    // A folder that cannot be listed counts as empty: its known files are reported as removed, and
    // the walk continues with the rest.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"changed beside.we", "removed inside.we"}));
  }
  recorder.unwatch("we");
}

// Open descriptors of the process, where the system lists them (the watch handles among them).
std::optional<std::size_t> open_descriptors() {
  std::error_code error;
  // The listing holds a descriptor itself and so counts one too many, but equally in every call,
  // which leaves comparisons valid.
  const fs::directory_iterator listing("/proc/self/fd", error);
  if (error) return std::nullopt;
  return static_cast<std::size_t>(std::distance(listing, fs::directory_iterator()));
}

TEST(Watcher, ItsThreadPollsAndEndsWhenTheWatcherIsDropped) {
  test::TempTree tree;
  Recorder recorder;
  recorder.watch("wf");
  // Both baselines are taken before the first watcher exists, and the counts have to come back to
  // them after the last one is gone.
  const std::size_t before = running_threads();
  const std::optional<std::size_t> descriptors = open_descriptors();
  for (int round = 0; round < 20; ++round) {
    // Dropped at the end of each round. Files from earlier rounds are in the new watcher's
    // snapshot, so only this round's file is reported.
    auto watcher = Watcher::create(5ms);
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE((*watcher)->add_root(tree.root()).has_value());
    tree.file("r" + std::to_string(round) + ".wf");
    ASSERT_TRUE(recorder.wait_for(1, 10s)) << "round " << round;
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"changed r" + std::to_string(round) + ".wf"});
  }
  // Retried up to a deadline, because the system's count may settle a little later than the drop.
  EXPECT_TRUE(wait_until([&] { return running_threads() == before; })) << "a polling thread was left behind";
  if (descriptors) {
    EXPECT_TRUE(wait_until([&] { return open_descriptors() == descriptors; })) << "a handle was left open";
  }

  // Nothing is reported after the drop.
  tree.file("late.wf");
  // Ten times the polling interval, long enough for a thread that was still polling to notice the
  // file.
  EXPECT_FALSE(recorder.wait_for(1, 50ms));
  recorder.unwatch("wf");
}

// Each change is reported alike whether notifications narrow the poll or some or all folders go
// unwatched (the system's limit of watches reached) and are listed at every poll.
enum class Watches { All, Two, None };

class WatcherWatches : public testing::TestWithParam<Watches> {
 protected:
  WatcherWatches() {
    // The limit is set before the test body creates its watcher. Two watches cover only part of a
    // tree with more folders than that, and zero covers none of it.
    if (GetParam() != Watches::All) platform::ChangeFeed::limit_watches_for_tests(GetParam() == Watches::Two ? 2 : 0);
    recorder_.watch("wh");
  }
  // Runs after a failed or skipped test as well, so the limit does not carry over to later tests.
  // The watcher is a local of the test body and is gone by now.
  ~WatcherWatches() override {
    platform::ChangeFeed::limit_watches_for_tests(std::nullopt);
    recorder_.unwatch("wh");
  }
  // One poll, and what it reported.
  std::vector<std::string> poll(Watcher& watcher) {
    // The handlers have run by the time this returns, so the reports can be taken without waiting.
    watcher.poll_now();
    return recorder_.take();
  }

  test::TempTree tree_;
  Recorder recorder_;
};

INSTANTIATE_TEST_SUITE_P(, WatcherWatches, testing::Values(Watches::All, Watches::Two, Watches::None),
                         [](const testing::TestParamInfo<Watches>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return std::string(info.param == Watches::All   ? "AllWatched"
                                              : info.param == Watches::Two ? "TwoWatched"
                                                                           : "NoneWatched");
                         });

using Seen = std::vector<std::string>;

TEST_P(WatcherWatches, AChangeDeepInALargeTreeIsReportedAtTheNextPoll) {
  // Odd file numbers go into lib and even ones into the mod's folder: m17f7 is in mod17/lib and
  // m3f0 directly in mod3. With the root that makes 49 folders, far more than the two watches of
  // the limited case.
  for (int mod = 0; mod < 24; ++mod)
    for (int file = 0; file < 10; ++file)
      tree_.file("mod" + std::to_string(mod) + (file % 2 ? "/lib/" : "/") + "m" + std::to_string(mod) + "f" +
                 std::to_string(file) + ".wh");
  auto watcher = idle_watcher(tree_.root());

  touch(tree_.root() / "mod17/lib/m17f7.wh", 5);
  EXPECT_EQ(poll(*watcher), Seen{"changed m17f7.wh"});
  EXPECT_EQ(poll(*watcher), Seen{});

  fs::remove(tree_.root() / "mod3/m3f0.wh");
  tree_.file("mod20/lib/new.wh");
  EXPECT_EQ(poll(*watcher), (Seen{"changed new.wh", "removed m3f0.wh"}));
}

TEST_P(WatcherWatches, AFolderMadeAfterTheFirstPollIsFollowedLikeTheOthers) {
  auto watcher = idle_watcher(tree_.root());
  const fs::path late = tree_.file("late/inner/a.wh");
  EXPECT_EQ(poll(*watcher), Seen{"changed a.wh"});

  // The first poll has reported a file in two folders it had not seen before; this shows that
  // those folders are now followed themselves.
  touch(late, 5);
  EXPECT_EQ(poll(*watcher), Seen{"changed a.wh"});
  tree_.file("late/inner/deeper/b.wh");
  EXPECT_EQ(poll(*watcher), Seen{"changed b.wh"});
  fs::remove(late);
  EXPECT_EQ(poll(*watcher), Seen{"removed a.wh"});
  EXPECT_EQ(poll(*watcher), Seen{});
}

TEST_P(WatcherWatches, AFolderRenamedAwayAndBackIsFollowedUnderEachName) {
  const fs::path kivo = tree_.dir("KIVO");
  tree_.file("KIVO/mod/x.wh");
  tree_.file("KIVO/mod/sub/y.wh");
  auto watcher = idle_watcher(kivo);

  // The target is outside the watched root but within the same tree.
  fs::rename(kivo / "mod", tree_.root() / "away");
  EXPECT_EQ(poll(*watcher), (Seen{"removed x.wh", "removed y.wh"}));
  // A watch can stay with a folder when it is renamed, so one kept from before the move would show
  // up here as a false report.
  touch(tree_.root() / "away/x.wh", 5);
  EXPECT_EQ(poll(*watcher), Seen{}) << "no longer under the root";

  fs::rename(tree_.root() / "away", kivo / "mod");
  EXPECT_EQ(poll(*watcher), (Seen{"changed x.wh", "changed y.wh"}));
  // The subfolder moved along with its parent and has to be followed again too, not only the
  // folder that was renamed.
  touch(kivo / "mod/sub/y.wh", 10);
  EXPECT_EQ(poll(*watcher), Seen{"changed y.wh"});

  fs::rename(kivo / "mod", kivo / "renamed");
  // A new path means new files: both are gone under mod and present under renamed, though their
  // contents and times are unchanged.
  EXPECT_EQ(poll(*watcher), (Seen{"changed x.wh", "changed y.wh", "removed x.wh", "removed y.wh"}));
  touch(kivo / "renamed/x.wh", 15);
  tree_.file("KIVO/renamed/sub/z.wh");
  EXPECT_EQ(poll(*watcher), (Seen{"changed x.wh", "changed z.wh"}));
}

// Two folders trading names between polls: what lies below each name is another folder now.
TEST_P(WatcherWatches, FoldersThatTradeNamesAreFollowedUnderTheirNewNames) {
  tree_.file("a/sub/x.wh");
  tree_.file("b/sub/y.wh");
  auto watcher = idle_watcher(tree_.root());

  // The name t exists only between polls and leaves no report. Afterwards y.wh is under a and x.wh
  // under b, so all four old and new paths differ.
  fs::rename(tree_.root() / "a", tree_.root() / "t");
  fs::rename(tree_.root() / "b", tree_.root() / "a");
  fs::rename(tree_.root() / "t", tree_.root() / "b");
  EXPECT_EQ(poll(*watcher), (Seen{"changed x.wh", "changed y.wh", "removed x.wh", "removed y.wh"}));

  // A record that still tied the name a to its former folder would miss this change or report it
  // under the wrong path.
  touch(tree_.root() / "a/sub/y.wh", 5);
  EXPECT_EQ(poll(*watcher), Seen{"changed y.wh"});
  tree_.file("b/sub/w.wh");
  EXPECT_EQ(poll(*watcher), Seen{"changed w.wh"});
}

// The root's path names another folder: the folder itself replaced, or a link retargeted.
TEST_P(WatcherWatches, ARootWhosePathNamesAnotherFolderIsListedAnew) {
  tree_.file("one/x.wh");
  tree_.file("one/sub/s.wh");
  tree_.file("two/y.wh");
  tree_.file("two/sub/t.wh");
  std::error_code no_links;
  // The target is relative to the folder that holds the link, so it means the folder one beside
  // it.
  fs::create_directory_symlink("one", tree_.root() / "live", no_links);
  if (no_links) GTEST_SKIP() << "no directory links here";
  auto watcher = idle_watcher(tree_.root() / "live");

  fs::remove(tree_.root() / "live");
  fs::create_directory_symlink("two", tree_.root() / "live");
  EXPECT_EQ(poll(*watcher), (Seen{"changed t.wh", "changed y.wh", "removed s.wh", "removed x.wh"}));
  touch(tree_.root() / "two/sub/t.wh", 5);
  // The link has left this folder, so the touch must go unreported.
  touch(tree_.root() / "one/sub/s.wh", 5);
  EXPECT_EQ(poll(*watcher), Seen{"changed t.wh"});

  // This time the link stays as it is and the folder behind its target name is exchanged: two is
  // now the former one, with x.wh and s.wh.
  fs::rename(tree_.root() / "two", tree_.root() / "old");
  fs::rename(tree_.root() / "one", tree_.root() / "two");
  EXPECT_EQ(poll(*watcher), (Seen{"changed s.wh", "changed x.wh", "removed t.wh", "removed y.wh"}));
  touch(tree_.root() / "two/sub/s.wh", 10);
  EXPECT_EQ(poll(*watcher), Seen{"changed s.wh"});
}

// A link to a file, or a file with another name, can change through a path outside the tree:
// nothing in the tree is touched, and a poll still sees the new time.
TEST_P(WatcherWatches, FilesChangedThroughAnotherNameAreReported) {
  const fs::path kivo = tree_.dir("KIVO");
  const fs::path target = tree_.file("outside/target.wh");
  const fs::path other_name = tree_.file("outside/hard.wh");
  tree_.dir("KIVO/sub");
  std::error_code no_links, no_hard_links;
  fs::create_symlink("../outside/target.wh", kivo / "link.wh", no_links);
  // The target does not exist yet, so this link is not reported until later.wh is created outside
  // the root.
  if (!no_links) fs::create_symlink("../outside/later.wh", kivo / "later.wh", no_links);
  // Both names share one file and so one modification time; a touch through the outside name
  // changes what is seen in KIVO/sub.
  fs::create_hard_link(other_name, kivo / "sub/hard.wh", no_hard_links);
  if (no_links || no_hard_links) GTEST_SKIP() << "no file links here";
  auto watcher = idle_watcher(kivo);

  touch(target, 5);
  touch(other_name, 5);
  EXPECT_EQ(poll(*watcher), (Seen{"changed hard.wh", "changed link.wh"}));
  tree_.file("outside/later.wh");
  EXPECT_EQ(poll(*watcher), Seen{"changed later.wh"});
  EXPECT_EQ(poll(*watcher), Seen{});
}

// The records of the log that contain `text`.
std::size_t log_lines_with(const fs::path& log, std::string_view text) {
  std::ifstream file(log);
  std::size_t count = 0;
  // Adds one for a line that contains the text, however often it occurs there. A log that cannot
  // be opened gives zero.
  for (std::string line; std::getline(file, line);) count += line.find(text) != std::string::npos;
  return count;
}

class WatcherFallback : public testing::Test {
 protected:
  WatcherFallback() { recorder_.watch("wj"); }
  ~WatcherFallback() override {
    // The log file is inside tree_, which is deleted after this body, so the log is closed first.
    log::close_log_for_tests();
    platform::ChangeFeed::limit_watches_for_tests(std::nullopt);
    recorder_.unwatch("wj");
  }
  // Skipping here keeps the test body from running, and ASSERT macros cannot be used in a
  // constructor.
  void SetUp() override {
    if (!platform::ChangeFeed::offered()) GTEST_SKIP() << "no change notifications here";
    // The log has its own folder beside KIVO, the root these tests watch, so writing to it does
    // not count as a change. A failure to open it becomes an empty path, caught by the next line.
    log_ = log::init_log(tree_.dir("log")).value_or(fs::path());
    ASSERT_FALSE(log_.empty());
  }

  test::TempTree tree_;
  Recorder recorder_;
  fs::path log_;
};

TEST_F(WatcherFallback, AReachedWatchLimitIsLoggedOnceAndMissesNothing) {
  // One watch cannot cover both KIVO and the folder a below it.
  platform::ChangeFeed::limit_watches_for_tests(1);
  const fs::path kivo = tree_.dir("KIVO");
  const fs::path x = tree_.file("KIVO/a/x.wj");
  auto watcher = idle_watcher(kivo);
  for (int round = 1; round <= 3; ++round) {
    touch(x, round);
    // Each round adds a folder that needs another watch, so the limit is met again, and still only
    // one record may be logged.
    tree_.file("KIVO/b" + std::to_string(round) + "/y.wj");
    watcher->poll_now();
    EXPECT_EQ(recorder_.take(), (Seen{"changed x.wj", "changed y.wj"})) << "round " << round;
  }
  // The watcher goes before the log is closed, and the log is closed before it is read, so the
  // count covers everything written.
  watcher.reset();
  log::close_log_for_tests();
  EXPECT_EQ(log_lines_with(log_, "limit of watched folders"), 1u);
}

// More notifications than the system queues: the ones after the overflow are dropped.
TEST_F(WatcherFallback, NotificationsLostToAnOverflowAreMadeUpByAFullListing) {
  // Stays unread where the system has no such file, and the test is then skipped, as it is when
  // the queue would take too many writes to fill.
  std::size_t queued = 0;
  if (!(std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued) || queued > 100'000)
    GTEST_SKIP() << "no queue limit that a test can reach";
  const fs::path kivo = tree_.dir("KIVO");
  const fs::path x = tree_.file("KIVO/a/x.wj");
  const fs::path y = tree_.file("KIVO/b/y.wj");
  // The extension wk has no handler, so the flood fills the queue without adding reports.
  const fs::path flood[] = {tree_.file("KIVO/flood/1.wk"), tree_.file("KIVO/flood/2.wk")};
  auto watcher = idle_watcher(kivo);

  // Alternating two files: a notification equal to the one before it would be merged.
  for (std::size_t i = 0; i <= queued; ++i) touch(flood[i % 2], 1);
  // The loop has made one more change than the queue holds, so the notifications for these two
  // changes find it full. Only listing the folders again can reveal them.
  touch(x, 5);
  fs::remove(y);
  watcher->poll_now();
  EXPECT_EQ(recorder_.take(), (Seen{"changed x.wj", "removed y.wj"}));
  touch(x, 5);
  watcher->poll_now();
  EXPECT_EQ(recorder_.take(), Seen{"changed x.wj"}) << "watched again after the overflow";
  watcher.reset();
  log::close_log_for_tests();
  EXPECT_EQ(log_lines_with(log_, "missed change notifications"), 1u);
}

}  // namespace
}  // namespace kivo::watcher
