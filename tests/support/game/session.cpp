/*
 * Supplies the driving side of a substitute game: it reads the command line, builds small bytecode
 * scripts, and steps frames while printing their state. Options flow from parse_options into
 * prepare_own_scripts, which stores the watched key and the extra script's bytes in two file-level
 * variables. start_own_scripts reads those variables on each start, so prepare_own_scripts has to
 * run before the first frame. run_frames reaches the scripts through the init and frame pointers
 * it is given, then reads the engine's globals to report what they did.
 */
#include "game/session.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace kivo::test::game {
namespace {

// Succeeds only when the whole text is a number: "12" gives 12, while "12x", " 12" and an empty
// text give none. For an unsigned type "-1" gives none too.
template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The host's own script: a jump over its variables, a help message once, then each frame a wait
// and one more on the counter.
constexpr std::uint32_t kCodeStart = 0x20;
// The scripts share one space, so the main script's code must end before this offset and the keys
// script's before kExtraStart.
constexpr std::uint32_t kKeysStart = 0x200;
// --script: where its code goes, and the globals it may use (below kCodeStart, after the
// first script's own).
constexpr std::uint32_t kExtraStart = 0x1000;
constexpr std::uint16_t kFirstFreeGlobal = 4;
// With four-byte cells, global 7 takes bytes 28 to 31 and so ends right where kCodeStart (32)
// begins.
constexpr std::uint16_t kLastFreeGlobal = 7;
// IS_KEY_PRESSED: not the game's command but one the runtime adds to the game's scripts (on GTA
// III, through the call of ProcessOneCommand it redirects).
constexpr std::uint16_t kIsKeyPressed = 0x0AB0;

Bytecode main_script(kivo::test::Game game) {
  Bytecode code(game);
  // The jump passes over the cells used as globals, which would otherwise be run as commands. The
  // zero padding then puts the next command at exactly kCodeStart, the jump's target.
  code.op(opcode::kGoto).i32(kCodeStart);
  while (code.size() < kCodeStart) code.u8(0);
  code.op(opcode::kPrintHelp).label("HELP1");
  // Taken after the help command, so that looping back does not show the message again. The size
  // serves as a label because this code is written at offset 0 of the script space.
  const auto loop = static_cast<std::int32_t>(code.size());
  code.op(opcode::kWait).i8(0);
  code.op(opcode::kAddValToIntVar).global(kCounter).i8(1);
  code.op(opcode::kGoto).i32(loop);
  return code;
}

// With --key: a second script counting the frames the first key given is down.
Bytecode keys_script(kivo::test::Game game, int key) {
  Bytecode code(game);
  // Labels count from the start of the space, so the loop label is the offset this code is written
  // to, not 0.
  const auto loop = static_cast<std::int32_t>(kKeysStart);
  code.op(opcode::kWait).i8(0);
  code.op(kIsKeyPressed).i16(static_cast<std::int16_t>(key));
  // Both outcomes go back to the wait, so the script yields once per pass whether or not the key
  // is down.
  code.op(opcode::kGotoIfFalse).i32(loop);
  code.op(opcode::kAddValToIntVar).global(kPressed).i8(1);
  code.op(opcode::kGoto).i32(loop);
  return code;
}

// These outlive a single start, so a repeated init brings back the same scripts without reading
// the options or the file again.
std::optional<int> g_watched_key;
std::vector<std::uint8_t> g_extra_script;

// An empty file gives an empty vector, not none; the caller tells the two apart from usable code.
std::optional<std::vector<std::uint8_t>> read_bytes(const std::string& file) {
  std::ifstream in(std::filesystem::u8path(file), std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void change_file(const FileChange& change) {
  const std::filesystem::path path = std::filesystem::u8path(change.path);
  // Taking an error code keeps a failed removal or folder creation from throwing, for example when
  // the file to remove does not exist.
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

struct TextEntry {
  std::string_view key;
  const char* text;
  const char16_t* wide;
};
constexpr TextEntry kTexts[] = {
    {"HELP1", "Substitute game help", u"Substitute game help"},
    {"HELP2", "Second help text", u"Second help text"},
};
constexpr TextEntry kMissingText = {"", "missing text", u"missing text"};

// The result refers to static data, so pointers taken from it stay valid, and an unknown key still
// gets a printable text rather than null.
const TextEntry& text_entry(std::string_view key) {
  for (const TextEntry& entry : kTexts)
    if (entry.key == key) return entry;
  return kMissingText;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Each option takes a value, so a name at the end of the line is an error.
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
      // Only the first colon splits, so a path may hold others. "3:a.txt=x=1" gives frame 3, path
      // "a.txt" and, split at the first equals sign, text "x=1".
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
      // A multimap keeps equal keys in insertion order, so changes for one frame happen in
      // command-line order.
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
  // Worked out after the loop so that the two pause options may come in either order. From 5 with
  // 3 frames pauses 5, 6 and 7.
  if (options.pause_from) {
    for (std::uint32_t k = 0; k < options.pause_frames; ++k) options.paused.insert(*options.pause_from + k);
  }
  return options;
}

bool prepare_own_scripts(const Options& options) {
  // The map is sorted by frame, so this is the key pressed earliest: "--key 9:65 --key 4:66"
  // watches 66.
  if (!options.keys.empty()) g_watched_key = options.keys.begin()->second;
  if (options.script) {
    auto bytes = read_bytes(*options.script);
    // The size limit keeps the code from running into the mission space. An empty file is refused
    // because an empty g_extra_script means that no script was given.
    if (!bytes || bytes->empty() || bytes->size() > kMissionSpaceOffset - kExtraStart) {
      std::fprintf(stderr, "substitute game: cannot use %s as a script\n", options.script->c_str());
      return false;
    }
    g_extra_script = *std::move(bytes);
  }
  return true;
}

void start_own_scripts(Engine& engine) {
  // Running scripts end first, so none is left in the middle of code that is about to be written
  // again.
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

const char* narrow_text(std::string_view key) { return text_entry(key).text; }

const char16_t* wide_text(std::string_view key) { return text_entry(key).wide; }

void show_help(std::string_view text) {
  // A string_view need not end in a zero, so the length is passed as the precision, which printf
  // takes as an int.
  std::printf("help: %.*s\n", static_cast<int>(text.size()), text.data());
}

// The text must be non-null and end in a zero unit. Units below 0x80 take one byte, those below
// 0x800 two and others three: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
void show_help(const char16_t* text) {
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
  show_help(out);
}

void run_frames(const Options& options, const Engine& engine, const GameFrame& game) {
  std::uint32_t time = 0;
  for (std::uint32_t frame = 1; frame <= options.frames; ++frame) {
    // Taken before the frame's work, so that the work counts towards the minimum time and only the
    // remainder is slept.
    const auto frame_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.sleep_ms);
    // File changes come before the scripts' start and the frame, so both already see the new
    // files.
    for (auto [c, end] = options.changes.equal_range(frame); c != end; ++c) change_file(c->second);
    if (options.inits.contains(frame)) game.init();
    if (game.press_key != nullptr) {
      for (auto [k, end] = options.keys.equal_range(frame); k != end; ++k) game.press_key(k->second);
    }
    const bool paused = options.paused.contains(frame);
    *game.user_pause = paused ? 1 : 0;
    // A paused frame still calls the frame function but leaves the clock where it was. At 20 ms
    // with frame 2 paused, frames 1 to 3 show 20, 20 and 40.
    if (!paused) time += options.frame_ms;
    *game.time_ms = time;
    game.frame();
    std::printf("frame %u time %u paused %d counter %d pressed %d\n", frame, time, paused ? 1 : 0,
                engine.global_int(kCounter), engine.global_int(kPressed));
    // Flushed each frame so that a program reading this output through a pipe sees the line while
    // the game is still running.
    std::fflush(stdout);
    std::this_thread::sleep_until(frame_end);
  }
  std::printf("globals");
  for (std::uint16_t g = kFirstFreeGlobal; g <= kLastFreeGlobal; ++g) std::printf(" %d", engine.global_int(g));
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace kivo::test::game
