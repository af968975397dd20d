#include "runtime/shared/shared.h"

namespace kivo::runtime {

// Never destroyed: plug-ins' registrations live until the process ends, and a plug-in thread
// may still register or invoke while static destructors run.
CallbackList<TickCallback>& before_scripts_callbacks() {
  static auto* list = new CallbackList<TickCallback>();
  return *list;
}

CallbackList<TickCallback>& after_scripts_callbacks() {
  static auto* list = new CallbackList<TickCallback>();
  return *list;
}

CallbackList<InitCallback>& runtime_init_callbacks() {
  static auto* list = new CallbackList<InitCallback>();
  return *list;
}

CallbackList<ShowTextBoxCallback>& show_text_box_callbacks() {
  static auto* list = new CallbackList<ShowTextBoxCallback>();
  return *list;
}

namespace {
struct HostNameState {
  std::mutex mutex;
  std::optional<std::string> name;
};
HostNameState& host_name_cell() {
  static auto* state = new HostNameState();
  return *state;
}
}  // namespace

std::string host_name_state() {
  HostNameState& state = host_name_cell();
  std::lock_guard lock(state.mutex);
  if (!state.name) state.name = utils::host_name();
  return *state.name;
}

void set_host_name_state(std::string name) {
  HostNameState& state = host_name_cell();
  std::lock_guard lock(state.mutex);
  state.name = std::move(name);
}

}  // namespace kivo::runtime
