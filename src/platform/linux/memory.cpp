// Low memory and protection changes, the Linux stand-in of the Windows calls.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace kivo::platform {
namespace {

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void* allocate_low(std::size_t size) {
  if (size == 0) size = 1;
  if constexpr (sizeof(void*) == 4) {
    return std::calloc(1, size);
  } else {
    // MAP_32BIT: the first 2 GiB, which 32-bit fields can always hold.
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
  }
}

void free_low(void* memory, std::size_t size) {
  if (!memory) return;
  if constexpr (sizeof(void*) == 4) {
    std::free(memory);
  } else {
    munmap(memory, size == 0 ? 1 : size);
  }
}

std::expected<std::uint32_t, Error> unprotect(std::uintptr_t address, std::size_t size) {
  // Linux keeps no per-page record we could read back cheaply: the pages are made writable
  // and executable, and restoring gives back read and write (what data pages have).
  const std::uintptr_t start = address & ~(page_size() - 1);
  const std::uintptr_t end = address + size;
  if (mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    return std::unexpected(Error{std::strerror(errno)});
  return PROT_READ | PROT_WRITE;
}

void restore_protection(std::uintptr_t address, std::size_t size, std::uint32_t previous) {
  const std::uintptr_t start = address & ~(page_size() - 1);
  mprotect(reinterpret_cast<void*>(start), address + size - start, static_cast<int>(previous));
}

}  // namespace kivo::platform
