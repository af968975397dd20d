// Start-up, set-up, initialisation and reload, the tick and shut-down.
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "config/config.h"
#include "definitions/definitions.h"
#include "gps/gps.h"
#include "hooks/interfaces/interfaces.h"
#include "platform/platform.h"
#include "runtime/core/core.h"
#include "runtime/cs/cs.h"
#include "runtime/js/js.h"
#include "runtime/ts/ts.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::runtime {
namespace {

constexpr std::string_view kWebsite = "https://kivo-vesk.dev";

Runtime* g_retired_runtime = nullptr;  // after shut-down: kept, since script threads may read it

// Runtime-wide state, touched only by the thread that currently drives the runtime.
std::atomic<bool> g_restart_pending{false};
std::atomic<bool> g_initialized{false};

utils::HostId host() { return utils::host_id(); }

definitions::Endpoints endpoints() {
  const config::DefinitionsSource source = config::definitions_source();
  definitions::Endpoints endpoints;
  if (source.api_base) endpoints.api_base = *source.api_base;
  if (source.raw_base) endpoints.raw_base = *source.raw_base;
  if (source.enums_base) endpoints.enums_base = *source.enums_base;
  endpoints.ca_file = source.ca_file;
  return endpoints;
}

// The host's definitions (and the shared ones it takes) present and current, and the enums
// index over them; JavaScript goes off without them. The enum names, for the typings.
std::set<std::string> prepare_definitions(utils::HostId id) {
  if (!config::allow_js()) return {};
  const definitions::Endpoints sources = endpoints();
  const definitions::Fetch fetch = definitions::http_fetch(sources);
  if (!definitions::ensure_definitions(id, false, sources, fetch)) {
    config::set_allow_js(false);
    return {};
  }
  std::vector<utils::HostId> hosts = {id};
  if (definitions::takes_shared_library(id) &&
      definitions::ensure_definitions(utils::HostId::Unknown, false, sources, fetch))
    hosts.push_back(utils::HostId::Unknown);
  return definitions::write_enums_index(hosts);
}

// Commands of extensions other than "default": all of them when another instance runs compiled
// scripts, otherwise those this runtime (or a plug-in) handles.
definitions::ExtensionPredicate extension_predicate(const Runtime& record) {
  if (config::cs_delegated()) return [](const definitions::Command&) { return true; };
  return [&record](const definitions::Command& command) {
    return (command.id && (record.cs_commands.contains(*command.id) || record.cs_builtins.contains(*command.id))) ||
           record.plugin_commands.contains(command.name);
  };
}

void generate_api_and_typings(const Runtime& record, utils::HostId id, const definitions::Library& library,
                              const std::set<std::string>& enum_names) {
  const definitions::ExtensionPredicate predicate = extension_predicate(record);
  // Each context makes a class, and a method, only when its script first uses it: most scripts
  // use few.
  if (auto api = definitions::generate_runtime_api_parts(library, id, predicate))
    js::set_runtime_api(*std::move(api));
  else
    log::error("Failed to generate runtime API");
  const utils::fs::path path = utils::dir_of(utils::kConfigDir) / definitions::file_names(id).typings;
  const auto typings = definitions::generate_typings(library, enum_names, id, predicate);
  if (!typings || !utils::write_file(path, *typings))
    log::error("Failed to generate the typings file {}", utils::path_to_utf8(path).value_or(path.string()));
}

}  // namespace

bool initialized() { return g_initialized.load(std::memory_order_acquire); }

std::int32_t js_script_count() { return js::script_count(); }

std::optional<utils::fs::path> current_script_file() {
  if (const js::JsScript* script = js::current_script()) return script->base.path;
  return std::nullopt;
}

// ---- start-up ---------------------------------------------------------------------------

