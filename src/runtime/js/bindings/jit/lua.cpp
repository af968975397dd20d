// Bully: a command is a native Lua function of the host, called by name with a Lua state of its
// own (one per call): the arguments are pushed, the results read back below the top of the
// stack. While it runs, the host's script manager has the calling thread's LuaScript as its
// current script.
#include <algorithm>

#include <fmt/format.h>

#include "hooks/interfaces/interfaces.h"
#include "runtime/js/bindings/jit/builders.h"
#include "utils/utils.h"
#include "x86/x86.h"

namespace kivo::runtime::js::jit {
namespace {

// The one command the host runs with its script manager's flag word set.
constexpr std::string_view kFlaggedCommand = "CameraSetXYZ";
constexpr std::uint32_t kFlagSet = 0xFFFFFFFF;

const hooks::HostFunctions& functions() { return hooks::host_interface().functions; }

// A host function of the Lua stack, the failure naming it.
template <typename Result, typename... Args>
std::expected<Result, std::string> call(std::string_view command, hooks::Address address, std::string_view function,
                                        Args... args) {
  auto result = x86::call_cdecl<Result>(address, args...);
  if (!result) return std::unexpected(fmt::format("Command {} can't run: {}: {}", command, function, result.error()));
  return result;
}

class LuaBuilder final : public CommandBuilder {
 public:
  LuaBuilder(const definitions::Command& command, record::RunningScript& record, void* state)
      : name_(command.name), record_(record), state_(state) {}

  ~LuaBuilder() override { (void)x86::call_cdecl<void>(functions().lua_close, state_); }

  LuaBuilder(const LuaBuilder&) = delete;
  LuaBuilder& operator=(const LuaBuilder&) = delete;

  Status write_int(std::int32_t value) override {
    return done(call<void>(name_, functions().lua_pushint, "lua_pushint", state_, value));
  }
  Status write_float(float value) override {
    return done(call<void>(name_, functions().lua_pushfloat, "lua_pushfloat", state_, value));
  }
  Status write_string(std::string_view text) override {
    // The host copies the text while it pushes it.
    const std::string copy(text);
    return done(call<void>(name_, functions().lua_pushstring, "lua_pushstring", state_, copy.c_str()));
  }

  // A Lua function takes its arguments as they are pushed and returns its results on the stack:
  // nothing else to write, reserve or end.
  Status write_int_pointer(std::int32_t) override { return {}; }
  Status write_float_pointer(float) override { return {}; }
  Status write_vector3(float, float, float) override { return {}; }
  Status write_int_global(std::int32_t) override { return {}; }
  Status end_inputs() override { return {}; }
  Status output_int() override { return {}; }
  Status output_float() override { return {}; }
  Status output_string() override { return {}; }
  Status output_vector(int) override { return {}; }
  Status end_arguments() override { return {}; }

  std::expected<std::int32_t, std::string> read_int(int slot) override {
    return call<std::int32_t>(name_, functions().lua_getint, "lua_getint", state_, stack_index(slot));
  }

  std::expected<float, std::string> read_float(int slot) override {
    return call<float>(name_, functions().lua_getfloat, "lua_getfloat", state_, stack_index(slot));
  }

  std::expected<std::string, std::string> read_string(int slot) override {
    const auto text = call<const char*>(name_, functions().lua_getstring, "lua_getstring", state_, stack_index(slot));
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::string();
    return std::string(utils::utf8_or_empty(*text));
  }

  std::uintptr_t image_start() const override { return reinterpret_cast<std::uintptr_t>(state_); }

  std::expected<CommandResult, std::string> execute(const definitions::Command&) override {
    const auto native = native_for_call(record_, name_);
    if (!native) return CommandResult::Error;
    const std::uintptr_t script = thread_lua_script();
    if (script == 0)
      return std::unexpected(fmt::format("Command {} can't run: the script has no host script object", name_));
    const hooks::HostData& data = hooks::host_interface().data;
    if (data.bully_current_script == 0 || data.bully_script_flag == 0)
      return std::unexpected(fmt::format("Command {} can't run: where gScriptManager keeps its current script is "
                                         "not known for this host",
                                         name_));
    std::expected<std::int32_t, std::string> results;
    {
      const HostWordSwap current(data.bully_current_script, static_cast<std::uint32_t>(script));
      const HostWordSwap flag(data.bully_script_flag,
                              utils::equals_ignoring_ascii_case(name_, kFlaggedCommand) ? kFlagSet : 0);
      results = call<std::int32_t>(name_, *native, name_, state_);
    }
    if (!results) return std::unexpected(results.error());
    if (*results <= 0) return CommandResult::Continue;
    result_count_ = *results;
    // The element below the results, as the first output is read (see stack_index).
    const auto flag = call<std::uint8_t>(name_, functions().lua_getbool, "lua_getbool", state_, -result_count_ - 1);
    if (!flag) return std::unexpected(flag.error());
    record::update_compare_flag(record_.script(), *flag != 0);
    return CommandResult::Continue;
  }

 private:
  static Status done(const std::expected<void, std::string>& called) { return called; }

  // Output `slot` counts up from the element below the function's results.
  std::int32_t stack_index(int slot) const { return slot - result_count_ - 1; }

  std::string_view name_;
  record::RunningScript& record_;
  void* state_;
  std::int32_t result_count_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<CommandBuilder>, std::string> make_lua_builder(const definitions::Command& command,
                                                                            record::RunningScript& record) {
  const auto state = call<void*>(command.name, functions().lua_open, "lua_open");
  if (!state) return std::unexpected(state.error());
  if (!*state) return std::unexpected(fmt::format("Command {} can't run: lua_open gave no Lua state", command.name));
  return std::make_unique<LuaBuilder>(command, record, *state);
}

}  // namespace kivo::runtime::js::jit
