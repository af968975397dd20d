// Runs under Wine: loads kivo_vesk.asi through the system loader, the way a host does, and
// calls an export. Output goes through the C library (stdout is a file in the VM).
#include <windows.h>

#include <cstdio>
#include <cstring>

int main() {
  HMODULE module = LoadLibraryW(L"kivo_vesk.asi");
  if (!module) {
    std::printf("load-runtime FAILED: LoadLibraryW error %lu\n", GetLastError());
    return 1;
  }
  using GetVersionFn = void(__cdecl*)(char*);
  auto get_version = reinterpret_cast<GetVersionFn>(GetProcAddress(module, "GetKIVOVersion"));
  if (!get_version) {
    std::printf("load-runtime FAILED: GetKIVOVersion is not exported\n");
    return 1;
  }
  char version[16] = {};
  get_version(version);
  const bool ok = std::strcmp(version, "1.5.1") == 0;
  std::printf("load-runtime %s: version %s\n", ok ? "passed" : "FAILED", version);
  FreeLibrary(module);
  return ok ? 0 : 1;
}
