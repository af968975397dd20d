// Script records, their threads, the turn hand-over and the passes.
#include <quickjs.h>

#include <algorithm>
#include <thread>

#include "config/config.h"
#include "fxt/fxt.h"
#include "platform/platform.h"
#include "runtime/js/bindings/jit/jit.h"
#include "runtime/js/context.h"
#include "runtime/js/js.h"
#include "utils/log.h"
#include "utils/utils.h"
#include "x86/x86.h"

namespace kivo::runtime::js {
namespace {

// How long each side of the hand-over spins before it sleeps: a script that hands the turn
// back within this time costs no thread wake-up.
constexpr auto kSpin = std::chrono::microseconds(50);

// Script threads alive at once, counting those of disposed records that have not ended yet;
// beyond it a spawn fails, so that a script spawning itself runs out of slots, not the process
// out of address space. A script thread costs its stack's reservation (the executable's default
// on Windows: 1 MiB in most games, 2 MiB in mingw-built programs; 8 MiB on Linux) and its
// engine's heap with the runtime API (measured: 0.55 MiB on x64 with the largest definitions,
// about 0.3 MiB on i386 with the unknown host's). A 32-bit process has 2 GiB of address space,
// most of it the game's: 128 threads take at most about 320 MiB of it on Windows, 1.1 GiB on
// 32-bit Linux, and no real set of mods comes near 128 scripts.
constexpr int kMaxScriptThreads = 128;

// Nothing here may need a static initialiser that runs code: script threads can start while
// the library's initialisers still run (the self-host thread is started from one of them), so
// values are constant or computed at first use.
std::atomic<bool> g_spin_enabled{true};
// Threads spinning at once: more spinners than cores would starve the very threads they wait
// for, so the rest sleep at once.
std::atomic<int> g_spinners{0};
int max_spinners() {
  static const int count = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
  return count;
}
std::atomic<std::uint32_t> g_next_id{42};
std::atomic<int> g_live_threads{0};
constinit std::atomic<int> g_max_script_threads{kMaxScriptThreads};
constinit std::atomic<std::int64_t> g_turn_timeout_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kTurnTimeout).count()};
// The list's length, readable without the lock (plug-ins ask from any thread, even from a
// script's turn while the driving thread holds the lock).
std::atomic<std::int32_t> g_script_count{0};
// The driving thread's x87 control word, or kNoFpuWord until it is captured (once, before the
// first script thread starts).
constexpr std::int32_t kNoFpuWord = -1;
constinit std::atomic<std::int32_t> g_fpu_control_word{kNoFpuWord};
thread_local bool tls_fpu_word_loaded = false;
// Set while a pass hands out turns: records disposed meanwhile stay in the list until the next
// pass, which is walking it by index and may be waiting for one of them.
std::atomic<bool> g_in_pass{false};

// The list. Never destroyed: script threads may outlive static destructors at process exit.
std::vector<std::shared_ptr<JsScript>>& list() {
  static auto* instance = new std::vector<std::shared_ptr<JsScript>>();
  return *instance;
}

thread_local JsScript* tls_script = nullptr;

inline void cpu_relax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

std::string file_name_of(const fs::path& path) {
  return utils::path_to_utf8(path.filename()).value_or("");
}

// Loads the driving thread's control word into the calling script thread once it is known: at
// the thread's start, or at its first turn for a thread started before the capture (by a boot
// script), since turns are only given after it.
void load_fpu_control_word_once() {
  if (tls_fpu_word_loaded) return;
  const std::int32_t word = g_fpu_control_word.load(std::memory_order_acquire);
  if (word == kNoFpuWord) return;
  x86::load_fpu_control_word(static_cast<std::uint16_t>(word));
  tls_fpu_word_loaded = true;
}

std::shared_ptr<JsScript> new_record(const fs::path& path, ScriptIdentity identity,
                                     std::optional<fs::path> parent) {
  auto script = std::make_shared<JsScript>();
  script->base = record::create();
  script->base.path = path;
  script->base.parent = std::move(parent);
  script->base.name = std::move(identity.name);
  script->base.tokens = std::move(identity.tokens);
  script->id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  return script;
}

void stop_timed_out(JsScript& script) {
  script.status.store(ScriptStatus::Finished, std::memory_order_release);
  script.timed_out.store(true, std::memory_order_release);
  script.halt_requested.store(true, std::memory_order_release);
}

