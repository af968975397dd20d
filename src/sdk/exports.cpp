// Bodies of the exported C interface. They forward into the runtime; no C++ exception may
// leave them.
#include "sdk/sdk.h"

#include <cstring>

extern "C" {

KIVO_API void KIVO_CALL GetKIVOVersion(char* buffer) {
  std::memcpy(buffer, "1.5.1", 6);
}

KIVO_API int32_t KIVO_CALL GetSDKVersion(void) {
  return KIVO_SDK_VERSION;
}

}  // extern "C"
