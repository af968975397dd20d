// substitute-re3: a test program that is re3 as far as the runtime can tell. It is built by
// clang for 32-bit Windows with CodeView debug information, so its classes and functions carry
// re3's names and the linker writes them into its PDB: copied as re3.exe with that PDB beside it
// as re3.pdb, the runtime finds everything it hooks, calls and reads through the PDB alone. No
// address is fixed; the image may even be loaded elsewhere than its preferred base.
//
// CTheScripts::Process runs the scripts itself, calling CRunningScript::ProcessOneCommand through
// a compiled call instruction: the call the runtime looks for inside it and redirects. The game's
// own scripts, options, texts and frames are the substitute game's (game/session.h), run by the
// test engine, whose functions re3's members forward to.
//
// On stdout, after the runtime has started: "patched NAME" for each of the game's functions and
// call sites whose code the runtime rewrote; then the substitute game's lines ("frame ...",
// "help: ...", "scripts init", "globals ...").
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "game/session.h"
#include "host_engine/host_engine.h"

namespace {

using kivo::test::Engine;

Engine* g_engine = nullptr;
// The engine's own host functions, which re3's members hand their work to.
kivo::hooks::HostFunctions g_engine_functions;

template <typename F>
F engine_function(kivo::hooks::Address address) {
  return reinterpret_cast<F>(address);
}

}  // namespace

// ---- re3's classes ------------------------------------------------------------------------
// In the global namespace, so that the PDB names them as the runtime asks ("CTheScripts::Process",
// not "<namespace>::CTheScripts::Process"). The members take `this` in ECX, as the runtime calls
// them (the target's default for members, spelled out).

class CTimer {
 public:
  static std::uint32_t m_snTimeInMilliseconds;
  static float ms_fTimeStep;
  static std::uint8_t m_UserPause;
  static std::uint8_t m_CodePause;
};
std::uint32_t CTimer::m_snTimeInMilliseconds;
float CTimer::ms_fTimeStep = 1.0f;
std::uint8_t CTimer::m_UserPause;
std::uint8_t CTimer::m_CodePause;

std::uint32_t ScriptParams[kivo::test::kScriptParamCells];

