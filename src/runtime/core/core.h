// The runtime's spine: start-up, the runtime record, initialisation and reload, the per-frame
// tick, the self-hosted driver, shut-down, the callback lists of plug-ins and the hook entry
// points.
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "utils/utils.h"

namespace kivo::runtime {

inline constexpr std::string_view kVersion = "1.5.1";

// ---- command registries -----------------------------------------------------------------

enum class CommandResult : std::int8_t { Error = -1, Continue = 0, Yield = 1, Halt = 2 };

// A registry from command key to handler, and from key to permission token for the unsafe
// commands. One type for the two key kinds: opcodes (compiled scripts) and names (plug-in and
// JavaScript commands; exact and case-sensitive).
//
// Threads: registration comes from set-up and from plug-ins, which may also register from
// inside a command handler while scripts run; lookups come from whichever thread runs a
// command. A read-write lock guards the maps; `call` holds it only for the lookup, not while
// the handler runs, so a handler may register commands.
template <typename Key>
class CommandManager {
 public:
  // What a lookup takes: the opcode, or a view of the name (no allocation per call).
  using KeyArg = std::conditional_t<std::is_same_v<Key, std::string>, std::string_view, Key>;
  // The calling script's context and the key the command was called under; the meaning of the
  // result is the caller's (a CommandResult for commands).
  using Handler = std::int32_t (*)(void* script, KeyArg key);

  // Adds the command or replaces its handler; a token also replaces its token (the old one stays
  // in the token set). Logs "Registering command {name}" or "Registering unsafe command {name}
  // with required permission {token}" unless registration lines are switched off.
  void register_command(KeyArg key, std::string_view name, Handler handler,
                        std::optional<std::string> token = std::nullopt);
  bool contains(KeyArg key) const;
  // The handler's result; -1 when the key is absent.
  std::int32_t call(KeyArg key, void* script) const;
  std::optional<std::string> permission_of(KeyArg key) const;
  // Every token any unsafe command of this registry carries (or carried), in text order.
  std::vector<std::string> token_set() const;
  std::size_t size() const;

  void set_log_registrations(bool enabled);
  bool log_registrations() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(KeyArg key) const { return std::hash<KeyArg>{}(key); }
  };
  using Map = std::unordered_map<Key, Handler, Hash, std::equal_to<>>;

  mutable std::shared_mutex mutex_;
  Map handlers_;
  std::unordered_map<Key, std::string, Hash, std::equal_to<>> permission_map_;
  std::set<std::string> token_set_;
  bool log_registrations_ = true;
};

using OpcodeCommands = CommandManager<std::uint16_t>;
using NamedCommands = CommandManager<std::string>;

extern template class CommandManager<std::uint16_t>;
extern template class CommandManager<std::string>;

// The commands of the runtime itself (set-up step "Registering custom commands"), by the
// configuration of that moment and the host (the Definitive Editions use other opcodes).
struct Runtime;
void register_builtin_commands(Runtime& record, utils::HostId host, bool allow_cs, bool allow_js);

// ---- the runtime record -----------------------------------------------------------------

struct Runtime {
  std::chrono::steady_clock::time_point last_tick = std::chrono::steady_clock::now();
  std::uint32_t total_time = 0;  // ms accumulated by self-measured ticks (wrapping)
  OpcodeCommands cs_commands;     // custom, memory and plug-in commands
  OpcodeCommands cs_builtins;     // the interpreter's control commands
  NamedCommands plugin_commands;  // every command plug-ins registered
  NamedCommands js_commands;      // tokens of the built-in unsafe operations of JavaScript
  // The symbol source, the text store and the watcher join the record with their folders.
};

// The record; null before set-up and after shut-down. Only the driving thread and the SDK use
// it while it lives.
Runtime* runtime();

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
std::uint32_t current_time();
// The API version of the command definitions in use (logged at set-up); none without them.
std::optional<std::string> api_version();

// ---- script discovery, spawning and disposal ----------------------------------------------
//
// Everything here that changes a script list runs under `script_list_lock`: the driving thread
// takes it (scan, reload), a script thread acts under the driving thread's hold while it has
// the turn, the watcher takes it between passes.

// Extra globals of a new JavaScript script (runScript's second argument).
using ScriptGlobals = std::map<std::string, std::variant<std::string, double>>;

// The short name (at most 7 bytes, never splitting a character) and the permission tokens.
struct ScriptIdentity {
  std::string name;
  std::vector<std::string> tokens;
  bool operator==(const ScriptIdentity&) const = default;
};