void log_time_out(JsScript& script) {
  log::error("script {}, has timed out after the default timeout of {} seconds", script.base.name,
             kTurnTimeout.count());
  {
    std::lock_guard lock(script.last_command_lock);
    log::info("{}", format_last_command(script.last_command));
  }
  log::info("Last events: {}", format_events(script.last_events));
  script.time_out_logged.store(true, std::memory_order_release);
}

// Writes the record's turn-time line once, as it leaves the list (with ScriptStats on).
void write_turn_stats(JsScript& script) {
  if (!script.stats || script.stats_written) return;
  // On the stack, and the log reuses its own buffer: nothing is allocated, so this can run at
  // process exit, when a thread ended inside the allocator may hold its lock.
  fmt::memory_buffer line;
  append_turn_stats_line(line, script.base.name, *script.stats);
  log::record(log::Level::Info, log::kTarget, std::string_view(line.data(), line.size()));
  script.stats_written = true;
}

// Gives the script the turn and waits for it back, at most 2 seconds.
void hand_over_turn(JsScript& script) {
  if (!script.gate.script_waiting())
    log::error("script {} missed a notification", script.base.name);
  script.gate.give();
  if (script.gate.wait_for_hand_back(turn_timeout())) return;
  // The script keeps no turn it lost: its code is interrupted at the next check, and its
  // bindings refuse to change shared state from now on.
  stop_timed_out(script);
  // A binding that took its hold before the flag finishes first: only then is the list, or
  // anything else the binding changes, the driving thread's again.
  { std::lock_guard binding_done(script.acting); }
  log_time_out(script);
}

// A turn as the frame pays for it, timed on this (the driving) thread when the script keeps
// stats; without them no clock is read.
void give_turn(JsScript& script) {
  TurnStats* stats = script.stats.get();
  if (stats == nullptr) {
    hand_over_turn(script);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  hand_over_turn(script);
  stats->add(std::chrono::steady_clock::now() - start);
}

// CountHolds alive; changed and read under the script-list lock only.
int g_count_holds = 0;

void update_count() {
  if (g_count_holds > 0) return;
  const auto live = std::count_if(list().begin(), list().end(), [](const auto& script) {
    return !script->disposed.load(std::memory_order_acquire);
  });
  g_script_count.store(static_cast<std::int32_t>(live), std::memory_order_relaxed);
}

void pass(std::int32_t time_step_ms, const std::vector<Event>* events) {
  auto& scripts = list();
  const std::uint32_t now = current_time();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    std::shared_ptr<JsScript>& script = scripts[i];
    // disposed during the last pass, and logged then
    if (script->disposed.load(std::memory_order_acquire)) {
      write_turn_stats(*script);
      continue;
    }
    if (script->status.load(std::memory_order_acquire) == ScriptStatus::Finished) {
      // Before the disposal line, as where the watcher disposes a script.
      write_turn_stats(*script);
      log::info("script \"{}\" has been disposed", script->base.name);
      dispose_script(*script);
      continue;
    }
    script->last_events.reset();
    script->skip = now < script->wake_at.load(std::memory_order_relaxed);
    if (events) {
      if (script->status.load(std::memory_order_acquire) == ScriptStatus::Running)
        script->last_events = *events;
      else
        script->skip = true;
    }
    script->base.timer_a = static_cast<std::int32_t>(static_cast<std::uint32_t>(script->base.timer_a) +
                                                     static_cast<std::uint32_t>(time_step_ms));
    script->base.timer_b = static_cast<std::int32_t>(static_cast<std::uint32_t>(script->base.timer_b) +
                                                     static_cast<std::uint32_t>(time_step_ms));
    if (kept != i) scripts[kept] = std::move(script);
    ++kept;
  }
  scripts.resize(kept);
  g_script_count.store(static_cast<std::int32_t>(kept), std::memory_order_relaxed);
  // Scripts may be added during turns (runScript): they wait for the next pass.
  const std::size_t count = scripts.size();
  const auto awake = [&](std::size_t i) {
    return !scripts[i]->skip && scripts[i]->status.load(std::memory_order_acquire) != ScriptStatus::Finished;
  };
  g_in_pass.store(true, std::memory_order_release);
  std::size_t next = 0;
  while (next < count && !awake(next)) ++next;
  while (next < count) {
    JsScript& script = *scripts[next];
    // Get the following script out of its sleep while this one has the turn.
    do ++next; while (next < count && !awake(next));
    if (next < count) scripts[next]->gate.prepare();
    give_turn(script);
    // The turn may have disposed the scripts after it (a spawn replacing their file).
    while (next < count && !awake(next)) ++next;
  }
  g_in_pass.store(false, std::memory_order_release);
  update_count();
}

}  // namespace

