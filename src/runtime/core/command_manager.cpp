#include <set>

#include "runtime/core/core.h"
#include "utils/log.h"

namespace kivo::runtime {
namespace {

std::string key_text(const CommandKey& key) {
  if (const auto* opcode = std::get_if<std::uint16_t>(&key)) return fmt::format("{:04X}", *opcode);
  return std::get<std::string>(key);
}

}  // namespace

void CommandManager::register_command(const CommandKey& key, Handler handler,
                                      std::optional<std::string> permission, bool log_line) {
  if (log_line) {
    if (permission)
      log::info("Registering unsafe command {} with required permission {}", key_text(key), *permission);
    else
      log::info("Registering command {}", key_text(key));
  }
  entries_[key] = Entry{std::move(handler), std::move(permission)};
}

bool CommandManager::contains(const CommandKey& key) const { return entries_.contains(key); }

const CommandManager::Entry* CommandManager::find(const CommandKey& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandManager::permissions() const {
  std::set<std::string> tokens;
  for (const auto& [key, entry] : entries_)
    if (entry.permission) tokens.insert(*entry.permission);
  return {tokens.begin(), tokens.end()};
}

}  // namespace kivo::runtime
