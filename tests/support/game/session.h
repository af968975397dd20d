// What every substitute game shares, wherever its functions are: the command line, the game's own
// scripts, its texts and help messages, and the run of its frames with the lines each prints. A
// game program supplies its CTheScripts::Init and frame function, and where its clock and pause
// flag are.
//
// Everything here runs on the game's thread, as the game's own code does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host_engine/host_engine.h"

namespace kivo::test::game {

inline constexpr std::string_view kOptionsUsage =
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

// The options of kOptionsUsage; none for a command line that does not read as them.
std::optional<Options> parse_options(int argc, char** argv);

// ---- the game's own scripts ---------------------------------------------------------------

// Global variables the frame lines show: the main script's counter (one more each frame it runs,
// after the frame it starts in) and the frames the keys script saw its key down.
inline constexpr std::uint16_t kCounter = 2;
inline constexpr std::uint16_t kPressed = 3;

// Takes what the options ask of the game's scripts (the key to watch, the --script file); false,
// with a line on stderr, for a script file that cannot be used.
bool prepare_own_scripts(const Options& options);
// The game's side of CTheScripts::Init: ends every script, resets the globals and starts the
// game's own scripts again; prints "scripts init".
void start_own_scripts(Engine& engine);

// ---- texts --------------------------------------------------------------------------------

// CText's answer for `key`: HELP1 and HELP2 have texts of their own, any other key gets
// "missing text". The wide form is UTF-16, as GTA III keeps its texts; both are static.
const char* narrow_text(std::string_view key);
const char16_t* wide_text(std::string_view key);
// The HUD showing a help message: "help: TEXT" on stdout, TEXT as UTF-8.
void show_help(std::string_view text);
void show_help(const char16_t* text);

// ---- frames -------------------------------------------------------------------------------

// What the frame loop drives.
struct GameFrame {
  void (*init)();               // CTheScripts::Init, called where the options say
  void (*frame)();              // the game's frame function, once per frame
  std::uint32_t* time_ms;       // CTimer::m_snTimeInMilliseconds
  std::uint8_t* user_pause;     // CTimer::m_UserPause
  void (*press_key)(int key);   // holds a key down for --key; null: keys are not simulated
};

// Runs the options' frames: before each, the file changes, the scripts' start and the keys due
// then; the pause flag and the clock; the frame. Prints
// "frame N time T paused P counter C pressed K" after each, and "globals A B C D" (the globals
// free for --script) after the last.
void run_frames(const Options& options, const Engine& engine, const GameFrame& game);

}  // namespace kivo::test::game
