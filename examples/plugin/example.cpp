// Example.kivo: a small native plug-in, written against sdk.h and the C++ standard library only.
// Built (see README.md) and dropped into KIVO/KIVO_PLUGINS, it adds to the runtime:
//   1. a frame callback, which counts the frames that a command then reports;
//   2. commands that scripts call: arguments in, results out, and a condition;
//   3. a loader, so that scripts can import a new kind of file (*.kv).
//
// Ground rules of the interface (sdk.h says more):
// - Every export, and every function the runtime calls back, uses the C calling convention
//   (KIVO_CALL, cdecl on 32-bit Windows). Declare each callback with KIVO_CALL: a mismatch
//   unbalances the stack of the game's process.
// - Text crossing the interface is UTF-8 and ends with a NUL. Memory handed to the runtime comes
//   from AllocMem; the runtime releases it.
// - The runtime is C on this side: no C++ exception may leave a function it calls. An exception
//   there ends the game.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "sdk.h"

namespace {

// ---- 1. A frame callback ------------------------------------------------------------------

// Frames run so far. The frame callback writes it on the thread that drives the frames; the
// commands read it on a script's thread. The two take turns, except that a script stopped for
// overrunning its turn may still be inside a handler when the next frame starts: so, atomic.
std::atomic<uint32_t> g_frames{0};

// OnBeforeScripts: called every frame before any script runs, with the host's clock and the
// frame's step in milliseconds. It holds up the whole frame: keep it short, never wait or read
// files here.
void KIVO_CALL count_frame(uint32_t time_ms, int32_t /*step_ms*/) {
  if (g_frames.fetch_add(1, std::memory_order_relaxed) == 0) {
    char line[64];
    std::snprintf(line, sizeof line, "Example: first frame at %u ms", static_cast<unsigned>(time_ms));
    Log(line);  // one Info line in kivo_vesk.log
  }
}

// ---- 2. Commands -------------------------------------------------------------------------
//
// A command exists only where the host's definitions (KIVO/.config/<host>.json) describe it:
// name, arguments, results and the script-side class and method. The runtime generates the
// script API from them, so EXAMPLE_FORMAT_PRICE becomes
//   Example.FormatPrice(quantity, unitPrice, item) -> { total, receipt }.
//
// A handler runs on the thread of the script that called the command, while that script holds
// its turn: one script at a time. It reads the arguments in the definition's order (each Get
// call consumes one), then writes the results in their order (each Set call fills one).
// It returns 0 to go on, 1 to yield the script's turn, -1 for an error (a JavaScript caller
// gets the exception "Error in command NAME"); any other value ends the calling script.

// EXAMPLE_FORMAT_PRICE (quantity: int, unitPrice: float, item: string) -> (total: float,
// receipt: string).
int8_t KIVO_CALL format_price(KivoContext* context) {
  const int32_t quantity = GetIntParam(context);
  const float unit_price = GetFloatParam(context);
  // GetStringParam copies like strncpy: at most `size` bytes, and no NUL when the text fills
  // them. Passing one byte less than the buffer keeps its last byte the terminating NUL.
  char item[128] = {};
  GetStringParam(context, item, sizeof item - 1);

  // Arguments are the script's input: check them before use.
  if (quantity < 0 || !std::isfinite(unit_price)) return -1;

  const float total = static_cast<float>(quantity) * unit_price;
  // A text result holds at most 128 bytes; the runtime copies it, so a local buffer will do.
  char receipt[128];
  std::snprintf(receipt, sizeof receipt, "%d x %s = %.2f", static_cast<int>(quantity), item, total);
  SetFloatParam(context, total);
  SetStringParam(context, receipt);
  return 0;
}

// EXAMPLE_IS_FRAME_REACHED (frame: int), a condition: its answer is the compare flag, which a
// JavaScript call returns as true or false and a compiled script branches on.
int8_t KIVO_CALL is_frame_reached(KivoContext* context) {
  const int64_t frame = GetIntParam(context);
  const int64_t frames = g_frames.load(std::memory_order_relaxed);
  UpdateCompareFlag(context, frames >= frame ? 1 : 0);
  return 0;
}

// EXAMPLE_GET_FRAME_COUNT () -> (frames: int).
int8_t KIVO_CALL get_frame_count(KivoContext* context) {
  const uint32_t frames = g_frames.load(std::memory_order_relaxed);
  SetIntParam(context, static_cast<int32_t>(std::min<uint32_t>(frames, INT32_MAX)));
  return 0;
}

// ---- 3. A loader for *.kv files ----------------------------------------------------------
//
// A script writes   import prices from "./prices.kv";   and the runtime calls the loader with
// the file's absolute path. The loader returns JSON text, which becomes the module's default
// export, or null to refuse the file (the import then fails with a loading error). Loaders run
// on the importing script's thread, one at a time, under a lock of the runtime: a loader must
// not register loaders itself.
//
// A .kv file holds "name = value" lines; blank lines and lines starting with # are skipped. It
// becomes an object of strings: { "name": "value", ... }.

constexpr std::uintmax_t kMaxFileSize = 1 << 20;  // a script's data, not a game archive

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Appends text as a JSON string: quotes, backslashes and control characters escaped.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string key_values_to_json(std::string_view text) {
  std::string json = "{";
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    if (json.size() > 1) json += ',';
    append_json_string(json, trim(line.substr(0, equals)));
    json += ':';
    append_json_string(json, trim(line.substr(equals + 1)));
  }
  return json + "}";
}

char* KIVO_CALL load_key_values(const char* path) {
  try {
    // The path is UTF-8; a char8_t path opens it by that name on every system.
    const std::filesystem::path file(reinterpret_cast<const char8_t*>(path));
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size > kMaxFileSize) {
      const std::string why = error ? error.message() : "larger than 1 MiB";
      Log(("Example: can't load " + std::string(path) + ": " + why).c_str());
      return nullptr;
    }
    std::ifstream stream(file, std::ios::binary);
    if (!stream.is_open()) return nullptr;
    const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};

    const std::string json = key_values_to_json(text);
    // AllocMem zero-fills, so the copy ends with its NUL. The runtime frees the block.
    char* result = static_cast<char*>(AllocMem(static_cast<uint32_t>(json.size() + 1)));
    if (result) std::memcpy(result, json.data(), json.size());
    return result;
  } catch (...) {  // out of memory, or a path the system cannot represent
    return nullptr;
  }
}

// ---- 4. Registration ---------------------------------------------------------------------
//
// The runtime calls no function of a plug-in by name: the plug-in registers itself while the
// system loads it. A static object's constructor is the portable place. On Windows it runs
// inside the system's loader lock: registering is fine, but never start a thread and wait for
// it, or load another library, from here. Registrations last until the game exits; a reload of
// the scripts keeps them.
struct Registration {
  Registration() {
    // A runtime older than this plug-in's sdk.h may lack exports the plug-in calls.
    if (!KivoSdkSupported()) {
      Log("Example: the runtime's SDK is older than this plug-in's; nothing registered");
      return;
    }
    Log("Example plug-in 1.0");
    // The third argument is a permission token, or null: with "fs", say, only scripts whose
    // file name carries [fs] may call the command. These commands touch nothing outside.
    RegisterCommand("EXAMPLE_FORMAT_PRICE", format_price, nullptr);
    RegisterCommand("EXAMPLE_IS_FRAME_REACHED", is_frame_reached, nullptr);
    RegisterCommand("EXAMPLE_GET_FRAME_COUNT", get_frame_count, nullptr);
    RegisterLoader("*.kv", load_key_values);
    OnBeforeScripts(count_frame);
  }
} const registration;

}  // namespace