// ---- the turn gate ------------------------------------------------------------------------

void TurnGate::set_spin_enabled(bool enabled) { g_spin_enabled.store(enabled); }

void TurnGate::set_holder(std::uint8_t holder) {
  holder_.store(holder, std::memory_order_seq_cst);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

bool TurnGate::spin_until(std::uint8_t holder) const {
  if (!g_spin_enabled.load(std::memory_order_relaxed)) return false;
  if (g_spinners.fetch_add(1, std::memory_order_relaxed) >= max_spinners()) {
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  bool arrived = false;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 64 && !arrived; ++i) {
      arrived = holder_.load(std::memory_order_acquire) == holder || closed_.load(std::memory_order_acquire);
      cpu_relax();
    }
    // On a busy machine the thread we wait for may need this core: let it run.
    if (!arrived) std::this_thread::yield();
  } while (!arrived && std::chrono::steady_clock::now() < until);
  g_spinners.fetch_sub(1, std::memory_order_relaxed);
  return arrived;
}

void TurnGate::give() { set_holder(kScript); }

bool TurnGate::wait_for_hand_back(std::chrono::milliseconds timeout) {
  if (spin_until(kMain) && holder_.load(std::memory_order_acquire) == kMain) return true;
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return holder_.load(std::memory_order_acquire) == kMain; });
}

void TurnGate::hand_back() { set_holder(kMain); }

void TurnGate::hand_back_and_wait() {
  script_waiting_.store(true, std::memory_order_seq_cst);
  set_holder(kMain);
  wait_for_turn();
}

void TurnGate::wait_for_turn() {
  script_waiting_.store(true, std::memory_order_seq_cst);
  const auto turn_or_closed = [&] {
    return holder_.load(std::memory_order_acquire) == kScript || closed_.load(std::memory_order_acquire);
  };
  while (!spin_until(kScript)) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return turn_or_closed() || prepared_.load(std::memory_order_acquire); });
    if (turn_or_closed()) break;
    // Woken ahead of the turn: spin for it again, then sleep again if it is late.
    prepared_.store(false, std::memory_order_release);
  }
  prepared_.store(false, std::memory_order_release);
  script_waiting_.store(false, std::memory_order_seq_cst);
  load_fpu_control_word_once();
}

