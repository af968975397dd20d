// A plug-in whose library the system refuses to load although it is one for this platform: on
// Windows its entry point fails, elsewhere it needs a symbol nothing defines.
#include "sdk/sdk.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) { return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE; }
#else
extern "C" void kivo_test_symbol_nobody_defines();

// Referenced, so that loading with every symbol bound at once fails.
extern "C" KIVO_API void KIVO_CALL kivo_test_refuser_entry() { kivo_test_symbol_nobody_defines(); }
#endif
