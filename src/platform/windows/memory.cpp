#include <windows.h>

#include <cstdlib>

#include "platform/platform.h"

namespace kivo::platform {

// A 32-bit process: every heap address fits.
void* allocate_low(std::size_t size) { return std::calloc(1, size == 0 ? 1 : size); }
void free_low(void* memory, std::size_t) { std::free(memory); }

std::expected<std::uint32_t, Error> unprotect(std::uintptr_t address, std::size_t size) {
  DWORD previous = 0;
  if (!VirtualProtect(reinterpret_cast<void*>(address), size, PAGE_EXECUTE_READWRITE, &previous))
    return std::unexpected(Error{"VirtualProtect failed with error " + std::to_string(GetLastError())});
  return static_cast<std::uint32_t>(previous);
}

void restore_protection(std::uintptr_t address, std::size_t size, std::uint32_t previous) {
  DWORD ignored = 0;
  VirtualProtect(reinterpret_cast<void*>(address), size, previous, &ignored);
}

}  // namespace kivo::platform
