// Vice City's script record (CRunningScript), as the game lays it out, in the 1024-byte
// zero-filled block the runtime and this engine give every record. GTA III's layout with the
// compare flag and the first mission mark one byte later; the instruction pointer and the gosub
// entries are offsets from the script space base, not addresses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::test {

#pragma pack(push, 1)
struct VcScript {
  std::uint8_t unk_0[8];            // 0x00 the game's list links
  char name[8];                     // 0x08
  std::uint32_t ip;                 // 0x10 offset from the script space base
  std::uint32_t gosub_stack[6];     // 0x14 return offsets
  std::uint16_t gosub_depth;        // 0x2C
  std::uint8_t unk_2e[2];           // 0x2E
  std::uint32_t locals[16];         // 0x30
  std::int32_t timer_a;             // 0x70 scripts reach the timers as locals 16 and 17
  std::int32_t timer_b;             // 0x74
  std::uint8_t unk_78;              // 0x78
  std::uint8_t compare_flag;        // 0x79
  std::uint8_t mission_mark_a;      // 0x7A
  std::uint8_t unk_7b;              // 0x7B
  std::uint32_t wake_time;          // 0x7C game time in ms
  std::uint16_t and_or_state;       // 0x80
  std::uint8_t not_flag;            // 0x82
  std::uint8_t unk_83[2];           // 0x83
  std::uint8_t mission_mark_b;      // 0x85
  std::uint8_t unk_86[0x400 - 0x86];
};
#pragma pack(pop)

static_assert(sizeof(VcScript) == 0x400);
static_assert(offsetof(VcScript, name) == 0x08);
static_assert(offsetof(VcScript, ip) == 0x10);
static_assert(offsetof(VcScript, gosub_stack) == 0x14);
static_assert(offsetof(VcScript, gosub_depth) == 0x2C);
static_assert(offsetof(VcScript, locals) == 0x30);
static_assert(offsetof(VcScript, timer_a) == 0x70);
static_assert(offsetof(VcScript, timer_b) == 0x74);
static_assert(offsetof(VcScript, compare_flag) == 0x79);
static_assert(offsetof(VcScript, mission_mark_a) == 0x7A);
static_assert(offsetof(VcScript, wake_time) == 0x7C);
static_assert(offsetof(VcScript, and_or_state) == 0x80);
static_assert(offsetof(VcScript, not_flag) == 0x82);
static_assert(offsetof(VcScript, mission_mark_b) == 0x85);

}  // namespace kivo::test
