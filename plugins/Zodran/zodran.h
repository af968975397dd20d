// Zodran's logic, apart from the runtime: the libraries scripts have loaded, under the 32-bit
// numbers scripts hold them by, and what a script's text names. The plug-in (zodran.cpp) is the
// glue between these and the SDK's commands.
//
// `Libraries` locks internally (command handlers may run on any script thread); `HandleTable`
// is a plain value that its owner guards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kivo::zodran {

// What the plug-in says of itself in the log.
inline constexpr char kBanner[] = "Zodran plugin 2.0";

// The line that stops registration when the runtime's SDK is older than the one this plug-in
// was built against (it would lack exports the plug-in calls); none when the runtime will do.
std::expected<void, std::string> check_sdk(std::int32_t runtime_version);

// Whether a script's text names the library by a path (holding a slash or a backslash), which
// the runtime resolves like a script path; a bare file name goes to the system's own search.
bool names_a_path(std::string_view text);

// A path from UTF-8 text; on Windows converted to the system's UTF-16. Throws
// std::filesystem::filesystem_error on text that is not UTF-8 there.
std::filesystem::path path_from_utf8(std::string_view text);

// How libraries are numbered for scripts, whose values are 32 bits wide. Where a pointer fits,
// the number is the system's handle itself (what scripts written for the 32-bit host expect);
// where it does not (64-bit builds) it is a small counter.
enum class Numbering { Address, Counter };
inline constexpr Numbering kNumbering =
    sizeof(void*) > sizeof(std::uint32_t) ? Numbering::Counter : Numbering::Address;

// The libraries loaded and not yet freed, so that only handles this plug-in gave out reach the
// system's loader (freeing an arbitrary value would crash on Linux). The system counts loads
// of one library and gives the same handle for each; so does the table, under one number.
class HandleTable {
 public:
  explicit HandleTable(Numbering numbering = kNumbering) : numbering_(numbering) {}

  // Counts one more load of `library` (not null) and returns its number; 0 when it has none
  // (an address above 32 bits under `Address` numbering).
  std::uint32_t add(void* library);
  // The library behind a number while one of its loads is not freed; null otherwise.
  void* find(std::uint32_t number) const;
  // Counts one load of the number freed and returns the library, for the caller to free once;
  // null for a number the table does not know (never given out, or freed as often as loaded).
  void* remove(std::uint32_t number);

 private:
  struct Entry {
    void* library;
    std::uint32_t loads;
  };
  Numbering numbering_;
  std::uint32_t next_ = 1;  // the next counter number to try; 0 is never one
  std::map<std::uint32_t, Entry> entries_;
};

enum class ProcedureError {
  UnknownLibrary,  // a number this plug-in did not give out, or whose library was freed
  NotFound,        // the library exports no such name
  AboveFourGiB,    // found, but its address does not fit a script's 32-bit value
};

// The libraries scripts load through the platform's loader, under HandleTable numbers.
class Libraries {
 public:
  explicit Libraries(Numbering numbering = kNumbering) : table_(numbering) {}

  // Loads the library at `path`, or by a bare name through the system's search; its number, or
  // the loader's reason.
  std::expected<std::uint32_t, std::string> load(const std::filesystem::path& path);
  // Frees one load of a library; a number the table does not know is ignored (false).
  bool free(std::uint32_t number);
  // The address of an exported procedure as a script holds it.
  std::expected<std::uint32_t, ProcedureError> procedure(std::uint32_t number,
                                                         const char* name) const;

 private:
  // Held while a handle from the table is in use, so that a free on another script thread
  // cannot unload a library during a lookup in it. Not while loading: the system's loader
  // has its own lock, and a library's start-up code may take long.
  mutable std::mutex mutex_;
  HandleTable table_;
};

}  // namespace kivo::zodran
