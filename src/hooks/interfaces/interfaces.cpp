/*
 * Holds one process-wide table of host addresses and reads live host values through it. Each typed
 * reader fetches its slot from the table at the time of the call, so a newly set table takes
 * effect on the next read.
 */
#include "hooks/interfaces/interfaces.h"

#include <cstring>

namespace kivo::hooks {
namespace {

// Never destroyed: script threads call through it until the process ends.
HostInterface& table() {
  static auto* instance = new HostInterface();
  return *instance;
}

template <typename T>
T read_host(Address address, T fallback) {
  if (address == 0) return fallback;
  T value;
  // Copied as bytes, so the host's address need not be aligned for T.
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

}  // namespace

const HostInterface& host_interface() { return table(); }

void set_host_interface(const HostInterface& interface_table) { table() = interface_table; }

bool host_paused() {
  const HostData& data = table().data;
  return read_host<std::uint8_t>(data.user_pause, 0) != 0 ||
         read_host<std::uint8_t>(data.code_pause, 0) != 0;
}

std::uint32_t host_time_ms() { return read_host<std::uint32_t>(table().data.time_in_ms, 0); }

float host_time_step() { return read_host<float>(table().data.time_step, 0.0f); }

}  // namespace kivo::hooks
