// substitute-game: a test program that is GTA III or San Andreas as far as the runtime can tell.
// Copied under the game's executable name (gta3, gta_sa), it lays out machine code and data at
// the game's real addresses, loads kivo_vesk.asi from its own folder as an ASI loader does, and
// runs the game's frame: the frame function, the scripts' step through CRunningScript::Process
// and the real call of ProcessOneCommand, the command ranges at their addresses. Its own script
// (bytecode in the game's form, run by the test engine) waits and counts each frame; with
// --script a second one, read from a file, runs beside it.
//
// On stdout, after the runtime has started: "patched NAME" for each of the game's functions and
// call sites whose code the runtime rewrote. Then one line per frame,
// "frame N time T paused P counter C pressed K"; help messages as "help: TEXT"; "scripts init"
// each time the game starts its scripts; "changed PATH" for each --edit, --copy and --remove;
// after the last frame "globals A B C D", the global variables 4 to 7 (free for --script).
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "game/address_space.h"
#include "game/code_writer.h"
#include "game/game_facts.h"
#include "game/session.h"
#include "host_engine/host_engine.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <atomic>
// The keys `--key` holds down, exported by name: the runtime's Linux key-state stand-in reads
// this table (on Windows the keyboard is real).
extern "C" __attribute__((visibility("default"))) std::atomic<unsigned char> kivo_key_states[256];
std::atomic<unsigned char> kivo_key_states[256];
#endif

