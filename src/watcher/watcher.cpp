// Polling, narrowed by the system's change notifications where they can be trusted. A poll a
// second keeps the handlers on this one thread at one pace on every system, with no buffer of
// events to lose while a handler runs. Windows walks everything: its listing carries every
// time, so a walk costs no call per file. On Linux each file costs a stat, and a poll over a
// thousand files took about 2.5 ms, nearly all of it in the kernel; so an idle poll there reads
// the notifications and lists only the directories they name, and falls back to listing more,
// up to everything (logged once per cause), wherever they may have missed something.
#include "watcher/watcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::watcher {
namespace {

// The walk and the handlers need little: no deep recursion, no large frames.
constexpr std::size_t kThreadStackSize = 256 * 1024;

std::atomic<std::size_t> g_running_threads{0};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct HandlerTable {
  std::shared_mutex mutex;
  std::unordered_map<std::string, Handler, StringHash, std::equal_to<>> handlers;
};

// Never destroyed: a watcher thread may look a handler up while static destructors run.
HandlerTable& table(HandlerMap map) {
  static HandlerTable* const changed = new HandlerTable();
  static HandlerTable* const removed = new HandlerTable();
  return map == HandlerMap::OnChanged ? *changed : *removed;
}

// A copy, so the handler runs without the table's lock held: it may register handlers itself.
Handler handler_for(HandlerMap map, std::string_view extension) {
  HandlerTable& entries = table(map);
  std::shared_lock lock(entries.mutex);
  const auto it = entries.handlers.find(extension);
  return it == entries.handlers.end() ? Handler() : it->second;
}

// What a walk met under one root, one record per directory, each directory's files and
// sub-directories sorted by name: a walk finds an entry by its name alone, without hashing or
// building its path, and builds a path only for a change it reports. `seen` is the last walk
// that met an entry, so the ones a listing leaves unmarked are gone. The records are reused
// from walk to walk: a walk over unchanged files allocates nothing.
using NativeString = fs::path::string_type;
using NativeView = std::basic_string_view<fs::path::value_type>;
using platform::ChangeFeed;
constexpr int kNoWatch = -1;
struct FileRecord {
  NativeString name;
  std::int64_t time = 0;
  std::uint64_t seen = 0;
};
struct DirectoryRecord {
  NativeString name;
  std::uint64_t seen = 0;
  std::uint64_t listed = 0;  // the last walk that listed it
  int watch = kNoWatch;      // its id in the root's change feed
  bool aliased = false;      // holds a link or a many-named file, which change unnotified
  std::vector<FileRecord> files;
  std::vector<DirectoryRecord> directories;
};
struct Snapshot {
  NativeString root;
  DirectoryRecord top;
  std::uint64_t walk = 0;
  std::optional<ChangeFeed> feed;  // none: every directory is listed at every walk
};

enum class Change { Changed, Removed };
struct Event {
  fs::path path;
  Change change;
};

// Why the watcher lists more than the notified directories, each logged once per watcher.
enum class Fallback : std::uint8_t { Unavailable, Limit, Remote, Overflow, WatchEnded, RootReplaced };

// Compares a root's tree with its snapshot: unknown files are created, a different time is a
// change, files no longer met are removed. A directory that cannot be listed, or a file whose
// time cannot be read, is skipped this walk (so a file that stays unreadable counts as removed).
// Links to directories are not followed, which keeps a link back up the tree from looping.
//
// Where the system notifies changes (Linux), a walk lists only the directories with a
// notification since the last walk, plus those it cannot trust one for: not watched (new, the
// watch refused), holding links, or all of them after a loss. The others keep their records
// untouched, and the walk goes through those records to the changed directories below. So the
// comparison above stays the one judge of what changed: a notification only says where to look.
// The watcher asks the feed rather than the platform's walker deciding what to skip, because the
// records already know the tree: a walker that skipped would need a tree of its own.
// Kept from walk to walk for its buffers; one walk at a time (the walk lock).
class SnapshotWalker final : public platform::TreeVisitor {
 public:
  // Without `events`, only takes the snapshot.
  void run(Snapshot& snapshot, std::vector<Event>* events) {
    snapshot_ = &snapshot;
    events_ = events;
    ++snapshot.walk;
    read_changes(snapshot);
    path_.assign(snapshot.root);
    look(snapshot.top);
    snapshot_ = nullptr;
    events_ = nullptr;
  }

