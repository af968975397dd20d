// Compiled scripts: the list the runtime runs itself every frame, the interpreter pass over it
// and the runtime's own commands (jumps, sub-routine calls, integer arithmetic, the key test,
// the script's own end, memory access and native calls).
//
// Threads: the list is changed and walked only under the runtime-wide script-list lock, by the
// driving thread (the pass, scans, reloads) and by a script in its turn or the watcher between
// passes (spawning and disposal).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/record/record.h"
#include "runtime/shared/shared.h"
#include "utils/utils.h"

namespace kivo::runtime::cs {

namespace fs = std::filesystem;

// ---- the list (callers hold the script-list lock) -------------------------------------------

// Creates and loads a compiled script and appends it to the list. On failure nothing is listed
// and the error is returned for the caller's log line.
std::expected<void, std::string> add_compiled_script(const fs::path& path, const ScriptIdentity& identity,
                                                     const ScriptGlobals& initial, std::optional<fs::path> parent);
// Takes out every record `matches` selects, in list order, and returns them (the caller logs
// and drops them). During the pass a record cannot move (its commands hold pointers into it): it
// stops running, leaves at the pass's end, and what is returned is a stand-in with its name,
// path and parent only.
std::vector<record::RunningScript> remove_scripts(const std::function<bool(const record::RunningScript&)>& matches);
// Empties the list without log lines (reload, shut-down).
void dispose_all();
// The names of the listed scripts (for naming a new one).
std::vector<std::string> script_names();
// The list's length; readable without the lock (plug-ins ask from any thread).
std::int32_t script_count();

// ---- the pass ---------------------------------------------------------------------------

// Every listed script in order: its timers advance by `step_ms`; when the runtime's time has
// reached its wake-up time it runs commands until one does not continue. Scripts that halted
// leave the list after the pass.
void run_compiled_scripts(std::int32_t step_ms);

// ---- the runtime's own commands -----------------------------------------------------------

// Registers the runtime's commands by the configuration of the moment and the host (the
// Definitive Editions use other opcodes), before plug-ins load.
void register_builtin_commands(Runtime& runtime, utils::HostId host, bool allow_cs, bool allow_js);

}  // namespace kivo::runtime::cs
