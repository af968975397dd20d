// The Linux stand-in for process queries, the log file and the clock.
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace kivo::platform {

namespace {

Error os_error(int code) {
  return Error{std::system_category().message(code) + " (os error " + std::to_string(code) + ")"};
}

// A variable set to the empty string counts as unset, so the caller moves on to its next choice.
std::optional<std::filesystem::path> env_dir(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::expected<std::filesystem::path, Error> executable_path() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(os_error(errno));
    // readlink silently truncates: grow until the whole target fits.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      // readlink writes no terminator; its count is the length of the path.
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    // A target exactly as long as the buffer also lands here, since it looks the same as a cut
    // one.
    buffer.resize(buffer.size() * 2);
  }
}

std::uintptr_t executable_image_base() {
  // The first object dl_iterate_phdr reports is the executable; its lowest loaded segment is
  // where the ELF header sits, which is what an image base means on Windows.
  std::uintptr_t base = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        // The largest value stands for "no loaded segment seen", and any real one compares below
        // it.
        auto lowest = static_cast<std::uintptr_t>(-1);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          // The difference is where file offset 0 would lie for this segment: p_vaddr 0x401000
          // with p_offset 0x1000 gives 0x400000. The load bias dlpi_addr is added afterwards.
          if (ph.p_type == PT_LOAD && ph.p_vaddr - ph.p_offset < lowest)
            lowest = ph.p_vaddr - ph.p_offset;
        }
        if (lowest == static_cast<std::uintptr_t>(-1)) lowest = 0;
        *static_cast<std::uintptr_t*>(data) = info->dlpi_addr + lowest;
        // Non-zero ends the iteration; going on would overwrite the base with that of a shared
        // library.
        return 1;
      },
      &base);
  return base;
}

std::optional<std::array<std::uint16_t, 4>> file_version(const std::filesystem::path& file) {
  std::filesystem::path version_file = file;
  version_file += ".version";
  std::ifstream in(version_file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();

  std::array<std::uint16_t, 4> version{};
  const char* p = line.data();
  const char* end = line.data() + line.size();
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // Takes digits only, with no sign or leading space, and reports a number above 65535 as an
    // error instead of wrapping it.
    auto [next, ec] = std::from_chars(p, end, version[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return version;
}

std::expected<std::filesystem::path, Error> current_directory() {
  // The error_code form reports a failure, such as a deleted working directory, without throwing.
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return path;
}

std::optional<std::filesystem::path> roaming_app_data() {
  if (auto dir = env_dir("APPDATA")) return dir;
  if (auto dir = env_dir("XDG_CONFIG_HOME")) return dir;
  if (auto home = env_dir("HOME")) return *home / ".config";
  return std::nullopt;
}

// stat follows symbolic links, so a dangling link counts as absent, as does a path that may not be
// searched.
bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// rename puts the new file in place of an existing one in a single step, so a reader finds either
// the old or the new. It fails when the two paths are on different file systems.
std::expected<void, Error> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// ---- the log file -----------------------------------------------------------------------

SharedFile::SharedFile(SharedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)) {}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

SharedFile::~SharedFile() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
}

// Loops because the system may accept only part of the bytes at once. On false, a leading part may
// already be in the file.
bool SharedFile::write(std::string_view bytes) {
  if (handle_ == kInvalid) return false;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), p, left);
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<SharedFile, Error> create_shared_file(const std::filesystem::path& path) {
  // Old content is cleared once, at opening; with O_APPEND each write then goes to the current
  // end, even if another descriptor has extended the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  SharedFile file;
  file.handle_ = fd;
  return file;
}

std::string local_time_hms() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace kivo::platform