 private:
  struct Level {
    DirectoryRecord* directory;
    std::size_t path_size;  // of `path_` before this directory's name was appended
    // How many of its files and sub-directories are sorted: the ones this walk met for the
    // first time are appended, and sorted in when the directory is left.
    std::size_t sorted_files;
    std::size_t sorted_directories;
  };

  static void append_name(NativeString& path, NativeView name) {
    if (!path.empty() && path.back() != fs::path::preferred_separator) path += fs::path::preferred_separator;
    path += name;
  }

  template <typename Record>
  static Record* find(std::vector<Record>& records, std::size_t sorted, NativeView name) {
    const auto end = records.begin() + static_cast<std::ptrdiff_t>(sorted);
    const auto it = std::lower_bound(records.begin(), end, name,
                                     [](const Record& record, NativeView key) { return NativeView(record.name) < key; });
    return it != end && it->name == name ? &*it : nullptr;
  }

  // Sorts the records appended this walk in. A name listed twice (the directory changed while
  // it was read) keeps its first record.
  template <typename Record>
  static void settle(std::vector<Record>& records, std::size_t sorted) {
    if (sorted == records.size()) return;
    const auto by_name = [](const Record& left, const Record& right) { return left.name < right.name; };
    const auto middle = records.begin() + static_cast<std::ptrdiff_t>(sorted);
    std::stable_sort(middle, records.end(), by_name);
    std::inplace_merge(records.begin(), middle, records.end(), by_name);
    records.erase(std::unique(records.begin(), records.end(),
                              [](const Record& left, const Record& right) { return left.name == right.name; }),
                  records.end());
  }

  void note(Fallback cause, std::string_view detail = {}) {
    const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(cause));
    if (noted_ & bit) return;
    noted_ |= bit;
    const std::string where = utils::display_path(fs::path(path_));
    switch (cause) {
      case Fallback::Unavailable:
        return log::warn("The file watcher gets no change notifications for {} ({}): it lists every folder there each second",
                         where, detail);
      case Fallback::Limit:
        return log::warn("The file watcher cannot watch {}: the system's limit of watched folders is reached; the "
                         "folders it cannot watch are listed each second",
                         where);
      case Fallback::Remote:
        return log::warn("The file watcher is not told of changes in {} (a network or shared file system): the "
                         "folders there are listed each second",
                         where);
      case Fallback::Overflow:
        return log::info("The file watcher missed change notifications under {} (too many at once): it listed every "
                         "folder again",
                         where);
      case Fallback::WatchEnded:
        return log::info("The file watcher's notifications for a folder under {} ended: it listed every folder again",
                         where);
      case Fallback::RootReplaced:
        return log::info("{} names another folder now: the file watcher listed it anew", where);
    }
  }

  // Takes the notifications since the last walk. After a loss nothing is known: the feed is
  // dropped with its watches and a new one watches every directory as this walk lists it.
  void read_changes(Snapshot& snapshot) {
    changed_.clear();
    path_.assign(snapshot.root);
    if (snapshot.feed) {
      const ChangeFeed::Loss loss = snapshot.feed->read(changed_);
      if (loss == ChangeFeed::Loss::None) {
        std::sort(changed_.begin(), changed_.end());
        changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
        return;
      }
      note(loss == ChangeFeed::Loss::Overflow     ? Fallback::Overflow
           : loss == ChangeFeed::Loss::WatchEnded ? Fallback::WatchEnded
                                                  : Fallback::RootReplaced);
      snapshot.feed.reset();
      changed_.clear();
      release_watches(snapshot.top);
    }
    if (!ChangeFeed::offered()) return;
    // Refused (too many instances in use), it is asked for again at the next walk.
    auto feed = ChangeFeed::open(snapshot.root);
    if (!feed) return note(Fallback::Unavailable, feed.error().message);
    snapshot.feed = std::move(*feed);
  }

  // Drops the watches of a directory and of everything below it.
  void release_watches(DirectoryRecord& directory) {
    if (directory.watch != kNoWatch && snapshot_->feed) snapshot_->feed->unwatch(directory.watch);
    directory.watch = kNoWatch;
    for (DirectoryRecord& below : directory.directories) release_watches(below);
  }

