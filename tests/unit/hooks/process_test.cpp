// The hook plan placed for real: a symbol table whose names point at functions of this test
// program, installed as the process's symbol source, and the installer over the process patcher.
// Calling the "host" functions afterwards must reach the replacements, which reach the originals
// through the host entries the installer published.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "gps/gps.h"
#include "hooks/hooks.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

#if defined(__i386__)

namespace kivo::hooks {
namespace {

// Stand-ins for the host's functions, each with a known prologue. They take two ints in ECX and
// EDX (fastcall) so the asm below is all there is; the installer does not care about the
// convention, only the replacements do.
using Function = int(__attribute__((fastcall)) *)(int, int);

extern "C" {
int __attribute__((fastcall)) host_text_get(int, int) __asm__("kivo_host_text_get");
int __attribute__((fastcall)) host_scripts_init(int, int) __asm__("kivo_host_scripts_init");
int __attribute__((fastcall)) host_scripts_process(int, int) __asm__("kivo_host_scripts_process");
int __attribute__((fastcall)) host_one_command(int, int) __asm__("kivo_host_one_command");
int __attribute__((fastcall)) host_game_process(int, int) __asm__("kivo_host_game_process");
}

__asm__(R"(
  .text
  .p2align 4
kivo_host_text_get:           # a + b
  push %ebp
  mov %esp, %ebp
  lea (%ecx,%edx), %eax
  pop %ebp
  ret

  .p2align 4
kivo_host_scripts_init:       # a - b
  push %ebp
  mov %esp, %ebp
  mov %ecx, %eax
  sub %edx, %eax
  pop %ebp
  ret

  .p2align 4
kivo_host_scripts_process:    # one_command(a, b) + 7, the call past the first five bytes
  push %ebp
  mov %esp, %ebp
  push %ebx
  nop
  call kivo_host_one_command
  add $7, %eax
  pop %ebx
  pop %ebp
  ret

  .p2align 4
kivo_host_one_command:        # 3a + b
  lea (%ecx,%ecx,2), %eax
  add %edx, %eax
  ret

  .p2align 4
kivo_host_game_process:       # a * b
  push %ebp
  mov %esp, %ebp
  mov %ecx, %eax
  imul %edx, %eax
  pop %ebp
  ret
)");

// The runtime's side: each replacement reaches the original through its host entry and marks
// the result.
template <Address HostFunctions::*Entry, int Mark>
int __attribute__((fastcall)) replacement(int a, int b) {
  return reinterpret_cast<Function>(host_interface().functions.*Entry)(a, b) + Mark;
}

template <typename T>
Address address_of(T* item) {
  return reinterpret_cast<Address>(item);
}

// The host's data: only their addresses matter.
int g_host_data[10];

TEST(ProcessPatcher, PlacesTheRe3PlanOnRealFunctions) {
  test::TempTree logs;
  log::init_log(logs.root());
  const HostInterface previous = host_interface();
  set_host_interface({});

  const char* const data_names[] = {"ScriptParams", "CTheScripts::ScriptSpace", "CTimer::ms_fTimeStep",
                                    "CTimer::m_snTimeInMilliseconds", "CTheScripts::OnAMissionFlag",
                                    "CTimer::m_UserPause", "CTimer::m_CodePause",
                                    "CRunningScript::CollectParameters", "CRunningScript::StoreParameters",
                                    "CRunningScript::GetPointerToScriptVariable"};
  gps::SymbolTexts texts = {
      {"CText::Get", gps::format_hex(address_of(host_text_get))},
      {"CTheScripts::Init", gps::format_hex(address_of(host_scripts_init))},
      {"CTheScripts::Process", gps::format_hex(address_of(host_scripts_process))},
      {"CRunningScript::ProcessOneCommand", gps::format_hex(address_of(host_one_command))},
      {"CGame::Process", gps::format_hex(address_of(host_game_process))},
      {"CHud::SetHelpMessage", gps::format_hex(address_of(&g_host_data[9]))},
      {"CRunningScript::ProcessCommands0To99", gps::format_hex(address_of(&g_host_data[8]))},
  };
  for (int i = 0; i < 10; ++i)
    texts.emplace(data_names[i], gps::format_hex(address_of(&g_host_data[i])));
  gps::install_symbol_source(std::make_unique<gps::AbsoluteTable>(texts));

  const Replacements replacements{
      .scripts_init = address_of(replacement<&HostFunctions::scripts_init, 2000>),
      .scripts_process = address_of(replacement<&HostFunctions::scripts_process, 3000>),
      .game_process = address_of(replacement<&HostFunctions::game_process, 4000>),
      .process_one_command = address_of(replacement<&HostFunctions::process_one_command, 5000>),
      .text_get = address_of(replacement<&HostFunctions::text_get, 1000>),
  };
  const SetupFlags flags{.serve_cs = true, .allow_cs = true, .allow_js = true, .allow_fxt = true,
                         .host = utils::HostId::Re3};
  ASSERT_TRUE(install_hooks(process_patcher(), replacements, flags));

  // The hooked functions reach the replacements, and those the originals.
  EXPECT_EQ(host_text_get(2, 3), 1005);
  EXPECT_EQ(host_scripts_init(5, 3), 2002);
  EXPECT_EQ(host_game_process(4, 5), 4020);
  // The frame hook, then the original's redirected call to the single-command step.
  EXPECT_EQ(host_scripts_process(2, 3), 3000 + 7 + 5000 + 9);
  // Nothing else calls the step itself: the original is untouched.
  EXPECT_EQ(host_one_command(2, 3), 9);

  const HostInterface& table = host_interface();
  EXPECT_EQ(table.functions.process_one_command, address_of(host_one_command)) << "the old call target";
  EXPECT_EQ(table.functions.process_commands[0], address_of(&g_host_data[8]));
  EXPECT_EQ(table.functions.process_commands[1], 0u) << "the ranges end at the first missing one";
  EXPECT_EQ(table.data.script_params, address_of(&g_host_data[0]));
  EXPECT_EQ(table.data.code_pause, address_of(&g_host_data[6]));
  EXPECT_EQ(table.functions.collect_parameters, address_of(&g_host_data[7]));
  EXPECT_EQ(table.functions.set_help_message, address_of(&g_host_data[9]));

  // A second installation finds every hook in place and refuses, leaving the first working.
  EXPECT_FALSE(install_hooks(process_patcher(), replacements, flags));
  EXPECT_EQ(host_text_get(2, 3), 1005);

  gps::install_symbol_source(nullptr);
  set_host_interface(previous);
  log::close_log_for_tests();
}

}  // namespace
}  // namespace kivo::hooks

#endif
