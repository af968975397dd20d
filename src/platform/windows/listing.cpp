// Directory walks for polling: the find data carries each entry's attributes and last-write
// time, so a walk costs no call per file; the large-fetch basic form skips the short names.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kivo::platform {

struct ChangeFeed::State {};

struct TreeWalker::Buffers {
  // The directory being listed; its capacity is kept from walk to walk.
  std::wstring path;

  bool list(TreeVisitor& visitor);
};

// The listing stays open while a sub-directory is walked: one handle per level of depth.
bool TreeWalker::Buffers::list(TreeVisitor& visitor) {
  const std::size_t base = path.size();
  if (base && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  const std::size_t prefix = path.size();
  path += L'*';
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    path.resize(base);
    return false;
  }
  do {
    const wchar_t* name = data.cFileName;
    if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) continue;
    DirectoryEntry entry{.name = name};
    const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A link to a directory (or a junction) is neither: walking it could loop.
      if (link) continue;
      entry.is_directory = true;
      if (!visitor.visit(entry)) continue;
      path.resize(prefix);
      path += name;
      list(visitor);
      visitor.leave_directory();
      continue;
    }
    entry.is_file = !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
    entry.write_time = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
    visitor.visit(entry);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  path.resize(base);
  return true;
}

TreeWalker::TreeWalker() : buffers_(std::make_unique<Buffers>()) {}
TreeWalker::~TreeWalker() = default;
TreeWalker::TreeWalker(TreeWalker&& other) noexcept = default;
TreeWalker& TreeWalker::operator=(TreeWalker&& other) noexcept = default;

bool TreeWalker::walk(const std::filesystem::path::string_type& root, TreeVisitor& visitor,
                      std::wstring_view below) {
  if (!buffers_) buffers_ = std::make_unique<Buffers>();  // moved from
  std::wstring& path = buffers_->path;
  path.assign(root);
  // Down one name at a time, refusing a link on the way as a walk from the root does.
  for (std::size_t at = 0; at < below.size();) {
    const std::size_t end = std::min(below.find_first_of(L"\\/", at), below.size());
    const std::wstring_view name = below.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += name;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return false;
  }
  return buffers_->list(visitor);
}

// The watcher's full walk is all Windows needs: its listing carries every entry's time.
bool ChangeFeed::offered() { return false; }
std::expected<ChangeFeed, Error> ChangeFeed::open(const std::wstring&) {
  return std::unexpected(Error{"change notifications are not used on this system"});
}
ChangeFeed::ChangeFeed(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChangeFeed::ChangeFeed(ChangeFeed&& other) noexcept = default;
ChangeFeed& ChangeFeed::operator=(ChangeFeed&& other) noexcept = default;
ChangeFeed::~ChangeFeed() = default;
std::expected<int, ChangeFeed::WatchFailure> ChangeFeed::watch(const std::wstring&) {
  return std::unexpected(WatchFailure::Unwatchable);
}
void ChangeFeed::unwatch(int) {}
bool ChangeFeed::watching(int) const { return false; }
ChangeFeed::Loss ChangeFeed::read(std::vector<int>&) { return Loss::None; }
void ChangeFeed::limit_watches_for_tests(std::optional<std::size_t>) {}

}  // namespace kivo::platform
