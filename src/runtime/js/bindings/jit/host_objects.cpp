// The host objects a script thread keeps for the host's natives: on GTA IV a host script thread
// built in the record's host block, on Bully a LuaScript in the thread's own storage. Both are
// the calling thread's: the builders find them here while the thread runs a command.
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hooks/interfaces/interfaces.h"
#include "runtime/js/bindings/jit/builders.h"
#include "x86/x86.h"

namespace kivo::runtime::js::jit {
namespace {

// Room for the host's LuaScript. No public source gives the object's size: this leaves it far
// more than a script object of that engine needs.
constexpr std::size_t kLuaScriptRoom = 16 * 1024;

// The record whose host block holds this thread's GtaThread.
thread_local void* t_iv_thread = nullptr;
// This thread's LuaScript storage, at a 32-bit address (the script manager keeps it in 32 bits).
thread_local record::AddressableBytes* t_lua_script = nullptr;

std::string missing(std::string_view function) {
  return fmt::format("Can't set up the host's script objects: the host has no {}", function);
}

}  // namespace

const void* thread_host_thread() { return t_iv_thread; }

std::uintptr_t thread_lua_script() {
  return t_lua_script ? reinterpret_cast<std::uintptr_t>(t_lua_script->data()) : 0;
}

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
    case utils::HostId::Bully: {
      if (functions.bully_lua_script_construct == 0) return std::unexpected(missing("LuaScript::LuaScript"));
      auto storage = record::AddressableBytes::copy_of(std::vector<std::uint8_t>(kLuaScriptRoom));
      if (!storage) return std::unexpected(std::string("Can't set up the host's script objects: out of memory"));
      t_lua_script = new record::AddressableBytes(*std::move(storage));
      (void)x86::call_thiscall<void>(functions.bully_lua_script_construct,
                                     reinterpret_cast<std::uintptr_t>(t_lua_script->data()));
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
  delete std::exchange(t_lua_script, nullptr);
}

}  // namespace kivo::runtime::js::jit