namespace {

using namespace kivo::test;
using namespace kivo::test::game;

constexpr const char* kUsage =
    "usage: gta3|gta_sa [options]   (the game is chosen by this program's file name)\n";

template <typename T>
T* at(std::uint32_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

template <typename F>
std::uintptr_t address_of(F* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

// ---- the game's side of the frame ---------------------------------------------------------

struct Game {
  const GameFacts* facts = nullptr;
  Engine* engine = nullptr;
};
Game g_game;

void scripts_init() { start_own_scripts(*g_game.engine); }

void scripts_process() { g_game.engine->run_frame(); }

// GTA III's first step of the frame: nothing of the game's world is simulated here.
void before_game_step() {}

// CText: wide texts on GTA III, narrow on San Andreas; the object itself holds nothing.
struct CText {};
CText g_the_text;

const void* KIVO_TEST_THISCALL text_get(void* self, const char* key) {
  if (g_game.facts->game == kivo::test::Game::Sa) return narrow_text(key);
  return wide_text(key);
}

// cdecl, as the games': GTA III passes (wide text, quick), San Andreas (text, quick, permanent,
// add to brief); the caller clears the arguments, so the first is all that is read here.
void set_help_message(const void* text) {
  if (text == nullptr) return;
  if (g_game.facts->game == kivo::test::Game::Sa) {
    show_help(static_cast<const char*>(text));
  } else {
    show_help(static_cast<const char16_t*>(text));
  }
}

// PRINT_HELP as a game does it: the text looked up by key, then handed to the HUD, both through
// the game's addresses (where the runtime may have hooked them).
void print_help(const std::string& key) {
  using TextGet = const void*(KIVO_TEST_THISCALL*)(void*, const char*);
  using SetHelp = void (*)(const void*, bool, bool, bool);
  const void* text = reinterpret_cast<TextGet>(g_game.facts->text_get)(&g_the_text, key.c_str());
  reinterpret_cast<SetHelp>(g_game.facts->set_help_message)(text, false, false, false);
}

void press_key(int key) { kivo::platform::set_key_state(key, true); }

// ---- the layout -----------------------------------------------------------------------------

struct Span {
  std::uint32_t start, end;
};

// The pages the game's code and data take, merged where they touch: only these are mapped, so
// the system's own allocations between them (a Windows process has some at low addresses) stay
// where they are.
std::vector<Span> image_spans(const GameFacts& f) {
  std::vector<Span> spans = {{f.script_space, f.script_space + kScriptSpaceSize},
                             {f.script_params, f.script_params + kScriptParamCells * 4}};
  const std::uint32_t addresses[] = {
      f.script_space_operand, f.on_a_mission_flag, f.time_ms, f.time_step, f.user_pause,
      f.code_pause, f.game_process, f.before_game_step, f.scripts_init, f.scripts_process,
      f.scripts_process_call, f.running_script_process, f.one_command_call,
      f.process_one_command, f.collect_parameters, f.store_parameters,
      f.pointer_to_script_variable, f.read_text_label, f.text_get, f.set_help_message};
  for (std::uint32_t a : addresses) {
    if (a != 0) spans.push_back({a, a + 0x100});  // room for the code or data there
  }
  for (int r = 0; r < f.ranges; ++r) spans.push_back({f.process_commands[r], f.process_commands[r] + 0x100});
  for (Span& s : spans) s = {s.start & ~0xFFFu, (s.end + 0xFFFu) & ~0xFFFu};
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.start < b.start; });
  std::vector<Span> merged;
  for (Span s : spans) {
    if (!merged.empty() && s.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// What the runtime may rewrite: the first bytes of each function, the operands of the calls.
struct Watched {
  std::string name;
  std::uint32_t address;
  std::array<std::uint8_t, 5> bytes{};
};

std::vector<Watched> watched_places(const GameFacts& f) {
  std::vector<Watched> places = {
      {"CRunningScript::ProcessOneCommand", f.process_one_command},
      {"CRunningScript::CollectParameters", f.collect_parameters},
      {"CRunningScript::StoreParameters", f.store_parameters},
      {"CRunningScript::GetPointerToScriptVariable", f.pointer_to_script_variable},
      {"CRunningScript::ReadTextLabelFromScript", f.read_text_label},
      {"CText::Get", f.text_get},
      {"CHud::SetHelpMessage", f.set_help_message},
      {"CTheScripts::Init", f.scripts_init},
      {"CTheScripts::Process", f.scripts_process},
      {"CRunningScript::Process", f.running_script_process},
      {"CGame::Process", f.before_game_step != 0 ? f.before_game_step : f.game_process},
      {"the game's frame", f.before_game_step != 0 ? f.game_process : 0},
      {"the call of CTheScripts::Process", f.scripts_process_call},
      {"the call of CRunningScript::ProcessOneCommand", f.one_command_call},
  };
  for (int r = 0; r < f.ranges; ++r) {
    places.push_back({fmt::format("CRunningScript::ProcessCommands{}To{}", r * 100, r * 100 + 99),
                      f.process_commands[r]});
  }
  std::erase_if(places, [](const Watched& w) { return w.address == 0; });
  for (Watched& w : places) std::memcpy(w.bytes.data(), at<std::uint8_t>(w.address), w.bytes.size());
  return places;
}

std::vector<std::string> lay_out_code(const GameFacts& f, const Engine& engine) {
  CodeWriter code(f.time_ms);
  const kivo::hooks::HostFunctions own = engine.host_interface().functions;

  // The functions the runtime calls or hooks, each reaching its implementation.
  code.forward(f.process_one_command, own.process_one_command);
  for (int r = 0; r < f.ranges; ++r) code.forward(f.process_commands[r], own.process_commands[r]);
  code.forward(f.collect_parameters, own.collect_parameters);
  code.forward(f.store_parameters, own.store_parameters);
  code.forward(f.pointer_to_script_variable, own.pointer_to_script_variable);
  if (f.read_text_label != 0) code.forward(f.read_text_label, own.read_text_label);
  code.forward(f.text_get, address_of(&text_get));
  code.forward(f.set_help_message, address_of(&set_help_message));
  code.forward(f.scripts_process, address_of(&scripts_process));
  if (f.before_game_step != 0) code.forward(f.before_game_step, address_of(&before_game_step));

  // CTheScripts::Init: its code holds the script space's address as an operand
  // (mov edi, offset ScriptSpace), where the runtime reads it.
  {
    auto init = code.at(f.scripts_init);
    init.enter(Prologue::FramePointer);
    while (init.pc() < f.script_space_operand - 2) init.bytes({0x90});
    init.bytes({0x57, 0xBF}).u32(f.script_space).bytes({0x5F});
    init.leave(Prologue::FramePointer).jmp(static_cast<std::uint32_t>(address_of(&scripts_init)));
    init.finish();
  }

  // CRunningScript::Process (thiscall): one command of the script, through the real call of
  // ProcessOneCommand. Its frame keeps that call 16-byte aligned, as the i386 Linux ABI the
  // runtime is built for there expects (Windows promises 4 bytes; that build realigns).
  {
    auto process = code.at(f.running_script_process);
    process.bytes({0x55, 0x8B, 0xEC, 0x56, 0x8B, 0xF1, 0x83, 0xEC, 0x04});  // esi = this
    if (f.one_command_call != 0) process.jump_ahead_to(f.one_command_call - 2);
    process.bytes({0x8B, 0xCE}).call(f.process_one_command);                // ecx = this
    process.bytes({0x83, 0xC4, 0x04, 0x5E, 0x5D, 0xC3});
    process.finish();
  }

  // The frame function. GTA III: the hooked first step, then the scripts. San Andreas: the
  // scripts through the call the runtime redirects, far into the function.
  {
    auto frame = code.at(f.game_process);
    frame.bytes({0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x08});  // keeps calls 16-byte aligned
    if (f.before_game_step != 0) frame.call(f.before_game_step);
    if (f.scripts_process_call != 0) {
      frame.jump_ahead_to(f.scripts_process_call);
    }
    frame.call(f.scripts_process);
    frame.bytes({0x8B, 0xE5, 0x5D, 0xC3});
    frame.finish();
  }
  return code.errors();
}

const GameFacts* facts_for(const std::filesystem::path& executable) {
  std::string stem = executable.stem().string();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (stem == kGta3.stem) return &kGta3;
  if (stem == kSa.stem) return &kSa;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    std::fputs(kOptionsUsage.data(), stderr);
    return 2;
  }
  auto self = kivo::platform::executable_path();
  const GameFacts* facts = self ? facts_for(*self) : nullptr;
  if (facts == nullptr) {
    std::fprintf(stderr, "substitute-game: run me as gta3 or gta_sa\n");
    return 2;
  }
  for (const Span span : image_spans(*facts)) {
    if (auto mapped = map_fixed(span.start, span.end - span.start); !mapped) {
      std::fprintf(stderr, "substitute-game: cannot lay out the game: %s\n", mapped.error().c_str());
      return 1;
    }
  }

  Engine engine(facts->game, Placement{
                                 .script_space = at<std::uint8_t>(facts->script_space),
                                 .script_params = at<std::uint32_t>(facts->script_params),
                                 .time_ms = at<std::uint32_t>(facts->time_ms),
                                 .time_step = at<float>(facts->time_step),
                                 .user_pause = at<std::uint8_t>(facts->user_pause),
                                 .code_pause = at<std::uint8_t>(facts->code_pause),
                                 .on_a_mission_flag = at<std::uint32_t>(facts->on_a_mission_flag),
                             });
  g_game = {facts, &engine};
  if (const auto errors = lay_out_code(*facts, engine); !errors.empty()) {
    for (const std::string& e : errors) std::fprintf(stderr, "substitute-game: %s\n", e.c_str());
    return 1;
  }
  std::array<ProcessCommandsFn, kivo::hooks::kCommandHundreds> routes{};
  for (int r = 0; r < facts->ranges; ++r) {
    routes[static_cast<std::size_t>(r)] = reinterpret_cast<ProcessCommandsFn>(
        static_cast<std::uintptr_t>(facts->process_commands[r]));
  }
  engine.route_commands(routes);
  engine.process_one_command_entry =
      reinterpret_cast<ProcessOneCommandFn>(static_cast<std::uintptr_t>(facts->running_script_process));
  engine.on_print_help(print_help);
  if (!prepare_own_scripts(*options)) return 2;
  *at<float>(facts->time_step) = options->time_step;

  const std::vector<Watched> watched = watched_places(*facts);

  // As an ASI loader: the runtime's start-up runs while it loads, over the laid-out game.
  const std::filesystem::path library_path = self->parent_path() / "kivo_vesk.asi";
  auto library = kivo::platform::load_library(library_path);
  if (!library) {
    std::fprintf(stderr, "substitute-game: cannot load %s: %s\n", library_path.string().c_str(),
                 library.error().message.c_str());
    return 1;
  }
  // Which of the game's places the runtime rewrote while it started (hooks, redirected calls).
  for (const Watched& w : watched) {
    if (std::memcmp(w.bytes.data(), at<std::uint8_t>(w.address), w.bytes.size()) != 0) {
      std::printf("patched %s\n", w.name.c_str());
    }
  }
  std::fflush(stdout);

  using VoidFn = void (*)();
  run_frames(*options, engine,
             GameFrame{.init = reinterpret_cast<VoidFn>(static_cast<std::uintptr_t>(facts->scripts_init)),
                       .frame = reinterpret_cast<VoidFn>(static_cast<std::uintptr_t>(facts->game_process)),
                       .time_ms = at<std::uint32_t>(facts->time_ms),
                       .user_pause = at<std::uint8_t>(facts->user_pause),
                       .press_key = &press_key});
  // The runtime's shut-down runs at process exit, with the layout still in place.
  return 0;
}
