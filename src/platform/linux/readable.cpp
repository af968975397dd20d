// Whether memory can be read, asked of the kernel instead of touching it: a write(2) from an
// unreadable buffer fails with EFAULT where a load would raise SIGSEGV. The raw system call keeps
// sanitizer interceptors, which would inspect the buffer themselves, out of the way. Under
// user-mode emulation the emulator checks the guest's page protections for the call the same
// way, which /proc/self/maps or process_vm_readv on ourselves would not promise.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

namespace kivo::platform {
namespace {

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// One pipe per call: no state shared between threads, and nothing left open afterwards.
class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool is_open() const { return fds_[0] >= 0; }

  // Whether the system could read the byte at `address`; the pipe is drained again.
  bool probe(std::uintptr_t address) {
    long written;
    do {
      written = syscall(SYS_write, fds_[1], reinterpret_cast<const void*>(address), 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1) return false;
    char sink;
    while (read(fds_[0], &sink, 1) < 0 && errno == EINTR) {
    }
    return true;
  }

 private:
  int fds_[2];
};

}  // namespace

bool is_readable(std::uintptr_t address, std::size_t size) {
  if (size == 0) return true;
  const std::uintptr_t last = address + (size - 1);
  if (last < address) return false;  // the range wraps around the address space
  Pipe pipe;
  if (!pipe.is_open()) return false;
  // Protections are per page: one byte of each page the range touches.
  const std::uintptr_t mask = ~(page_size() - 1);
  for (std::uintptr_t page = address & mask;; page += page_size()) {
    if (!pipe.probe(page < address ? address : page)) return false;
    if (page == (last & mask)) return true;
  }
}

}  // namespace kivo::platform
