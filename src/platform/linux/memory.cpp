// Low memory and protection changes, the Linux stand-in of the Windows calls.
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace kivo::platform {
namespace {

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// The protection flags of a maps line's "rwxp" field.
int protection_of(const MemoryRegion& region) {
  return (region.readable ? PROT_READ : 0) | (region.writable ? PROT_WRITE : 0) |
         (region.executable ? PROT_EXEC : 0);
}

// The executable load segment of a loaded object that holds `address`, page-aligned.
struct Segment {
  std::uintptr_t address = 0;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

bool find_executable_segment(Segment& segment) {
  auto visit = [](dl_phdr_info* info, std::size_t, void* data) -> int {
    auto& wanted = *static_cast<Segment*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
      const auto& header = info->dlpi_phdr[i];
      if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
      const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
      const std::uintptr_t end = start + header.p_memsz;
      if (wanted.address < start || wanted.address >= end) continue;
      wanted.start = start & ~(page_size() - 1);
      wanted.end = (end + page_size() - 1) & ~(page_size() - 1);
      return 1;
    }
    return 0;
  };
  return dl_iterate_phdr(visit, &segment) != 0;
}

}  // namespace

std::optional<MemoryRegion> memory_region(std::uintptr_t address) {
  // The kernel's own list of this process's mappings (qemu-user emulates it for the guest).
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "start-end perms offset dev inode path", addresses in hexadecimal
    const char* cursor = line.data();
    const char* const last = line.data() + line.size();
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    auto parsed = std::from_chars(cursor, last, start, 16);
    if (parsed.ec != std::errc{} || parsed.ptr == last || *parsed.ptr != '-') continue;
    parsed = std::from_chars(parsed.ptr + 1, last, end, 16);
    if (parsed.ec != std::errc{} || last - parsed.ptr < 4) continue;
    if (address < start || address >= end) continue;
    const char* perms = parsed.ptr + 1;
    MemoryRegion region{start, end, perms[0] == 'r', perms[1] == 'w', perms[2] == 'x'};
    if (!region.readable && !region.writable && !region.executable) return std::nullopt;
    // Under user-mode emulation (the 32-bit tests) the list shows the emulator's own view of
    // the pages, where guest code is not executable; the loaded objects' program headers say
    // which of their pages are code.
    Segment segment{address};
    if (!region.executable && find_executable_segment(segment)) {
      region.executable = true;
      region.base = std::max(region.base, segment.start);
      region.end = std::min(region.end, segment.end);
    }
    return region;
  }
  return std::nullopt;
}

void* allocate_executable(std::size_t size) {
  void* memory = mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void flush_instruction_cache(std::uintptr_t address, std::size_t size) {
  // x86 keeps its instruction cache coherent by itself; the builtin matters on other machines
  // and keeps the compiler from moving the writes past this point.
  auto* begin = reinterpret_cast<char*>(address);
  __builtin___clear_cache(begin, begin + size);
}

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
  // The previous protection comes from the kernel's list of mappings, so that a code page made
  // writable for a patch is executable again afterwards; read and write when it is not listed.
  const std::uintptr_t start = address & ~(page_size() - 1);
  const std::uintptr_t end = address + size;
  const auto region = memory_region(address);
  if (mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    return std::unexpected(Error{std::strerror(errno)});
  return static_cast<std::uint32_t>(region ? protection_of(*region) : PROT_READ | PROT_WRITE);
}

void restore_protection(std::uintptr_t address, std::size_t size, std::uint32_t previous) {
  const std::uintptr_t start = address & ~(page_size() - 1);
  mprotect(reinterpret_cast<void*>(start), address + size - start, static_cast<int>(previous));
}

}  // namespace kivo::platform
