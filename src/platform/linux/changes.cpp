// Change notifications through inotify: one instance per tree, one watch per directory, read
// without blocking. What a watch cannot see makes a read untrusted (a Loss) rather than quiet:
// the poller then lists everything again, which never misses a change.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace kivo::platform {
namespace {

// What changes an entry's presence, name or write time. IN_ATTRIB: both times set at once (a
// copy that keeps them, `touch`), where setting the write time alone raises IN_MODIFY;
// IN_CLOSE_WRITE: a file written through a mapping, which raises no IN_MODIFY.
constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
// The directory itself gone from its name: its id then names nothing.
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// Files deleted while open are gone from the listing already: their later writes are noise.
constexpr std::uint32_t kWatchMask = kEntryEvents | kSelfEvents | IN_ONLYDIR | IN_EXCL_UNLINK;

// Room for many events per read, and always for one with the longest name.
constexpr std::size_t kEventBufferSize = 16 * 1024;
static_assert(kEventBufferSize >= sizeof(inotify_event) + NAME_MAX + 1);

// File systems whose inotify reports only the changes made through this machine's own mount:
// a share or network file system changed by another machine, a host folder changed by the
// host of a virtual machine.
constexpr std::uint32_t kRemoteFileSystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x01021997,  // 9P (WSL's Windows drives, virtual machine shares)
    0x65735546,  // FUSE (sshfs, virtiofs, ...)
    0x00C36400,  // Ceph
    0x5346414F,  // AFS
    0x73757245,  // Coda
    0x786F4256,  // VirtualBox shared folders
};

std::atomic<std::size_t> g_watch_limit{std::numeric_limits<std::size_t>::max()};

bool is_remote(const char* directory) {
  // The 64-bit form: in a 32-bit process the plain one fails on a large file system.
  struct statfs64 about {};
  if (::statfs64(directory, &about) != 0) return false;
  const auto type = static_cast<std::uint32_t>(about.f_type);
  return std::ranges::find(kRemoteFileSystems, type) != std::end(kRemoteFileSystems);
}

struct Identity {
  dev_t device = 0;
  ino64_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const char* path) {
  struct stat64 about {};
  if (::stat64(path, &about) != 0) return std::nullopt;
  return Identity{about.st_dev, about.st_ino};
}

}  // namespace

struct ChangeFeed::State {
  int fd = -1;
  std::filesystem::path::string_type root;
  // The ids handed out and not ended, sorted: the system gives a directory watched twice its
  // first id again, so one watch never serves two records, and a late event of an ended id
  // (its directory now perhaps watched anew) is told from a live one.
  std::vector<int> live;
  int root_id = -1;
  Identity root_identity;
  std::unique_ptr<std::byte[]> events = std::make_unique_for_overwrite<std::byte[]>(kEventBufferSize);

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  bool is_live(int id) const { return std::ranges::binary_search(live, id); }
  // Forgets the id; the system's watch goes with it unless it ended by itself.
  void end(int id, bool remove) {
    const auto it = std::ranges::lower_bound(live, id);
    if (it == live.end() || *it != id) return;
    live.erase(it);
    if (remove) ::inotify_rm_watch(fd, id);
    if (id == root_id) root_id = -1;
  }
};

bool ChangeFeed::offered() { return true; }

std::expected<ChangeFeed, Error> ChangeFeed::open(const std::filesystem::path::string_type& root) {
  auto state = std::make_unique<State>();
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) return std::unexpected(Error{std::strerror(errno)});
  state->root = root;
  return ChangeFeed(std::move(state));
}

ChangeFeed::ChangeFeed(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChangeFeed::ChangeFeed(ChangeFeed&& other) noexcept = default;
ChangeFeed& ChangeFeed::operator=(ChangeFeed&& other) noexcept = default;
ChangeFeed::~ChangeFeed() = default;

std::expected<int, ChangeFeed::WatchFailure> ChangeFeed::watch(const std::filesystem::path::string_type& directory) {
  State& state = *state_;
  if (state.live.size() >= g_watch_limit.load(std::memory_order_relaxed)) return std::unexpected(WatchFailure::Limit);
  const bool is_root = directory == state.root;
  const char* path = directory.c_str();
  // The root's identity is taken on both sides of the watch: equal, the watch is on that
  // directory and a later read can tell when the root's path names another one.
  const std::optional<Identity> before = is_root ? identity(path) : std::nullopt;
  if (is_root && !before) return std::unexpected(WatchFailure::Unwatchable);
  const int id = ::inotify_add_watch(state.fd, path, kWatchMask | (is_root ? 0 : IN_DONT_FOLLOW));
  if (id < 0) return std::unexpected(errno == ENOSPC ? WatchFailure::Limit : WatchFailure::Unwatchable);
  const auto at = std::ranges::lower_bound(state.live, id);
  if (at != state.live.end() && *at == id) return std::unexpected(WatchFailure::Unwatchable);
  state.live.insert(at, id);
  if (is_remote(path)) {
    state.end(id, /*remove=*/true);
    return std::unexpected(WatchFailure::Remote);
  }
  if (is_root) {
    if (identity(path) != before) {
      state.end(id, /*remove=*/true);
      return std::unexpected(WatchFailure::Unwatchable);
    }
    state.root_id = id;
    state.root_identity = *before;
  }
  return id;
}

void ChangeFeed::unwatch(int id) { state_->end(id, /*remove=*/true); }

bool ChangeFeed::watching(int id) const { return state_->is_live(id); }

ChangeFeed::Loss ChangeFeed::read(std::vector<int>& changed) {
  State& state = *state_;
  for (;;) {
    const ssize_t filled = ::read(state.fd, state.events.get(), kEventBufferSize);
    if (filled <= 0) break;  // EAGAIN: read to the end
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(filled);) {
      inotify_event event;
      std::memcpy(&event, state.events.get() + offset, sizeof event);
      offset += sizeof event + event.len;
      if (event.mask & IN_Q_OVERFLOW) return Loss::Overflow;
      if (!state.is_live(event.wd)) continue;  // ended or unwatched: its events are stale
      // IN_IGNORED after a watch we did not end: the system ended it (an unmount, say), and
      // what happens in that directory is no longer told.
      if (event.mask & (IN_IGNORED | IN_UNMOUNT)) return Loss::WatchEnded;
      changed.push_back(event.wd);
      // Renamed, the directory keeps its watch; ended here, so a directory met under the new
      // name gets one of its own, and this id is never seen again.
      if (event.mask & kSelfEvents) state.end(event.wd, /*remove=*/(event.mask & IN_MOVE_SELF) != 0);
    }
  }
  // Nothing tells of a rename or relink above the root: its path is looked up anew.
  if (state.root_id >= 0 && identity(state.root.c_str()) != state.root_identity) return Loss::RootReplaced;
  return Loss::None;
}

void ChangeFeed::limit_watches_for_tests(std::optional<std::size_t> most) {
  g_watch_limit.store(most.value_or(std::numeric_limits<std::size_t>::max()), std::memory_order_relaxed);
}

}  // namespace kivo::platform
