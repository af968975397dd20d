// The JavaScript runtime: every script is an ES module in its own QuickJS runtime and context,
// on its own thread. Scripts are cooperative: the driving thread gives each awake script the
// turn in order and waits until it gives the turn back (`wait`), ends, or keeps it for more
// than 2 seconds.
//
// Threads and locks: the script list is changed and walked only under the runtime-wide
// script-list lock (held by the tick for both passes, by the watcher for its changes). A script
// thread touches shared state only while it holds the turn, which the driving thread gives it
// while holding that lock; it never takes the lock itself. Every QuickJS object of a script is
// used only on its thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "definitions/definitions.h"
#include "runtime/record/record.h"
#include "runtime/shared/shared.h"

namespace kivo::runtime::js {

namespace fs = std::filesystem;

// How long a script may keep its turn, and a boot script may run, before it is stopped.
inline constexpr auto kTurnTimeout = std::chrono::seconds(2);
// The time-out in force: kTurnTimeout, unless a test that times scripts out by the hundred set
// a shorter one (set_turn_timeout returns the previous value). Any thread.
std::chrono::milliseconds turn_timeout();
std::chrono::milliseconds set_turn_timeout(std::chrono::milliseconds timeout);

enum class ScriptStatus : std::uint8_t { Created = 0, Starting = 1, Running = 2, Finished = 3 };

// Globals given to a script when it is created (from runScript's second argument).
using runtime::ScriptGlobals;

// A value a command call took or gave, as the time-out report shows it.
struct DebugInt {
  std::int32_t value = 0;
  bool operator==(const DebugInt&) const = default;
};
struct DebugFloat {
  float value = 0;
  bool operator==(const DebugFloat&) const = default;
};
struct DebugVector3 {
  float x = 0, y = 0, z = 0;
  bool operator==(const DebugVector3&) const = default;
};
struct DebugString {
  std::string value;
  bool operator==(const DebugString&) const = default;
};
using DebugValue = std::variant<DebugInt, DebugFloat, DebugVector3, DebugString>;

// The script's latest command call (`native`), shown when its turn times out. Written by the
// script's thread only while it holds its turn (under `JsScript::acting`), read by the driving
// thread after it took a timed-out turn back.
struct LastCommandDebugInfo {
  std::string name;
  std::vector<DebugValue> input;
  std::vector<DebugValue> output;
  bool if_result = false;
};
// `LastCommandDebugInfo { name: "WAIT", input: [Int(5)], output: [], if_result: false }`.
std::string format_last_command(const LastCommandDebugInfo& command);
std::string format_events(const std::optional<std::vector<Event>>& events);

// The turn between the driving thread and one script thread. The holder is either side; each
// side spins briefly before it sleeps, so a quick hand-back costs no thread wake-up.
class TurnGate {
 public:
  // driving thread
  // Whether the script's thread is waiting for its turn (or has announced it will).
  bool script_waiting() const { return script_waiting_.load(std::memory_order_seq_cst); }
  void give();
  // True when the script handed the turn back within `timeout`.
  bool wait_for_hand_back(std::chrono::milliseconds timeout);
  // For good: every wait of the script returns at once (its record was disposed).
  void close();
  // Wakes a sleeping script thread ahead of its turn, so that it is spinning, not asleep, when
  // the turn comes (the driving thread calls this for the next script during a turn).
  void prepare();

  // script thread
  void expect_turn() { script_waiting_.store(true, std::memory_order_seq_cst); }
  void hand_back();
  // Hands the turn back and blocks until it is given again or the gate is closed.
  void hand_back_and_wait();
  void wait_for_turn();
  bool script_holds_turn() const { return holder_.load(std::memory_order_acquire) == kScript; }

  static void set_spin_enabled(bool enabled);  // for the benchmark

 private:
  static constexpr std::uint8_t kMain = 0, kScript = 1;
  void set_holder(std::uint8_t holder);
  bool spin_until(std::uint8_t holder) const;

  std::atomic<std::uint8_t> holder_{kMain};
  std::atomic<bool> script_waiting_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> prepared_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The turn times of one script (ScriptStats), in bounded space whatever the number of turns:
// count, total and longest exactly; the median from a histogram of log-linear buckets, 16 per
// power of two of nanoseconds up to 2^36 ns (about 69 s; longer turns share the last bucket),
// below 128 ns 16 buckets 8 ns wide. A bucket spans at most 1/16 of its lower bound and the
// median is its middle, so the median is within 3.2% (or 4 ns) of the true one. 1.9 KiB.
class TurnStats {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr std::size_t kBuckets = 16 + 29 * 16;

