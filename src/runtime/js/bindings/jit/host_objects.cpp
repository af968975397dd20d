// The host objects a script thread keeps for the host's natives: on GTA IV a host script thread
// built in the record's host block. They are the calling thread's: the builders find them here
// while the thread runs a command.
#include <utility>

#include <fmt/format.h>

#include "hooks/interfaces/interfaces.h"
#include "runtime/js/bindings/jit/builders.h"
#include "x86/x86.h"

namespace kivo::runtime::js::jit {
namespace {

// The record whose host block holds this thread's GtaThread.
thread_local void* t_iv_thread = nullptr;

std::string missing(std::string_view function) {
  return fmt::format("Can't set up the host's script objects: the host has no {}", function);
}

}  // namespace

const void* thread_host_thread() { return t_iv_thread; }

std::expected<void, std::string> start_host_objects(record::RunningScript& record) {
  const hooks::HostFunctions& functions = hooks::host_interface().functions;
  switch (record::active_rules().host) {
    case utils::HostId::GtaIv: {
      // Kill is needed at the end: a thread that could not be ended is not started.
      if (functions.iv_mem_allocator_init == 0) return std::unexpected(missing("MemAllocator::Init"));
      if (functions.iv_thread_construct == 0) return std::unexpected(missing("GtaThread::GtaThread"));
      if (functions.iv_thread_kill == 0) return std::unexpected(missing("GtaThread::Kill"));
      // The host's allocator is per thread: the natives this thread calls allocate through it.
      (void)x86::call_cdecl<void>(functions.iv_mem_allocator_init);
      (void)x86::call_thiscall<void>(functions.iv_thread_construct, reinterpret_cast<std::uintptr_t>(record.script()));
      t_iv_thread = record.script();
      return {};
    }
    default:
      return {};
  }
}

void end_host_objects(bool in_turn) {
  if (void* thread = std::exchange(t_iv_thread, nullptr); thread && in_turn)
    (void)x86::call_thiscall<void>(hooks::host_interface().functions.iv_thread_kill,
                                   reinterpret_cast<std::uintptr_t>(thread));
}

}  // namespace kivo::runtime::js::jit