void TurnGate::prepare() {
  if (!g_spin_enabled.load(std::memory_order_relaxed)) return;
  prepared_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void TurnGate::close() {
  closed_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

// ---- the list -----------------------------------------------------------------------------

const std::vector<std::shared_ptr<JsScript>>& scripts() { return list(); }

std::int32_t script_count() { return g_script_count.load(std::memory_order_relaxed); }

CountHold::CountHold() { ++g_count_holds; }

CountHold::~CountHold() {
  if (--g_count_holds == 0) update_count();
}

bool all_scripts_started() {
  for (const auto& script : list())
    if (script->status.load(std::memory_order_acquire) == ScriptStatus::Created) return false;
  return true;
}

JsScript* current_script() {
  JsScript* script = tls_script;
  if (!script || script->disposed.load(std::memory_order_acquire)) return nullptr;
  return script;
}

bool holds_turn() {
  JsScript* script = current_script();
  return script && (script->is_boot || (script->gate.script_holds_turn() &&
                                        !script->halt_requested.load(std::memory_order_acquire)));
}

std::expected<TurnHold, TurnRefusal> hold_turn() {
  // The thread's script even when its record was disposed: that script is refused, not absent.
  JsScript* script = tls_script;
  if (!script) return std::unexpected(TurnRefusal::NoScript);
  // A boot script runs on the driving thread itself.
  if (script->is_boot) return TurnHold(*script, {});
  std::unique_lock lock(script->acting);
  if (!holds_turn()) return std::unexpected(TurnRefusal::NotInTurn);
  return TurnHold(*script, std::move(lock));
}

void capture_fpu_control_word() {
  const std::optional<std::uint16_t> word = x86::fpu_control_word();
  if (!word) return;
  std::int32_t none = kNoFpuWord;
  g_fpu_control_word.compare_exchange_strong(none, *word, std::memory_order_acq_rel);
}

int live_script_threads() { return g_live_threads.load(std::memory_order_acquire); }

int set_max_script_threads(int count) {
  return g_max_script_threads.exchange(count, std::memory_order_acq_rel);
}

std::chrono::milliseconds turn_timeout() {
  return std::chrono::milliseconds(g_turn_timeout_ms.load(std::memory_order_relaxed));
}

std::chrono::milliseconds set_turn_timeout(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(g_turn_timeout_ms.exchange(timeout.count(), std::memory_order_relaxed));
}

void dispose_script(JsScript& script) {
  script.status.store(ScriptStatus::Finished, std::memory_order_release);
  script.disposed.store(true, std::memory_order_release);
  // Its thread may be waiting for a turn that will never come, or still running code whose
  // turn timed out: release the one, interrupt the other. Either way it ends by itself.
  script.halt_requested.store(true, std::memory_order_release);
  script.gate.close();
}

void time_out(JsScript& script) {
  stop_timed_out(script);
  log_time_out(script);
}

std::vector<std::shared_ptr<JsScript>> remove_scripts(
    const std::function<bool(const JsScript&)>& matches) {
  std::vector<std::shared_ptr<JsScript>> removed;
  auto& scripts = list();
  const bool in_pass = g_in_pass.load(std::memory_order_acquire);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    std::shared_ptr<JsScript>& script = scripts[i];
    const bool gone = script->disposed.load(std::memory_order_acquire);
    if (!gone && matches(*script)) {
      dispose_script(*script);
      removed.push_back(script);
    }
    if (in_pass || (!gone && !script->disposed.load(std::memory_order_acquire))) {
      if (kept != i) scripts[kept] = std::move(script);
      ++kept;
    } else {
      write_turn_stats(*script);
    }
  }
  scripts.resize(kept);
  update_count();
  return removed;
}

void dispose_all() {
  for (const auto& script : list()) {
    dispose_script(*script);
    write_turn_stats(*script);
  }
  list().clear();
  g_script_count.store(0, std::memory_order_relaxed);
}

void report_turn_stats() {
  for (const auto& script : list()) write_turn_stats(*script);
}

void run_event_pass() {
  jit::reset_image_offset();
  std::optional<std::vector<Event>> events = take_events();
  if (!events) {
    log::error("Event queue is locked, can't process new events");
    return;
  }
  if (events->empty()) return;
  pass(0, &*events);
}

void run_pass(std::int32_t time_step_ms) {
  jit::reset_image_offset();
  pass(time_step_ms, nullptr);
}

// ---- a script's thread --------------------------------------------------------------------

namespace {

void run_script(JsScript& script, const ScriptGlobals& globals) {
  ScriptContext context(script, /*async_allowed=*/true, globals);
  const std::optional<std::string> module_name = utils::path_to_utf8(script.base.path);
  if (!module_name) {
    log::error("Can't start the script {}: its path is not valid Unicode", script.base.path.string());
    return;
  }
  load_fpu_control_word_once();
  // The host's natives expect a script object of the host around them (GTA IV, Bully). Built in
  // the first turn, where host code may run; a failure leaves only this script's commands
  // failing.
  const auto prepare_host = [&script] {
    const auto hold = hold_turn();
    if (!hold) return;
    if (auto started = jit::start_host_objects(script.base); !started) record::script_error(script.base, started.error());
  };
  if (context.start_module(*module_name, prepare_host)) {
    script.status.store(ScriptStatus::Running, std::memory_order_release);
    context.run_until_done();
  }
}

void script_thread(std::shared_ptr<JsScript> script, ScriptGlobals globals) {
  tls_script = script.get();
  // The thread's entry is a boundary: whatever escapes ends this script with a line, never the
  // process, and the clean-up below still hands the turn back.
  try {
    run_script(*script, globals);
  } catch (const std::exception& error) {
    log::error("Script \"{}\" ended by an internal error: {}", script->base.name, error.what());
  } catch (...) {
    log::error("Script \"{}\" ended by an internal error", script->base.name);
  }
  // The host's script objects end with the script, in its turn: a script whose turn was taken
  // from it (timed out, disposed) may run no host code, and leaves its host thread as it is.
  {
    const auto hold = hold_turn();
    jit::end_host_objects(hold.has_value());
  }
  // The texts the script stored for itself go with it; thread exit would not free them.
  fxt::end_local_store();
  // The thread ends here: the turn goes back at once, and the record is finished.
  script->status.store(ScriptStatus::Finished, std::memory_order_release);
  script->gate.hand_back();
  tls_script = nullptr;
  script.reset();
  g_live_threads.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

std::expected<std::shared_ptr<JsScript>, std::string> create_script(const fs::path& path,
                                                                   ScriptIdentity identity,
                                                                   ScriptGlobals globals,
                                                                   std::optional<fs::path> parent) {
  const auto refused = [&](std::string_view reason) {
    return std::unexpected(fmt::format("Can't start the script {}: {}", file_name_of(path), reason));
  };
  // The slot is taken before the thread exists, so two spawns racing for the last one cannot
  // both have it.
  const int most = g_max_script_threads.load(std::memory_order_acquire);
  if (g_live_threads.fetch_add(1, std::memory_order_acq_rel) >= most) {
    g_live_threads.fetch_sub(1, std::memory_order_acq_rel);
    return refused(fmt::format("{} script threads are running, the most there may be", most));
  }
  std::shared_ptr<JsScript> script = new_record(path, std::move(identity), std::move(parent));
  // Boot scripts keep none: they run once at start-up, in no frame.
  if (config::script_stats()) script->stats = std::make_unique<TurnStats>();
  // The system's default stack, as the host's own threads have. Detached: a disposed script's
  // thread ends by itself, and nothing may wait for one at process exit.
  auto started = platform::start_detached_thread(
      platform::kSystemStack,
      [script, globals = std::move(globals)]() mutable { script_thread(std::move(script), std::move(globals)); });
  if (!started) {
    // Out of threads or memory: this script does not start, everything else goes on.
    g_live_threads.fetch_sub(1, std::memory_order_acq_rel);
    return refused(fmt::format("its thread could not be started ({})", started.error().message));
  }
  // Listed only once it has a thread: a failed start leaves no record behind.
  list().push_back(script);
  update_count();
  log::info("Successfully loaded {} and created a script with the name \"{}\"",
            file_name_of(path), script->base.name);
  return script;
}

void run_boot_script(const fs::path& path, ScriptIdentity identity) {
  auto script = new_record(path, std::move(identity), std::nullopt);
  script->is_boot = true;
  script->status.store(ScriptStatus::Starting, std::memory_order_release);
  JsScript* previous = std::exchange(tls_script, script.get());
  bool ok = false;
  {
    ScriptContext context(*script, /*async_allowed=*/false, {});
    const std::optional<std::string> module_name = utils::path_to_utf8(path);
    if (!module_name)
      log::error("Can't start the script {}: its path is not valid Unicode", path.string());
    else
      ok = context.run_boot_module(*module_name);
  }
  script->status.store(ScriptStatus::Finished, std::memory_order_release);
  tls_script = previous;
  if (ok)
    log::info("Successfully executed script {} with the name \"{}\"", file_name_of(path),
              script->base.name);
}

// ---- debug texts ----------------------------------------------------------------------------

namespace {

// A float always with its decimal point (2 as "2.0"), else its shortest exact form.
std::string float_text(float value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string debug_value_text(const DebugValue& value) {
  struct Text {
    std::string operator()(const DebugInt& v) const { return fmt::format("Int({})", v.value); }
    std::string operator()(const DebugFloat& v) const { return fmt::format("Float({})", float_text(v.value)); }
    std::string operator()(const DebugVector3& v) const {
      return fmt::format("Vector3({}, {}, {})", float_text(v.x), float_text(v.y), float_text(v.z));
    }
    std::string operator()(const DebugString& v) const { return fmt::format("String(\"{}\")", v.value); }
  };
  return std::visit(Text{}, value);
}

std::string debug_list_text(const std::vector<DebugValue>& values) {
  std::string text;
  for (const DebugValue& value : values) {
    if (!text.empty()) text += ", ";
    text += debug_value_text(value);
  }
  return text;
}

}  // namespace

std::string format_last_command(const LastCommandDebugInfo& command) {
  return fmt::format("LastCommandDebugInfo {{ name: \"{}\", input: [{}], output: [{}], if_result: {} }}", command.name,
                     debug_list_text(command.input), debug_list_text(command.output), command.if_result);
}

std::string format_events(const std::optional<std::vector<Event>>& events) {
  if (!events) return "none";
  std::vector<std::string> parts;
  for (const Event& event : *events)
    parts.push_back(fmt::format("{{ name: \"{}\", data: {} }}", event.name,
                                event.data ? fmt::format("\"{}\"", *event.data) : "none"));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace kivo::runtime::js
