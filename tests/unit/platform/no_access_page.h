// Two pages of the test's own: the first readable and writable, the second without any access,
// so that a read of the second (or across the border) would fault. Below 4 GiB, since tables
// hold 32-bit addresses. Unmapped again at destruction.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

namespace kivo::test {

class NoAccessPage {
 public:
  NoAccessPage() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD previous;
    if (base_) VirtualProtect(static_cast<char*>(base_) + page_, page_, PAGE_NOACCESS, &previous);
#else
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_32BIT)
    if constexpr (sizeof(void*) == 8) flags |= MAP_32BIT;
#endif
    base_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (base_ == MAP_FAILED) base_ = nullptr;
    if (base_) mprotect(static_cast<char*>(base_) + page_, page_, PROT_NONE);
#endif
  }
  ~NoAccessPage() {
#if defined(_WIN32)
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_) munmap(base_, 2 * page_);
#endif
  }
  NoAccessPage(const NoAccessPage&) = delete;
  NoAccessPage& operator=(const NoAccessPage&) = delete;

  bool ok() const { return base_ != nullptr; }
  std::size_t page_size() const { return page_; }
  std::uintptr_t readable() const { return reinterpret_cast<std::uintptr_t>(base_); }
  std::uintptr_t no_access() const { return readable() + page_; }

 private:
  std::size_t page_ = 0;
  void* base_ = nullptr;
};

}  // namespace kivo::test
