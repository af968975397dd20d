#include "game/address_space.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace kivo::test::game {

std::expected<void, std::string> map_fixed(std::uint32_t start, std::uint32_t size) {
  void* wanted = reinterpret_cast<void*>(static_cast<std::uintptr_t>(start));
#if defined(_WIN32)
  void* got = VirtualAlloc(wanted, size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
  if (got == nullptr) {
    const DWORD error = GetLastError();
    // Say what holds the range, so a clash with the system's own placements can be told apart.
    std::string holder;
    for (std::uintptr_t p = start; p < std::uintptr_t{start} + size;) {
      MEMORY_BASIC_INFORMATION info{};
      if (VirtualQuery(reinterpret_cast<void*>(p), &info, sizeof info) == 0) break;
      if (info.State != MEM_FREE) {
        holder = fmt::format("; {:#x} is held by a region from {:#x} ({:#x} bytes, type {:#x})", p,
                             reinterpret_cast<std::uintptr_t>(info.AllocationBase), info.RegionSize,
                             info.Type);
        break;
      }
      p = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    return std::unexpected(fmt::format("VirtualAlloc at {:#x} ({:#x} bytes) failed, error {}{}",
                                       start, size, error, holder));
  }
#else
  void* got = mmap(wanted, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) {
    return std::unexpected(fmt::format("mmap at {:#x} ({:#x} bytes) failed: {}", start, size,
                                       std::strerror(errno)));
  }
#endif
  if (got != wanted) {
    // A system that does not know "no replace" takes the address as a hint only.
#if defined(_WIN32)
    VirtualFree(got, 0, MEM_RELEASE);
#else
    munmap(got, size);
#endif
    return std::unexpected(fmt::format("the range at {:#x} is taken (the system offered {})", start,
                                       got));
  }
  return {};
}

}  // namespace kivo::test::game
