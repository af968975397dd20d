// The installer's patcher over this process: the installed symbol source and the x86 patching.
#include <cstring>

#include "gps/gps.h"
#include "hooks/hooks.h"
#include "platform/platform.h"
#include "x86/x86.h"

namespace kivo::hooks {

Patcher process_patcher() {
  Patcher patcher;
  // The source is asked for on each call rather than captured, so a patcher made before a source
  // is installed still uses it later. With no source, every name reads as not found.
  patcher.lookup = [](std::string_view name) -> std::optional<Address> {
    const gps::SymbolSource* source = gps::symbol_source();
    if (!source) return std::nullopt;
    return gps::lookup(*source, name);
  };
  patcher.set = [](std::string_view name, Address address) {
    if (gps::SymbolSource* source = gps::symbol_source()) source->set(name, static_cast<std::uint32_t>(address));
  };
  patcher.create_hook = [](Address target, Address replacement) { return x86::create_hook(target, replacement); };
  patcher.enable_hook = [](Address target) { return x86::enable_hook(target); };
  patcher.redirect_call = [](Address operand, Address replacement) { return x86::redirect_call(operand, replacement); };
  patcher.find_call = [](Address function, Address target) { return x86::find_call(function, target); };
  // The bytes are copied as they stand: a relative call or jump among them keeps its displacement
  // and so reaches a different address from its new place.
  patcher.copy_code = [](Address to, Address from, std::size_t size) -> std::expected<void, std::string> {
    auto previous = platform::unprotect(to, size);
    // Returns before any byte has changed.
    if (!previous) return std::unexpected(previous.error().message);
    // The two ranges may overlap, which memcpy would not allow.
    std::memmove(reinterpret_cast<void*>(to), reinterpret_cast<const void*>(from), size);
    platform::restore_protection(to, size, *previous);
    return {};
  };
  return patcher;
}

}  // namespace kivo::hooks
