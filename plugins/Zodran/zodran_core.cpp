/*
 * Turns a script's load, free and lookup requests into calls to the platform's loader, with a
 * table between the two that maps 32-bit numbers to library pointers. A load reaches the system
 * first and is entered in the table afterwards; a free or lookup starts from the number and
 * reaches the system only if the table still knows it. Failures come back as values: an error
 * text, an enum or false.
 */
#include <fmt/format.h>

#include <cstdint>

#include "platform/platform.h"
#include "sdk/sdk.h"
#include "zodran.h"

namespace kivo::zodran {

namespace fs = std::filesystem;

std::expected<void, std::string> check_sdk(std::int32_t runtime_version) {
  if (runtime_version >= KIVO_SDK_VERSION) return {};
  return std::unexpected(fmt::format(
      "{} needs SDK version {} or newer, the runtime has {}: its commands are not registered",
      kBanner, KIVO_SDK_VERSION, runtime_version));
}

bool names_a_path(std::string_view text) {
  return text.find_first_of("/\\") != std::string_view::npos;
}

fs::path path_from_utf8(std::string_view text) {
  // Through char8_t: a narrow string would be taken in the system's code page on Windows.
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// ---- HandleTable ------------------------------------------------------------------------

std::uint32_t HandleTable::add(void* library) {
  // The map is keyed by number, so finding a pointer takes a scan. A second load of one library
  // ends here with loads at 2 and the number it already had.
  for (auto& [number, entry] : entries_) {
    if (entry.library == library) {
      ++entry.loads;
      return number;
    }
  }
  std::uint32_t number = 0;
  if (numbering_ == Numbering::Address) {
    const auto address = reinterpret_cast<std::uintptr_t>(library);
    // Returns before anything is entered, so the caller still owns this load and has to undo it.
    if (address > UINT32_MAX) return 0;
    number = static_cast<std::uint32_t>(address);
  } else {
    // A fresh number rather than the lowest free one: a script holding a freed library's number
    // must not reach the next library loaded. After 2^32 loads the count wraps past numbers
    // still in use.
    while (next_ == 0 || entries_.contains(next_)) ++next_;
    number = next_++;
  }
  entries_.emplace(number, Entry{library, 1});
  return number;
}

void* HandleTable::find(std::uint32_t number) const {
  const auto found = entries_.find(number);
  return found == entries_.end() ? nullptr : found->second.library;
}

void* HandleTable::remove(std::uint32_t number) {
  const auto found = entries_.find(number);
  if (found == entries_.end()) return nullptr;
  void* library = found->second.library;
  // After two loads, the first remove leaves loads at 1 and the number usable, the second erases
  // the entry, and a third returns null.
  if (--found->second.loads == 0) entries_.erase(found);
  return library;
}

// ---- Libraries --------------------------------------------------------------------------

std::expected<std::uint32_t, std::string> Libraries::load(const fs::path& path) {
  // Linux's loader takes an empty name for the host program itself; Windows refuses it.
  if (path.empty()) return std::unexpected(std::string("no library is named"));
  auto library = platform::load_library(path);
  if (!library) return std::unexpected(std::move(library.error().message));
  std::uint32_t number = 0;
  {
    // The load above holds its own system count, so the handle stays valid even if another thread
    // frees the same library before this lock is taken.
    std::lock_guard lock(mutex_);
    number = table_.add(*library);
  }
  if (number == 0) {
    platform::free_library(*library);
    return std::unexpected(std::string("its handle does not fit 32 bits"));
  }
  return number;
}

bool Libraries::free(std::uint32_t number) {
  // Covers both the table change and the unload, so a lookup on another thread runs entirely
  // before or after them.
  std::lock_guard lock(mutex_);
  void* library = table_.remove(number);
  if (library == nullptr) return false;
  platform::free_library(library);
  return true;
}

std::expected<std::uint32_t, ProcedureError> Libraries::procedure(std::uint32_t number,
                                                                  const char* name) const {
  std::lock_guard lock(mutex_);
  void* library = table_.find(number);
  if (library == nullptr) return std::unexpected(ProcedureError::UnknownLibrary);
  void* symbol = platform::library_symbol(library, name);
  if (symbol == nullptr) return std::unexpected(ProcedureError::NotFound);
  const auto address = reinterpret_cast<std::uintptr_t>(symbol);
  // 0xFFFFFFFF still passes; 0x100000000 is the first address refused, since a cast would cut it
  // to 0.
  if (address > UINT32_MAX) return std::unexpected(ProcedureError::AboveFourGiB);
  return static_cast<std::uint32_t>(address);
}

}  // namespace kivo::zodran
