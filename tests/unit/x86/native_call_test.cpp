/*
 * Calls real functions through call_native and call_native_float and checks what arrived, what
 * came back and what state the processor was left in. On 32-bit x86, recorder templates for each
 * convention store their arguments in g_received and return a marker, so a test clears or seeds
 * that global, makes the call, then reads it. Other functions expose the stack pointer or return
 * floating-point values. On other architectures one test checks that both calls fail without
 * reaching their target.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "x86/x86.h"

namespace kivo::x86 {
namespace {

#if defined(__i386__)

// What the last recording function saw: its arguments in parameter order and its ECX object for
// a thiscall.
struct Received {
  std::vector<std::uint32_t> args;
  // Stays 0 for stdcall and cdecl, which have no object.
  std::uintptr_t self = 0;
};
// Overwritten by each recorder call, so it must be reset beforehand or an earlier call's arguments
// could pass for the current ones.
Received g_received;

// Ignores its index: expanding Word<I>... over N indices yields N std::uint32_t parameters.
template <std::size_t>
using Word = std::uint32_t;

// Distinct from any argument, so a function that returns it was really reached.
std::uint32_t marker(std::size_t count) { return 0xC0DE0000u + static_cast<std::uint32_t>(count); }

// An empty pack assigns an empty vector, so a call without arguments also erases what was recorded
// before.
template <typename... Args>
void record(std::uintptr_t self, Args... args) {
  g_received.args = {args...};
  g_received.self = self;
}

// Under stdcall the callee pops its own arguments, 4 bytes for each of them, while under cdecl the
// caller does. The recorders are kept out of line so that a real call with that stack behaviour
// takes place.
template <typename... Args>
__attribute__((noinline, stdcall)) std::uint32_t record_stdcall(Args... args) {
  record(0, args...);
  return marker(sizeof...(Args));
}

template <typename... Args>
__attribute__((noinline, cdecl)) std::uint32_t record_cdecl(Args... args) {
  record(0, args...);
  return marker(sizeof...(Args));
}

// The object arrives in ECX and the remaining arguments on the stack, which this callee pops. The
// pointer is recorded as a number and never dereferenced.
template <typename... Args>
__attribute__((noinline, thiscall)) std::uint32_t record_thiscall(void* self, Args... args) {
  record(reinterpret_cast<std::uintptr_t>(self), args...);
  return marker(sizeof...(Args));
}

// Picks the instantiation with as many parameters as there are indices. The count has to be a
// compile-time constant because it shapes the function's signature.
template <std::size_t... I>
std::uintptr_t recorder(CallConvention convention, std::index_sequence<I...>) {
  switch (convention) {
    case CallConvention::Stdcall:
      return reinterpret_cast<std::uintptr_t>(&record_stdcall<Word<I>...>);
    case CallConvention::Cdecl:
      return reinterpret_cast<std::uintptr_t>(&record_cdecl<Word<I>...>);
    case CallConvention::Thiscall:
      return reinterpret_cast<std::uintptr_t>(&record_thiscall<Word<I>...>);
  }
  // Reached only for a value outside the enumerators; address 0 is one that call_native refuses.
  return 0;
}

template <std::size_t N>
std::uintptr_t recorder(CallConvention convention) {
  return recorder(convention, std::make_index_sequence<N>());
}

// Yields 0x1007, 0x2007, 0x3007 and so on: the values differ, so swapped, dropped or repeated
// arguments show up in the comparison.
std::vector<std::uint32_t> words(std::size_t count) {
  std::vector<std::uint32_t> args;
  for (std::size_t i = 0; i < count; ++i)
    args.push_back(0x1000u * static_cast<std::uint32_t>(i + 1) + 7);
  return args;
}

const char* name_of(CallConvention convention) {
  switch (convention) {
    case CallConvention::Stdcall:
      return "stdcall";
    case CallConvention::Cdecl:
      return "cdecl";
    case CallConvention::Thiscall:
      return "thiscall";
  }
  return "?";
}

// Non-empty x87 registers, from the tag word (two bits per register, 11 = empty).
int x87_depth() {
  std::array<std::uint16_t, 14> environment{};
  // fnstenv masks the floating-point exceptions after saving, so fldenv loads the saved
  // environment back and the measurement changes nothing.
  __asm__ volatile("fnstenv %0\n\tfldenv %0" : "+m"(environment));
  int depth = 0;
  // The 32-bit environment takes 28 bytes and has the tag word at byte 8, which is element 4 here.
  // A tag word of 0x3FFF has only register 7 in use and gives 1.
  for (int reg = 0; reg < 8; ++reg) depth += ((environment[4] >> (2 * reg)) & 3) != 3;
  return depth;
}

TEST(NativeCall, PassesArgumentsInOrderAndReturnsTheAccumulator) {
  struct Case {
    CallConvention convention;
    std::size_t count;
    // Must come from recorder with this row's count and convention; the template argument cannot
    // be read from the count field.
    std::uintptr_t address;
  };
  const Case cases[] = {
      {CallConvention::Stdcall, 0, recorder<0>(CallConvention::Stdcall)},
      {CallConvention::Stdcall, 1, recorder<1>(CallConvention::Stdcall)},
      {CallConvention::Stdcall, 3, recorder<3>(CallConvention::Stdcall)},
      {CallConvention::Stdcall, 16, recorder<16>(CallConvention::Stdcall)},
      {CallConvention::Cdecl, 0, recorder<0>(CallConvention::Cdecl)},
      {CallConvention::Cdecl, 1, recorder<1>(CallConvention::Cdecl)},
      {CallConvention::Cdecl, 3, recorder<3>(CallConvention::Cdecl)},
      {CallConvention::Cdecl, 16, recorder<16>(CallConvention::Cdecl)},
      {CallConvention::Thiscall, 0, recorder<0>(CallConvention::Thiscall)},
      {CallConvention::Thiscall, 1, recorder<1>(CallConvention::Thiscall)},
      {CallConvention::Thiscall, 3, recorder<3>(CallConvention::Thiscall)},
      {CallConvention::Thiscall, 16, recorder<16>(CallConvention::Thiscall)},
  };
  // An arbitrary number, passed with every convention to show that it reaches the callee only for
  // thiscall.
  const std::uintptr_t object = 0x00ABCDEF;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << name_of(c.convention) << " with " << c.count << " arguments");
    const std::vector<std::uint32_t> args = words(c.count);
    g_received = {};
    const auto result = call_native(
        {.address = c.address, .convention = c.convention, .self = object, .args = args});
    ASSERT_TRUE(result) << result.error();
    // The marker includes the parameter count, so 0xC0DE0003 proves that the recorder with three
    // parameters ran and that its EAX came back.
    EXPECT_EQ(*result, marker(c.count));
    EXPECT_EQ(g_received.args, args);
    EXPECT_EQ(g_received.self, c.convention == CallConvention::Thiscall ? object : 0);
  }
}

// The stack pointer at the call instruction: just above the return address.
__attribute__((naked)) std::uint32_t stack_at_call() { __asm__("leal 4(%esp), %eax\n\tret"); }

// Counts that are not multiples of four need padding below the caller's frame: three arguments
// take 12 bytes, so 4 more keep the call on a 16-byte boundary.
TEST(NativeCall, AlignsTheStackTo16BytesAtTheCall) {
  for (std::size_t count : {0u, 1u, 3u, 4u, 16u}) {
    const std::vector<std::uint32_t> args = words(count);
    const auto esp =
        call_native({.address = reinterpret_cast<std::uintptr_t>(&stack_at_call), .args = args});
    ASSERT_TRUE(esp) << esp.error();
    EXPECT_EQ(*esp % 16, 0u) << count << " arguments, esp 0x" << std::hex << *esp;
  }
}

// Gives each parameter its own decimal place: 3, 2, 1 makes 321, and the reverse order would make
// 123.
__attribute__((noinline, cdecl)) std::uint32_t digits(std::uint32_t a, std::uint32_t b,
                                                      std::uint32_t c) {
  return a * 100 + b * 10 + c;
}

TEST(NativeCall, FirstArgumentIsTheFirstParameter) {
  const std::uint32_t args[] = {3, 2, 1};
  const auto result =
      call_native({.address = reinterpret_cast<std::uintptr_t>(&digits), .args = args});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 321u);
}

// The wrong convention costs the result at most, never the caller's stack: the callee pops what
// the caller expected to pop or the reverse. Many calls in a row, so a drift of the stack pointer
// would run into the caller's own frame and its saved registers.
TEST(NativeCall, WrongConventionLeavesTheCallerStackIntact) {
  struct Case {
    CallConvention declared;
    std::uintptr_t address;  // a function with the other convention
  };
  const Case cases[] = {
      {CallConvention::Cdecl, recorder<3>(CallConvention::Stdcall)},
      {CallConvention::Cdecl, recorder<16>(CallConvention::Stdcall)},
      {CallConvention::Stdcall, recorder<3>(CallConvention::Cdecl)},
      {CallConvention::Thiscall, recorder<16>(CallConvention::Cdecl)},
      {CallConvention::Cdecl, recorder<3>(CallConvention::Thiscall)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.declared));
    // Always sixteen words, the most any callee here takes, so none reads past what was passed.
    // The three-parameter stdcall recorder pops 12 of those 64 bytes, which leaves the caller to
    // restore the rest.
    const std::vector<std::uint32_t> args = words(16);
    // Being volatile, it lives in memory and is read again after the loop, so an overwritten frame
    // is noticed.
    volatile std::uint32_t canary = 0x5AFE5AFE;
    for (int i = 0; i < 100; ++i) {
      const auto result =
          call_native({.address = c.address, .convention = c.declared, .args = args});
      ASSERT_TRUE(result) << result.error();
    }
    EXPECT_EQ(canary, 0x5AFE5AFEu);
  }
}

__attribute__((noinline, stdcall)) float ratio_float(std::uint32_t a, std::uint32_t b) {
  return static_cast<float>(a) / static_cast<float>(b);
}
__attribute__((noinline, cdecl)) double ratio_double(std::uint32_t a, std::uint32_t b) {
  return static_cast<double>(a) / static_cast<double>(b);
}
// Uses the object pointer as a plain number, so the result shows whether ECX was set: 7 * 5 = 35.
__attribute__((noinline, thiscall)) double scaled(void* self, std::uint32_t a) {
  return static_cast<double>(reinterpret_cast<std::uintptr_t>(self)) * a;
}

// These conventions return float and double alike in the top x87 register. The exact comparisons
// hold because 0.75 and 35 have exact binary forms, while one third would come out different if it
// were narrowed to float on the way.
TEST(NativeCall, ReadsFloatAndDoubleResultsFromTheX87Stack) {
  const std::uint32_t args[] = {3, 4};
  const auto single = call_native_float({.address = reinterpret_cast<std::uintptr_t>(&ratio_float),
                                         .convention = CallConvention::Stdcall,
                                         .args = args});
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(*single, 0.75);

  const std::uint32_t thirds[] = {1, 3};
  const auto wide = call_native_float(
      {.address = reinterpret_cast<std::uintptr_t>(&ratio_double), .args = thirds});
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(*wide, 1.0 / 3.0);

  const std::uint32_t five[] = {5};
  const auto member = call_native_float({.address = reinterpret_cast<std::uintptr_t>(&scaled),
                                         .convention = CallConvention::Thiscall,
                                         .self = 7,
                                         .args = five});
  ASSERT_TRUE(member) << member.error();
  EXPECT_EQ(*member, 35.0);
  // Reading the results must also have popped them.
  EXPECT_EQ(x87_depth(), 0);
}

// Asking for the wrong kind of result leaves the x87 stack as it was: otherwise eight such calls
// would fill it and every later x87 load in the thread would give NaN.
TEST(NativeCall, WrongResultKindLeavesTheX87StackEmpty) {
  const std::uint32_t args[] = {1, 2};
  // Ten calls exceed the eight x87 registers, so a value left behind by each would overflow the
  // stack within the loop.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        call_native({.address = reinterpret_cast<std::uintptr_t>(&ratio_double), .args = args}));
  }
  EXPECT_EQ(x87_depth(), 0);

  // digits returns its result in EAX and pushes nothing on the x87 stack, so there is no value to
  // read and the call must fail rather than report one.
  const auto none =
      call_native_float({.address = reinterpret_cast<std::uintptr_t>(&digits), .args = args});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no floating-point value"), std::string::npos) << none.error();
  EXPECT_EQ(x87_depth(), 0);
}

// Refused before anything is called: the recorder would otherwise overwrite g_received.
TEST(NativeCall, RefusesTooManyArgumentsAndAddressZero) {
  const std::vector<std::uint32_t> seventeen = words(17);
  const std::vector<std::uint32_t> three = words(3);
  struct Case {
    const char* name;
    NativeCall call;
  };
  const Case cases[] = {
      {"17 arguments", {.address = recorder<16>(CallConvention::Cdecl), .args = seventeen}},
      {"address 0", {.address = 0, .args = three}},
      {"address 0 thiscall",
       {.address = 0, .convention = CallConvention::Thiscall, .self = 1, .args = three}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no row passes as an argument; if it is still there after both calls, no recorder
    // ran.
    g_received = {.args = {0xDEAD}};
    EXPECT_FALSE(call_native(c.call));
    EXPECT_FALSE(call_native_float(c.call));
    EXPECT_EQ(g_received.args, std::vector<std::uint32_t>{0xDEAD});
  }
}

#else

// Fails the test if it is ever entered, so an error returned after making the call would not go
// unnoticed.
__attribute__((noinline)) std::uint32_t never_called() {
  ADD_FAILURE() << "called off x86-32";
  return 0;
}

TEST(NativeCall, FailsAsUnsupportedOffX86) {
  const std::uint32_t args[] = {1, 2, 3};
  const NativeCall call{.address = reinterpret_cast<std::uintptr_t>(&never_called), .args = args};
  const auto accumulator = call_native(call);
  ASSERT_FALSE(accumulator);
  EXPECT_EQ(accumulator.error(), kUnsupported);
  const auto x87 = call_native_float(call);
  ASSERT_FALSE(x87);
  EXPECT_EQ(x87.error(), kUnsupported);
}

#endif

}  // namespace
}  // namespace kivo::x86