// None when the file has no stem, or is a mod's index file whose folder gives no name.
// `names_in_use`: the names of the list the script joins. Tokens are looked for among "mem"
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
void spawn_cs(const utils::fs::path& path, bool replace, std::optional<utils::fs::path> parent);
// Disposes the file's scripts of that kind, then, round by round, every script of either kind
// whose parent was disposed in the round before; one log line per script.
void dispose_js_file(const utils::fs::path& path);
void dispose_cs_file(const utils::fs::path& path);
// Empties the compiled-script list without log lines (reload, shut-down).
void dispose_all_cs();

// ---- events -----------------------------------------------------------------------------

// An event for JavaScript scripts: from TriggerEvent the caller's text, from scripts the JSON
// text of their payload.
struct Event {
  std::string name;
  std::optional<std::string> data;
  bool operator==(const Event&) const = default;
};

// The runtime-wide queue. Its lock is only ever tried by TriggerEvent and the event pass, so
// neither waits on the other; scripts assigning KIVO.lastEvents wait for it.
void push_event(Event event);
bool try_push_event(Event event);
// All queued events, in arrival order, leaving the queue empty; none when the lock is held.
std::optional<std::vector<Event>> take_events();
// TriggerEvent: `name` null is refused; `data` null gives an event without data. Any thread.
void trigger_event(const char* name, const char* data);
// The file of the JavaScript script that holds the turn on the calling thread, if any.
std::optional<utils::fs::path> current_script_file();

// The runtime-wide lock over both script lists and every pass over them.
std::mutex& script_list_lock();
std::int32_t cs_script_count();
std::int32_t js_script_count();

// ---- hook entry points (each also calls the hooked host function) -------------------------

using HostCall = void (*)();
void after_scripts_init(HostCall original);
void before_game_process(HostCall original);
void after_scripts_process(HostCall original);

// ---- callback lists of plug-ins ---------------------------------------------------------

// A growable list of C function pointers behind a read-write lock; invocation holds the read
// lock for the whole loop. Registration from inside a running callback of the same list would
// need the write lock while this thread holds the read lock: it is deferred instead and
// appended when the loop ends, so it never deadlocks.
template <typename Callback>
class CallbackList {
 public:
  void add(Callback callback) {
    if (invoking_thread_ == std::this_thread::get_id()) {
      deferred_.push_back(callback);
      return;
    }
    std::unique_lock lock(mutex_);
    callbacks_.push_back(callback);
    has_callbacks_.store(true, std::memory_order_release);
  }

  template <typename... Args>
  void invoke(Args... args) {
    if (!has_callbacks_.load(std::memory_order_acquire)) return;
    {
      std::shared_lock lock(mutex_);
      invoking_thread_ = std::this_thread::get_id();
      for (Callback callback : callbacks_) callback(args...);
      invoking_thread_ = std::thread::id();
    }
    if (!deferred_.empty()) {
      std::unique_lock lock(mutex_);
      callbacks_.insert(callbacks_.end(), deferred_.begin(), deferred_.end());
      deferred_.clear();
    }
  }

  bool has_callbacks() const { return has_callbacks_.load(std::memory_order_acquire); }

  // Registrations last until the process ends; tests that share one process drop theirs.
  void clear_for_tests() {
    std::unique_lock lock(mutex_);
    callbacks_.clear();
    has_callbacks_.store(false, std::memory_order_release);
  }

  std::vector<Callback> snapshot() const {
    std::shared_lock lock(mutex_);
    return callbacks_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Callback> callbacks_;
  std::atomic<bool> has_callbacks_{false};
  // Set only by the invoking thread while it holds the read lock.
  std::atomic<std::thread::id> invoking_thread_{};
  std::vector<Callback> deferred_;  // touched only by the invoking thread
};

using TickCallback = void (*)(std::uint32_t time_ms, std::int32_t step_ms);
using InitCallback = void (*)();
using ShowTextBoxCallback = void (*)(const char* text);

CallbackList<TickCallback>& before_scripts_callbacks();
CallbackList<TickCallback>& after_scripts_callbacks();
CallbackList<InitCallback>& runtime_init_callbacks();
CallbackList<ShowTextBoxCallback>& show_text_box_callbacks();

// ---- host name state ----------------------------------------------------------------------

// Starts as the host's name; SetHostName replaces it. Behind its own lock.
std::string host_name_state();
void set_host_name_state(std::string name);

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
  // Sleeps what is left of the frame (at most 4294967295 ns) and returns that remaining time
  // in ns; not positive when the frame overran. `sleep` is replaceable for tests.
  float wait(const std::function<void(std::chrono::nanoseconds)>& sleep);
  float period_ns() const { return period_ns_; }

 private:
  float period_ns_;
  Clock::time_point last_frame_;
};

}  // namespace kivo::runtime
