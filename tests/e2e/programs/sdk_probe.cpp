// sdk-probe: loads kivo_vesk.asi from its own folder and calls SDK exports in the order given
// on the command line, printing one line per call:
//   host-id | host-name:N | set-host-name:TEXT | dir:KIND | kivo-folder | cwd | version |
//   sdk-version | resolve:PATH | log:TEXT | alloc:N | counts | trace | init | tick:TIME:STEP
// trace registers callbacks that print "init" and "tick TIME STEP".
// host-name prints the N bytes written, in hex, so missing or padding NULs are visible.
#include <chrono>
#include <cstdint>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "sdk/sdk.h"

namespace {

// Runs a small script of SDK calls against a runtime loaded at run time. Arguments are handled
// strictly left to right in one process, so state that one call leaves in the runtime is there for
// the next. The handle stored here is set once in main, before the first lookup, and get reads it
// for each export. Text results go through one buffer in main that is refilled before every call.
// The exit status is 1 when the library or an export is missing, 2 for an unknown verb and 0
// otherwise.
kivo::platform::LibraryHandle g_library = nullptr;

template <typename Function>
Function get(const char* name) {
  // Looked up by name at each call, so an export that the command line never uses may be absent.
  // Callers pass decltype(&Export), which takes the signature from sdk.h without needing the
  // symbol at link time.
  auto function = reinterpret_cast<Function>(kivo::platform::library_symbol(g_library, name));
  if (!function) {
    std::printf("missing export %s\n", name);
    std::exit(1);
  }
  return function;
}

// KIVO_CALL has to stay in step with the callback type in sdk.h, since the runtime makes this
// call.
void KIVO_CALL print_tick(std::uint32_t time_ms, std::int32_t step_ms) {
  std::printf("tick %u %d\n", time_ms, step_ms);
}
void KIVO_CALL print_init() { std::printf("init\n"); }

}  // namespace

int main(int argc, char** argv) {
  auto self = kivo::platform::executable_path();
  // Without a known executable path the parent is empty, leaving the bare file name for the loader
  // to find.
  auto library = kivo::platform::load_library(
      (self ? self->parent_path() : std::filesystem::path()) / "kivo_vesk.asi");
  if (!library) {
    std::printf("cannot load the runtime: %s\n", library.error().message.c_str());
    return 1;
  }
  g_library = *library;
  std::vector<char> buffer(4096);
  for (int i = 1; i < argc; ++i) {
    const std::string_view call = argv[i];
    // Only the first colon splits, so resolve:C:\a gives the verb "resolve" and the argument
    // "C:\a". With no colon the whole text is the verb.
    const auto colon = call.find(':');
    const std::string verb(call.substr(0, colon));
    const std::string arg(colon == std::string_view::npos ? "" : call.substr(colon + 1));
    // The filler prints as 23 in hex, which tells bytes an export left alone from NULs it wrote.
    std::fill(buffer.begin(), buffer.end(), '#');
    if (verb == "host-id") {
      std::printf("host-id %d\n", get<decltype(&GetHostId)>("GetHostId")());
    } else if (verb == "host-name") {
      const int length = std::atoi(arg.c_str());
      get<decltype(&GetHostName)>("GetHostName")(buffer.data(), length);
      std::printf("host-name");
      // One byte beyond N is shown too: after host-name:4 the fifth value stays 23 if the export
      // kept to its length.
      for (int b = 0; b < length + 1; ++b) std::printf(" %02x", static_cast<unsigned char>(buffer[b]));
      std::printf("\n");
    } else if (verb == "set-host-name") {
      get<decltype(&SetHostName)>("SetHostName")(arg.c_str());
      std::printf("set-host-name done\n");
    } else if (verb == "dir") {
      get<decltype(&GetDirectoryPath)>("GetDirectoryPath")(std::strtoul(arg.c_str(), nullptr, 10),
                                                           buffer.data());
      std::printf("dir %s\n", buffer.data());
    } else if (verb == "kivo-folder") {
      get<decltype(&GetKIVOFolder)>("GetKIVOFolder")(buffer.data());
      std::printf("kivo-folder %s\n", buffer.data());
    } else if (verb == "cwd") {
      get<decltype(&GetCwd)>("GetCwd")(buffer.data());
      std::printf("cwd %s\n", buffer.data());
    } else if (verb == "version") {
      get<decltype(&GetKIVOVersion)>("GetKIVOVersion")(buffer.data());
      std::printf("version %s next-byte %02x\n", buffer.data(), static_cast<unsigned char>(buffer[6]));
    } else if (verb == "sdk-version") {
      std::printf("sdk-version %d\n", get<decltype(&GetSDKVersion)>("GetSDKVersion")());
    } else if (verb == "resolve") {
      get<decltype(&ResolvePath)>("ResolvePath")(arg.c_str(), buffer.data());
      std::printf("resolve %s\n", buffer.data());
    } else if (verb == "log") {
      get<decltype(&Log)>("Log")(arg.c_str());
      std::printf("log done\n");
    } else if (verb == "alloc") {
      const auto size = static_cast<std::uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
      auto* block = static_cast<unsigned char*>(get<decltype(&AllocMem)>("AllocMem")(size));
      bool zero = block != nullptr;
      // A null block skips the loop and reports FAILED; one non-zero byte makes the result false
      // for good.
      for (std::uint32_t b = 0; block && b < size; ++b) zero = zero && block[b] == 0;
      get<decltype(&FreeMem)>("FreeMem")(block);
      std::printf("alloc %s\n", zero ? "zeroed" : "FAILED");
    } else if (verb == "counts") {
      std::printf("counts cs=%d js=%d\n",
                  get<decltype(&GetNumberOfActiveCSScripts)>("GetNumberOfActiveCSScripts")(),
                  get<decltype(&GetNumberOfActiveJSScripts)>("GetNumberOfActiveJSScripts")());
    } else if (verb == "trace") {
      // Prints nothing itself. Place trace before the init and tick calls whose callbacks should
      // be seen.
      get<decltype(&OnBeforeScripts)>("OnBeforeScripts")(print_tick);
      get<decltype(&OnRuntimeInit)>("OnRuntimeInit")(print_init);
    } else if (verb == "init") {
      get<decltype(&RuntimeInit)>("RuntimeInit")();
    } else if (verb == "tick") {
      // For tick:100:20 the argument is "100:20" and the second colon is at 3, giving time 100 and
      // step 20. Without that colon, npos + 1 wraps to 0 and the step is parsed from the same text
      // as the time.
      const auto second = arg.find(':');
      get<decltype(&RuntimeNextTick)>("RuntimeNextTick")(
          static_cast<std::uint32_t>(std::strtoul(arg.substr(0, second).c_str(), nullptr, 10)),
          static_cast<std::int32_t>(std::strtol(arg.substr(second + 1).c_str(), nullptr, 10)));
    } else if (verb == "sleep") {
      // wall-clock pause between calls, for the runtime's self-measured clock
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else {
      // Earlier calls have already taken effect by now; later arguments are not run.
      std::printf("unknown call %s\n", argv[i]);
      return 2;
    }
    // Piped output is normally block buffered, so flushing here keeps the finished lines if a
    // later call brings the process down.
    std::fflush(stdout);
  }
  return 0;
}
