// Zodran: scripts load dynamic libraries, free them and look up their exported procedures.
// The runtime loads this library once at start-up; registration happens in its static
// initialiser, so on Windows under the library loader's lock: nothing here waits on a thread.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/sdk.h"
#include "zodran.h"

namespace {

using namespace kivo;

// Commands return 0: the script goes on with its next command.
constexpr int8_t kContinue = 0;
// Text arguments are read into 128 bytes, as the command definitions allow.
constexpr int32_t kTextArgument = 128;
// ResolvePath does not bound its write: room for the longest path Windows allows (32767
// UTF-16 units, each up to 3 bytes of UTF-8) and the NUL.
constexpr std::size_t kPathRoom = 32767 * 3 + 1;

// Never destroyed: a script thread may still run a command while the process exits.
zodran::Libraries& libraries() {
  static auto* value = new zodran::Libraries();
  return *value;
}

// A text argument with its NUL even when it fills the 128 bytes (strncpy semantics).
std::string text_argument(KivoContext* context) {
  std::array<char, kTextArgument + 1> buffer{};
  GetStringParam(context, buffer.data(), kTextArgument);
  return buffer.data();
}

std::uint32_t load(const std::string& text) {
  std::string path = text;
  if (zodran::names_a_path(text)) {
    std::vector<char> resolved(kPathRoom, '\0');
    ResolvePath(text.c_str(), resolved.data());
    path = resolved.data();
  }
  auto number = libraries().load(zodran::path_from_utf8(path));
  if (number) return *number;
  Log(fmt::format("Failed to load dynamic library {}: {}", text, number.error()).c_str());
  return 0;
}

// LOAD_DYNAMIC_LIBRARY {path or name} [handle]; the flag tells whether it loaded.
int8_t KIVO_CALL load_dynamic_library(KivoContext* context) noexcept {
  std::uint32_t number = 0;
  try {
    const std::string text = text_argument(context);
    Log(("Loading dynamic library " + text).c_str());
    number = load(text);
  } catch (...) {
    number = 0;  // a path the system cannot take, or no memory left
  }
  SetIntParam(context, static_cast<int32_t>(number));
  UpdateCompareFlag(context, number != 0);
  return kContinue;
}

// FREE_DYNAMIC_LIBRARY {handle}; a handle this plug-in did not give out is ignored.
int8_t KIVO_CALL free_dynamic_library(KivoContext* context) noexcept {
  const auto number = static_cast<std::uint32_t>(GetIntParam(context));
  try {
    libraries().free(number);
  } catch (...) {
  }
  return kContinue;
}

// GET_DYNAMIC_LIBRARY_PROCEDURE {name} {handle} [address]; the flag tells whether it was found.
int8_t KIVO_CALL get_dynamic_library_procedure(KivoContext* context) noexcept {
  std::uint32_t address = 0;
  try {
    const std::string name = text_argument(context);
    const auto number = static_cast<std::uint32_t>(GetIntParam(context));
    const auto found = libraries().procedure(number, name.c_str());
    if (found) {
      address = *found;
    } else if (found.error() == zodran::ProcedureError::AboveFourGiB) {
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        Log("GET_DYNAMIC_LIBRARY_PROCEDURE gives 0 for procedures above 4 GiB: a script value "
            "holds 32 bits, and this 64-bit build loads libraries higher");
    }
  } catch (...) {
    address = 0;
  }
  SetIntParam(context, static_cast<int32_t>(address));
  UpdateCompareFlag(context, address != 0);
  return kContinue;
}

bool register_commands() noexcept {
  try {
    Log(zodran::kBanner);
    if (auto sdk = zodran::check_sdk(GetSDKVersion()); !sdk) {
      Log(sdk.error().c_str());
      return false;
    }
    RegisterCommand("LOAD_DYNAMIC_LIBRARY", load_dynamic_library, "dll");
    RegisterCommand("FREE_DYNAMIC_LIBRARY", free_dynamic_library, "dll");
    RegisterCommand("GET_DYNAMIC_LIBRARY_PROCEDURE", get_dynamic_library_procedure, "dll");
    return true;
  } catch (...) {
    return false;  // out of memory at start-up: the host goes on without this plug-in
  }
}

[[maybe_unused]] const bool registered = register_commands();

}  // namespace
