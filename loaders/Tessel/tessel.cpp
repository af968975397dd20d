// Tessel: a companion plug-in of the runtime (not written yet).
#include "sdk/sdk.h"
