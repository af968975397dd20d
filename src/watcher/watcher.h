// Reports changes under directory trees by polling: one thread per watcher walks its roots at a
// fixed interval and compares each file's last-write time with the walk before. Where the
// system notifies changes (Linux), a walk lists only the directories notified since the last
// one, and everything whenever the notifications may have missed something. It knows nothing
// of scripts: what a change means is up to the handlers registered per file extension.
//
// Threads: the watcher's own thread walks and calls the handlers, never under a lock of ours, so
// a handler may take any lock (and register handlers). The handler maps are process-wide, each
// behind a read-write lock; they are created on first use and never destroyed, because a watcher
// thread may still be running when static destructors do.
//
// Lifetime: dropping a Watcher asks its thread to stop and does not wait for it (at process exit
// on Windows the thread may already be gone, and the loader's lock is held). The thread ends at
// its next wake-up, at once when it is waiting; a walk or a handler in flight runs to its end,
// and no handler is called after that. The notification handles are closed as the thread ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::watcher {

namespace fs = std::filesystem;

// on_changed: created, modified, or moved to the name; on_removed: deleted or moved away.
enum class HandlerMap { OnChanged, OnRemoved };
using Handler = std::function<void(const fs::path&)>;

// `extension` without the dot, matched exactly (case-sensitive). A second registration of an
// extension replaces its handler; an empty handler removes it. Any thread.
void register_watch_handler(std::string_view extension, HandlerMap map, Handler handler);

class Watcher {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{1000};

  // Starts the polling thread; an error (the system's message) when it cannot start.
  static std::expected<std::unique_ptr<Watcher>, std::string> create(
      std::chrono::milliseconds interval = kDefaultInterval);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `root` and everything below it. The first walk happens here and only builds the
  // snapshot: what is already there is not reported. An error when `root` is not a directory.
  std::expected<void, std::string> add_root(const fs::path& root);

  // One walk of every root, reporting to the handlers on the calling thread (tests, benchmark).
  void poll_now();

  struct State;

 private:
  explicit Watcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Polling threads that have not ended yet, in the whole process (tests wait for it to drop).
std::size_t running_threads();

}  // namespace kivo::watcher