  void add(Duration turn);
  std::uint64_t turns() const { return turns_; }
  Duration total() const { return Duration(total_); }
  Duration longest() const { return Duration(longest_); }
  // The lower median (of 4 turns, the 2nd shortest), between the shortest and the longest turn
  // (so exact when all turns took the same time); zero without turns.
  Duration median() const;

 private:
  std::uint64_t turns_ = 0;
  std::uint64_t total_ = 0;  // ns
  std::uint64_t shortest_ = UINT64_MAX;  // ns
  std::uint64_t longest_ = 0;  // ns
  // Halved together when one would overflow (after years of frames): the shape, and so the
  // median, stays.
  std::array<std::uint32_t, kBuckets> buckets_{};
};

// Appends `script "name" ran N turns: total T ms, median M ms, longest L ms` (milliseconds
// with three decimals; "ran 0 turns" alone for a script that never had one). Allocates
// nothing for a short name, so it can be written at process exit.
void append_turn_stats_line(fmt::memory_buffer& out, std::string_view name, const TurnStats& stats);

struct JsScript {
  LastCommandDebugInfo last_command;  // under last_command_lock
  std::mutex last_command_lock;
  // The script's own record: its identity, timers and trace flag, and the host block its
  // command calls run on.
  record::RunningScript base;
  std::optional<std::vector<Event>> last_events;  // only during an event turn
  TurnGate gate;
  std::atomic<std::uint32_t> wake_at{0};
  std::uint32_t id = 0;
  bool skip = true;
  bool is_boot = false;
  // A boot script runs outside any turn: it is timed out once its code runs past this (read
  // and written only by the thread running it).
  std::chrono::steady_clock::time_point boot_deadline = std::chrono::steady_clock::time_point::max();
  std::atomic<ScriptStatus> status{ScriptStatus::Created};
  // Set when the record leaves the list: its thread ends at its next chance.
  std::atomic<bool> disposed{false};
  // Set when its turn timed out or it was disposed: its code is interrupted at the next check.
  std::atomic<bool> halt_requested{false};
  std::atomic<bool> timed_out{false};
  // Set once the time-out lines are written: the script's own "was stopped at" comes after them.
  std::atomic<bool> time_out_logged{false};
  // Held by the script's thread while a binding changes state shared with the driving thread
  // (see TurnHold); the driving thread passes through it when it takes a timed-out turn back.
  std::mutex acting;
  // The turn times, when ScriptStats is on (null otherwise: no clock is read). Written by the
  // driving thread around each turn, read when the record leaves the list and its line is
  // written, once (`stats_written`); all under the script-list lock.
  std::unique_ptr<TurnStats> stats;
  bool stats_written = false;
};

// ---- the list (callers hold the script-list lock) -------------------------------------------

// Creates the record and its thread; the script first runs at the next pass. `identity` comes
// from script_identity against the names of this list (empty for a file without one). The
// error ("Can't start the script {file}: {why}") when the thread cannot start, or when as many
// script threads as allowed are alive: nothing is listed then.
std::expected<std::shared_ptr<JsScript>, std::string> create_script(const fs::path& path,
                                                                   ScriptIdentity identity,
                                                                   ScriptGlobals globals,
                                                                   std::optional<fs::path> parent);
// Runs a boot script to completion on the calling thread (no wait/asyncWait there). One that
// runs longer than a turn may is stopped like a script whose turn timed out.
void run_boot_script(const fs::path& path, ScriptIdentity identity);
// Logs that the script kept its turn too long (with its last command and events) and stops it:
// its code is interrupted at the next check, and where it stood is logged then.
void time_out(JsScript& script);
void run_event_pass();
void run_pass(std::int32_t time_step_ms);
bool all_scripts_started();
// Empties the list; every script's thread ends at its next chance. Every record leaving the
// list (here, in a pass, or in remove_scripts) writes its turn-time line when it has stats.
void dispose_all();
// Writes the turn-time line of every listed record that has not written it yet, leaving the
// list as it is: for shut-down at process exit, where nothing may be disposed.
void report_turn_stats();
// Ends one record's script: its thread ends at its next chance. Does not touch the list.
void dispose_script(JsScript& script);
// Disposes every record `matches` selects and takes it out of the list, in list order; returns
// them. During a pass (a script acting in its turn) the records leave the list only at the
// start of the next pass, so the pass's walk and the turn holder's record stay intact.
std::vector<std::shared_ptr<JsScript>> remove_scripts(const std::function<bool(const JsScript&)>& matches);
// The list's length, readable from any thread without the lock (GetNumberOfActiveJSScripts).
std::int32_t script_count();
const std::vector<std::shared_ptr<JsScript>>& scripts();

// While one is alive, changes of the list leave the count that script_count reads as it was;
// the last one to go publishes the list's length. Replacing a file's script (dispose, then
// start again) holds one, so a reader on another thread never sees the list empty in between
// and takes the scripts for finished. Taken under the script-list lock, like every change.
class CountHold {
 public:
  CountHold();
  ~CountHold();
  CountHold(const CountHold&) = delete;
  CountHold& operator=(const CountHold&) = delete;
};

// The script of the calling thread (a script thread, or the thread running a boot script).
JsScript* current_script();
// Whether the calling thread is a script that holds the turn now: commands and memory access
// are refused otherwise.
bool holds_turn();

// Why a binding may not change shared state (see hold_turn).
enum class TurnRefusal {
  NoScript,   // the calling thread runs no script
  NotInTurn,  // its script's turn timed out or went to another, or its record was disposed
};

// A script's hold on its turn while a binding changes state the driving thread also uses (the
// script list, the event queue, the text stores, the host's text box). As long as it lives, a
// turn that times out is not taken back: the driving thread waits for the binding to end before
// it goes on. Take it only around the change, never while script code can run (a getter, a
// conversion), where the script would wait for itself.
class TurnHold {
 public:
  JsScript& script() const { return *script_; }