void start_up() {
  // The hooks and the script, watcher and self-host threads run this library's code until the
  // process ends: a host that frees it must not unmap it under them.
  platform::pin_own_library();
  log::install_panic_hook();
  const config::LoadOutcome loaded = config::load_config(utils::dir_of(utils::kConfigDir));
  log::init_log(config::log_directory());
  if (loaded.unreadable) log::error("{}", *loaded.unreadable);
  for (const auto& line : loaded.ignored) log::error("{}", line);
  const utils::HostId id = utils::host_id();
  if (id == utils::HostId::ReSA) {
    // This host finishes loading its own modules after ours: set up a second later, on a
    // thread of our own, so the loader's lock is not held while we do.
    // The thread's entry is a boundary: what escapes set-up is logged, never the process's end.
    auto started = platform::start_detached_thread(platform::kSystemStack, [] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      try {
        set_up_runtime();
      } catch (const std::exception& error) {
        log::error("Runtime set-up failed: {}", error.what());
      } catch (...) {
        log::error("Runtime set-up failed");
      }
    });
    if (!started) log::error("Runtime set-up could not start its thread: {}", started.error().message);
    return;
  }
  set_up_runtime();
}

void set_up_runtime() {
  log::info("KIVO Vesk {} (x86)", kVersion);
  log::info("A script runtime for games: scripts, mods and plug-ins go into the KIVO folder");
  log::info("Documentation and updates: {}", kWebsite);

  auto* record = new Runtime();
  exchange_runtime(record);
  set_script_spawner({spawn_js, spawn_cs});
  // The symbol source and the text store join the record with their folders.

  const utils::HostId id = host();
  log::info("Host identified as {}", utils::host_description());
  log::info("Image base address {:#x}", platform::executable_image_base());
  gps::install_symbol_source(gps::create_symbol_source(id));

  static constexpr std::array<std::string_view, 3> kOtherInstances = {"kivo.asi", "III.KIVO.asi",
                                                                      "VC.KIVO.asi"};
  for (std::string_view name : kOtherInstances) {
    if (platform::path_exists(utils::dir_of(utils::kHostDir) / name)) {
      log::info("Found another instance of KIVO. Compiled scripts support is delegated.");
      config::set_cs_delegated(true);
      config::set_allow_cs(false);
      break;
    }
  }

  switch (id) {
    case utils::HostId::Sa:
      if (!config::cs_delegated()) {
        log::warn("KIVO Vesk does not support CS scripts in {}. Download and install KIVO 5 from {}",
                  utils::host_title(), kWebsite);
        config::set_allow_cs(false);
      }
      break;
    case utils::HostId::GtaIv:
    case utils::HostId::Bully:
    case utils::HostId::ReLCS:
    case utils::HostId::ReVCS:
    case utils::HostId::ReSA:
      config::set_cs_delegated(true);
      config::set_allow_cs(false);
      break;
    case utils::HostId::Custom:
    case utils::HostId::Unknown:
      config::set_cs_delegated(true);
      config::set_allow_cs(false);
      config::set_allow_fxt(false);
      break;
    default:
      break;
  }

  const std::set<std::string> enum_names = prepare_definitions(id);

  log::info("Registering custom commands");
  cs::register_builtin_commands(*record, id, config::allow_cs(), config::allow_js());
  load_plugins();
  if (auto library = definitions::Library::load(definitions::definitions_path(id))) {
    log::info("API version {}", library->meta.version);
    set_api_version(library->meta.version);
    generate_api_and_typings(*record, id, *library, enum_names);
  }
  // Without the host's text lookup there is nothing for the texts to override.
  if (const gps::SymbolSource* symbols = gps::symbol_source(); !symbols || !gps::lookup(*symbols, "CText::Get"))
    config::set_allow_fxt(false);
  if (config::allow_fxt()) load_dictionaries();
  if (!config::allow_cs() && !config::allow_js())
    log::warn("Support for both CS and JS scripts has been disabled.");
  if (gps::symbol_source()) {
    hooks::install_hooks(hooks::process_patcher(), host_replacements(),
                         hooks::SetupFlags{.serve_cs = !config::cs_delegated(),
                                           .allow_cs = config::allow_cs(),
                                           .allow_js = config::allow_js(),
                                           .allow_fxt = config::allow_fxt(),
                                           .host = id});
  }
  if (config::allow_js()) {
    // Before the first script: boot scripts in TypeScript may already come from the cache.
    ts::use_disk_cache(utils::dir_of(utils::kConfigDir) / ts::kDiskCacheFolder);
    // Under the Windows loader lock no new thread can start: TypeScript boot scripts are
    // transpiled right here.
    ts::TranspileOnCallingThread transpile_here;
    run_boot_scripts();
  }
  start_watcher();
  ts::ensure_tsconfig(utils::dir_of(utils::kKivoDir));

  if (config::enable_self_host() && !utils::is_known_host(id)) {
    log::info("Running self-hosted runtime");
    run_self_host();
  }
}