  bool must_list(const DirectoryRecord& directory) const {
    const std::optional<ChangeFeed>& feed = snapshot_->feed;
    return !feed || directory.watch == kNoWatch || directory.aliased || !feed->watching(directory.watch) ||
           std::binary_search(changed_.begin(), changed_.end(), directory.watch);
  }

  // Called with `path_` naming the directory, before it is listed: a change after the watch
  // begins is notified, one before it is in the listing.
  void prepare(DirectoryRecord& directory) {
    directory.listed = snapshot_->walk;
    if (!snapshot_->feed) return;
    ChangeFeed& feed = *snapshot_->feed;
    // Removed or renamed itself since: the directories below its name may be other ones now,
    // and their records' watches are on the old ones.
    if (directory.watch != kNoWatch && !feed.watching(directory.watch)) release_watches(directory);
    if (directory.watch != kNoWatch) return;
    const auto watched = feed.watch(path_);
    if (watched) {
      directory.watch = *watched;
    } else if (watched.error() != ChangeFeed::WatchFailure::Unwatchable) {
      note(watched.error() == ChangeFeed::WatchFailure::Limit ? Fallback::Limit : Fallback::Remote);
    }
  }

  // Lists the directories that need it, from `directory` down; `path_` names it.
  void look(DirectoryRecord& directory) {
    if (directory.listed != snapshot_->walk && must_list(directory)) list(directory);
    for (DirectoryRecord& below : directory.directories) {
      const std::size_t size = path_.size();
      append_name(path_, below.name);
      look(below);
      path_.resize(size);
    }
  }

  // Compares one directory with its records, and the ones below it that need a listing too.
  void list(DirectoryRecord& directory) {
    prepare(directory);
    levels_.clear();
    enter(directory);
    // A directory that cannot be listed has no entries: what was in it is gone.
    walker_.walk(snapshot_->root, *this, NativeView(path_).substr(snapshot_->root.size()));
    while (!levels_.empty()) leave_directory();
  }

  void report(NativeView name, Change change) {
    if (!events_) return;
    const std::size_t size = path_.size();
    append_name(path_, name);
    events_->push_back({fs::path(path_), change});
    path_.resize(size);
  }

  void report_removed(const DirectoryRecord& directory) {
    const std::size_t size = path_.size();
    append_name(path_, directory.name);
    for (const FileRecord& file : directory.files) report(file.name, Change::Removed);
    for (const DirectoryRecord& below : directory.directories) report_removed(below);
    path_.resize(size);
  }

  void enter(DirectoryRecord& directory) {
    directory.aliased = false;
    levels_.push_back({&directory, path_.size(), directory.files.size(), directory.directories.size()});
  }

  bool visit(const platform::DirectoryEntry& entry) override {
    const Level& level = levels_.back();
    DirectoryRecord& directory = *level.directory;
    const std::uint64_t walk = snapshot_->walk;
    directory.aliased |= entry.aliased;
    if (entry.is_directory) {
      DirectoryRecord* below = find(directory.directories, level.sorted_directories, entry.name);
      if (!below) {
        below = &directory.directories.emplace_back();
        below->name.assign(entry.name);
      }
      below->seen = walk;
      // Unchanged: its records stand, and look() goes through them to changes further down.
      if (!must_list(*below)) return false;
      enter(*below);
      append_name(path_, entry.name);
      prepare(*below);
      return true;
    }
    if (!entry.is_file) return false;
    if (FileRecord* file = find(directory.files, level.sorted_files, entry.name)) {
      file->seen = walk;
      if (file->time != entry.write_time) {
        file->time = entry.write_time;
        report(entry.name, Change::Changed);
      }
      return false;
    }
    directory.files.push_back({NativeString(entry.name), entry.write_time, walk});
    report(entry.name, Change::Changed);
    return false;
  }

  void leave_directory() override {
    const Level level = levels_.back();
    DirectoryRecord& directory = *level.directory;
    const std::uint64_t walk = snapshot_->walk;
    settle(directory.files, level.sorted_files);
    settle(directory.directories, level.sorted_directories);
    std::erase_if(directory.files, [&](const FileRecord& file) {
      if (file.seen == walk) return false;
      report(file.name, Change::Removed);
      return true;
    });
    std::erase_if(directory.directories, [&](DirectoryRecord& below) {
      if (below.seen == walk) return false;
      report_removed(below);
      release_watches(below);
      return true;
    });
    levels_.pop_back();
    path_.resize(level.path_size);
  }

