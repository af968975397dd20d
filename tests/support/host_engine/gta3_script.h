// GTA III's script record (CRunningScript), as the game lays it out, in the 1024-byte
// zero-filled block the runtime and this engine give every record. The instruction pointer and
// the gosub entries are offsets from the script space base, not addresses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::test {

#pragma pack(push, 1)
struct Gta3Script {
  std::uint8_t unk_0[8];            // 0x00 the game's list links
  char name[8];                     // 0x08
  std::uint32_t ip;                 // 0x10 offset from the script space base
  std::uint32_t gosub_stack[6];     // 0x14 return offsets
  std::uint16_t gosub_depth;        // 0x2C
  std::uint8_t unk_2e[2];           // 0x2E
  std::uint32_t locals[16];         // 0x30
  std::int32_t timer_a;             // 0x70 scripts reach the timers as locals 16 and 17
  std::int32_t timer_b;             // 0x74
  std::uint8_t compare_flag;        // 0x78
  std::uint8_t mission_mark_a;      // 0x79
  std::uint8_t unk_7a[2];           // 0x7A
  std::uint32_t wake_time;          // 0x7C game time in ms
  std::uint16_t and_or_state;       // 0x80
  std::uint8_t not_flag;            // 0x82
  std::uint8_t unk_83[2];           // 0x83
  std::uint8_t mission_mark_b;      // 0x85
  std::uint8_t unk_86[0x400 - 0x86];
};
#pragma pack(pop)

static_assert(sizeof(Gta3Script) == 0x400);
static_assert(offsetof(Gta3Script, name) == 0x08);
static_assert(offsetof(Gta3Script, ip) == 0x10);
static_assert(offsetof(Gta3Script, gosub_stack) == 0x14);
static_assert(offsetof(Gta3Script, gosub_depth) == 0x2C);
static_assert(offsetof(Gta3Script, locals) == 0x30);
static_assert(offsetof(Gta3Script, timer_a) == 0x70);
static_assert(offsetof(Gta3Script, timer_b) == 0x74);
static_assert(offsetof(Gta3Script, compare_flag) == 0x78);
static_assert(offsetof(Gta3Script, mission_mark_a) == 0x79);
static_assert(offsetof(Gta3Script, wake_time) == 0x7C);
static_assert(offsetof(Gta3Script, and_or_state) == 0x80);
static_assert(offsetof(Gta3Script, not_flag) == 0x82);
static_assert(offsetof(Gta3Script, mission_mark_b) == 0x85);

}  // namespace kivo::test
