// Bodies of the exported C interface. They forward into the runtime; no C++ exception leaves
// them (an escaped one is logged and the export returns its neutral value).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "gps/gps.h"
#include "runtime/core/core.h"
#include "runtime/record/record.h"
#include "platform/platform.h"
#include "sdk/sdk.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace {

using namespace kivo;

// The log target for text from Log and for null-context errors, which use log::record; the other
// messages here go through log::error and log::warn.
constexpr std::string_view kSdkTarget = "kivo_vesk::sdk";
// The public header and the runtime each define the SDK version, so both must be raised together
// or the build stops.
static_assert(KIVO_SDK_VERSION == runtime::kSdkVersion);

// Runs an export's body and takes its return type. After an exception, control falls past the
// handlers to a value-initialised result, such as 0 or 0.0f; for a void body that return is
// compiled out.
template <typename Body>
auto guarded(const char* name, Body body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& error) {
    log::error("{} failed: {}", name, error.what());
  } catch (...) {
    log::error("{} failed", name);
  }
  if constexpr (!std::is_void_v<decltype(body())>) return decltype(body()){};
}

// Null and invalid UTF-8 both come out empty, so an export that must tell null from empty has to
// test the pointer before calling this.
std::string_view input(const char* text) {
  return text ? utils::utf8_or_empty(text) : std::string_view();
}

// Writes a path as UTF-8 with its NUL; a path that is not valid Unicode is written empty.
void write_path(const utils::fs::path& path, char* buffer) {
  // A failed conversion leaves an empty text, so only the NUL is copied. Otherwise the buffer
  // needs one byte more than the UTF-8 length: a 20-byte path writes 21 bytes.
  const std::string text = utils::path_to_utf8(utils::absolute_normal(path)).value_or("");
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// The gate for RuntimeInit and RuntimeNextTick; both test it first, so a refused call changes no
// runtime state.
bool driving_allowed(const char* export_name) {
  if (utils::is_known_host(utils::host_id())) {
    log::error("{}() can only be called on an unknown host", export_name);
    return false;
  }
  return true;
}

// The record a handler was given; null is refused (a plug-in calling outside its handler).
void* script_of(KivoContext* context, const char* export_name) {
  // Logs but still returns the null, so each caller must test the result before using it as a
  // script record.
  if (!context) log::record(log::Level::Error, kSdkTarget, fmt::format("{}: the context is null", export_name));
  return context;
}

}  // namespace

