// Process queries, the log file, the clock and the library loader on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After <windows.h>: defines the known-folder GUIDs in this file, so no GUID library is needed.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace kivo::platform {

// When the system has no text for the code, the buffer stays null and the length 0, which ends as
// "Unknown error". Inserts are ignored because some texts hold placeholders such as %1 and no
// arguments are passed for them.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer != nullptr ? buffer : L"", length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.remove_suffix(1);
  // Converted before LocalFree, since `text` only points into the buffer.
  std::string message = to_utf8(text);
  if (buffer != nullptr) ::LocalFree(buffer);
  if (message.empty()) message = "Unknown error";
  return fmt::format("{} (os error {})", message, code);
}

namespace {

// Call it straight after the failed call: another system call in between may overwrite the code.
Error last_error() { return Error{system_message(::GetLastError())}; }

}  // namespace

std::expected<std::filesystem::path, Error> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(last_error());
    // A full buffer means the path was cut short.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    // A 300-character path fills the first 260 characters, so n equals the size; after one
    // doubling to 520 it fits.
    buffer.resize(buffer.size() * 2);
  }
}

// A null name means the program that started the process, not the library this code may be linked
// into. A module handle is its load address.
std::uintptr_t executable_image_base() {
  return reinterpret_cast<std::uintptr_t>(::GetModuleHandleA(nullptr));
}

// Gives the four parts from most to least significant, or nothing when the file is missing or has
// no version resource.
std::optional<std::array<std::uint16_t, 4>> file_version(const std::filesystem::path& file) {
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> data(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
  void* value = nullptr;
  UINT length = 0;
  // The root block "\\" is the fixed, language-independent part. `value` points into `data`, so
  // the numbers are copied out before that goes.
  if (!::VerQueryValueW(data.data(), L"\\", &value, &length) || value == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO))
    return std::nullopt;
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (info->dwSignature != 0xFEEF04BD) return std::nullopt;
  // Each 32-bit half holds two parts, the high word first: 0x00010002 and 0x00030004 give 1, 2, 3,
  // 4.
  return std::array<std::uint16_t, 4>{
      HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
      HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};
}

std::expected<std::filesystem::path, Error> current_directory() {
  for (;;) {
    // Without a buffer the call counts the terminator, with one that fits it does not: "C:\Games"
    // gives 9, then 8. So n < needed means the path fitted, and anything else asks for the size
    // again.
    DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return std::unexpected(last_error());
    std::wstring buffer(needed, L'\0');
    DWORD n = ::GetCurrentDirectoryW(needed, buffer.data());
    if (n == 0) return std::unexpected(last_error());
    // Another thread may have changed the directory to a longer one in between.
    if (n < needed) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
  }
}

std::optional<std::filesystem::path> roaming_app_data() {
  PWSTR path = nullptr;
  HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  // The path object takes its own copy, so the system's string can be freed below.
  if (SUCCEEDED(result) && path != nullptr) folder = std::filesystem::path(path);
  ::CoTaskMemFree(path);  // owed even on failure
  return folder;
}

bool path_exists(const std::filesystem::path& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // A file that another process holds exclusively can refuse even this query, yet it exists. Other
  // errors, a denied access among them, count as absent.
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// Copying is not allowed as a substitute for the move, so both paths must be on the same volume.
std::expected<void, Error> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::unexpected(last_error());
  return {};
}

// ---- the log file -----------------------------------------------------------------------

SharedFile::SharedFile(SharedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)) {}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  // Without this check, a move onto itself would close the handle and then store its stale value
  // again.
  if (this != &other) {
    if (handle_ != kInvalid) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

SharedFile::~SharedFile() {
  if (handle_ != kInvalid) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Returns true only once all bytes are written. After a failure part of them may already be in the
// file, so a retry with the same text can repeat some.
bool SharedFile::write(std::string_view bytes) {
  if (handle_ == kInvalid) return false;
  auto handle = reinterpret_cast<HANDLE>(handle_);
  while (!bytes.empty()) {
    // An offset of all ones writes at the current end of the file, even when another process
    // has truncated it meanwhile.
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so larger texts go in pieces of at most 1 GiB: 1.5 GiB takes
    // at least two rounds. A write of 0 bytes counts as a failure, or the loop might never end.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handle, bytes.data(), chunk, &written, &at_end) || written == 0)
      return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// An existing file is emptied. The SharedFile returned owns the handle and closes it.
std::expected<SharedFile, Error> create_shared_file(const std::filesystem::path& path) {
  // Shared for everything so that users can read, and even delete, the log while it is open.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  SharedFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(handle);
  return file;
}

// Local time on the 24-hour clock with leading zeros, as "09:05:03".
std::string local_time_hms() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return fmt::format("{:02}:{:02}:{:02}", now.wHour, now.wMinute, now.wSecond);
}

// ---- libraries --------------------------------------------------------------------------

std::expected<LibraryHandle, LibraryError> load_library(const std::filesystem::path& path) {
  // No "missing DLL" or "bad image" dialog: a failed plug-in must not stop the host.
  DWORD old_mode = 0;
  // Set for this thread only, so the host's other threads keep their own mode.
  BOOL mode_set = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, 0);
  // Read before the mode is restored, as that call may change the last error.
  DWORD code = module == nullptr ? ::GetLastError() : ERROR_SUCCESS;
  // Had setting failed, old_mode would still be 0, which is not the thread's real mode.
  if (mode_set) ::SetThreadErrorMode(old_mode, nullptr);
  if (module != nullptr) return static_cast<LibraryHandle>(module);

  LibraryErrorKind kind = LibraryErrorKind::Other;
  switch (code) {
    // Typically a 64-bit library in a 32-bit process, or the reverse; a damaged file reports the
    // same.
    case ERROR_BAD_EXE_FORMAT:
      kind = LibraryErrorKind::InvalidPlatform;
      break;
    // Also reported when the library itself exists but one that it imports does not.
    case ERROR_MOD_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      kind = LibraryErrorKind::NotFound;
      break;
    default:
      break;
  }
  return std::unexpected(LibraryError{kind, system_message(code)});
}

void* library_symbol(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

// Gives back one load. Once the last is returned, pointers from library_symbol are no longer
// valid.
void free_library(LibraryHandle library) {
  if (library != nullptr) ::FreeLibrary(static_cast<HMODULE>(library));
}

// Takes no reference, so the address holds only while something else keeps the module loaded. A
// name without an extension gets ".dll" added by the system.
std::optional<std::uintptr_t> loaded_module_base(std::string_view file_name) {
  if (file_name.empty()) return std::nullopt;
  const HMODULE module = ::GetModuleHandleW(to_utf16(file_name).c_str());
  if (module == nullptr) return std::nullopt;
  return reinterpret_cast<std::uintptr_t>(module);
}

// Any address inside a module identifies it, so this function's own serves and no file name is
// needed. A pinned module stays until the process ends, however often it is freed.
void pin_own_library() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pin_own_library), &self);
}

}  // namespace kivo::platform
