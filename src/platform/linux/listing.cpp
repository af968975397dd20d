// Directory listings for polling: readdir's file type, and one stat for the time of a file.
// The 64-bit forms: in a 32-bit process the plain ones fail (EOVERFLOW) on file systems whose
// inode numbers or sizes do not fit 32 bits, which would hide every file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/platform.h"

namespace kivo::platform {

bool list_directory(const std::filesystem::path::string_type& dir,
                    const std::function<void(const DirectoryEntry&)>& visit) {
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return false;
  const int fd = ::dirfd(stream);
  while (const dirent64* found = ::readdir64(stream)) {
    const char* name = found->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    DirectoryEntry entry{.name = name};
    if (found->d_type == DT_DIR) {
      entry.is_directory = true;
      visit(entry);
      continue;
    }
    // A link, or a file system that does not tell the type: the link's own type decides
    // whether it is a directory (links to directories are not one), its target's whether a file.
    if (found->d_type == DT_UNKNOWN) {
      struct stat64 own {};
      if (::fstatat64(fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(own.st_mode)) {
        entry.is_directory = true;
        visit(entry);
        continue;
      }
    }
    struct stat64 target {};
    if (::fstatat64(fd, name, &target, 0) != 0) continue;
    entry.is_file = S_ISREG(target.st_mode);
    entry.write_time = static_cast<std::int64_t>(target.st_mtim.tv_sec) * 1'000'000'000 + target.st_mtim.tv_nsec;
    visit(entry);
  }
  ::closedir(stream);
  return true;
}

}  // namespace kivo::platform
