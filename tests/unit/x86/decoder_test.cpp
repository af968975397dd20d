/*
 * Feeds hand-written byte sequences to decode and compares the outcome with tables: lengths,
 * branch details and the text of refusals. Each test loops over its own table and labels failures
 * with the row's name, so a new encoding is covered by adding a row. The checks that a result is
 * present or absent come first and end the test, because the later ones read the value or the
 * error. No bytes are executed and the tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "x86/x86.h"

namespace kivo::x86 {
namespace {

// The encodings whose length depends on something besides the opcode; the bulk of the maps is
// checked against objdump over whole binaries (check_decoder.py).
struct LengthCase {
  const char* name;
  // May run past the instruction: the lds row holds three bytes and expects 2, so the length must
  // come from decoding, not from the input's size.
  std::vector<std::uint8_t> bytes;
  std::uint8_t length;
};

// A length is the sum of prefixes, opcode, ModRM, SIB, displacement and immediate. In 66 C7 05 the
// prefix shrinks the immediate to two bytes but leaves the displacement at four: 1 + 1 + 1 + 4 + 2
// = 9. A 67 prefix shrinks addresses instead, so 67 A1 carries a two-byte offset.
TEST(Decoder, LengthsThatDependOnPrefixesModrmAndTheOpcode) {
  // Several rows differ from a neighbour in one field. F6 45 has reg field 0 (test) and takes an
  // immediate; F6 5D has reg field 3 (neg) and takes none. ModRM 04 calls for a SIB byte with
  // 32-bit addressing, but after 67 it means [si].
  const std::vector<LengthCase> cases = {
      {"mov eax, imm32", {0xB8, 1, 2, 3, 4}, 5},
      {"66 mov ax, imm16", {0x66, 0xB8, 1, 2}, 4},
      {"66 mov word [disp32], imm16", {0x66, 0xC7, 0x05, 1, 2, 3, 4, 5, 6}, 9},
      {"66 push imm16", {0x66, 0x68, 1, 2}, 4},
      {"push imm32", {0x68, 1, 2, 3, 4}, 5},
      {"test r/m8, imm8 (F6 /0)", {0xF6, 0x45, 0x08, 0x01}, 4},
      {"neg r/m8 (F6 /3), no immediate", {0xF6, 0x5D, 0x08}, 3},
      {"test r/m32, imm32 (F7 /0) with SIB", {0xF7, 0x44, 0x24, 0x04, 1, 2, 3, 4}, 8},
      {"66 test r/m16, imm16", {0x66, 0xF7, 0xC0, 1, 2}, 5},
      {"not r/m32 (F7 /2)", {0xF7, 0xD0}, 2},
      {"enter iw, ib", {0xC8, 0x10, 0x00, 0x00}, 4},
      {"ret imm16", {0xC2, 0x08, 0x00}, 3},
      {"call far ptr16:32", {0x9A, 1, 2, 3, 4, 5, 6}, 7},
      {"66 jmp far ptr16:16", {0x66, 0xEA, 1, 2, 3, 4}, 6},
      {"mov eax, [moffs32]", {0xA1, 1, 2, 3, 4}, 5},
      {"67 mov eax, [moffs16]", {0x67, 0xA1, 1, 2}, 4},
      {"SIB without base: [index*4 + disp32]", {0x8B, 0x04, 0x85, 1, 2, 3, 4}, 7},
      {"[disp32]", {0x8B, 0x05, 1, 2, 3, 4}, 6},
      {"[ebp + disp8]", {0x8B, 0x45, 0xFC}, 3},
      {"[esp + disp32] with SIB", {0x8B, 0x84, 0x24, 1, 2, 3, 4}, 7},
      {"67 [bp + si] (16-bit, no displacement)", {0x67, 0x8B, 0x02}, 3},
      {"67 [disp16]", {0x67, 0x8B, 0x06, 1, 2}, 5},
      {"67 [bx + disp16]", {0x67, 0x8B, 0x87, 1, 2}, 5},
      {"67 mod 00 rm 100 is [si], no SIB", {0x67, 0x8B, 0x04}, 3},
      {"lock cmpxchg [ecx], edx", {0xF0, 0x0F, 0xB1, 0x11}, 4},
      {"fs segment override", {0x64, 0xA1, 0, 0, 0, 0}, 6},
      {"rep movsd", {0xF3, 0xA5}, 2},
      {"x87 fld qword [ebp-8]", {0xDD, 0x45, 0xF8}, 3},
      {"x87 fstp st(1)", {0xDD, 0xD9}, 2},
      {"imul r32, r/m32, imm8", {0x6B, 0xC0, 0x05}, 3},
      {"imul r32, r/m32, imm32", {0x69, 0xC0, 1, 2, 3, 4}, 6},
      {"66 imul r16, r/m16, imm16", {0x66, 0x69, 0xC0, 1, 2}, 5},
      {"shld r/m32, r32, imm8", {0x0F, 0xA4, 0xC2, 0x03}, 4},
      {"bt r/m32, imm8", {0x0F, 0xBA, 0xE0, 0x03}, 4},
      {"mov cr0, eax whatever its mod bits", {0x0F, 0x22, 0x00}, 3},
      {"SSE2 pshufd xmm, xmm/m128, imm8", {0x66, 0x0F, 0x70, 0xC1, 0x1B}, 5},
      {"SSSE3 pshufb (0F 38)", {0x66, 0x0F, 0x38, 0x00, 0x04, 0x24}, 6},
      {"SSE4.1 pextrd (0F 3A, imm8)", {0x66, 0x0F, 0x3A, 0x16, 0x45, 0x08, 0x01}, 7},
      {"SSE4.2 pcmpistri with [disp32]", {0x66, 0x0F, 0x3A, 0x63, 0x0D, 1, 2, 3, 4, 0x0C}, 10},
      {"endbr32", {0xF3, 0x0F, 0x1E, 0xFB}, 4},
      {"lds (C5 with a memory operand)", {0xC5, 0x06, 1}, 2},
      {"bound (62 with a memory operand)", {0x62, 0x45, 0x08}, 3},
      {"66 jcc rel16 (0F 8x)", {0x66, 0x0F, 0x84, 1, 2}, 5},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.bytes);
    // A refusal ends the test here, since the next line dereferences the result. The error text is
    // evaluated only when the assertion fails.
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->length, c.length) << c.name;
  }
}

// A target is the instruction's address plus its length plus the signed displacement. For 7C 80 at
// 0x1000 that is 0x1002 - 0x80 = 0x0F82. Indirect and far jumps have no relative displacement, so
// they count as Branch::None although they end the function.
TEST(Decoder, RelativeBranchesAndFunctionEnds) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Branch branch;
    // Counted from the first byte, prefixes included: 3E 74 02 has its displacement at 2, not 1.
    std::uint8_t displacement_offset;
    std::uint8_t displacement_size;
    std::uintptr_t target;  // when the instruction sits at 0x1000
    // True where control cannot fall through to the next instruction; calls and conditional
    // branches stay false.
    bool ends_function;
  };
  const std::vector<Case> cases = {
      {"call rel32", {0xE8, 0x10, 0, 0, 0}, Branch::Call, 1, 4, 0x1015, false},
      {"jmp rel32 backwards", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, Branch::Jump, 1, 4, 0x1000, true},
      {"jmp rel8", {0xEB, 0xFE}, Branch::Jump, 1, 1, 0x1000, true},
      {"jne rel8", {0x75, 0x7F}, Branch::Conditional, 1, 1, 0x1081, false},
      {"jl rel8 backwards", {0x7C, 0x80}, Branch::Conditional, 1, 1, 0x0F82, false},
      {"je rel32", {0x0F, 0x84, 0, 1, 0, 0}, Branch::Conditional, 2, 4, 0x1106, false},
      {"branch hint before jcc rel8", {0x3E, 0x74, 0x02}, Branch::Conditional, 2, 1, 0x1005, false},
      {"66 jcc rel16 wraps to 16 bits", {0x66, 0x0F, 0x84, 0x00, 0xF0}, Branch::Conditional, 3, 2, 0x0005, false},
      {"loop rel8", {0xE2, 0xFC}, Branch::Loop, 1, 1, 0x0FFE, false},
      {"jecxz rel8", {0xE3, 0x05}, Branch::Loop, 1, 1, 0x1007, false},
      {"xbegin rel32", {0xC7, 0xF8, 0x10, 0, 0, 0}, Branch::Other, 2, 4, 0x1016, false},
      {"ret", {0xC3}, Branch::None, 0, 0, 0, true},
      {"ret imm16", {0xC2, 0x04, 0x00}, Branch::None, 0, 0, 0, true},
      {"int3", {0xCC}, Branch::None, 0, 0, 0, true},
      {"jmp [eax*4 + disp32]", {0xFF, 0x24, 0x85, 1, 2, 3, 4}, Branch::None, 0, 0, 0, true},
      {"jmp eax", {0xFF, 0xE0}, Branch::None, 0, 0, 0, true},
      {"jmp far ptr", {0xEA, 1, 2, 3, 4, 5, 6}, Branch::None, 0, 0, 0, true},
      {"call eax", {0xFF, 0xD0}, Branch::None, 0, 0, 0, false},
      {"push dword [eax] (FF /6)", {0xFF, 0x30}, Branch::None, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->length, c.bytes.size()) << c.name;
    EXPECT_EQ(decoded->branch, c.branch) << c.name;
    EXPECT_EQ(decoded->ends_function, c.ends_function) << c.name;
    // The zeros in the None rows are fillers, so the displacement and target are not compared for
    // them.
    if (c.branch == Branch::None) continue;
    EXPECT_EQ(decoded->displacement_offset, c.displacement_offset) << c.name;
    EXPECT_EQ(decoded->displacement_size, c.displacement_size) << c.name;
    EXPECT_EQ(decoded->target(0x1000), c.target) << c.name;
  }
}

// Running out of bytes and exceeding the limit are separate errors: two 66 prefixes end too early,
// fifteen already rule out a legal instruction. C5, C4 and 62 are refused here because the top two
// bits of their second byte are set; with a memory operand the same first bytes are ordinary
// instructions.
TEST(Decoder, RefusesWhatItCannotDecode) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "the bytes end inside the instruction"},
      {"a cut immediate", {0xB8, 1, 2}, "the bytes end inside the instruction"},
      {"a cut SIB displacement", {0x8B, 0x04, 0x85, 1}, "the bytes end inside the instruction"},
      {"prefixes only", {0x66, 0x66}, "the bytes end inside the instruction"},
      {"more than 15 bytes", std::vector<std::uint8_t>(15, 0x66), "longer than 15 bytes"},
      {"3DNow!", {0x0F, 0x0F, 0xC1, 0xB4}, "3DNow! instructions (0F 0F) are not supported"},
      {"VEX (C5 register form)", {0xC5, 0xF8, 0x77}, "VEX-encoded instructions are not supported"},
      {"VEX (C4 register form)", {0xC4, 0xE2, 0x79, 0x18, 0x00}, "VEX-encoded instructions are not supported"},
      {"EVEX", {0x62, 0xF1, 0x7C, 0x48, 0x10, 0x00}, "EVEX-encoded instructions are not supported"},
      {"XOP", {0x8F, 0xE8, 0x78, 0xC0, 0xC1, 0x01}, "XOP-encoded instructions are not supported"},
      {"undefined 0F 04", {0x0F, 0x04}, "opcode 0F 04 is undefined in 32-bit mode"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kivo::x86