extern "C" {

// Must stay paired with FreeMem: both use this module's C heap, and a plug-in linked to another C
// run-time cannot release the block with its own free.
KIVO_API void* KIVO_CALL AllocMem(uint32_t size) { return std::calloc(size, 1); }

KIVO_API void KIVO_CALL FreeMem(void* pointer) { std::free(pointer); }

// Needs no guard of its own, because GetDirectoryPath has one.
KIVO_API void KIVO_CALL GetKIVOFolder(char* buffer) { GetDirectoryPath(0, buffer); }

// The copy covers only the characters of the version, so the terminator is set separately.
KIVO_API void KIVO_CALL GetKIVOVersion(char* buffer) {
  std::memcpy(buffer, runtime::kVersion.data(), runtime::kVersion.size());
  buffer[runtime::kVersion.size()] = '\0';
}

KIVO_API int32_t KIVO_CALL GetSDKVersion(void) { return KIVO_SDK_VERSION; }

KIVO_API void KIVO_CALL GetCwd(char* buffer) {
  guarded("GetCwd", [&] {
    auto cwd = platform::current_directory();
    if (!cwd) {
      log::error("GetCwd failed: {}", cwd.error().message);
      return;
    }
    write_path(*cwd, buffer);
  });
}

KIVO_API void KIVO_CALL GetDirectoryPath(uint32_t kind, char* buffer) {
  // write_path copies as its very last step, so an exception while the path is being found or
  // converted leaves the buffer as it was.
  guarded("GetDirectoryPath", [&] { write_path(utils::sdk_dir_of(kind), buffer); });
}

KIVO_API int32_t KIVO_CALL GetHostId(void) {
  return guarded("GetHostId", [] { return utils::external_host_id(utils::host_id()); });
}

KIVO_API void KIVO_CALL GetHostName(char* buffer, int32_t length) {
  guarded("GetHostName", [&] {
    // Must come before the cast below: a length of -1 would become a huge size_t, and strncpy
    // would pad with zeros far beyond the buffer.
    if (length <= 0) return;
    const std::string name = runtime::host_name_state();
    std::strncpy(buffer, name.c_str(), static_cast<std::size_t>(length));
  });
}

KIVO_API void KIVO_CALL SetHostName(const char* name) {
  guarded("SetHostName", [&] {
    // Compares with Unknown itself instead of using driving_allowed, so any other host id is
    // refused.
    if (utils::host_id() != utils::HostId::Unknown) {
      log::warn("SetHostName() can only be called on an unknown host");
      return;
    }
    // The name is copied into a string here, so the caller may reuse its buffer afterwards. A null
    // name sets an empty one.
    runtime::set_host_name_state(std::string(input(name)));
  });
}

KIVO_API void KIVO_CALL Log(const char* text) {
  // Tested first so that a disabled level costs neither the UTF-8 check nor a record.
  if (!log::enabled(log::Level::Info)) return;
  guarded("Log", [&] { log::record(log::Level::Info, kSdkTarget, input(text)); });
}

KIVO_API void KIVO_CALL TriggerEvent(const char* name, const char* data) {
  // Both pointers go on as they are, not through input(), which would make null data look the same
  // as an empty string.
  guarded("TriggerEvent", [&] { runtime::trigger_event(name, data); });
}

KIVO_API void KIVO_CALL RuntimeInit(void) {
  guarded("RuntimeInit", [] {
    if (!driving_allowed("RuntimeInit")) return;
    runtime::Runtime* record = runtime::runtime();
    // Both conditions are needed for a refusal: with self-hosting enabled but the runtime not yet
    // initialised, the call goes ahead.
    if (config::enable_self_host() && runtime::initialized()) {
      log::error(
          "RuntimeInit() can not be called while the self-hosted runtime is active! To disable "
          "the self-hosted runtime open .config/kivo.ini, set \"EnableSelfHost\" to false and "
          "restart the host.");
      return;
    }
    // Restarts the clock that RuntimeNextTick(0, 0) measures with. This happens before the scripts
    // start, so time spent in the boot scripts and in initialisation counts towards the first
    // measured step.
    if (record) {
      record->total_time = 0;
      record->last_tick = std::chrono::steady_clock::now();
    }
    // Boot scripts run before the runtime starts or reloads, and again on every accepted call,
    // provided JavaScript is allowed.
    if (config::allow_js()) runtime::run_boot_scripts();
    runtime::init_or_reload();
  });
}

KIVO_API void KIVO_CALL RuntimeNextTick(uint32_t time_ms, int32_t step_ms) {
  guarded("RuntimeNextTick", [&] {
    if (!driving_allowed("RuntimeNextTick")) return;
    runtime::Runtime* record = runtime::runtime();
    // The record is dereferenced further down for the measured clock, so a missing one is refused
    // just like an uninitialised runtime.
    if (!runtime::initialized() || !record) {
      log::error("Runtime has not been initialized yet. Call RuntimeInit() first.");
      return;
    }
    // The self-host thread already drives the runtime; a second driver would run the script
    // passes on two threads at once.
    if (config::enable_self_host()) {
      log::error("RuntimeNextTick() can not be called while the self-hosted runtime is active!");
      return;
    }
    // One non-zero argument is enough to select the host's clock. The measured clock is not
    // advanced here, so a later (0, 0) call covers all the time since the last measured tick or
    // RuntimeInit.
    if (time_ms != 0 || step_ms != 0) {
      runtime::tick(time_ms, step_ms);
      return;
    }
    // The steady clock does not jump when the system time is changed, so the elapsed time cannot
    // be negative.
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - record->last_tick;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    // Whole seconds and the rest are converted separately and fractions of a millisecond dropped:
    // 1.0167 s gives 1 * 1000 + 16 = 1016.
    const auto elapsed_ms = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(seconds.count()) * 1000u +
        static_cast<std::uint64_t>(nanos.count()) / 1000000u);  // wraps at 32 bits
    // The tick gets the total from before this step: after RuntimeInit, a first step of 16 ms runs
    // with time 0 and the next one with time 16. If tick throws, neither total nor last_tick
    // moves, so the next step covers this time again.
    runtime::tick(record->total_time, static_cast<std::int32_t>(elapsed_ms));
    record->total_time += elapsed_ms;
    record->last_tick = now;
  });
}

// A result of 0 can mean an empty list or an exception that was logged; the same holds for the
// JavaScript count.
KIVO_API int32_t KIVO_CALL GetNumberOfActiveCSScripts(void) {
  return guarded("GetNumberOfActiveCSScripts", [] { return runtime::cs_script_count(); });
}

KIVO_API int32_t KIVO_CALL GetNumberOfActiveJSScripts(void) {
  return guarded("GetNumberOfActiveJSScripts", [] { return runtime::js_script_count(); });
}

// The four On... exports each add to a separate runtime list. No export takes a callback out
// again, so the plug-in's code must stay loaded while the runtime may call it.
KIVO_API void KIVO_CALL OnBeforeScripts(KivoTickCallback callback) {
  guarded("OnBeforeScripts", [&] { runtime::before_scripts_callbacks().add(callback); });
}

KIVO_API void KIVO_CALL OnAfterScripts(KivoTickCallback callback) {
  guarded("OnAfterScripts", [&] { runtime::after_scripts_callbacks().add(callback); });
}

KIVO_API void KIVO_CALL OnRuntimeInit(KivoInitCallback callback) {
  guarded("OnRuntimeInit", [&] { runtime::runtime_init_callbacks().add(callback); });
}

