// Polling rather than the systems' change notifications: one walk a second over a script folder
// of some hundred files costs well under a millisecond, behaves the same on Windows, under Wine
// and on Linux, and has no buffer to overflow and no event to lose while a handler runs.
#include "watcher/watcher.h"

#include <atomic>
#include <condition_variable>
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

// One root's files at the last walk. `seen` marks the entries the current walk met, so the
// ones left unmarked are the removed files; the map is reused from walk to walk, and the paths
// are built in one buffer, so a walk over unchanged files allocates nothing that lasts.
using NativeString = fs::path::string_type;
using NativeView = std::basic_string_view<fs::path::value_type>;
struct NativeHash {
  using is_transparent = void;
  std::size_t operator()(NativeView text) const { return std::hash<NativeView>{}(text); }
};
struct Snapshot {
  struct Entry {
    std::int64_t time = 0;
    std::uint64_t seen = 0;
  };
  NativeString root;
  std::unordered_map<NativeString, Entry, NativeHash, std::equal_to<>> files;
  std::uint64_t walk = 0;
  NativeString buffer;  // the path being walked
};

enum class Change { Changed, Removed };
struct Event {
  fs::path path;
  Change change;
};

}  // namespace

struct Watcher::State {
  std::chrono::milliseconds interval;

  std::mutex wake_mutex;  // guards `stop` for the condition
  std::condition_variable wake;
  std::atomic<bool> stop{false};

  std::mutex walk_mutex;  // the snapshots and the event buffer; held for a whole poll
  std::vector<Snapshot> roots;
  std::vector<Event> events;
};

namespace {

// Files below `snapshot.buffer` into the snapshot: unknown ones are created, a different time
// is a change. A directory that cannot be listed, or a file whose time cannot be read, is
// skipped this walk (so a file that stays unreadable counts as removed). Links to directories
// are not followed, which keeps a link back up the tree from looping.
void walk(Snapshot& snapshot, std::vector<Event>* events) {
  NativeString& path = snapshot.buffer;
  const std::size_t base = path.size();
  // The listing stays open while a sub-directory is walked: one handle per level of depth.
  platform::list_directory(NativeString(path), [&](const platform::DirectoryEntry& entry) {
    path.resize(base);
    if (base && path.back() != fs::path::preferred_separator) path += fs::path::preferred_separator;
    path += entry.name;
    if (entry.is_directory) {
      walk(snapshot, events);
      return;
    }
    if (!entry.is_file) return;
    const auto found = snapshot.files.find(NativeView(path));
    if (found == snapshot.files.end()) {
      snapshot.files.emplace(path, Snapshot::Entry{entry.write_time, snapshot.walk});
      if (events) events->push_back({fs::path(path), Change::Changed});
    } else {
      found->second.seen = snapshot.walk;
      if (found->second.time != entry.write_time) {
        found->second.time = entry.write_time;
        if (events) events->push_back({fs::path(path), Change::Changed});
      }
    }
  });
  path.resize(base);
}

void rewalk(Snapshot& snapshot, std::vector<Event>& events) {
  ++snapshot.walk;
  snapshot.buffer = snapshot.root;
  walk(snapshot, &events);
  for (auto it = snapshot.files.begin(); it != snapshot.files.end();) {
    if (it->second.seen == snapshot.walk) {
      ++it;
      continue;
    }
    events.push_back({fs::path(it->first), Change::Removed});
    it = snapshot.files.erase(it);
  }
}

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
  for (Snapshot& snapshot : state.roots) rewalk(snapshot, state.events);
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
  ++snapshot.walk;
  snapshot.buffer = snapshot.root;
  walk(snapshot, nullptr);
  return {};
}

void Watcher::poll_now() { poll(*state_); }

}  // namespace kivo::watcher
