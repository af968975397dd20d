// Directory walks for polling: getdents64 into buffers kept from walk to walk, each
// sub-directory opened relative to its parent's handle and each file stat'ed relative to its
// directory's, so no path is built, or looked up from the root, for any entry.
// The 64-bit forms: in a 32-bit process the plain ones fail (EOVERFLOW) on file systems whose
// inode numbers or sizes do not fit 32 bits, which would hide every file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kivo::platform {
namespace {

// Some hundred entries per call; a larger folder takes more calls, not a larger buffer.
constexpr std::size_t kListingBufferSize = 16 * 1024;
// Non-blocking, as the C library's own opendir: a name swapped for a FIFO must not hang the walk.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

struct TreeWalker::Buffers {
  // One per level of depth: a level's entries are still being read while the next is listed.
  std::vector<std::unique_ptr<std::byte[]>> levels;
  // The path below the root to open, its separators turned into ends of names.
  std::string below;

  void list(int fd, std::size_t depth, TreeVisitor& visitor);
  void descend(int parent, const char* name, std::size_t depth, DirectoryEntry& entry, TreeVisitor& visitor);
};

void TreeWalker::Buffers::descend(int parent, const char* name, std::size_t depth, DirectoryEntry& entry,
                                  TreeVisitor& visitor) {
  entry.is_directory = true;
  if (!visitor.visit(entry)) return;
  // No following: a directory swapped for a link since it was listed is not walked into.
  const int fd = ::openat(parent, name, kDirectoryFlags | O_NOFOLLOW);
  if (fd >= 0) {
    list(fd, depth + 1, visitor);
    ::close(fd);
  }
  visitor.leave_directory();
}

void TreeWalker::Buffers::list(int fd, std::size_t depth, TreeVisitor& visitor) {
  if (levels.size() <= depth) levels.push_back(std::make_unique_for_overwrite<std::byte[]>(kListingBufferSize));
  std::byte* const buffer = levels[depth].get();
  for (;;) {
    // The end of the listing, or an error part-way: what was read stands.
    const auto filled = ::getdents64(fd, buffer, kListingBufferSize);
    if (filled <= 0) return;
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(filled);) {
      const auto* found = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += found->d_reclen;
      const char* name = found->d_name;
      if (is_dot_or_dot_dot(name)) continue;
      DirectoryEntry entry{.name = name};
      if (found->d_type == DT_DIR) {
        descend(fd, name, depth, entry, visitor);
        continue;
      }
      // A link, or a file system that does not tell the type: the link's own type decides
      // whether it is a directory (links to directories are not one), its target's whether a file.
      bool link = found->d_type == DT_LNK;
      if (found->d_type == DT_UNKNOWN) {
        struct stat64 own {};
        if (::fstatat64(fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(own.st_mode)) {
          descend(fd, name, depth, entry, visitor);
          continue;
        }
        link = S_ISLNK(own.st_mode);
      }
      // A link is reported even when its target cannot be read: that target may appear, or
      // change, where no notification for this directory tells.
      entry.aliased = link;
      struct stat64 target {};
      if (::fstatat64(fd, name, &target, 0) != 0) {
        if (link) visitor.visit(entry);
        continue;
      }
      entry.is_file = S_ISREG(target.st_mode);
      entry.aliased = link || (entry.is_file && target.st_nlink > 1);
      entry.write_time =
          static_cast<std::int64_t>(target.st_mtim.tv_sec) * 1'000'000'000 + target.st_mtim.tv_nsec;
      visitor.visit(entry);
    }
  }
}

TreeWalker::TreeWalker() : buffers_(std::make_unique<Buffers>()) {}
TreeWalker::~TreeWalker() = default;
TreeWalker::TreeWalker(TreeWalker&& other) noexcept = default;
TreeWalker& TreeWalker::operator=(TreeWalker&& other) noexcept = default;

bool TreeWalker::walk(const std::filesystem::path::string_type& root, TreeVisitor& visitor,
                      std::string_view below) {
  if (!buffers_) buffers_ = std::make_unique<Buffers>();  // moved from
  int fd = ::open(root.c_str(), kDirectoryFlags);
  if (fd < 0) return false;
  // Down one name at a time, as a walk from the root descends: a name swapped for a link since
  // it was listed is not followed.
  std::string& names = buffers_->below;
  names.assign(below);
  for (char& c : names)
    if (c == '/') c = '\0';
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    const std::size_t length = std::strlen(name);
    at += length + 1;
    if (length == 0) continue;  // a doubled or trailing separator
    const int next = ::openat(fd, name, kDirectoryFlags | O_NOFOLLOW);
    ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
  buffers_->list(fd, 0, visitor);
  ::close(fd);
  return true;
}

}  // namespace kivo::platform