 private:
  friend std::expected<TurnHold, TurnRefusal> hold_turn();
  TurnHold(JsScript& script, std::unique_lock<std::mutex> lock)
      : script_(&script), lock_(std::move(lock)) {}

  JsScript* script_;
  std::unique_lock<std::mutex> lock_;  // the script's `acting`; none for a boot script
};
// The calling thread's hold on its script's turn, or why it has none.
std::expected<TurnHold, TurnRefusal> hold_turn();

// The x87 control word of the driving thread, loaded into every script thread.
void capture_fpu_control_word();

// Script threads alive (for tests: every thread ends once its record is gone).
int live_script_threads();
// Sets how many script threads may be alive at once (for tests; 128 otherwise); returns the
// previous bound.
int set_max_script_threads(int count);

// The runtime API (generated from the definitions): a head every context evaluates first, and
// globals (the generated classes and objects, and each of their methods) that a context makes
// only when its script first uses them. Each script is compiled once per process; contexts read
// the bytecode instead of parsing the text. Empty until there is one. Behind a read-write lock.
struct RuntimeApi {
  std::string text;                    // the head
  std::vector<std::uint8_t> bytecode;  // empty when the head does not compile
  struct Global {
    definitions::RuntimeApiParts::Global source;
    std::vector<std::uint8_t> bytecode;  // empty when the script does not compile; likewise:
    std::vector<std::vector<std::uint8_t>> member_bytecode;
  };
  std::vector<Global> globals;
  std::map<std::string, std::size_t, std::less<>> by_name;  // name -> index in `globals`
  // The global of that name, or null.
  const Global* find(std::string_view name) const;
};
inline constexpr const char* kRuntimeApiFile = "eval_script";
// A whole API evaluated in every context (`text` is the head; there are no globals).
void set_runtime_api(std::string text);
// The API in parts (see definitions::RuntimeApiParts). A second global of a name, or a second
// member of a name on the same object, is left out; so is, in a context, a global whose name
// the context already has (a binding of the language or of the head).
void set_runtime_api(definitions::RuntimeApiParts parts);
std::shared_ptr<const RuntimeApi> runtime_api();
// The text compiled as a strict global script named "eval_script"; empty when it does not
// compile (pure apart from a scratch engine of its own).
std::vector<std::uint8_t> compile_runtime_api(std::string_view text);

// ---- plug-in loaders ----------------------------------------------------------------------

// A plug-in's loader: returns the file's text allocated with AllocMem (the runtime frees it), or
// null.
using PluginLoaderCallback = char* (*)(const char* path);
// Appends to the runtime-wide list (RegisterLoader); any thread. Scripts whose context is set up
// afterwards accept imports matching the glob, in registration order.
void add_plugin_loader(utils::Glob glob, PluginLoaderCallback callback);

// ---- source maps --------------------------------------------------------------------------

// Generated line (0-based) -> source line (0-based), for a transpiled module.
using SourceLineLookup = std::function<std::optional<std::uint32_t>(std::uint32_t line)>;
// The calling thread's registry: file path -> lookup. Error reports map lines through it.
void register_source_map(const std::string& file, SourceLineLookup lookup);

// The text an error report logs for an exception (pure; exposed for tests). Empty when
// there is nothing to log. (Halts are told apart before, by identity.)
std::string error_report_text(std::string_view message, std::string_view file, std::int64_t line,
                              std::string_view stack);

}  // namespace kivo::runtime::js
