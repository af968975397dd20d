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
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "game/address_space.h"
#include "game/code_writer.h"
#include "game/game_facts.h"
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
    "usage: gta3|gta_sa [options]   (the game is chosen by this program's file name)\n"
    "  --frames N          frames to run (default 10)\n"
    "  --init-at F         the game starts its scripts before frame F (repeatable; default 1)\n"
    "  --paused F          frame F is paused (repeatable)\n"
    "  --pause-from F      with --pause-frames K: frames F to F+K-1 are paused\n"
    "  --pause-frames K\n"
    "  --time-step X       CTimer::ms_fTimeStep (default 1.0)\n"
    "  --frame-ms N        how far the game clock moves per unpaused frame (default 20)\n"
    "  --key F:VK          hold key VK down from frame F on (repeatable; no-op on Windows); the\n"
    "                      game runs a second script counting the frames the first VK is down\n"
    "  --sleep-ms S        real time each frame takes at least, as a game's frame rate paces it\n"
    "  --script FILE       a second game script: FILE's bytecode at offset 0x1000 of the script\n"
    "                      space (its labels count from the space's start), started beside the\n"
    "                      first each time the game starts its scripts\n"
    "  --edit F:PATH=TEXT  write TEXT to PATH (relative to the working directory, folders made as\n"
    "                      needed) just before frame F (repeatable)\n"
    "  --copy F:PATH=FROM  write the bytes of the file FROM to PATH just before frame F\n"
    "                      (repeatable; for contents a command line cannot carry)\n"
    "  --remove F:PATH     delete PATH just before frame F (repeatable)\n";

// A change of a file between frames, as a user saving or deleting a script while the game runs.
struct FileChange {
  enum class Kind { Edit, Copy, Remove };
  Kind kind;
  std::string path;
  std::string text;  // the text (Edit) or the file to copy from (Copy)
};

struct Options {
  std::uint32_t frames = 10;
  std::set<std::uint32_t> inits;
  std::set<std::uint32_t> paused;
  std::optional<std::uint32_t> pause_from;
  std::uint32_t pause_frames = 0;
  float time_step = 1.0f;
  std::uint32_t frame_ms = 20;
  std::uint32_t sleep_ms = 0;
  std::multimap<std::uint32_t, int> keys;
  std::optional<std::string> script;
  std::multimap<std::uint32_t, FileChange> changes;
};

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view v = argv[++i];
    if (arg == "--time-step") {
      // from_chars for float is missing from some of the toolchains' libraries
      char* end = nullptr;
      const std::string text(v);
      options.time_step = std::strtof(text.c_str(), &end);
      if (end != text.c_str() + text.size()) return std::nullopt;
      continue;
    }
    if (arg == "--script") {
      options.script = std::string(v);
      continue;
    }
    if (arg == "--edit" || arg == "--copy" || arg == "--remove") {
      const auto colon = v.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      auto frame = parse_number<std::uint32_t>(v.substr(0, colon));
      if (!frame) return std::nullopt;
      const std::string_view rest = v.substr(colon + 1);
      FileChange change{FileChange::Kind::Remove, std::string(rest), {}};
      if (arg != "--remove") {
        const auto equals = rest.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        change = {arg == "--edit" ? FileChange::Kind::Edit : FileChange::Kind::Copy,
                  std::string(rest.substr(0, equals)), std::string(rest.substr(equals + 1))};
      }
      options.changes.emplace(*frame, std::move(change));
      continue;
    }
    if (arg == "--key") {
      const auto colon = v.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      auto frame = parse_number<std::uint32_t>(v.substr(0, colon));
      auto key = parse_number<int>(v.substr(colon + 1));
      if (!frame || !key) return std::nullopt;
      options.keys.emplace(*frame, *key);
      continue;
    }
    auto number = parse_number<std::uint32_t>(v);
    if (!number) return std::nullopt;
    if (arg == "--frames") options.frames = *number;
    else if (arg == "--init-at") options.inits.insert(*number);
    else if (arg == "--paused") options.paused.insert(*number);
    else if (arg == "--pause-from") options.pause_from = *number;
    else if (arg == "--pause-frames") options.pause_frames = *number;
    else if (arg == "--frame-ms") options.frame_ms = *number;
    else if (arg == "--sleep-ms") options.sleep_ms = *number;
    else return std::nullopt;
  }
  if (options.inits.empty()) options.inits.insert(1);
  if (options.pause_from) {
    for (std::uint32_t k = 0; k < options.pause_frames; ++k) options.paused.insert(*options.pause_from + k);
  }
  return options;
}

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
  std::uint32_t main_offset = 0;
};
Game g_game;

