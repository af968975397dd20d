// Tessel: scripts import plain text files ("*.txt", "*.text") as the array of their lines.
// The runtime loads this library once at start-up; registration happens in its static
// initialiser, so on Windows under the library loader's lock: nothing here waits on a thread.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/sdk.h"
#include "tessel.h"

namespace {

using namespace kivo;

// GetDirectoryPath does not bound its write: room for the longest path Windows allows
// (32767 UTF-16 units, each up to 3 bytes of UTF-8) and the NUL.
constexpr std::size_t kPathRoom = 32767 * 3 + 1;

// The runtime calls this on a script's thread, through C: nothing may escape as an exception.
char* KIVO_CALL load_text_file(const char* path) noexcept {
  try {
    if (path == nullptr) return nullptr;
    const auto bytes = tessel::read_file(tessel::path_from_utf8(path));
    if (!bytes) {
      Log((std::string("Tessel: can't import ") + path + ": " + bytes.error()).c_str());
      return nullptr;
    }
    const std::string json = tessel::lines_json(*bytes);
    if (json.size() >= UINT32_MAX) return nullptr;
    auto* text = static_cast<char*>(AllocMem(static_cast<uint32_t>(json.size() + 1)));
    if (text == nullptr) return nullptr;
    std::memcpy(text, json.c_str(), json.size() + 1);
    return text;  // the runtime frees it
  } catch (...) {
    return nullptr;  // a path the system cannot take, or no memory left
  }
}

// Registration must go on when the typings cannot be written: imports work without them.
void write_typings() {
  try {
    std::vector<char> folder(kPathRoom, '\0');
    GetDirectoryPath(1, folder.data());
    // The path type's own separator: a backslash on Windows.
    const auto file =
        tessel::path_from_utf8(folder.data()) / tessel::path_from_utf8(tessel::kTypingsFile);
    if (tessel::write_file(file, tessel::kTypings)) return;
  } catch (...) {
  }
  Log("Failed to write txt_loader.d.ts");
}

bool register_loaders() noexcept {
  try {
    Log(tessel::kBanner);
    if (auto sdk = tessel::check_sdk(GetSDKVersion()); !sdk) {
      Log(sdk.error().c_str());
      return false;
    }
    RegisterLoader("*.txt", load_text_file);
    RegisterLoader("*.text", load_text_file);
    write_typings();
    return true;
  } catch (...) {
    return false;  // out of memory at start-up: the host goes on without this plug-in
  }
}

[[maybe_unused]] const bool registered = register_loaders();

}  // namespace
