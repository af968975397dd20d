/* The C interface of kivo_vesk.asi, for native plug-ins and for programs that drive the
 * runtime themselves.
 *
 * Conventions: 32-bit x86, cdecl (the caller cleans the stack), undecorated names. Input
 * strings are NUL-terminated UTF-8; input that is not valid UTF-8 is taken as the empty
 * string. Output strings are written as UTF-8 with a NUL into a buffer the caller provides;
 * exports without a length argument do not bound the write, so the caller provides room for a
 * full path. Paths are written absolute, with "." and ".." removed. Memory that crosses this
 * interface in either direction comes from AllocMem and is released with FreeMem.
 *
 * Exports are only ever appended; an existing one never changes. */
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

/* The script record a command runs on. Handed to command handlers; the argument exports
 * read and write the command's operands through it. */
typedef struct KivoContext KivoContext;

/* A command handler: returns 0 continue, 1 yield, -1 error; any other value ends the script. */
typedef int8_t(KIVO_CALL* KivoCommandHandler)(KivoContext* context);
/* A loader for an importable file type: returns the file's text allocated with AllocMem (the
 * runtime frees it), or null. */
typedef char*(KIVO_CALL* KivoLoader)(const char* path);
/* Called around the script passes of every frame with the host time and step in ms. */
typedef void(KIVO_CALL* KivoTickCallback)(uint32_t time_ms, int32_t step_ms);
/* Called after every start and restart of the runtime. */
typedef void(KIVO_CALL* KivoInitCallback)(void);
/* Receives the text a script shows in a text box. */
typedef void(KIVO_CALL* KivoShowTextBoxCallback)(const char* text);

/* ---- memory ------------------------------------------------------------------------- */

/* A zero-filled block of `size` bytes from the C run-time heap; null when out of memory. */
KIVO_API void* KIVO_CALL AllocMem(uint32_t size);
/* Releases a block from AllocMem. */
KIVO_API void KIVO_CALL FreeMem(void* pointer);

/* ---- identification and directories ------------------------------------------------ */

/* Same as GetDirectoryPath(0, buffer). */
KIVO_API void KIVO_CALL GetKIVOFolder(char* buffer);
/* Writes the runtime version "1.5.1" and its NUL: exactly 6 bytes. */
KIVO_API void KIVO_CALL GetKIVOVersion(char* buffer);
/* The SDK version, KIVO_SDK_VERSION. */
KIVO_API int32_t KIVO_CALL GetSDKVersion(void);
/* Writes the current working directory; on failure logs and leaves the buffer untouched. */
KIVO_API void KIVO_CALL GetCwd(char* buffer);
/* Writes a directory: 0 KIVO, 1 KIVO/.config, 2 KIVO/KIVO_TEXT, 3 KIVO/KIVO_PLUGINS,
 * 4 working directory, 5 the host executable's directory; any other kind is taken as 0. */
KIVO_API void KIVO_CALL GetDirectoryPath(uint32_t kind, char* buffer);
/* 1..13 for the known hosts, 254 for a custom host, 255 for an unknown host. */
KIVO_API int32_t KIVO_CALL GetHostId(void);
/* Copies the host name with strncpy semantics: at most `length` bytes, NUL-padded, without a
 * terminating NUL when the name fills the buffer. */
KIVO_API void KIVO_CALL GetHostName(char* buffer, int32_t length);
/* Replaces the host name; only on an unknown host. */
KIVO_API void KIVO_CALL SetHostName(const char* name);

/* ---- log and events ----------------------------------------------------------------- */

/* Writes one Info record whose message is `text`, unchanged. */
KIVO_API void KIVO_CALL Log(const char* text);
/* Queues an event for JavaScript scripts; `data` may be null. */
KIVO_API void KIVO_CALL TriggerEvent(const char* name, const char* data);

/* ---- driving the runtime (custom and unknown hosts) --------------------------------- */

/* Starts the scripts; every later call restarts them. Call from the driving thread. */
KIVO_API void KIVO_CALL RuntimeInit(void);
/* Runs one frame with the host's clock, or with (0, 0) on a clock the runtime measures. */
KIVO_API void KIVO_CALL RuntimeNextTick(uint32_t time_ms, int32_t step_ms);
/* Compiled scripts in the runtime's list. */
KIVO_API int32_t KIVO_CALL GetNumberOfActiveCSScripts(void);
/* JavaScript scripts in the runtime's list, finished ones not yet disposed included. */
KIVO_API int32_t KIVO_CALL GetNumberOfActiveJSScripts(void);

/* ---- plug-in commands ---------------------------------------------------------------- */

/* Makes a command of the loaded definitions callable; `permission` may be null. */
KIVO_API void KIVO_CALL RegisterCommand(const char* name, KivoCommandHandler handler,
                                        const char* permission);
/* Lets scripts import files matching `glob` through `loader`. */
KIVO_API void KIVO_CALL RegisterLoader(const char* glob, KivoLoader loader);
KIVO_API void KIVO_CALL OnBeforeScripts(KivoTickCallback callback);
KIVO_API void KIVO_CALL OnAfterScripts(KivoTickCallback callback);
KIVO_API void KIVO_CALL OnRuntimeInit(KivoInitCallback callback);
KIVO_API void KIVO_CALL OnShowTextBox(KivoShowTextBoxCallback callback);

/* Argument access inside a handler: each call consumes one argument. */
KIVO_API int32_t KIVO_CALL GetIntParam(KivoContext* context);
KIVO_API float KIVO_CALL GetFloatParam(KivoContext* context);
/* Copies with strncpy semantics into `buffer` of `size` bytes. */
KIVO_API void KIVO_CALL GetStringParam(KivoContext* context, char* buffer, int32_t size);
KIVO_API void KIVO_CALL SetIntParam(KivoContext* context, int32_t value);
KIVO_API void KIVO_CALL SetFloatParam(KivoContext* context, float value);
KIVO_API void KIVO_CALL SetStringParam(KivoContext* context, const char* text);
/* Tests for, and consumes, the end of a variable argument list. */
KIVO_API uint8_t KIVO_CALL IsEndOfArguments(KivoContext* context);
/* Applies a condition result to the script. */
KIVO_API void KIVO_CALL UpdateCompareFlag(KivoContext* context, uint8_t flag);

/* ---- compatibility ------------------------------------------------------------------ */

/* Whether the runtime the plug-in was loaded into offers everything this header declares. A
 * plug-in built against a newer header than the runtime's should say so (Log) and register
 * nothing: the exports it needs may be missing. Call it first in the plug-in's initialiser. */
static inline int KivoSdkSupported(void) { return GetSDKVersion() >= KIVO_SDK_VERSION; }

/* ---- paths and symbols -------------------------------------------------------------- */

/* Writes the absolute form of a script path (unbounded). */
KIVO_API void KIVO_CALL ResolvePath(const char* path, char* buffer);
/* Address of a host symbol, or 0. */
KIVO_API uint32_t KIVO_CALL GetSymbolAddress(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_SDK_H */