// The host's own script: a jump over its variables, a help message once, then each frame a wait
// and one more on the counter.
constexpr std::uint16_t kCounter = 2;  // global variable index
constexpr std::uint16_t kPressed = 3;  // frames the keys script saw its key down
constexpr std::uint32_t kCodeStart = 0x20;
constexpr std::uint32_t kKeysStart = 0x200;
// --script: where its code goes, and the globals it may use (below kCodeStart, after the
// first script's own).
constexpr std::uint32_t kExtraStart = 0x1000;
constexpr std::uint16_t kFirstFreeGlobal = 4;
constexpr std::uint16_t kLastFreeGlobal = 7;
// IS_KEY_PRESSED: not the game's command but one the runtime adds to the game's scripts (on GTA
// III, through the call of ProcessOneCommand it redirects).
constexpr std::uint16_t kIsKeyPressed = 0x0AB0;

Bytecode main_script(kivo::test::Game game) {
  Bytecode code(game);
  code.op(opcode::kGoto).i32(kCodeStart);
  while (code.size() < kCodeStart) code.u8(0);
  code.op(opcode::kPrintHelp).label("HELP1");
  const auto loop = static_cast<std::int32_t>(code.size());
  code.op(opcode::kWait).i8(0);
  code.op(opcode::kAddValToIntVar).global(kCounter).i8(1);
  code.op(opcode::kGoto).i32(loop);
  return code;
}

// With --key: a second script counting the frames the first key given is down.
Bytecode keys_script(kivo::test::Game game, int key) {
  Bytecode code(game);
  const auto loop = static_cast<std::int32_t>(kKeysStart);
  code.op(opcode::kWait).i8(0);
  code.op(kIsKeyPressed).i16(static_cast<std::int16_t>(key));
  code.op(opcode::kGotoIfFalse).i32(loop);
  code.op(opcode::kAddValToIntVar).global(kPressed).i8(1);
  code.op(opcode::kGoto).i32(loop);
  return code;
}

std::optional<int> g_watched_key;
std::vector<std::uint8_t> g_extra_script;

void scripts_init() {
  Engine& engine = *g_game.engine;
  engine.stop_scripts();
  engine.set_global_int(kCounter, 0);
  engine.set_global_int(kPressed, 0);
  for (std::uint16_t g = kFirstFreeGlobal; g <= kLastFreeGlobal; ++g) engine.set_global_int(g, 0);
  engine.write_code(0, main_script(engine.game()));
  engine.start_script(0, "main");
  if (g_watched_key) {
    engine.write_code(kKeysStart, keys_script(engine.game(), *g_watched_key));
    engine.start_script(kKeysStart, "keys");
  }
  if (!g_extra_script.empty()) {
    engine.write_code(kExtraStart, g_extra_script);
    engine.start_script(kExtraStart, "extra");
  }
  std::printf("scripts init\n");
}

void scripts_process() { g_game.engine->run_frame(); }

// GTA III's first step of the frame: nothing of the game's world is simulated here.
void before_game_step() {}

// CText: keys to texts, wide on GTA III, narrow on San Andreas.
struct TextEntry {
  std::string_view key;
  std::string_view text;
};
constexpr TextEntry kTexts[] = {{"HELP1", "Substitute game help"}, {"HELP2", "Second help text"}};
struct CText {
  std::u16string wide[std::size(kTexts)];
  std::u16string wide_missing = u"missing text";
};
CText g_the_text;

