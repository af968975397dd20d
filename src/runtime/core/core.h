// The runtime's spine: start-up and set-up, initialisation and reload, the per-frame tick, the
// self-hosted driver, shut-down, script discovery and spawning, and the hook entry points. The
// only runtime folder that sees all the others; what the script kinds share is runtime/shared.
//
// Threads: the thread that loads the module runs `start_up`/`set_up_runtime`. One driving
// thread per process runs `init_or_reload` and `tick` (the host's main thread through the hooks,
// a driving host's thread through the SDK, or the self-host thread). The script lists are
// shared with the watcher thread through `script_list_lock`. On Windows start-up and shut-down
// run under the library loader's lock: nothing there may wait for another thread.
//
// Lifetime: script threads are detached and may outlive every static destructor at process
// exit, so everything they can reach (the configuration record, the host identity and
// directories, the host interface, the command map, the runtime record, the script-list lock,
// the stores and queues) is created once on first use and never destroyed. `shut_down` takes
// the runtime record out of reach; it does not free it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/hooks.h"
#include "runtime/js/js.h"
#include "runtime/shared/shared.h"
#include "utils/utils.h"

namespace kivo::runtime {

// ---- lifecycle --------------------------------------------------------------------------

// The module's static initialiser: panic hook, configuration, log, host identity, set-up.
void start_up();
void set_up_runtime();
// The runtime-init event: the first call starts the scripts, every later call reloads.
void init_or_reload();
// One frame of script work.
void tick(std::uint32_t time_ms, std::int32_t step_ms);
// Initialises and starts the self-host thread (custom and unknown hosts with EnableSelfHost).
void run_self_host();
// Asks the self-host thread to end and waits a bounded time for its frame in flight. False
// when a frame may still be running (the caller must then leave the record alone).
bool stop_self_host();
// At process exit, from a static destructor.
void shut_down();

bool initialized();

// ---- script discovery, spawning and disposal ----------------------------------------------
//
// Everything here that changes a script list runs under `script_list_lock`: the driving thread
// takes it (scan, reload), a script thread acts under the driving thread's hold while it has
// the turn, the watcher takes it between passes.

// The identity a new script gets: none when the file has no stem, or is a mod's index file
// whose folder gives no name. `names_in_use`: the names of the list the script joins. Tokens are looked for among "mem"
// and the permissions registered in the runtime record's cs and plug-in registries.
std::optional<ScriptIdentity> script_identity(const utils::fs::path& path,
                                              const std::vector<std::string>& names_in_use);
// The same against given roots and candidate tokens (pure apart from reading mod manifests).
std::optional<ScriptIdentity> script_identity(const utils::Directories& roots,
                                              const utils::fs::path& path,
                                              const std::vector<std::string>& names_in_use,
                                              const std::vector<std::string>& known_tokens);
// "x.boot.mjs" / "x.boot.mts" (any case before the exact lower-case extension).
bool is_boot_script_file(const utils::fs::path& path);

// Starts every script found directly in KIVO and in its mod folders (after the lists were
// emptied).
void scan_scripts();
void start_js_file(const utils::fs::path& path);
void start_cs_file(const utils::fs::path& path);
// Runs the boot scripts of KIVO and of every mod folder (at set-up and at every RuntimeInit).
void run_boot_scripts();

// Creates a script from a file; `replace` first disposes the file's scripts and descendants.
// The error when the script cannot start (nothing is listed then), for the caller to report.
std::expected<void, std::string> spawn_js(const utils::fs::path& path, bool replace, ScriptGlobals globals,
                                          std::optional<utils::fs::path> parent);
void spawn_cs(const utils::fs::path& path, bool replace, ScriptGlobals globals,
              std::optional<utils::fs::path> parent);
// Disposes the file's scripts of that kind, then, round by round, every script of either kind
// whose parent was disposed in the round before; one log line per script.
void dispose_js_file(const utils::fs::path& path);
void dispose_cs_file(const utils::fs::path& path);
// Empties the compiled-script list without log lines (reload, shut-down).
void dispose_all_cs();

// The file of the JavaScript script that holds the turn on the calling thread, if any.
std::optional<utils::fs::path> current_script_file();

std::int32_t cs_script_count();
std::int32_t js_script_count();

// ---- text dictionaries and the file watcher -----------------------------------------------

// Set-up (with AllowFxt): every dictionary into the global store, and the "fxt" watch handlers.
void load_dictionaries();
// Rebuilds the global store from the dictionaries; it swaps in whole (see texts.cpp). Any
// thread not holding the script-list lock.
void reload_dictionaries();
// Set-up: a watcher over KIVO (and KIVO_TEXT with AllowFxt) unless one runs; when it cannot be
// set up the runtime goes on without one. `interval`: between two polls.
void start_watcher(std::chrono::milliseconds interval = std::chrono::seconds(1));
// First initialisation: what a changed or removed script file does (handlers for cs, js, ts).
void register_script_watchers();
// Shut-down: asks the watcher's thread to stop, without waiting for it.
void stop_watcher();

// ---- native plug-ins ----------------------------------------------------------------------

// A plug-in's command handler (C calling convention): the script record in, a CommandResult byte
// out (any value other than -1, 0 and 1 ends the script).
using PluginCommandHandler = std::int8_t (*)(void* script);

// At set-up, once per process: loads every *.kivo directly in KIVO/KIVO_PLUGINS, in the order
// the file system lists them, logging each; they stay loaded until the process ends.
void load_plugins();
// RegisterCommand: a command of the loaded definitions, callable by name from JavaScript and,
// when its definition has an id, by opcode from compiled and host scripts. A later registration
// of a name replaces the handler. Any thread; a handler may register commands.
void register_plugin_command(std::string_view name, PluginCommandHandler handler,
                             std::optional<std::string_view> permission);
// RegisterLoader: imports matching the glob load through `loader` (scripts set up afterwards).
void register_plugin_loader(std::string_view glob, js::PluginLoaderCallback loader);

// ---- hook entry points (each also calls the hooked host function) -------------------------

using HostCall = void (*)();
// The functions hooks put in the host's place (host_entries.cpp).
hooks::Replacements host_replacements();
void after_scripts_init(HostCall original);
void before_game_process(HostCall original);
void after_scripts_process(HostCall original);

// ---- pure helpers (tested directly) -------------------------------------------------------

// Float to signed 32-bit with saturation; NaN gives 0.
std::int32_t saturate_to_i32(float value);
// Float to unsigned 32-bit with saturation; NaN gives 0.
std::uint32_t saturate_to_u32(float value);
// The tick step from the host's time step: x 1000 x (1.0 on GTA IV, 0.02 elsewhere).
std::int32_t step_from_time_step(float time_step, utils::HostId host);

// Keeps the self-hosted frame rate: the period is 1/fps seconds (infinite for 0).
class FrameLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FrameLimiter(std::uint32_t fps, Clock::time_point now = Clock::now());
  struct Frame {
    float remaining_ns;  // what was left of the period; not positive when the frame overran
    std::int32_t step_ms;  // how far the self-hosted clock moves
  };
  // Sleeps what is left of the frame (at most 4294967295 ns). The step is that remaining time;
  // after an overrun it is the frame's measured length, so the clock never runs backwards.
  // `sleep` is replaceable for tests.
  Frame wait(const std::function<void(std::chrono::nanoseconds)>& sleep);
  float period_ns() const { return period_ns_; }

 private:
  float period_ns_;
  Clock::time_point last_frame_;
};

}  // namespace kivo::runtime
