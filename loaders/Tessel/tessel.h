// Tessel's logic, apart from the runtime: the JSON text a text file imports as, reading and
// writing files by UTF-8 paths, and the typings file that tells TypeScript what such an import
// is. The plug-in (tessel.cpp) is the glue between these functions and the SDK.
//
// Every function is pure or touches only the files it names, so any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::tessel {

// What the plug-in says of itself in the log.
inline constexpr char kBanner[] = "Tessel 1.2";

// The file the typings go to, in KIVO/.config, and its text (CR LF line ends on every
// platform: the file is the same whichever build wrote it).
inline constexpr std::string_view kTypingsFile = "txt_loader.d.ts";
inline constexpr std::string_view kTypings =
    "declare module \"*.txt\" {\r\n"
    "  const value: string[];\r\n"
    "  export default value;\r\n"
    "}\r\n"
    "\r\n"
    "declare module \"*.text\" {\r\n"
    "  const value: string[];\r\n"
    "  export default value;\r\n"
    "}\r\n";

// The line that stops registration when the runtime's SDK is older than the one this plug-in
// was built against (it would lack exports the plug-in calls); none when the runtime will do.
std::expected<void, std::string> check_sdk(std::int32_t runtime_version);

// The JSON array of a file's lines: the text between line feeds, a CR LF counting as one line
// feed, a last line without one included, and no line for an empty file. Bytes are escaped as
// a JSON string needs; anything from 0x20 up (0x80 and above too) is copied unchanged.
std::string lines_json(std::string_view bytes);

// A path from UTF-8 text; on Windows converted to the system's UTF-16, so folders with
// non-ASCII names work. Throws std::filesystem::filesystem_error on text that is not UTF-8
// there.
std::filesystem::path path_from_utf8(std::string_view text);

// The whole content of a regular file (a link to one is followed), byte for byte. An error
// text for a directory, a device, a FIFO or a file that cannot be read.
// Files over kMaxFileSize are refused without being read.
inline constexpr std::uintmax_t kMaxFileSize = 64ull * 1024 * 1024;
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes `bytes`. An error text when that fails.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes);

}  // namespace kivo::tessel