// ---- initialisation and the frame -------------------------------------------------------

void init_or_reload() {
  {
    std::lock_guard lock(script_list_lock());
    if (!g_initialized.load(std::memory_order_acquire)) {
      log::info("New event received: \"init runtime\"");
      // Before any script thread starts: each loads the word as it starts.
      js::capture_fpu_control_word();
      scan_scripts();
      register_script_watchers();
      g_initialized.store(true, std::memory_order_release);
    } else {
      log::info("New event received: \"reload runtime\"");
      dispose_all_cs();
      js::dispose_all();
      scan_scripts();
    }
  }
  set_current_time(0);
  runtime_init_callbacks().invoke();
}

void tick(std::uint32_t time_ms, std::int32_t step_ms) {
  set_current_time(time_ms);
  before_scripts_callbacks().invoke(time_ms, step_ms);
  {
    std::lock_guard lock(script_list_lock());
    if (config::allow_cs()) cs::run_compiled_scripts(step_ms);
    if (config::allow_js() && js::all_scripts_started()) {
      js::run_event_pass();
      js::run_pass(step_ms);
    }
  }
  after_scripts_callbacks().invoke(time_ms, step_ms);
}

// ---- hook entry points ------------------------------------------------------------------

void after_scripts_init(HostCall original) {
  if (original) original();
  g_restart_pending.store(true, std::memory_order_release);
}

void before_game_process(HostCall original) {
  if (g_restart_pending.load(std::memory_order_acquire) && !hooks::host_paused()) {
    g_restart_pending.store(false, std::memory_order_release);
    init_or_reload();
  }
  if (original) original();
}

void after_scripts_process(HostCall original) {
  if (original) original();
  if (g_restart_pending.load(std::memory_order_acquire)) {
    log::info("Skipping script processing as runtime is being restarted");
    return;
  }
  if (initialized() && !hooks::host_paused())
    tick(hooks::host_time_ms(), step_from_time_step(hooks::host_time_step(), host()));
}

// ---- shut-down --------------------------------------------------------------------------

namespace {

// The turn-time lines of the scripts still listed, where they cannot be disposed. Only if the
// list is free now: a thread that ended (or a frame still running) while holding its lock may
// have left it half changed, and it is not waited for. Writing the lines allocates nothing.
void report_turn_stats_if_free() {
  std::unique_lock lock(script_list_lock(), std::try_to_lock);
  if (lock.owns_lock()) js::report_turn_stats();
}

}  // namespace

void shut_down() {
  if (platform::other_threads_ended()) {
    // The exit ended the script, watcher and self-host threads wherever they stood, maybe
    // holding a lock or inside the allocator: nothing is disposed (the exit reclaims it all)
    // and the last records do not wait for a writer that is gone.
    log::stop_waiting_for_writers();
    log::info("New event received: \"host shut down\"");
    report_turn_stats_if_free();
    log::info("Exit");
    return;
  }
  log::info("New event received: \"host shut down\"");
  // A self-host frame that could not be waited for may still be using the scripts and the
  // record: they are left to the process exit then.
  if (stop_self_host()) {
    // First, so no file change starts a script after the lists were emptied (a handler already
    // running is not waited for).
    stop_watcher();
    {
      // No script holds the turn between frames, so this lock is free but for a moment; taking
      // it also orders the disposal after the last frame's use of the lists.
      std::lock_guard lock(script_list_lock());
      js::dispose_all();
      dispose_all_cs();
    }
    // The record is taken out of reach, not freed: a detached script thread may still be
    // reading it (its permission tokens), and the process exit reclaims it anyway.
    if (Runtime* record = exchange_runtime(nullptr)) g_retired_runtime = record;
  } else {
    report_turn_stats_if_free();
  }
  log::info("Exit");
}

// ---- pure helpers -----------------------------------------------------------------------

std::int32_t saturate_to_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::uint32_t saturate_to_u32(float value) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::int32_t step_from_time_step(float time_step, utils::HostId host_id) {
  const float factor = host_id == utils::HostId::GtaIv ? 1.0f : 0.02f;
  return saturate_to_i32(time_step * factor * 1000.0f);
}

}  // namespace kivo::runtime
