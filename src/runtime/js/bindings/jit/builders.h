// The builders of this folder, made by `begin_image`, and what they share.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/js/bindings/jit/jit.h"

namespace kivo::runtime::js::jit {

// The host's bytecode; `start`: where the image (its opcode word, already written) begins.
std::unique_ptr<CommandBuilder> make_bytecode_builder(const definitions::Command& command,
                                                      record::RunningScript& record, std::size_t start);
// The plug-in encoding, from `start`.
std::unique_ptr<CommandBuilder> make_plugin_builder(const definitions::Command& command,
                                                    record::RunningScript& record, std::size_t start);

// "Command {name} does not fit in the 2048-byte command area".
std::string does_not_fit(std::string_view name);

// The built-in native map sources (generated from natives/*.json).
struct EmbeddedNativeSource {
  std::string_view id;
  std::string_view text;
};
std::span<const EmbeddedNativeSource> embedded_native_sources();

}  // namespace kivo::runtime::js::jit
