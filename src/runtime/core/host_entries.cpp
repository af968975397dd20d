// The functions the hooks put in place of the host's own, in the host's calling conventions:
// each runs the lifecycle's entry point around the host's original (the hook's host entry).
#include <cstdint>
#include <string_view>

#include "fxt/fxt.h"
#include "hooks/hooks.h"
#include "hooks/interfaces/interfaces.h"
#include "runtime/core/core.h"
#include "runtime/record/record.h"
#include "utils/utils.h"
#include "x86/x86.h"

#if defined(__i386__)
#define HOST_THISCALL __attribute__((thiscall))
#define HOST_CDECL __attribute__((cdecl))
#else
#define HOST_THISCALL
#define HOST_CDECL
#endif

namespace kivo::runtime {
namespace {

HostCall entry(hooks::Address address) { return reinterpret_cast<HostCall>(address); }

void HOST_CDECL scripts_init() { after_scripts_init(entry(hooks::host_interface().functions.scripts_init)); }

void HOST_CDECL game_process() { before_game_process(entry(hooks::host_interface().functions.game_process)); }

void HOST_CDECL scripts_process() { after_scripts_process(entry(hooks::host_interface().functions.scripts_process)); }

// The host's single-command step, for its own scripts (and the runtime's command calls).
std::int8_t HOST_THISCALL process_one_command(void* script) { return record::dispatch_host_command(script); }

// ---- CText::Get ----
//
// The game asks for texts on its own thread, outside the script passes (while it draws), so
// these lookups do not take the script-list lock: that would stall a frame for as long as a
// pass or a watcher handler runs. They take only the store's read lock, held by writers for
// short steps: an insert by a script, or a reload's swap of the whole dictionary, which is
// built beforehand in a store of its own (reload_dictionaries). A lookup thus finds the old
// dictionary or the new one, never a mix, and waits at most for a pointer swap. The address it
// returns stays readable as the store promises (texts retired, the previous generation kept).

std::uintptr_t text_get_entry() { return hooks::host_interface().functions.text_get; }

// A key of ours first (the calling thread's own texts, then the global ones), else the host's.
const void* runtime_text(std::string_view key) {
  // Bytes that are not UTF-8 name no key of ours: they look up the empty key.
  return fxt::lookup(utils::is_valid_utf8(key) ? key : std::string_view());
}

const void* HOST_THISCALL text_get(void* text, const char* key) {
  if (key)
    if (const void* found = runtime_text(key)) return found;
  return x86::call_thiscall<const void*>(text_get_entry(), reinterpret_cast<std::uintptr_t>(text), key)
      .value_or(nullptr);
}

// vc_unreal: ECX holds a record whose first field points to the key in UTF-16 (NUL-terminated);
// the second argument is the host's and passes through untouched.
const void* HOST_THISCALL text_get_utf16(const char16_t* const* record, std::uintptr_t argument) {
  if (record && *record)
    if (const auto key = fxt::key_from_utf16(*record))
      if (const void* found = runtime_text(*key)) return found;
  return x86::call_thiscall<const void*>(text_get_entry(), reinterpret_cast<std::uintptr_t>(record), argument)
      .value_or(nullptr);
}

hooks::Address address_of(auto function) { return reinterpret_cast<hooks::Address>(function); }

}  // namespace

hooks::Replacements host_replacements() {
  return hooks::Replacements{.scripts_init = address_of(&scripts_init),
                             .scripts_process = address_of(&scripts_process),
                             .game_process = address_of(&game_process),
                             .process_one_command = address_of(&process_one_command),
                             .text_get = address_of(&text_get),
                             .text_get_utf16 = address_of(&text_get_utf16)};
}

}  // namespace kivo::runtime
