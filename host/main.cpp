// kivo-host: a standalone host. It loads kivo_vesk.asi through the system's library loader and
// drives it as an unknown host through the SDK, for a number of frames, over the working
// directory (which holds the KIVO folder). See `usage` for the command line.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

namespace {

constexpr const char* kUsage =
    "usage: kivo-host [options]\n"
    "  --runtime PATH       the runtime library (default: kivo_vesk.asi beside this program)\n"
    "  --frames N           frames to run (default 60)\n"
    "  --frame-ms F         frame time in ms (default 16)\n"
    "  --measure            let the runtime measure time: pass (0, 0), sleep F ms per frame\n"
    "  --sleep-ms S         sleep S ms of real time before each frame (the given clock is kept)\n"
    "  --event I:NAME[:DATA]  trigger an event just before frame I (repeatable)\n"
    "  --init-at I          call RuntimeInit again just before frame I (repeatable)\n"
    "  --no-init            never call RuntimeInit\n"
    "  --key I:VK:down|up   set a key's state before frame I (repeatable; no-op on Windows)\n"
    "  --idle-seconds S     stay alive S seconds after the last frame\n"
    "  --until-no-scripts   stop early after a frame that ends with no JavaScript script left\n"
    "  --trace-ticks        print \"init\" and \"tick TIME STEP\" for every runtime init and frame\n"
    "  --no-text-box        leave showTextBox to the host (which has none) instead of printing\n"
    "                       \"[text box] TEXT\"\n"
    "  --edit I:PATH=TEXT   write TEXT to PATH (relative to the working directory, folders made\n"
    "                       as needed) just before frame I (repeatable)\n"
    "  --remove I:PATH      delete PATH just before frame I (repeatable)\n"
    "  --test-targets FILE  write the addresses of this program's test functions and data (for\n"
    "                       scripts that test memory access and native calls) as JSON to FILE\n";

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
  std::uint32_t frames = 60;
  std::uint32_t frame_ms = 16;
  std::uint32_t sleep_ms = 0;
  bool measure = false;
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
    } else if (arg == "--no-init") {
      options.init = false;
    } else if (arg == "--trace-ticks") {
      options.trace_ticks = true;
    } else if (arg == "--no-text-box") {
      options.text_box = false;
    } else if (arg == "--until-no-scripts") {
      options.until_no_scripts = true;
    } else if (arg == "--help" || arg == "-h") {
      return std::nullopt;
    } else if (!(v = value())) {
      std::fprintf(stderr, "kivo-host: %s needs a value\n", argv[i]);
      return std::nullopt;
    } else if (arg == "--runtime") {
      options.runtime = std::string(*v);
    } else if (arg == "--test-targets") {
      options.test_targets = std::string(*v);
    } else if (arg == "--frames" || arg == "--frame-ms" || arg == "--sleep-ms") {
      auto number = parse_number<std::uint32_t>(*v);
      if (!number) return std::nullopt;
      (arg == "--frames" ? options.frames : arg == "--frame-ms" ? options.frame_ms : options.sleep_ms) = *number;
    } else if (arg == "--idle-seconds") {
      auto number = parse_number<std::uint32_t>(*v);
      if (!number) return std::nullopt;
      options.idle_seconds = *number;
    } else if (arg == "--init-at") {
      auto frame = parse_number<std::uint32_t>(*v);
      if (!frame) return std::nullopt;
      options.inits.emplace(*frame, true);
    } else if (arg == "--event") {
      auto split = split_frame(*v);
      if (!split) return std::nullopt;
      const auto [frame, rest] = *split;
      const auto colon = rest.find(':');
      Event event{std::string(rest.substr(0, colon)), std::nullopt};
      if (colon != std::string_view::npos) event.data = std::string(rest.substr(colon + 1));
      options.events.emplace(frame, std::move(event));
    } else if (arg == "--edit" || arg == "--remove") {
      auto split = split_frame(*v);
      if (!split) return std::nullopt;
      const auto [frame, rest] = *split;
      FileChange change{std::string(rest), std::nullopt};
      if (arg == "--edit") {
        const auto equals = rest.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        change = {std::string(rest.substr(0, equals)), std::string(rest.substr(equals + 1))};
      }
      options.files.emplace(frame, std::move(change));
    } else if (arg == "--key") {
      auto split = split_frame(*v);
      if (!split) return std::nullopt;
      const auto [frame, rest] = *split;
      const auto colon = rest.find(':');
      auto key = parse_number<int>(rest.substr(0, colon));
      const std::string_view state = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
      if (!key || (state != "down" && state != "up")) return std::nullopt;
      options.keys.emplace(frame, KeyChange{*key, state == "down"});
    } else {
      std::fprintf(stderr, "kivo-host: unknown option %s\n", argv[i]);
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

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  if (options->test_targets && !write_test_targets(*options->test_targets)) {
    std::fprintf(stderr, "kivo-host: cannot write %s\n", options->test_targets->c_str());
    return 1;
  }

  std::filesystem::path library_path;
  if (options->runtime) {
    library_path = *options->runtime;
  } else {
    auto self = kivo::platform::executable_path();
    library_path = (self ? self->parent_path() : std::filesystem::path()) / "kivo_vesk.asi";
  }
  // Loading the library runs the runtime's start-up.
  auto library = kivo::platform::load_library(library_path);
  if (!library) {
    std::fprintf(stderr, "kivo-host: cannot load %s: %s\n", library_path.string().c_str(),
                 library.error().message.c_str());
    return 1;
  }
  Runtime runtime{symbol<decltype(&RuntimeInit)>(*library, "RuntimeInit"),
                  symbol<decltype(&RuntimeNextTick)>(*library, "RuntimeNextTick"),
                  symbol<decltype(&TriggerEvent)>(*library, "TriggerEvent"),
                  symbol<decltype(&GetNumberOfActiveJSScripts)>(*library, "GetNumberOfActiveJSScripts")};
  if (!runtime.init || !runtime.next_tick || !runtime.trigger_event || !runtime.js_scripts) {
    std::fprintf(stderr, "kivo-host: %s lacks the driver exports\n", library_path.string().c_str());
    return 1;
  }

  if (options->trace_ticks) {
    auto on_before = symbol<decltype(&OnBeforeScripts)>(*library, "OnBeforeScripts");
    auto on_init = symbol<decltype(&OnRuntimeInit)>(*library, "OnRuntimeInit");
    if (on_before && on_init) {
      on_before(print_tick);
      on_init(print_init);
    }
  }

  if (options->text_box) {
    if (auto on_show = symbol<decltype(&OnShowTextBox)>(*library, "OnShowTextBox")) on_show(print_text_box);
  }

  if (options->init) runtime.init();
  for (std::uint32_t frame = 1; frame <= options->frames; ++frame) {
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
      runtime.next_tick(0, 0);
    } else {
      runtime.next_tick(frame * options->frame_ms, static_cast<std::int32_t>(options->frame_ms));
    }
    if (options->until_no_scripts && runtime.js_scripts() == 0) break;
  }
  if (options->idle_seconds > 0)
    std::this_thread::sleep_for(std::chrono::duration<double>(options->idle_seconds));
  // The runtime's shut-down runs at process exit.
  return 0;
}
