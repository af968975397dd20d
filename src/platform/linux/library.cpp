// The Linux stand-in for the library loader. The loader reports failures only as text, so
// the kind is told from the file's presence and the loader's wording.
#include <dlfcn.h>
#include <link.h>

#include <string>

#include "platform/platform.h"

namespace kivo::platform {

std::expected<LibraryHandle, LibraryError> load_library(const std::filesystem::path& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) return handle;

  const char* text = ::dlerror();
  std::string message = text != nullptr ? text : "the library could not be loaded";
  LibraryErrorKind kind = LibraryErrorKind::Other;
  if (!path_exists(path) || message.find("No such file") != std::string::npos) {
    kind = LibraryErrorKind::NotFound;  // the file itself or a library it needs
  } else if (message.find("wrong ELF class") != std::string::npos ||
             message.find("invalid ELF header") != std::string::npos ||
             message.find("file too short") != std::string::npos ||
             message.find("ELF file's machine") != std::string::npos) {
    // What Windows reports as ERROR_BAD_EXE_FORMAT: another architecture or no image at all.
    kind = LibraryErrorKind::InvalidPlatform;
  }
  return std::unexpected(LibraryError{kind, std::move(message)});
}

void* library_symbol(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return ::dlsym(library, name);
}

void free_library(LibraryHandle library) {
  if (library != nullptr) ::dlclose(library);
}

std::optional<std::uintptr_t> loaded_module_base(std::string_view file_name) {
  if (file_name.empty()) return std::nullopt;
  const std::string name(file_name);
  void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return std::nullopt;
  std::optional<std::uintptr_t> base;
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) base = map->l_addr;
  ::dlclose(handle);  // NOLOAD still took a reference
  return base;
}

void pin_own_library() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&pin_own_library), &self) == 0 || !self.dli_fname) return;
  // A second reference that is never dropped, marked so the library is not unmapped either.
  ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace kivo::platform
