#include <windows.h>

#include "platform/platform.h"

namespace kivo::platform {

// The high-order bit of GetKeyState is set while the key is down.
bool key_down(int virtual_key) { return (GetKeyState(virtual_key) & 0x8000) != 0; }

void set_key_state(int, bool) {}

}  // namespace kivo::platform