KIVO_API void KIVO_CALL OnShowTextBox(KivoShowTextBoxCallback callback) {
  guarded("OnShowTextBox", [&] { runtime::show_text_box_callbacks().add(callback); });
}

KIVO_API void KIVO_CALL RegisterCommand(const char* name, KivoCommandHandler handler, const char* permission) {
  guarded("RegisterCommand", [&] {
    // When both are null, the message names only the first: a null name is reported before a null
    // handler, and RegisterLoader does the same with its glob.
    if (!name || !handler) {
      log::error("RegisterCommand: the {} is null", name ? "handler" : "name");
      return;
    }
    std::optional<std::string_view> token;
    // Null permission leaves the token unset, which differs from an empty one; text that is not
    // valid UTF-8 gives a token that is set but empty.
    if (permission) token = input(permission);
    // The cast hides a mismatch from the compiler, so a change to KivoCommandHandler's signature
    // or calling convention must be made in PluginCommandHandler too.
    runtime::register_plugin_command(input(name), reinterpret_cast<runtime::PluginCommandHandler>(handler), token);
  });
}

KIVO_API void KIVO_CALL RegisterLoader(const char* glob, KivoLoader loader) {
  guarded("RegisterLoader", [&] {
    if (!glob || !loader) {
      log::error("RegisterLoader failed: the {} is null", glob ? "loader" : "glob");
      return;
    }
    // The loader is passed without a cast, so here the compiler does check the two function types
    // against each other.
    runtime::register_plugin_loader(input(glob), loader);
  });
}

// A null context yields 0, which a handler cannot tell from a real argument of 0; only the log
// shows the difference.
KIVO_API int32_t KIVO_CALL GetIntParam(KivoContext* context) {
  return guarded("GetIntParam", [&]() -> int32_t {
    void* script = script_of(context, "GetIntParam");
    return script ? runtime::record::get_int_param(script) : 0;
  });
}

KIVO_API float KIVO_CALL GetFloatParam(KivoContext* context) {
  return guarded("GetFloatParam", [&]() -> float {
    void* script = script_of(context, "GetFloatParam");
    return script ? runtime::record::get_float_param(script) : 0.0f;
  });
}

KIVO_API void KIVO_CALL GetStringParam(KivoContext* context, char* buffer, int32_t size) {
  guarded("GetStringParam", [&] {
    // With a null context the buffer is not touched, not even to write a NUL.
    if (void* script = script_of(context, "GetStringParam")) runtime::record::get_string_param(script, buffer, size);
  });
}

KIVO_API void KIVO_CALL SetIntParam(KivoContext* context, int32_t value) {
  guarded("SetIntParam", [&] {
    if (void* script = script_of(context, "SetIntParam")) runtime::record::set_int_param(script, value);
  });
}

KIVO_API void KIVO_CALL SetFloatParam(KivoContext* context, float value) {
  guarded("SetFloatParam", [&] {
    if (void* script = script_of(context, "SetFloatParam")) runtime::record::set_float_param(script, value);
  });
}

KIVO_API void KIVO_CALL SetStringParam(KivoContext* context, const char* text) {
  guarded("SetStringParam", [&] {
    // Null text is passed on as an empty string, not refused.
    if (void* script = script_of(context, "SetStringParam")) runtime::record::set_string_param(script, input(text));
  });
}

KIVO_API uint8_t KIVO_CALL IsEndOfArguments(KivoContext* context) {
  return guarded("IsEndOfArguments", [&]() -> uint8_t {
    void* script = script_of(context, "IsEndOfArguments");
    // Reads as (script && end) ? 1 : 0, so a null context reports that the list has not ended.
    return script && runtime::record::is_end_of_arguments(script) ? 1 : 0;
  });
}

KIVO_API void KIVO_CALL UpdateCompareFlag(KivoContext* context, uint8_t flag) {
  guarded("UpdateCompareFlag", [&] {
    // Any non-zero flag counts as true, not just 1.
    if (void* script = script_of(context, "UpdateCompareFlag")) runtime::record::update_compare_flag(script, flag != 0);
  });
}

KIVO_API void KIVO_CALL ResolvePath(const char* path, char* buffer) {
  guarded("ResolvePath", [&] {
    // The current script's file is handed over along with the path, so the result can depend on
    // which script is running when the plug-in calls.
    write_path(utils::resolve_path(input(path), runtime::current_script_file()), buffer);
  });
}

KIVO_API uint32_t KIVO_CALL GetSymbolAddress(const char* name) {
  return guarded("GetSymbolAddress", [&]() -> uint32_t {
    // Both a missing source and an unknown name return 0, but only the missing source is logged
    // here.
    const gps::SymbolSource* source = gps::symbol_source();
    if (!source) {
      log::error("GetSymbolAddress failed: No locator is available");
      return 0;
    }
    // The name as the table has it: plug-ins resolve "*" places themselves.
    return source->get(input(name)).value_or(0);
  });
}

}  // extern "C"
