// kivo-host: a standalone host. It loads kivo_vesk.asi through the system's library loader and
// drives it as an unknown host through the SDK, for a number of frames, over the working
// directory (which holds the KIVO folder). See `kUsage` for the command line.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log_tail.h"
#include "platform/platform.h"
#include "test_targets.h"
#include "sdk/sdk.h"

#ifndef _WIN32
#include <atomic>
// The keys `--key` holds down, exported by name: the runtime's Linux key-state stand-in reads
// this table (on Windows the keyboard is real).
extern "C" __attribute__((visibility("default"))) std::atomic<unsigned char> kivo_key_states[256];
std::atomic<unsigned char> kivo_key_states[256];
#endif

namespace host = kivo::host;

namespace {

constexpr const char* kUsage =
    "usage: kivo-host [options]\n"
    "Runs the scripts in the KIVO folder of the working directory as a game would: frames of\n"
    "16 ms in real time, 600 of them (about 10 seconds), the runtime's log shown as it is written.\n"
    "Ctrl+C ends the run early.\n"
    "  --runtime PATH       the runtime library (default: kivo_vesk.asi beside this program)\n"
    "  --frames N           frames to run (default 600)\n"
    "  --frame-ms F         frame time in ms (default 16); each frame takes it in real time\n"
    "  --instant            run frames back to back, without waiting for their time (tests)\n"
    "  --measure            let the runtime measure time: pass (0, 0), sleep F ms per frame\n"
    "  --sleep-ms S         sleep S ms of real time before each frame instead of taking the\n"
    "                       frame time (the given clock is kept)\n"
    "  --event I:NAME[:DATA]  trigger an event just before frame I (repeatable); DATA is JSON,\n"
    "                       e.g. --event '60:greeting:{\"who\":\"modder\"}'\n"
    "  --init-at I          call RuntimeInit again just before frame I (repeatable)\n"
    "  --no-init            never call RuntimeInit\n"
    "  --key I:VK:down|up   set a key's state before frame I (repeatable; no-op on Windows)\n"
    "  --idle-seconds S     stay alive S seconds after the last frame\n"
    "  --until-no-scripts   stop early after a frame that ends with no JavaScript script left\n"
    "                       (scripts still loading or being transpiled count as alive)\n"
    "  --no-echo            do not copy the runtime's log (kivo_vesk.log) to standard output\n"
    "  --trace-ticks        print \"init\" and \"tick TIME STEP\" for every runtime init and frame\n"
    "  --no-text-box        leave showTextBox to the host (which has none) instead of printing\n"
    "                       \"[text box] TEXT\"\n"
    "  --edit I:PATH=TEXT   write TEXT to PATH (relative to the working directory, folders made\n"
    "                       as needed) just before frame I (repeatable)\n"
    "  --remove I:PATH      delete PATH just before frame I (repeatable)\n"
    "  --test-targets FILE  write the addresses of this program's test functions and data (for\n"
    "                       scripts that test memory access and native calls) as JSON to FILE\n"
    "exit status:\n"
    "  0  the run ended and no script ended with an error\n"
    "  1  a script ended with an error: an uncaught exception, a failed start or load, or a\n"
    "     time-out (game commands fail on this host with Error lines; they count only when\n"
    "     the script leaves the error uncaught)\n"
    "  2  the command line is wrong\n"
    "  3  the runtime could not be loaded, or refuses to be driven (a host manifest in\n"
    "     KIVO/.config/manifest.json naming a game)\n"
    "A runtime set to drive itself (EnableSelfHost=1 in KIVO/.config/kivo.ini) is left to its\n"
    "own frames: kivo-host only keeps it running for the run's length.\n";

// The exit statuses kUsage lists.
constexpr int kScriptError = 1;
constexpr int kUsageError = 2;
constexpr int kNoRuntime = 3;

struct Event {
  std::string name;
  std::optional<std::string> data;
};

struct KeyChange {
  int key;
  bool down;
};

// A file changed under the running runtime, for its watcher: text to write, or none to delete.
struct FileChange {
  std::string path;
  std::optional<std::string> text;
};

struct Options {
  std::optional<std::string> runtime;
  std::optional<std::string> test_targets;
  std::uint32_t frames = 600;
  std::uint32_t frame_ms = 16;
  std::uint32_t sleep_ms = 0;
  bool measure = false;
  bool instant = false;
  bool echo = true;
  bool help = false;
  bool init = true;
  bool trace_ticks = false;
  bool text_box = true;
  bool until_no_scripts = false;
  double idle_seconds = 0;
  std::multimap<std::uint32_t, Event> events;
  std::multimap<std::uint32_t, bool> inits;
  std::multimap<std::uint32_t, KeyChange> keys;
  std::multimap<std::uint32_t, FileChange> files;
};

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "I:rest" -> (I, rest)
std::optional<std::pair<std::uint32_t, std::string_view>> split_frame(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto frame = parse_number<std::uint32_t>(text.substr(0, colon));
  if (!frame) return std::nullopt;
  return std::pair{*frame, text.substr(colon + 1)};
}

// The options that take a value.
const std::set<std::string_view> kValued = {"--runtime", "--test-targets", "--frames", "--frame-ms",
                                            "--sleep-ms", "--idle-seconds", "--init-at", "--event",
                                            "--edit", "--remove", "--key"};

// Takes the value of one of kValued's options; false when it is not one the option takes.
bool apply_value(Options& options, std::string_view arg, std::string_view value) {
  if (arg == "--runtime") {
    options.runtime = std::string(value);
  } else if (arg == "--test-targets") {
    options.test_targets = std::string(value);
  } else if (arg == "--frames" || arg == "--frame-ms" || arg == "--sleep-ms") {
    auto number = parse_number<std::uint32_t>(value);
    if (!number) return false;
    (arg == "--frames" ? options.frames : arg == "--frame-ms" ? options.frame_ms : options.sleep_ms) = *number;
  } else if (arg == "--idle-seconds") {
    auto number = parse_number<std::uint32_t>(value);
    if (!number) return false;
    options.idle_seconds = *number;
  } else if (arg == "--init-at") {
    auto frame = parse_number<std::uint32_t>(value);
    if (!frame) return false;
    options.inits.emplace(*frame, true);
  } else if (arg == "--event") {
    auto split = split_frame(value);
    if (!split) return false;
    const auto [frame, rest] = *split;
    const auto colon = rest.find(':');
    Event event{std::string(rest.substr(0, colon)), std::nullopt};
    if (colon != std::string_view::npos) event.data = std::string(rest.substr(colon + 1));
    options.events.emplace(frame, std::move(event));
  } else if (arg == "--edit" || arg == "--remove") {
    auto split = split_frame(value);
    if (!split) return false;
    const auto [frame, rest] = *split;
    FileChange change{std::string(rest), std::nullopt};
    if (arg == "--edit") {
      const auto equals = rest.find('=');
      if (equals == std::string_view::npos) return false;
      change = {std::string(rest.substr(0, equals)), std::string(rest.substr(equals + 1))};
    }
    options.files.emplace(frame, std::move(change));
  } else if (arg == "--key") {
    auto split = split_frame(value);
    if (!split) return false;
    const auto [frame, rest] = *split;
    const auto colon = rest.find(':');
    auto key = parse_number<int>(rest.substr(0, colon));
    const std::string_view state = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (!key || (state != "down" && state != "up")) return false;
    options.keys.emplace(frame, KeyChange{*key, state == "down"});
  }
  return true;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    std::optional<std::string_view> v;
    if (arg == "--measure") {
      options.measure = true;
    } else if (arg == "--instant") {
      options.instant = true;
    } else if (arg == "--no-echo") {
      options.echo = false;
    } else if (arg == "--no-init") {
      options.init = false;
    } else if (arg == "--trace-ticks") {
      options.trace_ticks = true;
    } else if (arg == "--no-text-box") {
      options.text_box = false;
    } else if (arg == "--until-no-scripts") {
      options.until_no_scripts = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (!kValued.contains(arg)) {
      std::fprintf(stderr, "kivo-host: unknown option %s\n", argv[i]);
      return std::nullopt;
    } else if (!(v = value())) {
      std::fprintf(stderr, "kivo-host: %s needs a value\n", argv[i]);
      return std::nullopt;
    } else if (!apply_value(options, arg, *v)) {
      std::fprintf(stderr, "kivo-host: %s cannot take the value \"%s\"\n", argv[i - 1], argv[i]);
      return std::nullopt;
    }
  }
  return options;
}

struct Runtime {
  decltype(&RuntimeInit) init = nullptr;
  decltype(&RuntimeNextTick) next_tick = nullptr;
  decltype(&TriggerEvent) trigger_event = nullptr;
  decltype(&GetNumberOfActiveJSScripts) js_scripts = nullptr;
};

// Set by the runtime's init callback: RuntimeInit returns without starting anything when the
// runtime refuses to be driven.
bool g_init_ran = false;
void KIVO_CALL note_init() { g_init_ran = true; }

// Ctrl+C ends the run after the frame in progress, so the runtime still shuts down in order.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) {
  g_interrupted = 1;
  // A second Ctrl+C ends the process at once.
  std::signal(SIGINT, SIG_DFL);
}

