// The command registries.
#include <array>
#include <mutex>

#include "runtime/shared/shared.h"
#include "utils/log.h"

namespace kivo::runtime {

template <typename Key>
void CommandManager<Key>::register_command(KeyArg key, std::string_view name, Handler handler,
                                           std::optional<std::string> token) {
  bool log_line = false;
  {
    std::unique_lock lock(mutex_);
    handlers_.insert_or_assign(Key(key), handler);
    if (token) {
      token_set_.insert(*token);
      permission_map_.insert_or_assign(Key(key), *token);
    }
    log_line = log_registrations_;
  }
  if (!log_line) return;
  if (token)
    log::info("Registering unsafe command {} with required permission {}", name, *token);
  else
    log::info("Registering command {}", name);
}

template <typename Key>
bool CommandManager<Key>::contains(KeyArg key) const {
  std::shared_lock lock(mutex_);
  return handlers_.find(key) != handlers_.end();
}

template <typename Key>
std::int32_t CommandManager<Key>::call(KeyArg key, void* script) const {
  Handler handler = nullptr;
  {
    std::shared_lock lock(mutex_);
    const auto found = handlers_.find(key);
    if (found == handlers_.end()) return -1;
    handler = found->second;
  }
  return handler(script, key);
}

template <typename Key>
std::optional<std::string> CommandManager<Key>::permission_of(KeyArg key) const {
  std::shared_lock lock(mutex_);
  const auto found = permission_map_.find(key);
  if (found == permission_map_.end()) return std::nullopt;
  return found->second;
}

template <typename Key>
std::vector<std::string> CommandManager<Key>::token_set() const {
  std::shared_lock lock(mutex_);
  return {token_set_.begin(), token_set_.end()};
}

template <typename Key>
std::size_t CommandManager<Key>::size() const {
  std::shared_lock lock(mutex_);
  return handlers_.size();
}

template <typename Key>
void CommandManager<Key>::set_log_registrations(bool enabled) {
  std::unique_lock lock(mutex_);
  log_registrations_ = enabled;
}

template <typename Key>
bool CommandManager<Key>::log_registrations() const {
  std::shared_lock lock(mutex_);
  return log_registrations_;
}

template class CommandManager<std::uint16_t>;
template class CommandManager<std::string>;

}  // namespace kivo::runtime
