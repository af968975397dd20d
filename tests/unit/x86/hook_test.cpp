/*
 * Checks finding a call, re-aiming it, and hooking a function's entry. The call-site tests write
 * E8 instructions into a byte buffer and never run them, so they work on every architecture. On
 * 32-bit x86 the hook tests patch small assembly functions with fixed encodings and run them:
 * create_hook yields a trampoline, the test stores it in g_originals, and only then does
 * enable_hook divert the function. Patches stay in place after a test, so a function hooked by one
 * test must not be expected unhooked by another. Elsewhere a single test expects both hook calls
 * to report kUnsupported.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "x86/x86.h"

namespace kivo::x86 {
namespace {

// ---- call sites: plain pointer arithmetic, every architecture --------------------------------

// A buffer of nops with room for a call at offset 5000 and its displacement.
std::vector<std::uint8_t> nops() { return std::vector<std::uint8_t>(kFindCallRange + 16, 0x90); }

// Writes a five-byte call at offset, which needs offset + 5 to stay within the buffer. The
// displacement depends on where the buffer lies in memory, so the vector must not be copied or
// resized between this and the search.
void put_call(std::vector<std::uint8_t>& code, std::size_t offset, std::uintptr_t target) {
  const auto from = reinterpret_cast<std::uintptr_t>(code.data()) + offset + 5;
  // Keeping the low 32 bits gives the two's complement form for a backward target: a call to its
  // own first byte stores -5.
  const auto displacement = static_cast<std::uint32_t>(target - from);
  code[offset] = 0xE8;
  // The displacement starts one byte after the opcode and may be unaligned, hence memcpy rather
  // than a store through an integer pointer.
  std::memcpy(&code[offset + 1], &displacement, 4);
}

struct FindCase {
  const char* name;
  std::vector<std::size_t> calls_to_target;  // offsets of E8 aimed at the target
  std::vector<std::size_t> calls_elsewhere;  // offsets of E8 aimed at another address
  std::optional<std::size_t> found;          // the offset of the call found
};

// The limit applies to the E8 byte: at 4999 the call is found although its displacement lies
// beyond the range, at 5000 it is not. With calls at 40 and 20 the lower offset wins, whatever
// order they were written in.
TEST(FindCall, FindsTheFirstCallToTheTargetWithinRange) {
  const std::vector<FindCase> cases = {
      {"at the start", {0}, {}, 0},
      {"the first of two", {40, 20}, {}, 20},
      {"the last offset in range", {4999}, {}, 4999},
      {"one past the range", {5000}, {}, std::nullopt},
      {"calls elsewhere only", {}, {10, 300}, std::nullopt},
      {"past a call elsewhere", {64}, {8}, 64},
  };
  for (const auto& c : cases) {
    auto code = nops();
    const auto function = reinterpret_cast<std::uintptr_t>(code.data());
    // Lies outside the buffer, which does no harm because nothing jumps there; only the
    // displacement arithmetic matters.
    const std::uintptr_t target = function + 0x12345;
    for (auto offset : c.calls_to_target) put_call(code, offset, target);
    // One byte off the target, so a search that matched the opcode alone or compared the
    // destination loosely would stop at the wrong call.
    for (auto offset : c.calls_elsewhere) put_call(code, offset, target + 1);
    const auto result = find_call(function, target);
    if (c.found) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      // The result addresses the displacement, one past the E8, which is the form redirect_call
      // takes. A call at offset 20 gives function + 21.
      EXPECT_EQ(*result, function + *c.found + 1) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), fmt::format("Unable to locate a call to 0x{:x} in 0x{:x}", target, function))
          << c.name;
    }
  }
}

// The cases cover both signs and the edges of the arithmetic. A call to itself starts with
// displacement -5, and a replacement at +5 has to store 0, because the displacement counts from
// the end of the five-byte call.
TEST(RedirectCall, WritesTheNewDisplacementAndReturnsTheOldTarget) {
  struct Case {
    const char* name;
    std::ptrdiff_t old_target;  // relative to the buffer
    std::ptrdiff_t replacement;
  };
  const std::array<Case, 4> cases = {{
      {"forward to backward", 0x400, -0x10000},
      {"backward to forward", -0x2000, 0x7000},
      {"a call to itself", 0, 0x40},
      {"to the next instruction", 0x100, 5},
  }};
  for (const auto& c : cases) {
    auto code = nops();
    const auto base = reinterpret_cast<std::uintptr_t>(code.data());
    // A negative offset wraps when cast to unsigned, and the addition wraps back, so base - 0x2000
    // comes out right.
    put_call(code, 0, base + static_cast<std::uintptr_t>(c.old_target));
    const std::uintptr_t operand = base + 1;
    const std::uintptr_t replacement = base + static_cast<std::uintptr_t>(c.replacement);

    const auto previous = redirect_call(operand, replacement);
    ASSERT_TRUE(previous.has_value()) << c.name << ": " << previous.error();
    EXPECT_EQ(*previous, base + static_cast<std::uintptr_t>(c.old_target)) << c.name;
    std::int32_t written = 0;
    std::memcpy(&written, &code[1], 4);
    // Both addresses are relative to base, so the expected displacement needs no absolute address:
    // for -0x10000 it is -0x10005.
    EXPECT_EQ(written, static_cast<std::int32_t>(c.replacement - 5)) << c.name;
    // What was written reads back as the replacement: the call now goes there.
    EXPECT_EQ(redirect_call(operand, replacement).value_or(0), replacement) << c.name;
    // The opcode before the four displacement bytes and the nop after them must be unchanged,
    // which catches a write that is too wide or misplaced.
    EXPECT_EQ(code[0], 0xE8) << c.name;
    EXPECT_EQ(code[5], 0x90) << c.name;
  }
}

// Relies on nothing being mapped at 0x1000. The refusal has to come back as an error, where a
// plain read would crash the test program.
TEST(RedirectCall, RefusesAnAddressThatIsNotMapped) {
  const auto result = redirect_call(0x1000, 0x2000);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "cannot redirect the call at 0x1000: the address is not mapped");
}

#if defined(__i386__)

// ---- inline hooks on functions whose first bytes are exactly known ----------------------------
//
// Each function takes two ints in ECX and EDX (fastcall), so no prologue is forced on it by a
// calling convention and the asm below is all there is.
using Function = int(__attribute__((fastcall)) *)(int, int);

extern "C" {
// The __asm__ label ties each declaration to a symbol defined in the block below; the spellings
// must agree or the program does not link.
int __attribute__((fastcall)) hook_frame(int, int) __asm__("kivo_hook_frame");
int __attribute__((fastcall)) hook_jump_first(int, int) __asm__("kivo_hook_jump_first");
int __attribute__((fastcall)) hook_short_jcc(int, int) __asm__("kivo_hook_short_jcc");
int __attribute__((fastcall)) hook_call_first(int, int) __asm__("kivo_hook_call_first");
int __attribute__((fastcall)) hook_tiny(int, int) __asm__("kivo_hook_tiny");
int __attribute__((fastcall)) hook_jump_back(int, int) __asm__("kivo_hook_jump_back");
int __attribute__((fastcall)) hook_jecxz(int, int) __asm__("kivo_hook_jecxz");
int __attribute__((fastcall)) call_site(int, int) __asm__("kivo_call_site");
int __attribute__((fastcall)) call_site_triple(int, int) __asm__("kivo_call_site_triple");
int __attribute__((fastcall)) call_site_double(int, int) __asm__("kivo_call_site_double");
}

// Branches under test are spelled as bytes so that the assembler cannot pick another encoding and
// shift the offsets the tests name. In ".long label - . - 4" the dot is the address of the
// displacement itself, so 4 more reaches the next instruction, from which the processor counts.
// With both arguments in registers, a plain ret suffices, and results go back in EAX.
__asm__(R"(
  .text
  .p2align 4
kivo_hook_frame:              # a + b behind a frame-pointer prologue
  push %ebp
  mov %esp, %ebp
  lea (%ecx,%edx), %eax
  pop %ebp
  ret

  .p2align 4
kivo_hook_jump_first:         # a * b, reached through a jmp rel32
  .byte 0xE9
  .long 1f - . - 4
  int3
  int3
  int3
  int3
1:
  mov %ecx, %eax
  imul %edx, %eax
  ret

  .p2align 4
kivo_hook_short_jcc:          # a + b, or b - a when a is negative: a js rel8 at +2
  test %ecx, %ecx
  .byte 0x78, 2f - 1f
1:
  lea (%ecx,%edx), %eax
  ret
2:
  mov %edx, %eax
  sub %ecx, %eax
  ret

  .p2align 4
kivo_hook_call_first:         # 3a + b, the 3a from a call rel32 at +0
  .byte 0xE8
  .long kivo_call_site_triple - . - 4
  add %edx, %eax
  ret

  .p2align 4
kivo_hook_tiny:               # 0, in three bytes
  xor %eax, %eax
  ret
  int3
  int3
  int3
  int3
  int3

  .p2align 4
kivo_hook_jump_back:          # counts ECX down, the loop's jnz at +4 aiming back at +2
  xor %eax, %eax
1:
  inc %eax
  dec %ecx
  .byte 0x75, 1b - 2f
2:
  ret

  .p2align 4
kivo_hook_jecxz:              # 0 when a is 0, else 1; a jecxz at +2
  xor %eax, %eax
  .byte 0xE3, 1f - 2f
2:
  inc %eax
1:
  ret

  .p2align 4
kivo_call_site:               # 3a + b through a call whose target the test redirects
  nop
  .byte 0xE8
  .long kivo_call_site_triple - . - 4
  add %edx, %eax
  ret

  .p2align 4
kivo_call_site_triple:
  lea (%ecx,%ecx,2), %eax
  ret

  .p2align 4
kivo_call_site_double:
  lea (%ecx,%ecx), %eax
  ret
)");

template <typename T>
std::uintptr_t address_of(T* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

// Returns a copy, so a snapshot taken before a patch can be compared with one taken after. Eight
// bytes cover the longest stretch overwritten here, seven; all eight must be readable.
std::array<std::uint8_t, 8> first_bytes(std::uintptr_t address) {
  std::array<std::uint8_t, 8> bytes{};
  std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), bytes.size());
  return bytes;
}

// Replacements: each calls the original through its trampoline and marks the result, so a
// test sees both that the replacement ran and what the original returned.
std::array<Function, 4> g_originals{};
// N fixes the slot at compile time, because the hooked function's signature has no room for a
// context argument. The slot must hold the trampoline before the hook is enabled; until then it is
// null.
template <int N>
int __attribute__((fastcall)) replacement(int a, int b) {
  return g_originals[N](a, b) + 1000;
}

struct HookCase {
  const char* name;
  Function target;
  Function replacement;
  // Must equal the N of replacement, or that function would call another case's trampoline.
  int slot;
  std::size_t copied;  // how many bytes the hook overwrites
  std::vector<std::pair<int, int>> arguments;
  int (*original)(int, int);  // what the unhooked function returns
};

// The moved instructions differ in what relocation demands: the first row has no relative
// operands, the others have a jump, a conditional jump or a call whose displacement must be
// recomputed for the trampoline. Each function serves one case, since its hook is never removed.
TEST(InlineHook, ReplacementRunsAndReachesTheOriginalThroughTheTrampoline) {
  const std::vector<HookCase> cases = {
      {"push ebp; mov ebp, esp", hook_frame, replacement<0>, 0, 6, {{2, 3}, {-7, 4}},
       [](int a, int b) { return a + b; }},
      {"jmp rel32 first", hook_jump_first, replacement<1>, 1, 5, {{6, 7}, {-3, 5}},
       [](int a, int b) { return a * b; }},
      {"js rel8 at +2", hook_short_jcc, replacement<2>, 2, 7, {{4, 5}, {-4, 5}},
       [](int a, int b) { return a < 0 ? b - a : a + b; }},
      {"call rel32 first", hook_call_first, replacement<3>, 3, 5, {{4, 1}, {-2, 9}},
       [](int a, int b) { return 3 * a + b; }},
  };
  for (const auto& c : cases) {
    const auto target = address_of(c.target);
    const auto trampoline = create_hook(target, address_of(c.replacement));
    ASSERT_TRUE(trampoline.has_value()) << c.name << ": " << trampoline.error();
    // Has to precede enable_hook: from then on a call to the target lands in the replacement,
    // which calls through this slot.
    g_originals[c.slot] = reinterpret_cast<Function>(*trampoline);
    // Created, not yet written: the function still runs as it was.
    EXPECT_EQ(c.target(2, 3), c.original(2, 3)) << c.name;

    ASSERT_TRUE(enable_hook(target).has_value()) << c.name;
    const auto bytes = first_bytes(target);
    EXPECT_EQ(bytes[0], 0xE9) << c.name;
    // The jump takes five bytes; the rest of the last instruction it cuts into is filled with
    // int3. For the js case, with 7 bytes copied, that is bytes 5 and 6; with 5 copied the loop
    // does nothing.
    for (std::size_t i = 5; i < c.copied; ++i) EXPECT_EQ(bytes[i], 0xCC) << c.name << " byte " << i;
    for (const auto& [a, b] : c.arguments) {
      EXPECT_EQ(c.target(a, b), c.original(a, b) + 1000) << c.name << " (" << a << ", " << b << ")";
      EXPECT_EQ(g_originals[c.slot](a, b), c.original(a, b)) << c.name << " (" << a << ", " << b << ")";
    }
    // Enabling twice writes nothing more; hooking twice is refused.
    EXPECT_TRUE(enable_hook(target).has_value()) << c.name;
    EXPECT_EQ(first_bytes(target), bytes) << c.name;
    const auto again = create_hook(target, address_of(c.replacement));
    ASSERT_FALSE(again.has_value()) << c.name;
    EXPECT_EQ(again.error(), fmt::format("cannot hook 0x{:x}: it is already hooked", target)) << c.name;
  }
}

// Not code: data the hook must refuse to treat as a function, although its bytes would decode.
std::uint8_t g_data_bytes[16] = {0x55, 0x89, 0xE5, 0x8D, 0x04, 0x11, 0x5D, 0xC3};

// Each row breaks one condition for moving the first instructions elsewhere. In hook_jump_back the
// jnz at +4 starts inside the five bytes and aims at +2, where the patch would leave the middle of
// a jump. A refusal must change no byte and leave no record behind.
TEST(InlineHook, RefusesWhatCannotBeMovedAndLeavesTheBytesAsTheyWere) {
  struct Case {
    const char* name;
    std::uintptr_t target;
    // The part of the message after the address; the loop adds the common beginning.
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a function shorter than the patch", address_of(hook_tiny),
       "the function ends after 3 bytes, inside the 5 bytes the hook overwrites"},
      {"a jump back into the patched bytes", address_of(hook_jump_back),
       "the branch at +4 aims at +2, inside the bytes the hook overwrites"},
      {"a jecxz", address_of(hook_jecxz), "the loop or jecxz at +2 cannot be moved"},
      {"data", reinterpret_cast<std::uintptr_t>(g_data_bytes), "the memory there is not executable code"},
  };
  for (const auto& c : cases) {
    const auto before = first_bytes(c.target);
    const auto result = create_hook(c.target, address_of(replacement<0>));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), fmt::format("cannot hook 0x{:x}: {}", c.target, c.why)) << c.name;
    EXPECT_EQ(first_bytes(c.target), before) << c.name;
    // Nothing was recorded to enable.
    const auto enabled = enable_hook(c.target);
    ASSERT_FALSE(enabled.has_value()) << c.name;
    EXPECT_EQ(enabled.error(), fmt::format("cannot enable the hook of 0x{:x}: no hook was created there", c.target));
  }
  // The functions still run.
  EXPECT_EQ(hook_tiny(1, 2), 0);
  // The loop runs once per count in ECX, so 3 gives 3; the jnz still reaches its old target.
  EXPECT_EQ(hook_jump_back(3, 0), 3);
  EXPECT_EQ(hook_jecxz(0, 0), 0);
  EXPECT_EQ(hook_jecxz(5, 0), 1);
}

TEST(InlineHook, RefusesAnAddressThatIsNotMapped) {
  const auto result = create_hook(0x1000, address_of(replacement<0>));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "cannot hook 0x1000: the address is not mapped");
}

// The nop puts the E8 at +1 and its displacement at +2. Before the change (4, 1) gives 3 * 4 + 1 =
// 13, afterwards 2 * 4 + 1 = 9. This edits one call site only; the tripling function itself keeps
// its code, and hook_call_first still calls it.
TEST(RedirectCall, ReAimsACallInRealCode) {
  const auto function = address_of(call_site);
  EXPECT_EQ(call_site(4, 1), 13);
  const auto operand = find_call(function, address_of(call_site_triple));
  ASSERT_TRUE(operand.has_value()) << operand.error();
  EXPECT_EQ(*operand, function + 2);
  const auto previous = redirect_call(*operand, address_of(call_site_double));
  ASSERT_TRUE(previous.has_value()) << previous.error();
  EXPECT_EQ(*previous, address_of(call_site_triple));
  EXPECT_EQ(call_site(4, 1), 9);
}

#else

// Both entry points must report the same error, and the first byte must survive, so a caller can
// rely on a refusal having written nothing.
TEST(InlineHook, IsUnsupportedOffX86) {
  static std::uint8_t code[16] = {0x55, 0x89, 0xE5, 0x5D, 0xC3};
  const auto target = reinterpret_cast<std::uintptr_t>(code);
  const auto created = create_hook(target, target + 8);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), kUnsupported);
  const auto enabled = enable_hook(target);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error(), kUnsupported);
  EXPECT_EQ(code[0], 0x55);
}

#endif

}  // namespace
}  // namespace kivo::x86
