// Getting into the host: resolving the host's symbols into the host interface and wrapping the
// host's script initialisation, script processing, game step, text lookup and single-command
// step, once per process at set-up, per host family as the plan table in install.cpp says.
//
// The installer reaches the host only through a `Patcher` (the symbol source and the code
// patching operations) and places the runtime's replacement functions it is given, so that its
// plan can be checked against test functions. A hook's host entry (the trampoline or the old call
// target) is written into the host interface before the hook is enabled: on a host that already
// runs while the runtime starts, a replacement never sees an empty slot.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hooks/interfaces/interfaces.h"
#include "utils/utils.h"

namespace kivo::hooks {

// What the installer needs of the host process.
struct Patcher {
  // The symbol source with the "*" rule (a leading "*" reads the u32 stored at the rest's address).
  std::function<std::optional<Address>(std::string_view name)> lookup;
  std::function<void(std::string_view name, Address address)> set;
  // An inline hook: creating it gives the trampoline that reaches the original; enabling it
  // writes the jump. Failures are error texts.
  std::function<std::expected<Address, std::string>(Address target, Address replacement)> create_hook;
  std::function<std::expected<void, std::string>(Address target)> enable_hook;
  // A call-site hook: the displacement at `operand` now reaches `replacement`; the old target.
  std::function<std::expected<Address, std::string>(Address operand, Address replacement)> redirect_call;
  // The operand of a call to `target` within the first 5000 bytes of `function`.
  std::function<std::expected<Address, std::string>(Address function, Address target)> find_call;
  // Copies `size` bytes in host code (made writable for the copy).
  std::function<std::expected<void, std::string>(Address to, Address from, std::size_t size)> copy_code;
};

// The runtime's replacements, in the host's calling conventions.
struct Replacements {
  Address scripts_init = 0;         // CTheScripts::Init()
  Address scripts_process = 0;      // CTheScripts::Process()
  Address game_process = 0;         // CGame::Process()
  Address process_one_command = 0;  // CRunningScript::ProcessOneCommand(this script) -> i8
  Address text_get = 0;             // CText::Get(this text, NUL-terminated key)
  Address text_get_utf16 = 0;       // CText::Get(this text, UTF-16 key record), vc_unreal
};

struct SetupFlags {
  bool serve_cs = false;  // not delegated: the runtime runs compiled scripts' commands itself
  bool allow_cs = false;
  bool allow_js = false;
  bool allow_fxt = false;
  utils::HostId host = utils::HostId::Unknown;
};

// Resolves and hooks; false at the first missing symbol or a hook that cannot be placed (after
// its Error line); what was placed before stays. Writes the host interface as it goes.
bool install_hooks(const Patcher& patcher, const Replacements& replacements, const SetupFlags& flags);

// The same hooks over the process's symbol source and the x86 patching operations.
Patcher process_patcher();

}  // namespace kivo::hooks