// Lives until the process ends: the runtime writes its last records ("Exit") from its own
// shut-down at process exit, after main has returned.
host::LogTail* g_log = nullptr;
void drain_log_at_exit() {
  if (g_log) g_log->poll();
}

// Registered through the SDK like a plug-in's callbacks; they run on the driving thread.
void KIVO_CALL print_tick(std::uint32_t time_ms, std::int32_t step_ms) {
  std::printf("tick %u %d\n", time_ms, step_ms);
  std::fflush(stdout);
}
void KIVO_CALL print_init() {
  std::printf("init\n");
  std::fflush(stdout);
}
// This host's text box: scripts' showTextBox texts on standard output.
void KIVO_CALL print_text_box(const char* text) {
  std::printf("[text box] %s\n", text);
  std::fflush(stdout);
}

void change_file(const FileChange& change) {
  const std::filesystem::path path = std::filesystem::u8path(change.path);
  std::error_code error;
  if (!change.text) {
    std::filesystem::remove(path, error);
  } else {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << *change.text;
  }
  std::printf("changed %s\n", change.path.c_str());
  std::fflush(stdout);
}

template <typename Function>
Function symbol(kivo::platform::LibraryHandle library, const char* name) {
  return reinterpret_cast<Function>(kivo::platform::library_symbol(library, name));
}

