// Key state stand-in. The table has default visibility on purpose: the standalone host exports
// its copy, and the runtime library's references bind to it (the program's definition comes
// first in symbol lookup), so the keys the host sets are the keys the runtime sees.
#include <atomic>

#include "platform/platform.h"

extern "C" __attribute__((visibility("default"))) std::atomic<unsigned char> kivo_key_states[256];
std::atomic<unsigned char> kivo_key_states[256];

namespace kivo::platform {

bool key_down(int virtual_key) {
  if (virtual_key < 0 || virtual_key > 255) return false;
  return kivo_key_states[virtual_key].load(std::memory_order_relaxed) != 0;
}

void set_key_state(int virtual_key, bool down) {
  if (virtual_key < 0 || virtual_key > 255) return;
  kivo_key_states[virtual_key].store(down ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace kivo::platform
