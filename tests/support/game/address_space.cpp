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

#if defined(_WIN32)
namespace {
// A Windows process gets its heaps, stacks, mapped files and even system libraries at low
// addresses before the program's first instruction, wherever the program's own image is not: a
// game keeps them away from its addresses by being there itself. So does this program: linked at
// the games' image base, its image begins with this block (the linker puts .init first), which
// spans every address either game needs; the rest of the program follows it.
constexpr std::uintptr_t kImageEnd = 0xB80000;  // past San Andreas' highest address, 0xB7CB84
__attribute__((section(".init"), used, aligned(4096))) const unsigned char
    kGameImage[kImageEnd - 0x401000] = {};

bool in_game_image(std::uintptr_t start, std::uintptr_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(kGameImage);
  return start >= begin && start + size <= begin + sizeof kGameImage;
}
}  // namespace
#endif

std::expected<void, std::string> map_fixed(std::uint32_t start, std::uint32_t size) {
  void* wanted = reinterpret_cast<void*>(static_cast<std::uintptr_t>(start));
#if defined(_WIN32)
  if (in_game_image(start, size)) {
    // Still zero: nothing but this program writes there, and each range is taken once.
    DWORD old = 0;
    if (!VirtualProtect(wanted, size, PAGE_EXECUTE_READWRITE, &old)) {
      return std::unexpected(fmt::format("VirtualProtect at {:#x} ({:#x} bytes) failed, error {}",
                                         start, size, GetLastError()));
    }
    return {};
  }
  void* got = VirtualAlloc(wanted, size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
  if (got == nullptr) {
    const DWORD error = GetLastError();
    // Say what holds the range, so a clash with the system's own placements can be told apart.
    std::string holder = "; in use below the game's highest address:";
    for (std::uintptr_t p = 0x10000; p < 0xC00000;) {
      MEMORY_BASIC_INFORMATION info{};
      if (VirtualQuery(reinterpret_cast<void*>(p), &info, sizeof info) == 0) break;
      if (info.State != MEM_FREE) {
        holder += fmt::format(" {:#x}+{:#x} (from {:#x}, type {:#x})", p, info.RegionSize,
                              reinterpret_cast<std::uintptr_t>(info.AllocationBase), info.Type);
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
