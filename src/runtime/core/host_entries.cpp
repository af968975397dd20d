// The functions the hooks put in place of the host's own, in the host's calling conventions:
// each runs the lifecycle's entry point around the host's original (the hook's host entry).
#include "hooks/hooks.h"
#include "hooks/interfaces/interfaces.h"
#include "runtime/core/core.h"
#include "runtime/record/record.h"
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

// The text lookup passes through to the host until the runtime's texts take it over.
const void* HOST_THISCALL text_get(void* text, const void* key) {
  return x86::call_thiscall<const void*>(hooks::host_interface().functions.text_get,
                                         reinterpret_cast<std::uintptr_t>(text), key)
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
                             .text_get_utf16 = address_of(&text_get)};
}

}  // namespace kivo::runtime
