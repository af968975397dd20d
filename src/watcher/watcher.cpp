// Polling rather than the systems' change notifications: one walk a second over a script folder
// of some hundred files costs well under a millisecond, behaves the same on Windows, under Wine
// and on Linux, and has no buffer to overflow and no event to lose while a handler runs.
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
// that met an entry, so the ones a walk leaves unmarked are gone. The records are reused from
// walk to walk: a walk over unchanged files allocates nothing.
using NativeString = fs::path::string_type;
using NativeView = std::basic_string_view<fs::path::value_type>;
struct FileRecord {
  NativeString name;
  std::int64_t time = 0;
  std::uint64_t seen = 0;
};
struct DirectoryRecord {
  NativeString name;
  std::uint64_t seen = 0;
  std::vector<FileRecord> files;
  std::vector<DirectoryRecord> directories;
};
struct Snapshot {
  NativeString root;
  DirectoryRecord top;
  std::uint64_t walk = 0;
};

enum class Change { Changed, Removed };
struct Event {
  fs::path path;
  Change change;
};

// Compares a root's tree with its snapshot: unknown files are created, a different time is a
// change, files no longer met are removed. A directory that cannot be listed, or a file whose
// time cannot be read, is skipped this walk (so a file that stays unreadable counts as removed).
// Links to directories are not followed, which keeps a link back up the tree from looping.
// Kept from walk to walk for its buffers; one walk at a time (the walk lock).
class SnapshotWalker final : public platform::TreeVisitor {
 public:
  // Without `events`, only takes the snapshot.
  void run(Snapshot& snapshot, std::vector<Event>* events) {
    snapshot_ = &snapshot;
    events_ = events;
    ++snapshot.walk;
    path_.assign(snapshot.root);
    levels_.clear();
    enter(snapshot.top);
    walker_.walk(snapshot.root, *this);  // when the root cannot be listed, everything is gone
    while (!levels_.empty()) leave_directory();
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
    levels_.push_back({&directory, path_.size(), directory.files.size(), directory.directories.size()});
  }

  bool visit(const platform::DirectoryEntry& entry) override {
    const Level& level = levels_.back();
    DirectoryRecord& directory = *level.directory;
    const std::uint64_t walk = snapshot_->walk;
    if (entry.is_directory) {
      DirectoryRecord* below = find(directory.directories, level.sorted_directories, entry.name);
      if (!below) {
        below = &directory.directories.emplace_back();
        below->name.assign(entry.name);
      }
      below->seen = walk;
      enter(*below);
      append_name(path_, entry.name);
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
    std::erase_if(directory.directories, [&](const DirectoryRecord& below) {
      if (below.seen == walk) return false;
      report_removed(below);
      return true;
    });
    levels_.pop_back();
    path_.resize(level.path_size);
  }

  platform::TreeWalker walker_;
  Snapshot* snapshot_ = nullptr;
  std::vector<Event>* events_ = nullptr;
  std::vector<Level> levels_;
  NativeString path_;  // the directory being walked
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
