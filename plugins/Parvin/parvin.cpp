// Parvin: commands that read and write values in INI files.
//
// Loaded once at set-up; its static initialiser registers the commands. On Windows that runs
// under the library loader's lock, so it only calls the SDK and returns. The handlers run on
// script threads, any number at once: they keep no state of their own.
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "ini_commands.h"
#include "sdk/sdk.h"

namespace {

using namespace kivo::parvin;

std::string text_param(KivoContext* context) {
  char buffer[kTextBytes] = {};
  GetStringParam(context, buffer, static_cast<int32_t>(sizeof buffer));
  return text_argument(buffer, sizeof buffer);
}

// The path, section and key arguments, in that order; the path resolved as the calling script
// sees it.
Entry entry_params(KivoContext* context) {
  const std::string path = text_param(context);
  Entry entry;
  entry.section = text_param(context);
  entry.key = text_param(context);
  std::vector<char> resolved(kResolvedPathBytes, '\0');
  ResolvePath(path.c_str(), resolved.data());
  entry.path.assign(resolved.data(), ::strnlen(resolved.data(), resolved.size()));
  return entry;
}

// Runs a handler's body. Nothing may unwind into the runtime: if memory runs out the command
// reports "not done" through the flag and the script goes on.
template <class Body>
int8_t run(KivoContext* context, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    UpdateCompareFlag(context, 0);
  }
  return 0;
}

int8_t KIVO_CALL read_int_command(KivoContext* context) {
  return run(context, [&] {
    const IntRead read = read_int(entry_params(context));
    SetIntParam(context, read.value);
    UpdateCompareFlag(context, read.found);
  });
}

int8_t KIVO_CALL write_int_command(KivoContext* context) {
  return run(context, [&] {
    const int32_t value = GetIntParam(context);
    const Entry entry = entry_params(context);
    UpdateCompareFlag(context, write_text(entry, format_int(value)));
  });
}

int8_t KIVO_CALL read_float_command(KivoContext* context) {
  return run(context, [&] {
    const FloatRead read = read_float(entry_params(context));
    SetFloatParam(context, read.value);
    UpdateCompareFlag(context, read.found);
  });
}

int8_t KIVO_CALL write_float_command(KivoContext* context) {
  return run(context, [&] {
    const float value = GetFloatParam(context);
    const Entry entry = entry_params(context);
    UpdateCompareFlag(context, write_text(entry, format_float(value)));
  });
}

int8_t KIVO_CALL read_string_command(KivoContext* context) {
  return run(context, [&] {
    const StringRead read = read_string(entry_params(context));
    SetStringParam(context, read.text.c_str());
    UpdateCompareFlag(context, read.found);
  });
}

int8_t KIVO_CALL write_string_command(KivoContext* context) {
  return run(context, [&] {
    const std::string value = text_param(context);
    const Entry entry = entry_params(context);
    UpdateCompareFlag(context, write_text(entry, value));
  });
}

struct Command {
  const char* name;
  KivoCommandHandler handler;
};

constexpr Command kCommands[] = {
    {"READ_INT_FROM_INI_FILE", read_int_command},
    {"WRITE_INT_TO_INI_FILE", write_int_command},
    {"READ_FLOAT_FROM_INI_FILE", read_float_command},
    {"WRITE_FLOAT_TO_INI_FILE", write_float_command},
    {"READ_STRING_FROM_INI_FILE", read_string_command},
    {"WRITE_STRING_TO_INI_FILE", write_string_command},
};

bool set_up() noexcept {
  Log("Parvin plugin 1.2");
  // The SDK only grows: a runtime at this plug-in's version or newer has every export it
  // calls, an older one may lack some or treat them otherwise.
  const int32_t runtime_version = GetSDKVersion();
  if (runtime_version < KIVO_SDK_VERSION) {
    try {
      const std::string line = "Parvin: the runtime's SDK version " +
                               std::to_string(runtime_version) + " is older than version " +
                               std::to_string(KIVO_SDK_VERSION) +
                               ", which this plug-in needs; its INI commands are not registered";
      Log(line.c_str());
    } catch (const std::exception&) {
      Log("Parvin: the runtime's SDK is too old; its INI commands are not registered");
    }
    return false;
  }
  for (const Command& command : kCommands) RegisterCommand(command.name, command.handler, "fs");
  return true;
}

[[maybe_unused]] const bool registered = set_up();

}  // namespace