  platform::TreeWalker walker_;
  Snapshot* snapshot_ = nullptr;
  std::vector<Event>* events_ = nullptr;
  std::vector<Level> levels_;
  NativeString path_;         // the directory being walked
  std::vector<int> changed_;  // the ids notified since the last walk, sorted
  std::uint8_t noted_ = 0;    // the fallbacks logged, one bit each
};

}  // namespace

struct Watcher::State {
  std::chrono::milliseconds interval;

  std::mutex wake_mutex;  // guards `stop` for the condition
  std::condition_variable wake;
  std::atomic<bool> stop{false};

  std::mutex walk_mutex;  // the snapshots, the walker and the event buffer; held for a whole poll
  std::vector<Snapshot> roots;
  SnapshotWalker walker;
  std::vector<Event> events;
};

namespace {

void dispatch(const Event& event) {
  std::optional<std::string> extension = utils::path_to_utf8(event.path.extension());
  if (!extension || extension->empty()) return;
  extension->erase(0, 1);
  const Handler handler =
      handler_for(event.change == Change::Changed ? HandlerMap::OnChanged : HandlerMap::OnRemoved, *extension);
  if (!handler) return;
  // The thread's entry is a boundary: what a handler throws is logged, and the watching goes on.
  try {
    handler(event.path);
  } catch (const std::exception& exception) {
    log::error("A file watcher handler failed for {}: {}", utils::display_path(event.path), exception.what());
  } catch (...) {
    log::error("A file watcher handler failed for {}", utils::display_path(event.path));
  }
}

void poll(Watcher::State& state) {
  std::lock_guard lock(state.walk_mutex);
  state.events.clear();
  for (Snapshot& snapshot : state.roots) state.walker.run(snapshot, &state.events);
  for (const Event& event : state.events) {
    if (state.stop.load(std::memory_order_acquire)) break;
    dispatch(event);
  }
  state.events.clear();
}

void run(const std::shared_ptr<Watcher::State>& state) {
  for (;;) {
    {
      std::unique_lock lock(state->wake_mutex);
      if (state->wake.wait_for(lock, state->interval,
                               [&] { return state->stop.load(std::memory_order_acquire); }))
        break;
    }
    poll(*state);
  }
}

}  // namespace

void register_watch_handler(std::string_view extension, HandlerMap map, Handler handler) {
  HandlerTable& entries = table(map);
  std::unique_lock lock(entries.mutex);
  if (!handler) {
    if (const auto it = entries.handlers.find(extension); it != entries.handlers.end()) entries.handlers.erase(it);
    return;
  }
  entries.handlers.insert_or_assign(std::string(extension), std::move(handler));
}

std::size_t running_threads() { return g_running_threads.load(std::memory_order_acquire); }

Watcher::Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<Watcher>, std::string> Watcher::create(std::chrono::milliseconds interval) {
  auto state = std::make_shared<State>();
  state->interval = interval;
  g_running_threads.fetch_add(1, std::memory_order_acq_rel);
  // The thread owns a share of the state, so it may outlive the Watcher that started it.
  auto started = platform::start_detached_thread(kThreadStackSize, [state] {
    platform::set_os_thread_name("KIVO watcher");
    run(state);
    g_running_threads.fetch_sub(1, std::memory_order_acq_rel);
  });
  if (!started) {
    g_running_threads.fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(started.error().message);
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::~Watcher() {
  {
    std::lock_guard lock(state_->wake_mutex);
    state_->stop.store(true, std::memory_order_release);
  }
  state_->wake.notify_all();
}

std::expected<void, std::string> Watcher::add_root(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return std::unexpected(utils::display_path(root) + " is not a directory");
  std::lock_guard lock(state_->walk_mutex);
  Snapshot& snapshot = state_->roots.emplace_back();
  snapshot.root = root.native();
  state_->walker.run(snapshot, nullptr);
  return {};
}

void Watcher::poll_now() { poll(*state_); }

}  // namespace kivo::watcher
