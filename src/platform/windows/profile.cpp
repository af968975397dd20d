// The private-profile functions on Windows: the system's own, over UTF-16.
#include <algorithm>
#include <limits>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace kivo::platform {

// The system returns an unsigned number; the cast brings negative ones back, so a fallback of -1
// passes through as 0xFFFFFFFF and returns as -1. A bare file name is looked up in the Windows
// directory, so `file` needs its full path.
std::int32_t profile_int(const std::filesystem::path& file, std::string_view section,
                         std::string_view key, std::int32_t fallback) {
  const std::wstring section_w = to_utf16(section), key_w = to_utf16(key);
  return static_cast<std::int32_t>(
      ::GetPrivateProfileIntW(section_w.c_str(), key_w.c_str(), fallback, file.c_str()));
}

ProfileString profile_string(const std::filesystem::path& file, std::string_view section,
                             std::string_view key, std::size_t capacity) {
  // Without this, `size - 1` below would wrap around.
  if (capacity == 0) return {};
  const std::wstring section_w = to_utf16(section), key_w = to_utf16(key);
  const DWORD size = static_cast<DWORD>(
      std::min<std::size_t>(capacity, std::numeric_limits<DWORD>::max()));
  std::wstring buffer(size, L'\0');
  // An empty default: a missing file, section or key reads as "" with the count 0.
  DWORD n = ::GetPrivateProfileStringW(section_w.c_str(), key_w.c_str(), L"", buffer.data(), size,
                                       file.c_str());
  // The count leaves out the terminator, so a capacity of 4 cuts "abcdef" to "abc" with n = 3.
  buffer.resize(std::min<DWORD>(n, size - 1));
  // The count is in UTF-16 units, not in bytes of the UTF-8 text: "é" counts 1 but takes 2 bytes.
  return ProfileString{to_utf8(buffer), buffer.size()};
}

// An empty value is stored as empty and the key stays: only a null pointer would delete it, and
// c_str() is never null.
std::expected<void, Error> write_profile_string(const std::filesystem::path& file,
                                                std::string_view section, std::string_view key,
                                                std::string_view value) {
  const std::wstring section_w = to_utf16(section), key_w = to_utf16(key),
                     value_w = to_utf16(value);
  if (!::WritePrivateProfileStringW(section_w.c_str(), key_w.c_str(), value_w.c_str(),
                                    file.c_str())) {
    return std::unexpected(Error{system_message(::GetLastError())});
  }
  return {};
}

}  // namespace kivo::platform
