// What the runtime's script kinds share, below both the JavaScript and the compiled-script
// side: the command registries and the runtime record that holds them, script identity, the
// event queue, the runtime-wide script-list lock and clock, the plug-in callback lists and the
// services the core hands down (spawning scripts by file).
//
// Lifetime: script threads are detached and may outlive every static destructor at process
// exit, so everything here is created once on first use and never destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
#include <utility>
#include <variant>
#include <vector>

#include "utils/utils.h"

namespace kivo::runtime {

inline constexpr std::string_view kVersion = KIVO_VERSION;
// The version of the plug-in interface (the SDK header says the same).
inline constexpr std::int32_t kSdkVersion = 7;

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
  // The calling script's record (a runtime RunningScript or the host's own record), the key the
  // command was called under, and the data registered with the handler (a plug-in's own
  // handler, for example); the meaning of the result is the caller's (a CommandResult for
  // commands).
  using Handler = std::int32_t (*)(void* script, KeyArg key, const void* data);

  CommandManager();

  // Adds the command or replaces its handler and data; a token also replaces its token (the old
  // one stays in the token set). Logs "Registering command {name}" or "Registering unsafe command
  // {name} with required permission {token}" unless registration lines are switched off or the
  // caller announces the command elsewhere.
  void register_command(KeyArg key, std::string_view name, Handler handler,
                        std::optional<std::string> token = std::nullopt, const void* data = nullptr,
                        bool announce = true);
  bool contains(KeyArg key) const;
  // The handler, its data and the token of a key in one lookup (the command step's hot path);
  // none when the key is absent.
  struct Found {
    Handler handler = nullptr;
    const void* data = nullptr;
    std::optional<std::string> token;
    std::int32_t operator()(void* script, KeyArg key) const { return handler(script, key, data); }
  };
  std::optional<Found> find(KeyArg key) const;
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
  // A handler with its data. Entries are never freed, so a reader without the lock can keep a
  // pointer to one; there is one per distinct handler and data, so a plug-in that registers
  // again (every frame, or switching between handlers) adds nothing.
  struct Entry {
    Handler handler;
    const void* data;
  };
  using Map = std::unordered_map<Key, const Entry*, Hash, std::equal_to<>>;

  // Opcodes (all below 0x8000 once the NOT bit is off) are also kept in tables read without the
  // lock, since every command of every compiled script looks its opcode up. Written under the
  // lock with the maps; the maps stay the record of tokens and of keys outside the tables.
  static constexpr std::size_t kDirectKeys = std::is_same_v<Key, std::uint16_t> ? 0x8000 : 0;
  static std::optional<std::size_t> direct_index(KeyArg key);

  mutable std::shared_mutex mutex_;
  std::deque<Entry> entries_;
  std::map<std::pair<std::uintptr_t, std::uintptr_t>, const Entry*> entry_of_;  // (handler, data)
  Map handlers_;
  std::unordered_map<Key, std::string, Hash, std::equal_to<>> permission_map_;
  std::set<std::string> token_set_;
  bool log_registrations_ = true;
  std::unique_ptr<std::atomic<const Entry*>[]> direct_handlers_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> direct_tokens_;  // one bit per key with a token
};

using OpcodeCommands = CommandManager<std::uint16_t>;
using NamedCommands = CommandManager<std::string>;

extern template class CommandManager<std::uint16_t>;
extern template class CommandManager<std::string>;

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
// Set-up publishes the record, shut-down takes it out of reach; returns the previous one.
Runtime* exchange_runtime(Runtime* record);

// ---- clock, lock and versions ---------------------------------------------------------------

// The host time of the frame being run (ms); 0 until the first tick after a (re)start.
std::uint32_t current_time();
void set_current_time(std::uint32_t time_ms);
// The runtime-wide lock over both script lists and every pass over them.
std::mutex& script_list_lock();
// The API version of the command definitions in use (logged at set-up); none without them.
std::optional<std::string> api_version();
void set_api_version(std::string version);

// ---- script identity --------------------------------------------------------------------

// Extra globals of a new JavaScript script (runScript's second argument).
using ScriptGlobals = std::map<std::string, std::variant<std::string, double>>;

// The short name (at most 7 bytes, never splitting a character) and the permission tokens.
struct ScriptIdentity {
  std::string name;
  std::vector<std::string> tokens;
  bool operator==(const ScriptIdentity&) const = default;
};


// ---- spawning, as the core offers it ------------------------------------------------------

// Creates a script from a file; `replace` first disposes the file's scripts and descendants.
// Registered by the core at set-up; the JavaScript and compiled-script sides call it without
// knowing the core. Callers hold the script-list lock (or act in a script's turn).
struct ScriptSpawner {
  // The error when the script cannot start (nothing is listed then), for the caller to report.
  std::expected<void, std::string> (*spawn_js)(const utils::fs::path& path, bool replace, ScriptGlobals globals,
                                               std::optional<utils::fs::path> parent) = nullptr;
  // Loading failures are logged by the callee.
  void (*spawn_cs)(const utils::fs::path& path, bool replace, ScriptGlobals globals,
                   std::optional<utils::fs::path> parent) = nullptr;
};
void set_script_spawner(const ScriptSpawner& spawner);
const ScriptSpawner& script_spawner();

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

// ---- callback lists of plug-ins ---------------------------------------------------------

// A growable list of C function pointers. Any thread may add or invoke, any number at once:
// an invocation walks the list as it was when the invocation began, without holding a lock, so
// a callback may register another (on this list or any other); the new one runs from the next
// invocation on.
template <typename Callback>
class CallbackList {
 public:
  void add(Callback callback) {
    std::lock_guard lock(mutex_);
    auto grown = std::make_shared<std::vector<Callback>>(*callbacks_);
    grown->push_back(callback);
    callbacks_ = std::move(grown);
    has_callbacks_.store(true, std::memory_order_release);
  }

  template <typename... Args>
  void invoke(Args... args) {
    if (!has_callbacks_.load(std::memory_order_acquire)) return;
    const auto callbacks = snapshot_pointer();  // held for the walk
    for (Callback callback : *callbacks) callback(args...);
  }

  bool has_callbacks() const { return has_callbacks_.load(std::memory_order_acquire); }

  // Registrations last until the process ends; tests that share one process drop theirs.
  void clear_for_tests() {
    std::lock_guard lock(mutex_);
    callbacks_ = std::make_shared<std::vector<Callback>>();
    has_callbacks_.store(false, std::memory_order_release);
  }

  std::vector<Callback> snapshot() const { return *snapshot_pointer(); }

 private:
  std::shared_ptr<const std::vector<Callback>> snapshot_pointer() const {
    std::lock_guard lock(mutex_);
    return callbacks_;
  }

  mutable std::mutex mutex_;
  // Replaced, never changed in place: a walk in progress keeps the list it started with.
  std::shared_ptr<const std::vector<Callback>> callbacks_ = std::make_shared<std::vector<Callback>>();
  std::atomic<bool> has_callbacks_{false};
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

}  // namespace kivo::runtime
