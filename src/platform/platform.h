// The operating system behind narrow functions. This folder is the only place that includes
// <windows.h> or POSIX headers. The Windows implementation calls the system APIs; the Linux one
// is a stand-in with the same contract, so that everything builds and runs in tests.
//
// Every function is safe to call from any thread unless it says otherwise. Failures are
// values: an `Error` carries the system's own message.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

struct Error {
  std::string message;  // the system's text for the failure, e.g. "Access is denied. (os error 5)"
};

// ---- process and files ------------------------------------------------------------------

// Full path of the process's executable (Windows: GetModuleFileNameW(NULL)).
std::expected<std::filesystem::path, Error> executable_path();

// Load address of the process's executable (Windows: GetModuleHandleA(NULL)).
std::uintptr_t executable_image_base();

// The fixed file version of an executable from its version resource, as four numbers (high and
// low 16 bits of the most significant, then of the least significant half). None when the file
// has no version resource. The Linux stand-in: the first line of "<file>.version" when it holds
// four dot-separated numbers (so tests can give an executable a version), else none.
std::optional<std::array<std::uint16_t, 4>> file_version(const std::filesystem::path& file);

// The current working directory (Windows: GetCurrentDirectoryW).
std::expected<std::filesystem::path, Error> current_directory();

// The user's roaming application-data folder (Windows: SHGetKnownFolderPath with
// FOLDERID_RoamingAppData). The Linux stand-in: $APPDATA, else $XDG_CONFIG_HOME, else
// $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data();

// Whether something exists at the path; a file locked by another process counts as existing.
bool path_exists(const std::filesystem::path& path);

// Moves the file `from` to `to` in one step, replacing a file already there, so that a reader of
// `to` sees the old file or the new one whole, never a part (Windows: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING; Linux: rename). Both on the same volume. On Windows it fails while
// another handle has `to` open without delete sharing; the caller decides whether that matters.
std::expected<void, Error> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// One entry of a directory listing. `name` is valid only during the visit.
struct DirectoryEntry {
  std::basic_string_view<std::filesystem::path::value_type> name;
  bool is_directory = false;  // a real directory (a link to one is neither)
  bool is_file = false;       // a regular file, or a link to one
  std::int64_t write_time = 0;  // last write, in the system's units (only compared)
  // A link, or a file with more than one name: written through another name, it may change
  // with no notification for this directory (see ChangeFeed). Linux only.
  bool aliased = false;
};

// What a TreeWalker reports to. Both calls come on the walking thread, depth first, with the
// entries of each directory in listing order.
class TreeVisitor {
 public:
  // An entry directly in the directory being listed, "." and ".." left out, with the type and
  // last-write time the listing gives (Windows: the listing itself; Linux: one stat per entry
  // that is not a directory). Entries whose type or time cannot be read are left out, but for
  // a link on Linux (neither file nor directory then, and aliased). For a directory, true walks
  // into it: its entries follow, then leave_directory().
  virtual bool visit(const DirectoryEntry& entry) = 0;
  // The end of a directory walked into, also of one that could not be listed (it then had no
  // entries).
  virtual void leave_directory() = 0;

 protected:
  ~TreeVisitor() = default;
};

// Walks directory trees for polling many files: no path object per entry, and the buffers are
// kept from walk to walk, so walking a tree again allocates nothing once its deepest level has
// been seen. Links to directories are not walked into. One thread at a time per walker.
class TreeWalker {
 public:
  TreeWalker();
  ~TreeWalker();
  TreeWalker(TreeWalker&& other) noexcept;
  TreeWalker& operator=(TreeWalker&& other) noexcept;
  TreeWalker(const TreeWalker&) = delete;
  TreeWalker& operator=(const TreeWalker&) = delete;

  // Reports the entries below `root` (the path's native string) to `visitor`; false, with
  // nothing reported, when `root` cannot be listed. One open handle per level of depth while
  // it runs. With `below` (a path relative to `root`), walks only that directory, reached from
  // `root` as a walk from there would: through no link on the way. `below` is read before the
  // first entry is reported, so it may point into a buffer the visitor changes.
  bool walk(const std::filesystem::path::string_type& root, TreeVisitor& visitor,
            std::basic_string_view<std::filesystem::path::value_type> below = {});

 private:
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};

