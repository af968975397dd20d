// San Andreas' script record (CRunningScript), as the game lays it out, in the 1024-byte
// zero-filled block the runtime and this engine give every record. Unlike III and Vice City,
// the instruction pointers and gosub entries are 32-bit addresses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::test {

#pragma pack(push, 1)
struct SaScript {
  std::uint8_t unk_0[8];            // 0x00 the game's list links
  char name[8];                     // 0x08
  std::uint32_t base_ip;            // 0x10 address; negative labels count back from it
  std::uint32_t ip;                 // 0x14 address
  std::uint32_t gosub_stack[8];     // 0x18 return addresses
  std::uint16_t gosub_depth;        // 0x38
  std::uint8_t unk_3a[2];           // 0x3A
  std::uint32_t locals[32];         // 0x3C
  std::int32_t timer_a;             // 0xBC scripts reach the timers as locals 32 and 33
  std::int32_t timer_b;             // 0xC0
  std::uint8_t unk_c4;              // 0xC4
  std::uint8_t compare_flag;        // 0xC5
  std::uint8_t mission_mark_a;      // 0xC6
  std::uint8_t unk_c7[2];           // 0xC7
  std::uint8_t external_type;       // 0xC9
  std::uint8_t unk_ca[2];           // 0xCA
  std::uint32_t wake_time;          // 0xCC game time in ms
  std::uint16_t and_or_state;       // 0xD0
  std::uint8_t not_flag;            // 0xD2
  std::uint8_t unk_d3[0x400 - 0xD3];
};
#pragma pack(pop)

static_assert(sizeof(SaScript) == 0x400);
static_assert(offsetof(SaScript, name) == 0x08);
static_assert(offsetof(SaScript, base_ip) == 0x10);
static_assert(offsetof(SaScript, ip) == 0x14);
static_assert(offsetof(SaScript, gosub_stack) == 0x18);
static_assert(offsetof(SaScript, gosub_depth) == 0x38);
static_assert(offsetof(SaScript, locals) == 0x3C);
static_assert(offsetof(SaScript, timer_a) == 0xBC);
static_assert(offsetof(SaScript, timer_b) == 0xC0);
static_assert(offsetof(SaScript, compare_flag) == 0xC5);
static_assert(offsetof(SaScript, mission_mark_a) == 0xC6);
static_assert(offsetof(SaScript, external_type) == 0xC9);
static_assert(offsetof(SaScript, wake_time) == 0xCC);
static_assert(offsetof(SaScript, and_or_state) == 0xD0);
static_assert(offsetof(SaScript, not_flag) == 0xD2);

}  // namespace kivo::test
