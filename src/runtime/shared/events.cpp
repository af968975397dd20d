// The event queue between producers (TriggerEvent, scripts) and the event pass.
#include "config/config.h"
#include "runtime/shared/shared.h"
#include "utils/log.h"

namespace kivo::runtime {
namespace {

struct EventQueue {
  std::mutex mutex;
  std::vector<Event> events;
};

// Never destroyed: a plug-in thread may still trigger events while static destructors run.
EventQueue& queue() {
  static auto* instance = new EventQueue();
  return *instance;
}

}  // namespace

void push_event(Event event) {
  std::lock_guard lock(queue().mutex);
  queue().events.push_back(std::move(event));
}

bool try_push_event(Event event) {
  std::unique_lock lock(queue().mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  queue().events.push_back(std::move(event));
  return true;
}

std::optional<std::vector<Event>> take_events() {
  std::unique_lock lock(queue().mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return std::exchange(queue().events, {});
}

void trigger_event(const char* name, const char* data) {
  if (!name) {
    log::error("TriggerEvent: name argument is null");
    return;
  }
  Event event{std::string(utils::utf8_or_empty(name)), std::nullopt};
  if (data) event.data = std::string(utils::utf8_or_empty(data));
  if (!config::allow_js()) return;
  const std::string event_name = event.name;
  if (!try_push_event(std::move(event)))
    log::error("TriggerEvent: can't trigger event {} as the event queue is locked", event_name);
}

}  // namespace kivo::runtime