// Which directories of a tree had an entry created, removed, renamed, written or touched since
// the last look, so that a poller lists only those (Linux: inotify). Each directory is watched
// on its own, not what lies below it. Not offered on Windows: a walk there costs no call per
// file, the listing carrying the times. One thread at a time; closes its handle when destroyed.
class ChangeFeed {
 public:
  enum class WatchFailure {
    Limit,        // the system's limit of watches is reached
    Remote,       // a file system that is not told of changes made elsewhere (network, shares)
    Unwatchable,  // gone, unreadable, not a directory, or watched already under another name
  };
  // Why a read cannot be trusted: something may have changed that no id tells.
  enum class Loss {
    None,
    Overflow,      // the system dropped notifications
    WatchEnded,    // the system ended a watch of its own accord (a file system unmounted)
    RootReplaced,  // the root's path names another directory (renamed or relinked above it)
  };

  static bool offered();  // false where there is none: every open() fails
  // A feed for the tree at `root`, watching nothing yet; the system's error when it refuses one
  // (too many in use).
  static std::expected<ChangeFeed, Error> open(const std::filesystem::path::string_type& root);
  ChangeFeed(ChangeFeed&& other) noexcept;
  ChangeFeed& operator=(ChangeFeed&& other) noexcept;
  ~ChangeFeed();

  // Watches `directory`: the root (a link to a directory followed, as a walk from it does) or
  // one below it (a link not followed). Returns the id reads report it by.
  std::expected<int, WatchFailure> watch(const std::filesystem::path::string_type& directory);
  void unwatch(int id);  // nothing for an id that ended
  // False once the directory was removed or renamed itself, or unwatched: its id then names
  // nothing, and what was below it may be other directories now.
  bool watching(int id) const;

  // Appends the ids of the directories with a notification since the last read (in no order,
  // maybe repeated), a directory removed or renamed itself among them. Allocates nothing
  // beyond `changed`'s growth.
  Loss read(std::vector<int>& changed);

  // From now on every feed refuses (as Limit) a watch beyond `most` of its own; none lifts it.
  static void limit_watches_for_tests(std::optional<std::size_t> most);