// On a custom or unknown host the one reason to refuse RuntimeInit is the self-hosted runtime.
bool drives_itself(kivo::platform::LibraryHandle library) {
  const auto host_id = symbol<decltype(&GetHostId)>(library, "GetHostId");
  return host_id && host_id() >= 254;
}

std::string why_refused(kivo::platform::LibraryHandle library, host::LogTail& log, int errors_before) {
  const auto host_id = symbol<decltype(&GetHostId)>(library, "GetHostId");
  const auto host_name = symbol<decltype(&GetHostName)>(library, "GetHostName");
  const std::int32_t id = host_id ? host_id() : 0;
  if (id >= 1 && id <= 253 && host_name) {
    char name[64] = {};
    host_name(name, sizeof name - 1);
    // A known game drives the runtime through its hooks; the SDK drivers are refused there.
    return std::string("it runs as the game \"") + name +
           "\" (named by KIVO/.config/manifest.json or by this program's file name), which drives "
           "it itself; remove \"host\" from the manifest, or name a host that is no game, to run "
           "the scripts here";
  }
  log.poll();
  if (log.errors() > errors_before && log.last_error()) return *log.last_error();
  return "RuntimeInit started nothing (see kivo_vesk.log)";
}

// Sleeps until `until`, or less when Ctrl+C comes.
void sleep_until(std::chrono::steady_clock::time_point until) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (!g_interrupted) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  if (options->test_targets && !write_test_targets(*options->test_targets)) {
    std::fprintf(stderr, "kivo-host: cannot write %s\n", options->test_targets->c_str());
    return kNoRuntime;
  }

  std::filesystem::path library_path;
  if (options->runtime) {
    library_path = *options->runtime;
  } else {
    auto self = kivo::platform::executable_path();
    library_path = (self ? self->parent_path() : std::filesystem::path()) / "kivo_vesk.asi";
  }
  // Before the library is loaded: its shut-down, which writes the log's last records, is
  // registered for process exit when it loads, and runs before what was registered earlier.
  g_log = new host::LogTail(options->echo ? stdout : nullptr);
  std::atexit(drain_log_at_exit);
  // A file system may keep times in 2-second steps.
  const auto loading_since = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
  // Loading the library runs the runtime's start-up.
  auto library = kivo::platform::load_library(library_path);
  if (!library) {
    std::fprintf(stderr, "kivo-host: cannot load %s: %s\n", library_path.string().c_str(),
                 library.error().message.c_str());
    return kNoRuntime;
  }
  Runtime runtime{symbol<decltype(&RuntimeInit)>(*library, "RuntimeInit"),
                  symbol<decltype(&RuntimeNextTick)>(*library, "RuntimeNextTick"),
                  symbol<decltype(&TriggerEvent)>(*library, "TriggerEvent"),
                  symbol<decltype(&GetNumberOfActiveJSScripts)>(*library, "GetNumberOfActiveJSScripts")};
  const auto directory_path = symbol<decltype(&GetDirectoryPath)>(*library, "GetDirectoryPath");
  if (!runtime.init || !runtime.next_tick || !runtime.trigger_event || !runtime.js_scripts || !directory_path) {
    std::fprintf(stderr, "kivo-host: %s lacks the driver exports\n", library_path.string().c_str());
    return kNoRuntime;
  }

  host::LogTail& log = *g_log;
  {
    // The export writes a full path without a bound.
    std::vector<char> config_dir(32768);
    directory_path(1, config_dir.data());
    if (!log.open(host::log_candidates(std::filesystem::u8path(config_dir.data())), loading_since) &&
        options->echo)
      std::fprintf(stderr, "kivo-host: the runtime's log was not found; it is not shown here\n");
  }
  log.poll();
  if (options->echo) log.start();

  if (options->trace_ticks) {
    auto on_before = symbol<decltype(&OnBeforeScripts)>(*library, "OnBeforeScripts");
    auto on_init = symbol<decltype(&OnRuntimeInit)>(*library, "OnRuntimeInit");
    if (on_before && on_init) {
      on_before(print_tick);
      on_init(print_init);
    }
  }
  if (auto on_init = symbol<decltype(&OnRuntimeInit)>(*library, "OnRuntimeInit")) on_init(note_init);

  if (options->text_box) {
    if (auto on_show = symbol<decltype(&OnShowTextBox)>(*library, "OnShowTextBox")) on_show(print_text_box);
  }

  std::signal(SIGINT, on_interrupt);
  bool self_hosted = false;
  if (options->init) {
    // What start-up wrote is not the scripts' doing.
    log.poll();
    log.count_script_errors();
    const int errors_before = log.errors();
    runtime.init();
    if (!g_init_ran && drives_itself(*library)) {
      // Its own thread runs the frames; each of ours would only be refused with an Error line.
      self_hosted = true;
      std::fprintf(stderr,
                   "kivo-host: the runtime drives itself (EnableSelfHost in KIVO/.config/kivo.ini): "
                   "kivo-host sends it no frames and only keeps it running\n");
    } else if (!g_init_ran) {
      log.stop();
      std::fprintf(stderr, "kivo-host: the runtime refuses to be driven: %s\n",
                   why_refused(*library, log, errors_before).c_str());
      return kNoRuntime;
    }
  }
  // Frames take their time unless told otherwise: scripts wait in real time, as in a game.
  const bool paced = !options->instant && !options->measure && options->sleep_ms == 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t frame = 1; frame <= options->frames && !g_interrupted; ++frame) {
    if (options->init) {
      for (auto [at, end] = options->inits.equal_range(frame); at != end; ++at) runtime.init();
    }
    for (auto [at, end] = options->files.equal_range(frame); at != end; ++at) change_file(at->second);
    for (auto [at, end] = options->keys.equal_range(frame); at != end; ++at)
      kivo::platform::set_key_state(at->second.key, at->second.down);
    for (auto [at, end] = options->events.equal_range(frame); at != end; ++at) {
      const Event& event = at->second;
      runtime.trigger_event(event.name.c_str(), event.data ? event.data->c_str() : nullptr);
    }
    if (options->sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options->sleep_ms));
    if (options->measure) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options->frame_ms));
      if (!self_hosted) runtime.next_tick(0, 0);
    } else if (!self_hosted) {
      runtime.next_tick(frame * options->frame_ms, static_cast<std::int32_t>(options->frame_ms));
    }
    if (options->until_no_scripts && runtime.js_scripts() == 0) break;
    // On a schedule from the start, so frames that ran long are caught up with.
    if (paced) sleep_until(started + std::chrono::milliseconds(std::uint64_t{frame} * options->frame_ms));
  }
  if (options->idle_seconds > 0)
    sleep_until(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(options->idle_seconds)));
  log.stop();
  log.poll();
  // The runtime's shut-down runs at process exit; what it logs then does not change the status.
  return log.script_errors() > 0 ? kScriptError : 0;
}
