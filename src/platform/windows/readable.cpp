// Whether memory can be read, from the system's description of its regions; nothing is touched,
// so a guard page keeps its guard.
#include <windows.h>

#include <cstdint>

#include "platform/platform.h"

namespace kivo::platform {

bool is_readable(std::uintptr_t address, std::size_t size) {
  if (size == 0) return true;
  const std::uintptr_t last = address + (size - 1);
  if (last < address) return false;  // the range wraps around the address space
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  std::uintptr_t at = address;
  for (;;) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0) return false;
    if (region.State != MEM_COMMIT) return false;
    if ((region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    if ((region.Protect & kReadable) == 0) return false;
    const auto end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    // A region that ends at the top of the address space wraps `end` to 0.
    if (end == 0 || end > last) return true;
    at = end;
  }
}

}  // namespace kivo::platform