 private:
  struct State;
  explicit ChangeFeed(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---- the log file -----------------------------------------------------------------------

// A file opened for writing, truncated on open, shared for reading, writing and deletion by
// other processes. Move-only; closes on destruction.
class SharedFile {
 public:
  SharedFile() = default;
  SharedFile(SharedFile&& other) noexcept;
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile();

  // Writes all bytes at the end of the file, unbuffered. False on a write error.
  bool write(std::string_view bytes);
  bool is_open() const { return handle_ != kInvalid; }

 private:
  friend std::expected<SharedFile, Error> create_shared_file(const std::filesystem::path& path);
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
};

// Creates (or truncates) the file; the parent directory must exist.
std::expected<SharedFile, Error> create_shared_file(const std::filesystem::path& path);

// The local wall-clock time of now as "HH:MM:SS".
std::string local_time_hms();

// ---- diagnostics ------------------------------------------------------------------------

// The calling thread's stack, one resolved frame per entry (module and symbol where known),
// innermost first, without the frames of this function and `skip` callers.
std::vector<std::string> stack_trace(int skip = 0);

// Names the calling thread for debuggers (best effort).
void set_os_thread_name(std::string_view name);

// Calls `handler` on the faulting thread when a fatal signal arrives (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) or a structured exception reaches the top of a thread unhandled (Windows).
// `description` names the fault, e.g. "SIGSEGV at 0x10". The handler runs where the fault
// happened, possibly inside a lock or the allocator: it must not wait for locks. When it
// returns the process goes down as it would have without it (on Windows the exception filter
// installed before is still called afterwards). Installing again replaces the handler.
using FatalFaultHandler = void (*)(const char* description);
void install_fatal_fault_handler(FatalFaultHandler handler);

// ---- threads ----------------------------------------------------------------------------

// How every thread of the runtime starts. Runs `body` on a new thread, detached: nothing joins
// it, and it may still be running or parked when the process exits. That is the point: at exit
// on Windows the static destructors run under the loader's lock after the system has ended the
// other threads, and the entry point and static initialisers run under it before a new thread
// may start, so joining or waiting there would hang. The body ends itself when its owner asks
// (a flag, a signal), or parks where nothing needs it.
// The stack reserves `stack_size` bytes; kSystemStack takes the system's default for new
// threads (on Windows the executable's, often 1 MiB; on Linux the stack limit, often 8 MiB).
// An exception leaving `body` ends the process; failing to start is an error, never a throw.
inline constexpr std::size_t kSystemStack = 0;
std::expected<void, Error> start_detached_thread(std::size_t stack_size, std::function<void()> body);

// The lowest address the calling thread's stack may grow down to (its reservation, above the
// guard), for code that bounds its own recursion. None when the system does not tell.
std::optional<std::uintptr_t> stack_low_limit();

// Whether the process is ending with every other thread already gone: on Windows the exit ends
// them wherever they stood (inside a lock, or the allocator) before the libraries' clean-up
// runs. Code running then must not wait for anything another thread could have held. Always
// false on Linux, where the other threads keep running until the exit has finished.
bool other_threads_ended();

// ---- memory -----------------------------------------------------------------------------

// `size` bytes at an address below 4 GiB, zero-filled: script records hold addresses in 32
// bits. Any heap memory in a 32-bit process; in a 64-bit one (tests, benchmarks) pages mapped
// low. Null when none is left. Free with `free_low` and the same size.
void* allocate_low(std::size_t size);
void free_low(void* memory, std::size_t size);

// Makes `size` bytes at `address` readable, writable and executable (Windows: VirtualProtect)
// and returns the previous protection of its first page, for `restore_protection`. An error when
// the system refuses (an address that is not mapped). The Linux stand-in reads the previous
// protection from /proc/self/maps (read and write when it cannot tell), so code pages become
// executable again.
std::expected<std::uint32_t, Error> unprotect(std::uintptr_t address, std::size_t size);
void restore_protection(std::uintptr_t address, std::size_t size, std::uint32_t previous);

// ---- readable memory --------------------------------------------------------------------

// Whether all `size` bytes from `address` can be read now without a fault (a zero size is).
// Windows: VirtualQuery of each region in the range: committed, a readable protection, neither
// PAGE_GUARD nor PAGE_NOACCESS. Linux: one byte of each page written to a pipe by the system,
// which answers EFAULT instead of faulting (under user-mode emulation too, where the emulator
// checks the guest's pages). Another thread may still unmap the memory before the caller reads.
bool is_readable(std::uintptr_t address, std::size_t size);

// ---- code memory ------------------------------------------------------------------------
//
// What code patching asks before it touches the host's code: a bad address given by a caller
// must come back as an error, never as a fault on the game's thread.

// The mapping that holds `address`: where it starts and ends and what it allows (Windows:
// VirtualQuery, committed pages only; Linux: /proc/self/maps). None when nothing is mapped
// there or the pages allow no access. Adjacent mappings are separate regions.
struct MemoryRegion {
  std::uintptr_t base = 0;
  std::uintptr_t end = 0;  // one past the last byte
  bool readable = false;
  bool writable = false;
  bool executable = false;
};
std::optional<MemoryRegion> memory_region(std::uintptr_t address);

// `size` bytes readable, writable and executable, for code we generate (trampolines). Never
// freed: a hook stays for the life of the process. Null when the system refuses.
void* allocate_executable(std::size_t size);

// Makes the processor see code written at `address` (Windows: FlushInstructionCache; a
// compiler barrier and the builtin cache clear elsewhere).
void flush_instruction_cache(std::uintptr_t address, std::size_t size);

// ---- keys -------------------------------------------------------------------------------

// Whether a virtual key is down (Windows: GetKeyState). The Linux stand-in reads a table that
// the standalone host sets with `set_key_state`.
bool key_down(int virtual_key);
// Sets a key in the stand-in's table; does nothing on Windows, where the keyboard is real.
void set_key_state(int virtual_key, bool down);

// ---- libraries --------------------------------------------------------------------------

// An opaque loaded-library handle.
using LibraryHandle = void*;

enum class LibraryErrorKind {
  NotFound,         // the file or one of its dependencies is missing
  InvalidPlatform,  // the file is a library for another architecture (ERROR_BAD_EXE_FORMAT)
  Other,
};

struct LibraryError {
  LibraryErrorKind kind;
  std::string message;
};

// The system's loader, as failures name it.
#if defined(_WIN32)
inline constexpr std::string_view kLibraryLoaderName = "LoadLibraryExW";
#else
inline constexpr std::string_view kLibraryLoaderName = "dlopen";
#endif

// Loads with the system's search and flags, its error dialogs off for the call.
std::expected<LibraryHandle, LibraryError> load_library(const std::filesystem::path& path);
void* library_symbol(LibraryHandle library, const char* name);  // null when absent
void free_library(LibraryHandle library);
// The load address of a library already loaded into the process under that file name (Windows:
// GetModuleHandleW, whose handle is that address; Linux: the load bias of an object dlopen
// finds without loading it). None when no such library is loaded; nothing is loaded here.
std::optional<std::uintptr_t> loaded_module_base(std::string_view file_name);
// Keeps the library holding this code loaded until the process ends, whatever its host frees:
// code that leaves hooks and detached threads behind must never be unmapped under them.
void pin_own_library();

// ---- private-profile INI files ----------------------------------------------------------

// Windows: GetPrivateProfileIntW, GetPrivateProfileStringW and WritePrivateProfileStringW, with
// names and values converted between UTF-8 and UTF-16. The Linux stand-in follows what those
// functions are seen to do, so a plug-in behaves the same on both:
// - the file is read as UTF-8 (a leading byte-order mark is skipped; bytes that are not UTF-8
//   read as U+FFFD); a file that is missing, not a regular file or larger than 64 MiB counts
//   as empty;
// - "[name]" opens a section (the name runs to the last ']'), "key=value" is an entry (up to
//   the first '='); other lines are kept but mean nothing; the top of the file, before any
//   section, is the section named "";
// - section and key names match without regard to ASCII case, and the whitespace around names
//   and values is ignored; the first section of a name and the first key in it count;
// - a value wrapped in a pair of double or single quotes reads without them.
// The stand-in serialises its own calls (a write reads and rewrites the whole file); neither
// guards against other processes writing the file at the same time.

// The integer under [section] key: leading blanks, an optional sign, then "0x" (hexadecimal),
// "0o" (octal), "0b" (binary) or decimal digits, up to the first character that is none;
// 0 when there are no digits; wraps modulo 2^32 on overflow. `fallback` when the file, the
// section or the key is missing or the value is empty.
std::int32_t profile_int(const std::filesystem::path& file, std::string_view section,
                         std::string_view key, std::int32_t fallback);

struct ProfileString {
  std::string text;        // UTF-8
  std::size_t length = 0;  // in UTF-16 units, as the system counts; 0 when missing or empty
};

// The value under [section] key, cut to `capacity` - 1 UTF-16 units (the system's buffer of
// `capacity` units holds a NUL too; the stand-in cuts before a character that does not fit
// whole). Empty when the file, section or key is missing or `capacity` is 0.
ProfileString profile_string(const std::filesystem::path& file, std::string_view section,
                             std::string_view key, std::size_t capacity);

// Sets [section] key to `value`. Creates the file (not its directory) and the section when
// missing. The stand-in changes only what it must: an existing key's value is replaced on its
// own line, a new key goes after the last non-blank line of its section, a new section at the
// end of the file; every other byte stays as it was. New lines end in CR LF when the file's
// first line does, else in LF. Names and value are written with their surrounding whitespace
// trimmed.
std::expected<void, Error> write_profile_string(const std::filesystem::path& file,
                                                std::string_view section, std::string_view key,
                                                std::string_view value);

// ---- HTTP -------------------------------------------------------------------------------

struct HttpRequest {
  std::string url;  // "http://" or "https://"
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{30000};  // the whole exchange, redirects included
  // Extra trusted certificates (a PEM file) besides the system's; honoured by the Linux stand-in.
  std::optional<std::filesystem::path> ca_file;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// A GET that runs entirely on the calling thread: start-up calls it under the library loader's
// lock on Windows, where waiting for any other thread would hang the host. Windows: WinHTTP in
// synchronous mode without proxy discovery; Linux: libcurl, names resolved on this thread.
// Certificates are verified; up to 5 redirects are followed. A status other than 2xx is an
// error ("HTTP status 404").
std::expected<HttpResponse, Error> http_get(const HttpRequest& request);

}  // namespace kivo::platform
