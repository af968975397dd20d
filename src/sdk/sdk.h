/* The C interface of kivo_vesk.asi, for native plug-ins and for programs that drive the
 * runtime themselves.
 *
 * Conventions: 32-bit x86, cdecl, undecorated names. Strings are NUL-terminated UTF-8; input
 * that is not valid UTF-8 is taken as the empty string. Memory that crosses this interface in
 * either direction comes from AllocMem and is released with FreeMem. Exports are only ever
 * appended; an existing one never changes. */
#ifndef KIVO_SDK_H
#define KIVO_SDK_H

#include <stdint.h>

#if defined(_WIN32)
#  define KIVO_CALL __cdecl
#  if defined(KIVO_SDK_BUILD)
#    define KIVO_API __declspec(dllexport)
#  else
#    define KIVO_API __declspec(dllimport)
#  endif
#else
#  define KIVO_CALL
#  define KIVO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The SDK version this header describes. */
#define KIVO_SDK_VERSION 7

/* Writes the runtime version "1.5.1" and its NUL: exactly 6 bytes. */
KIVO_API void KIVO_CALL GetKIVOVersion(char* buffer);

/* The SDK version, KIVO_SDK_VERSION. */
KIVO_API int32_t KIVO_CALL GetSDKVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_SDK_H */