// `this` is a script record in GTA III's layout: the engine's, or one the runtime made.
class CRunningScript {
 public:
  std::int8_t KIVO_TEST_THISCALL ProcessOneCommand();
  // The commands by hundreds, as GTA III has them (its last is in the 1100s).
  std::int8_t KIVO_TEST_THISCALL ProcessCommands0To99(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands100To199(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands200To299(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands300To399(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands400To499(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands500To599(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands600To699(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands700To799(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands800To899(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands900To999(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands1000To1099(std::int32_t command);
  std::int8_t KIVO_TEST_THISCALL ProcessCommands1100To1199(std::int32_t command);
  void KIVO_TEST_THISCALL CollectParameters(std::uint32_t* ip, std::int16_t count);
  void KIVO_TEST_THISCALL StoreParameters(std::uint32_t* ip, std::int16_t count);
  void* KIVO_TEST_THISCALL GetPointerToScriptVariable(std::uint32_t* ip, std::int16_t type);

 private:
  std::int8_t KIVO_TEST_THISCALL commands(std::size_t hundred, std::int32_t command);
};

class CTheScripts {
 public:
  static std::uint8_t ScriptSpace[kivo::test::kScriptSpaceSize];
  static std::uint32_t OnAMissionFlag;
  static void Init();
  static void Process();
};
std::uint8_t CTheScripts::ScriptSpace[kivo::test::kScriptSpaceSize];
std::uint32_t CTheScripts::OnAMissionFlag;

class CText {
 public:
  const char16_t* KIVO_TEST_THISCALL Get(const char* key);
};
CText TheText;

class CHud {
 public:
  static void SetHelpMessage(const char16_t* message, bool quick);
};

class CGame {
 public:
  static void Process();
};

std::int8_t CRunningScript::ProcessOneCommand() {
  return engine_function<kivo::test::ProcessOneCommandFn>(g_engine_functions.process_one_command)(this);
}

std::int8_t CRunningScript::commands(std::size_t hundred, std::int32_t command) {
  return engine_function<kivo::test::ProcessCommandsFn>(g_engine_functions.process_commands[hundred])(this,
                                                                                                       command);
}

std::int8_t CRunningScript::ProcessCommands0To99(std::int32_t command) { return commands(0, command); }
std::int8_t CRunningScript::ProcessCommands100To199(std::int32_t command) { return commands(1, command); }
std::int8_t CRunningScript::ProcessCommands200To299(std::int32_t command) { return commands(2, command); }
std::int8_t CRunningScript::ProcessCommands300To399(std::int32_t command) { return commands(3, command); }
std::int8_t CRunningScript::ProcessCommands400To499(std::int32_t command) { return commands(4, command); }
std::int8_t CRunningScript::ProcessCommands500To599(std::int32_t command) { return commands(5, command); }
std::int8_t CRunningScript::ProcessCommands600To699(std::int32_t command) { return commands(6, command); }
std::int8_t CRunningScript::ProcessCommands700To799(std::int32_t command) { return commands(7, command); }
std::int8_t CRunningScript::ProcessCommands800To899(std::int32_t command) { return commands(8, command); }
std::int8_t CRunningScript::ProcessCommands900To999(std::int32_t command) { return commands(9, command); }
std::int8_t CRunningScript::ProcessCommands1000To1099(std::int32_t command) { return commands(10, command); }
std::int8_t CRunningScript::ProcessCommands1100To1199(std::int32_t command) { return commands(11, command); }

void CRunningScript::CollectParameters(std::uint32_t* ip, std::int16_t count) {
  engine_function<kivo::test::CollectParametersFn>(g_engine_functions.collect_parameters)(this, ip, count);
}

void CRunningScript::StoreParameters(std::uint32_t* ip, std::int16_t count) {
  engine_function<kivo::test::StoreParametersFn>(g_engine_functions.store_parameters)(this, ip, count);
}

void* CRunningScript::GetPointerToScriptVariable(std::uint32_t* ip, std::int16_t type) {
  return engine_function<kivo::test::PointerToScriptVariableFn>(g_engine_functions.pointer_to_script_variable)(
      this, ip, type);
}

void CTheScripts::Init() { kivo::test::game::start_own_scripts(*g_engine); }

// The scripts' step: every script due in this frame runs command by command until one yields or
// ends it.
void CTheScripts::Process() {
  Engine& engine = *g_engine;
  for (Engine::ScriptId id = 0; id < engine.script_count(); ++id) {
    if (!engine.due(id)) continue;
    auto* script = static_cast<CRunningScript*>(engine.record(id));
    for (int n = 1; engine.settle(id, script->ProcessOneCommand(), n); ++n) {
    }
  }
}

const char16_t* CText::Get(const char* key) { return kivo::test::game::wide_text(key); }

void CHud::SetHelpMessage(const char16_t* message, bool quick) {
  if (message != nullptr) kivo::test::game::show_help(message);
}

void CGame::Process() { CTheScripts::Process(); }

namespace {

using namespace kivo::test::game;

constexpr const char* kUsage = "usage: re3 [options]\n";

// A member function's address: under the Itanium C++ ABI this target follows, a pointer to a
// non-virtual member is the function's address and then an adjustment of `this`.
template <typename Member>
std::uintptr_t address_of(Member member) {
  struct Parts {
    std::uintptr_t function;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof(Member) == sizeof(Parts));
  return std::bit_cast<Parts>(member).function;
}

template <typename F>
std::uintptr_t address_of(F* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

const std::uintptr_t kRanges[] = {
    address_of(&CRunningScript::ProcessCommands0To99),    address_of(&CRunningScript::ProcessCommands100To199),
    address_of(&CRunningScript::ProcessCommands200To299), address_of(&CRunningScript::ProcessCommands300To399),
    address_of(&CRunningScript::ProcessCommands400To499), address_of(&CRunningScript::ProcessCommands500To599),
    address_of(&CRunningScript::ProcessCommands600To699), address_of(&CRunningScript::ProcessCommands700To799),
    address_of(&CRunningScript::ProcessCommands800To899), address_of(&CRunningScript::ProcessCommands900To999),
    address_of(&CRunningScript::ProcessCommands1000To1099),
    address_of(&CRunningScript::ProcessCommands1100To1199),
};

// The operand of the call of ProcessOneCommand inside CTheScripts::Process (the byte after E8),
// where the runtime redirects it.
std::optional<std::uintptr_t> one_command_call() {
  const auto process = address_of(&CTheScripts::Process);
  const auto target = address_of(&CRunningScript::ProcessOneCommand);
  const auto* code = reinterpret_cast<const std::uint8_t*>(process);
  for (std::size_t i = 0; i < 256; ++i) {
    if (code[i] != 0xE8) continue;
    std::uint32_t displacement = 0;
    std::memcpy(&displacement, code + i + 1, 4);
    if (displacement == static_cast<std::uint32_t>(target - (process + i + 5))) return process + i + 1;
  }
  return std::nullopt;
}

// What the runtime may rewrite: the first bytes of each function, the operand of the call.
struct Watched {
  std::string name;
  std::uintptr_t address;
  std::uint8_t bytes[5];
};

std::vector<Watched> watched_places(std::uintptr_t call) {
  std::vector<Watched> places = {
      {"CRunningScript::ProcessOneCommand", address_of(&CRunningScript::ProcessOneCommand), {}},
      {"CRunningScript::CollectParameters", address_of(&CRunningScript::CollectParameters), {}},
      {"CRunningScript::StoreParameters", address_of(&CRunningScript::StoreParameters), {}},
      {"CRunningScript::GetPointerToScriptVariable", address_of(&CRunningScript::GetPointerToScriptVariable), {}},
      {"CText::Get", address_of(&CText::Get), {}},
      {"CHud::SetHelpMessage", address_of(&CHud::SetHelpMessage), {}},
      {"CTheScripts::Init", address_of(&CTheScripts::Init), {}},
      {"CTheScripts::Process", address_of(&CTheScripts::Process), {}},
      {"CGame::Process", address_of(&CGame::Process), {}},
      {"the call of CRunningScript::ProcessOneCommand", call, {}},
  };
  for (std::size_t r = 0; r < std::size(kRanges); ++r) {
    places.push_back({"CRunningScript::ProcessCommands" + std::to_string(r * 100) + "To" + std::to_string(r * 100 + 99),
                      kRanges[r], {}});
  }
  for (Watched& w : places) std::memcpy(w.bytes, reinterpret_cast<const void*>(w.address), sizeof w.bytes);
  return places;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    std::fputs(kOptionsUsage.data(), stderr);
    return 2;
  }
  const std::optional<std::uintptr_t> call = one_command_call();
  if (!call) {
    std::fputs("substitute-re3: CTheScripts::Process holds no call of ProcessOneCommand\n", stderr);
    return 1;
  }

  Engine engine(kivo::test::Game::Gta3, kivo::test::Placement{
                                            .script_space = CTheScripts::ScriptSpace,
                                            .script_params = ScriptParams,
                                            .time_ms = &CTimer::m_snTimeInMilliseconds,
                                            .time_step = &CTimer::ms_fTimeStep,
                                            .user_pause = &CTimer::m_UserPause,
                                            .code_pause = &CTimer::m_CodePause,
                                            .on_a_mission_flag = &CTheScripts::OnAMissionFlag,
                                        });
  g_engine = &engine;
  g_engine_functions = engine.host_interface().functions;
  // The game's own scripts reach their commands through re3's members too, as the runtime does.
  std::array<kivo::test::ProcessCommandsFn, kivo::hooks::kCommandHundreds> routes{};
  for (std::size_t r = 0; r < std::size(kRanges); ++r)
    routes[r] = reinterpret_cast<kivo::test::ProcessCommandsFn>(kRanges[r]);
  engine.route_commands(routes);
  engine.on_print_help([](const std::string& key) { CHud::SetHelpMessage(TheText.Get(key.c_str()), false); });
  if (!prepare_own_scripts(*options)) return 2;
  CTimer::ms_fTimeStep = options->time_step;

  const std::vector<Watched> watched = watched_places(*call);

  // As an ASI loader: the runtime's start-up runs while it loads. The system looks for the
  // library in this program's folder first.
  if (LoadLibraryW(L"kivo_vesk.asi") == nullptr) {
    std::fprintf(stderr, "substitute-re3: cannot load kivo_vesk.asi: error %lu\n", GetLastError());
    return 1;
  }
  for (const Watched& w : watched) {
    if (std::memcmp(w.bytes, reinterpret_cast<const void*>(w.address), sizeof w.bytes) != 0)
      std::printf("patched %s\n", w.name.c_str());
  }
  std::fflush(stdout);

  run_frames(*options, engine,
             GameFrame{.init = &CTheScripts::Init,
                       .frame = &CGame::Process,
                       .time_ms = &CTimer::m_snTimeInMilliseconds,
                       .user_pause = &CTimer::m_UserPause,
                       .press_key = nullptr});
  // The runtime's shut-down runs at process exit.
  return 0;
}
