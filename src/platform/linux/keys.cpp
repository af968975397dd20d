// Key state stand-in. The table belongs to the program that drives the runtime: the standalone
// host defines and exports `kivo_key_states`, and both its copy of these functions (setting keys)
// and the runtime library's (reading them) find that one table by name. Without such a program
// (unit tests) the functions share a table of their own. Looked up rather than defined twice, so
// that no two modules carry a global of the same name.
#include <dlfcn.h>

#include <atomic>

#include "platform/platform.h"

namespace kivo::platform {
namespace {

using KeyTable = std::atomic<unsigned char>[256];

std::atomic<unsigned char>* key_table() {
  static std::atomic<unsigned char>* const table = [] {
    if (void* exported = dlsym(RTLD_DEFAULT, "kivo_key_states"))
      return static_cast<std::atomic<unsigned char>*>(exported);
    static KeyTable own{};
    return &own[0];
  }();
  return table;
}

}  // namespace

bool key_down(int virtual_key) {
  if (virtual_key < 0 || virtual_key > 255) return false;
  return key_table()[virtual_key].load(std::memory_order_relaxed) != 0;
}

void set_key_state(int virtual_key, bool down) {
  if (virtual_key < 0 || virtual_key > 255) return;
  key_table()[virtual_key].store(down ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace kivo::platform