const void* KIVO_TEST_THISCALL text_get(void* self, const char* key) {
  auto* text = static_cast<CText*>(self);
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    if (std::string_view(key) == kTexts[i].key) {
      if (g_game.facts->game == kivo::test::Game::Sa) return kTexts[i].text.data();
      return text->wide[i].c_str();
    }
  }
  if (g_game.facts->game == kivo::test::Game::Sa) return "missing text";
  return text->wide_missing.c_str();
}

std::string narrow(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) {
    const char16_t c = *text;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// cdecl, as the games': GTA III passes (wide text, quick), San Andreas (text, quick, permanent,
// add to brief); the caller clears the arguments, so the first is all that is read here.
void set_help_message(const void* text) {
  if (text == nullptr) return;
  const std::string shown = g_game.facts->game == kivo::test::Game::Sa
                                ? std::string(static_cast<const char*>(text))
                                : narrow(static_cast<const char16_t*>(text));
  std::printf("help: %s\n", shown.c_str());
}

// PRINT_HELP as a game does it: the text looked up by key, then handed to the HUD, both through
// the game's addresses (where the runtime may have hooked them).
void print_help(const std::string& key) {
  using TextGet = const void*(KIVO_TEST_THISCALL*)(void*, const char*);
  using SetHelp = void (*)(const void*, bool, bool, bool);
  const void* text = reinterpret_cast<TextGet>(g_game.facts->text_get)(&g_the_text, key.c_str());
  reinterpret_cast<SetHelp>(g_game.facts->set_help_message)(text, false, false, false);
}

void change_file(const FileChange& change) {
  const std::filesystem::path path = std::filesystem::u8path(change.path);
  std::error_code error;
  if (change.kind == FileChange::Kind::Remove) {
    std::filesystem::remove(path, error);
  } else {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
    std::string bytes = change.text;
    if (change.kind == FileChange::Kind::Copy) {
      std::ifstream from(std::filesystem::u8path(change.text), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(from), std::istreambuf_iterator<char>());
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::printf("changed %s\n", change.path.c_str());
  std::fflush(stdout);
}

std::optional<std::vector<std::uint8_t>> read_bytes(const std::string& file) {
  std::ifstream in(std::filesystem::u8path(file), std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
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
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    g_the_text.wide[i] = std::u16string(kTexts[i].text.begin(), kTexts[i].text.end());
  }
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
  if (!options->keys.empty()) g_watched_key = options->keys.begin()->second;
  if (options->script) {
    auto bytes = read_bytes(*options->script);
    if (!bytes || bytes->empty() || bytes->size() > kMissionSpaceOffset - kExtraStart) {
      std::fprintf(stderr, "substitute-game: cannot use %s as a script\n", options->script->c_str());
      return 2;
    }
    g_extra_script = *std::move(bytes);
  }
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
  const auto init = reinterpret_cast<VoidFn>(static_cast<std::uintptr_t>(facts->scripts_init));
  const auto frame_function = reinterpret_cast<VoidFn>(static_cast<std::uintptr_t>(facts->game_process));
  std::uint32_t time = 0;
  for (std::uint32_t frame = 1; frame <= options->frames; ++frame) {
    const auto frame_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options->sleep_ms);
    for (auto [c, end] = options->changes.equal_range(frame); c != end; ++c) change_file(c->second);
    if (options->inits.contains(frame)) init();
    for (auto [k, end] = options->keys.equal_range(frame); k != end; ++k)
      kivo::platform::set_key_state(k->second, true);
    const bool paused = options->paused.contains(frame);
    *at<std::uint8_t>(facts->user_pause) = paused ? 1 : 0;
    if (!paused) time += options->frame_ms;
    *at<std::uint32_t>(facts->time_ms) = time;
    frame_function();
    std::printf("frame %u time %u paused %d counter %d pressed %d\n", frame, time, paused ? 1 : 0,
                engine.global_int(kCounter), engine.global_int(kPressed));
    std::fflush(stdout);
    std::this_thread::sleep_until(frame_end);
  }
  std::printf("globals");
  for (std::uint16_t g = kFirstFreeGlobal; g <= kLastFreeGlobal; ++g) std::printf(" %d", engine.global_int(g));
  std::printf("\n");
  std::fflush(stdout);
  // The runtime's shut-down runs at process exit, with the layout still in place.
  return 0;
}
