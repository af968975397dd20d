/*
 * Wraps the heap and the Win32 virtual-memory calls, and keeps no state between calls. Changing
 * protected bytes takes a fixed order: unprotect returns the old protection, the caller writes,
 * restore_protection puts that value back, and flush_instruction_cache follows if the bytes are
 * code. memory_region tells beforehand what an address allows.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/platform.h"

namespace kivo::platform {

// A 32-bit process: every heap address fits.
void* allocate_low(std::size_t size) { return std::calloc(1, size == 0 ? 1 : size); }
void free_low(void* memory, std::size_t) { std::free(memory); }

// Protection changes by whole pages: two bytes at 0x401FFF open the pages at 0x401000 and
// 0x402000. The value returned is the first page's.
std::expected<std::uint32_t, Error> unprotect(std::uintptr_t address, std::size_t size) {
  DWORD previous = 0;
  if (!VirtualProtect(reinterpret_cast<void*>(address), size, PAGE_EXECUTE_READWRITE, &previous))
    return std::unexpected(Error{"VirtualProtect failed with error " + std::to_string(GetLastError())});
  return static_cast<std::uint32_t>(previous);
}

void restore_protection(std::uintptr_t address, std::size_t size, std::uint32_t previous) {
  // VirtualProtect fails without a place for the old value, even when nobody reads it.
  DWORD ignored = 0;
  VirtualProtect(reinterpret_cast<void*>(address), size, previous, &ignored);
}

}  // namespace kivo::platform

namespace kivo::platform {

std::optional<MemoryRegion> memory_region(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info)
    return std::nullopt;
  if (info.State != MEM_COMMIT) return std::nullopt;
  // A guard page faults on first touch: as good as no access for a reader.
  const DWORD protect = info.Protect;
  if ((protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) return std::nullopt;
  // The low byte holds the access kind, higher bits are modifiers: 0x220 (no-cache, execute-read)
  // becomes 0x20.
  const DWORD base = protect & 0xFF;
  MemoryRegion region;
  // The page holding `address`, not the start of the whole allocation.
  region.base = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
  region.end = region.base + info.RegionSize;
  region.executable = (base & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                               PAGE_EXECUTE_WRITECOPY)) != 0;
  region.readable = (base & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                             PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
  region.writable = (base & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                             PAGE_EXECUTE_WRITECOPY)) != 0;
  if (!region.readable && !region.executable) return std::nullopt;
  return region;
}

// VirtualAlloc refuses size 0; 1 yields a full page.
void* allocate_executable(std::size_t size) {
  return VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
}

void flush_instruction_cache(std::uintptr_t address, std::size_t size) {
  FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<const void*>(address), size);
}

}  // namespace kivo::platform
