// Native plug-ins: the *.kivo libraries loaded at set-up, and what they register through the
// SDK (commands, loaders). A plug-in's handler reaches scripts through two trampolines, one per
// registry: by name for JavaScript calls, by opcode for compiled scripts and the host's scripts.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "definitions/definitions.h"
#include "platform/platform.h"
#include "runtime/core/core.h"
#include "runtime/js/js.h"
#include "runtime/record/record.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace kivo::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSdkTarget = "kivo_vesk::sdk";

// Kept only so the libraries stay loaded; they are never freed, also not at shut-down.
struct LoadedPlugins {
  std::shared_mutex mutex;
  std::vector<platform::LibraryHandle> handles;
};

LoadedPlugins& loaded_plugins() {
  static auto* plugins = new LoadedPlugins();
  return *plugins;
}

PluginCommandHandler handler_of(const void* data) {
  return reinterpret_cast<PluginCommandHandler>(const_cast<void*>(data));
}

std::int32_t call_plugin(void* script, PluginCommandHandler handler) {
  record::begin_argument_faults();
  return handler(script);  // the byte as a signed value: -1 stays an error
}

// Reached from a JavaScript call (the script's own record, the plug-in encoding at its pointer).
std::int32_t by_name(void* script, std::string_view name, const void* data) {
  const PluginCommandHandler handler = handler_of(data);
  if (!handler) {
    log::record(log::Level::Error, kSdkTarget, fmt::format("Can't find a handler for {}", name));
    return -1;
  }
  return call_plugin(script, handler);
}

// Reached from the command step of compiled and host scripts, the pointer past the opcode.
std::int32_t by_opcode(void* script, std::uint16_t opcode, const void* data) {
  const PluginCommandHandler handler = handler_of(data);
  if (!handler) {
    log::record(log::Level::Error, kSdkTarget, fmt::format("Can't find a handler for {}", opcode));
    return -1;
  }
  return call_plugin(script, handler);
}

bool is_plugin_file(const fs::path& path) {
  // The pattern "*.kivo" against the whole name: "x.kivo.bak" is not one.
  const std::string name = utils::path_to_utf8(path.filename()).value_or("");
  return name.size() > 5 && name.ends_with(".kivo");
}

}  // namespace

void register_plugin_command(std::string_view name, PluginCommandHandler handler,
                             std::optional<std::string_view> permission) {
  Runtime* record = runtime();
  if (!record) {
    log::error("Plugin attempted to register the command {} before the runtime was set up", name);
    return;
  }
  const definitions::CommandMap& commands = definitions::command_map();
  const auto command = commands.find(name);
  if (command == commands.end()) {
    log::warn("Plugin attempted to register an unknown command {}. Check your {} file.", name,
              definitions::file_names(utils::host_id()).definitions);
    return;
  }
  std::optional<std::string> token;
  if (permission) token = std::string(*permission);
  const void* data = reinterpret_cast<const void*>(handler);
  // The later registration of a name replaces the earlier handler in both registries.
  record->plugin_commands.register_command(name, name, by_name, token, data);
  if (command->second.id)
    record->cs_commands.register_command(*command->second.id, name, by_opcode, token, data, /*announce=*/false);
}

void register_plugin_loader(std::string_view glob, js::PluginLoaderCallback loader) {
  // Module names are absolute paths: a star crosses folders, so "*.txt" takes any text file.
  auto compiled = utils::Glob::compile(glob, utils::GlobOptions{.star_matches_separator = true});
  if (!compiled) {
    log::error("RegisterLoader failed: {}", compiled.error());
    return;
  }
  log::info("Registering a custom loader for glob \"{}\"", glob);
  js::add_plugin_loader(std::move(*compiled), loader);
}

void load_plugins() {
  log::info("SDK version {}", kSdkVersion);
  const fs::path dir = utils::dir_of(utils::kPluginsDir);
  std::error_code error;
  if (!fs::is_directory(dir, error)) {
    log::info("KIVO_PLUGINS directory not found, skipping plugins loading");
    return;
  }
  log::info("Loading plugins from {}", utils::display_path(dir));
  const auto visit = [](const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    if (!is_plugin_file(path)) return;
    const std::string file_name = utils::path_to_utf8(path.filename()).value_or("");
    log::info("Found plugin {}", file_name);
    // The plug-in registers what it offers from its library entry point, during this call.
    auto library = platform::load_library(path);
    if (library) {
      {
        std::unique_lock lock(loaded_plugins().mutex);
        loaded_plugins().handles.push_back(*library);
      }
      log::info("Loaded plugin {}", file_name);
    } else if (library.error().kind == platform::LibraryErrorKind::InvalidPlatform) {
      log::warn("Skipping plugin {}: invalid platform", file_name);
    } else {
      log::error("Can't load plugin {}: {} failed: {}", file_name, platform::kLibraryLoaderName,
                 library.error().message);
    }
  };
  utils::for_each_entry(dir, visit, [](utils::ListingStep, const std::error_code& listing) {
    log::error("{}", listing.message());
  });
}

}  // namespace kivo::runtime
