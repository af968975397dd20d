// The command registries.
#include <array>
#include <deque>
#include <mutex>

#include "runtime/shared/shared.h"
#include "utils/log.h"

namespace kivo::runtime {

template <typename Key>
CommandManager<Key>::CommandManager() {
  // For string keys kDirectKeys is 0, so both tables stay null and direct_index never yields an
  // index into them. For opcodes the arrays start out zeroed: every handler slot null, every token
  // bit clear. 0x8000 keys at 32 bits a word make 1024 token words.
  if constexpr (kDirectKeys > 0) {
    direct_handlers_ = std::make_unique<std::atomic<const Entry*>[]>(kDirectKeys);
    direct_tokens_ = std::make_unique<std::atomic<std::uint32_t>[]>(kDirectKeys / 32);
  }
}

// None means "use the maps under the lock". Opcode 0x7FFF still gets a slot; 0x8000 and above,
// like every name, do not.
template <typename Key>
std::optional<std::size_t> CommandManager<Key>::direct_index(KeyArg key) {
  if constexpr (kDirectKeys > 0) {
    if (key < kDirectKeys) return static_cast<std::size_t>(key);
  }
  return std::nullopt;
}

template <typename Key>
void CommandManager<Key>::register_command(KeyArg key, std::string_view name, Handler handler,
                                           std::optional<std::string> token, const void* data,
                                           bool announce) {
  bool log_line = false;
  {
    std::unique_lock lock(mutex_);
    // The reference is to the map's own slot, which is null for a pair not seen before; the next
    // line fills it in. Growing the deque at its end leaves existing elements where they are, so
    // pointers already handed to the maps and tables stay valid.
    const Entry*& entry = entry_of_[{reinterpret_cast<std::uintptr_t>(handler), reinterpret_cast<std::uintptr_t>(data)}];
    if (!entry) entry = &entries_.emplace_back(Entry{handler, data});
    handlers_.insert_or_assign(Key(key), entry);
    // Without a token, an earlier token of the same key stays in the map and its bit stays set, so
    // registering again cannot remove a permission.
    if (token) {
      token_set_.insert(*token);
      permission_map_.insert_or_assign(Key(key), *token);
    }
    // One bit per key: opcode 100 is bit 4 of word 3. The bits are only ever set.
    if (const auto index = direct_index(key)) {
      // The token first: a reader that sees the handler also sees that it is guarded.
      if (token) direct_tokens_[*index / 32].fetch_or(1u << (*index % 32), std::memory_order_release);
      // The release store pairs with the acquire loads in the lookups: whoever sees the pointer
      // also sees the finished Entry.
      direct_handlers_[*index].store(entry, std::memory_order_release);
    }
    // Read while the lock is held, but the line is written after its release, so logging does not
    // hold up lookups.
    log_line = log_registrations_ && announce;
  }
  if (!log_line) return;
  if (token)
    log::info("Registering unsafe command {} with required permission {}", name, *token);
  else
    log::info("Registering command {}", name);
}

template <typename Key>
bool CommandManager<Key>::contains(KeyArg key) const {
  if (const auto index = direct_index(key)) return direct_handlers_[*index].load(std::memory_order_acquire) != nullptr;
  std::shared_lock lock(mutex_);
  return handlers_.find(key) != handlers_.end();
}

template <typename Key>
auto CommandManager<Key>::find(KeyArg key) const -> std::optional<Found> {
  if (const auto index = direct_index(key)) {
    const Entry* entry = direct_handlers_[*index].load(std::memory_order_acquire);
    if (!entry) return std::nullopt;
    Found result{entry->handler, entry->data, std::nullopt};
    // The bit spares unguarded opcodes the lock and the second lookup. permission_of locks the
    // mutex itself, which works because this branch holds no lock.
    if ((direct_tokens_[*index / 32].load(std::memory_order_acquire) & (1u << (*index % 32))) != 0)
      result.token = permission_of(key);
    return result;
  }
  std::shared_lock lock(mutex_);
  const auto found = handlers_.find(key);
  if (found == handlers_.end()) return std::nullopt;
  // The token is copied out while the lock is still held, since another registration may replace
  // the string.
  Found result{found->second->handler, found->second->data, std::nullopt};
  if (!permission_map_.empty()) {
    if (const auto token = permission_map_.find(key); token != permission_map_.end()) result.token = token->second;
  }
  return result;
}

// A handler may itself return -1, so the result alone does not tell an absent key from a handler's
// error.
template <typename Key>
std::int32_t CommandManager<Key>::call(KeyArg key, void* script) const {
  const Entry* entry = nullptr;
  if (const auto index = direct_index(key)) {
    entry = direct_handlers_[*index].load(std::memory_order_acquire);
  } else {
    // The lock ends with this block; the entry stays usable afterwards because entries are not
    // freed.
    std::shared_lock lock(mutex_);
    const auto found = handlers_.find(key);
    if (found != handlers_.end()) entry = found->second;
  }
  // The handler runs without the lock: it may register commands.
  return entry ? entry->handler(script, key, entry->data) : -1;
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
  // Opcodes in the direct tables count too, as registration writes the map for every key;
  // replacing a handler does not raise the count.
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

// The member definitions are visible only here, so another key type needs its own line here.
template class CommandManager<std::uint16_t>;
template class CommandManager<std::string>;

}  // namespace kivo::runtime
