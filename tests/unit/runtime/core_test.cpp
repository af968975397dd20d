/*
 * Exercises the runtime's small building blocks directly, with no game engine: float-to-integer
 * saturation, the per-host time step, the frame limiter, the callback list and the two command
 * registries. The limiter takes its sleep as a callable, so these tests record the requested
 * duration and do not wait. The callback and command handlers are plain functions, so they report
 * through file-level globals or distinct return values. Registration logging is checked by reading
 * back the log file from a temporary directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "bytes_in_use.h"
#include "runtime/core/core.h"
#include "utils/log.h"
#include "utils/temp_tree.h"

namespace {

using kivo::runtime::CallbackList;
using kivo::runtime::FrameLimiter;
using kivo::utils::HostId;

TEST(Saturation, ConvertsFloatsToTheNearestLimit) {
  struct Case {
    float value;
    std::int32_t as_i32;
    std::uint32_t as_u32;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN becomes 0, and values beyond a limit stop at that limit. 3e9 has an exact float form, so
  // the unsigned result can be compared to the digit, while the signed one has already reached its
  // maximum.
  const Case cases[] = {
      {0.0f, 0, 0},
      {16.9f, 16, 16},
      {-16.9f, -16, 0},
      {nan, 0, 0},
      {inf, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
      {-inf, std::numeric_limits<std::int32_t>::min(), 0},
      {3e9f, std::numeric_limits<std::int32_t>::max(), 3000000000u},
      {5e9f, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kivo::runtime::saturate_to_i32(c.value), c.as_i32) << c.value;
    EXPECT_EQ(kivo::runtime::saturate_to_u32(c.value), c.as_u32) << c.value;
  }
}

// The result is whole milliseconds, cut and not rounded: 0.8333 / 50 s is 16.67 ms and gives 16,
// and 1.0 / 50 s gives 20. On GTA IV the input is seconds, so 0.0167 gives 16.7 and then 16.
TEST(TickStep, ScalesTheHostTimeStepPerHost) {
  // A 60 fps frame is 0.833 fiftieths of a second on most hosts, and seconds on GTA IV.
  EXPECT_EQ(kivo::runtime::step_from_time_step(0.8333f, HostId::Vc), 16);
  EXPECT_EQ(kivo::runtime::step_from_time_step(1.0f, HostId::Sa), 20);
  EXPECT_EQ(kivo::runtime::step_from_time_step(0.0167f, HostId::GtaIv), 16);
  EXPECT_EQ(kivo::runtime::step_from_time_step(1.0f, HostId::Gta3), 20);
  // An input meant as exactly 16 ms: a product that came out slightly below 16 would be cut to 15.
  EXPECT_EQ(kivo::runtime::step_from_time_step(0.016f, HostId::GtaIv), 16);
  EXPECT_EQ(kivo::runtime::step_from_time_step(std::numeric_limits<float>::quiet_NaN(), HostId::Sa), 0);
}

TEST(FrameLimiter, SleepsWhatIsLeftOfTheFrame) {
  FrameLimiter limiter(30);
  // The period is a float, and near 33 million neighbouring floats are 2 apart, hence the
  // tolerance.
  EXPECT_NEAR(limiter.period_ns(), 33333333.0f, 10.0f);
  std::chrono::nanoseconds slept{0};
  const FrameLimiter::Frame frame = limiter.wait([&](std::chrono::nanoseconds duration) { slept = duration; });
  EXPECT_GT(frame.remaining_ns, 0.0f);
  EXPECT_EQ(frame.step_ms, static_cast<std::int32_t>(frame.remaining_ns) / 1000000) << "the step is what was left";
  // 1e9 / 30 rounds to 33333334 as a float, so that is the longest sleep possible here. The lower
  // bound leaves about 13 ms for a slow machine between construction and wait.
  EXPECT_LE(slept.count(), 33333334);
  EXPECT_GT(slept.count(), 20000000) << "a fresh frame has most of its period left";
}

TEST(FrameLimiter, AnOverrunFrameDoesNotSleepAndMovesTheClockByWhatItTook) {
  // The frame is made to begin 50 ms ago with a 1 ms period, so about -49 ms remain. The step must
  // still be at least 50: it is the time the frame took, not the overrun with its sign turned.
  FrameLimiter limiter(1000, FrameLimiter::Clock::now() - std::chrono::milliseconds(50));
  bool slept = false;
  const FrameLimiter::Frame frame = limiter.wait([&](std::chrono::nanoseconds) { slept = true; });
  EXPECT_FALSE(slept);
  EXPECT_LT(frame.remaining_ns, 0.0f);
  EXPECT_GE(frame.step_ms, 50) << "never a negative step: the clock would run backwards";
  EXPECT_LT(frame.step_ms, 5000);
}

// Without a frame rate the period is infinite, and the sleep stops at the largest unsigned 32-bit
// count of nanoseconds, about 4.3 s. The callable just records it, so the test itself does not
// wait.
TEST(FrameLimiter, ZeroFpsWaitsTheLongestSleep) {
  FrameLimiter limiter(0);
  EXPECT_TRUE(std::isinf(limiter.period_ns()));
  std::chrono::nanoseconds slept{0};
  limiter.wait([&](std::chrono::nanoseconds duration) { slept = duration; });
  EXPECT_EQ(slept.count(), 4294967295LL);
}

// Callbacks are bare function pointers without user data, so they reach the test's objects through
// these two pointers. They point at locals of the test that sets them and are valid only while it
// runs.
std::vector<int>* g_calls = nullptr;
CallbackList<void (*)(int)>* g_list = nullptr;
void record_first(int value) { g_calls->push_back(value); }
void record_second(int value) { g_calls->push_back(value * 10); }
void register_from_inside(int value) {
  g_calls->push_back(-value);
  g_list->add(record_second);  // runs from the next invocation on
}

TEST(CallbackList, CallsInRegistrationOrderAndDefersRegistrationFromInsideACallback) {
  std::vector<int> calls;
  CallbackList<void (*)(int)> list;
  g_calls = &calls;
  g_list = &list;
  EXPECT_FALSE(list.has_callbacks());
  list.add(record_first);
  list.add(register_from_inside);
  list.invoke(1);
  EXPECT_EQ(calls, (std::vector<int>{1, -1}));
  // The first invocation ran two callbacks although a third was added during it. The next one
  // gives 2, -2 and then 20 from that third; the copy added during this second run does not show
  // yet.
  calls.clear();
  list.invoke(2);
  EXPECT_EQ(calls, (std::vector<int>{2, -2, 20}));
}

std::atomic<int> g_counted{0};
// Relaxed order is enough, as the total is read on the thread that made the counted calls, after
// the others were joined.
void count(int) { g_counted.fetch_add(1, std::memory_order_relaxed); }

// Script threads, the driving thread and plug-in threads all register and invoke.
TEST(CallbackList, RegistrationAndInvocationFromManyThreadsAtOnce) {
  CallbackList<void (*)(int)> list;
  constexpr int kThreads = 4, kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) list.add(count);
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) list.invoke(i);
    });
  for (int i = 0; i < 100; ++i) list.invoke(i);
  for (auto& thread : threads) thread.join();
  // How many calls the racing invocations made depends on timing, so their count is dropped. One
  // quiet invocation then counts the entries: 4 * 50 = 200, which shows that no registration was
  // lost and that equal pointers are kept as separate entries.
  g_counted = 0;
  list.invoke(0);
  EXPECT_EQ(g_counted.load(), kThreads * kPerThread);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The two handlers differ in their result alone, which tells a test which one ran.
std::int32_t returns_one(void*, std::string_view, const void*) { return 1; }
std::int32_t returns_two(void*, std::string_view, const void*) { return 2; }
// The key, plus the number its registration came with.
std::int32_t returns_opcode(void*, std::uint16_t opcode, const void* data) {
  return opcode + (data ? *static_cast<const int*>(data) : 0);
}

TEST(CommandManager, ReplacesHandlersKeepsTokensAndLogsEachRegistration) {
  kivo::test::TempTree tree;
  ASSERT_TRUE(kivo::log::init_log(tree.root()));
  kivo::runtime::NamedCommands named;
  named.register_command("ADD_THING", "ADD_THING", returns_one, "net");
  named.register_command("ADD_THING", "ADD_THING", returns_two);
  named.register_command("OTHER", "OTHER", returns_one, "fs");
  named.register_command("OTHER", "OTHER", returns_one, "dll");
  named.set_log_registrations(false);
  named.register_command("QUIET", "QUIET", returns_one);
  named.set_log_registrations(true);
  // Closed before the file is read below, so that the messages are complete on disk.
  kivo::log::close_log_for_tests();

  EXPECT_EQ(named.size(), 3u);
  EXPECT_EQ(named.call("ADD_THING", nullptr), 2) << "the later handler runs";
  EXPECT_EQ(named.call("add_thing", nullptr), -1) << "names are case-sensitive";
  EXPECT_EQ(named.permission_of("ADD_THING"), "net") << "a registration without a token keeps the old one";
  EXPECT_EQ(named.permission_of("OTHER"), "dll");
  EXPECT_EQ(named.permission_of("QUIET"), std::nullopt);
  EXPECT_EQ(named.token_set(), (std::vector<std::string>{"dll", "fs", "net"})) << "replaced tokens stay";
  const std::string log = read_text(tree.root() / "kivo_vesk.log");
  auto count = [&](const std::string& line) {
    std::size_t n = 0;
    // The search resumes one character after each match, so repeated lines are counted one by one.
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // The leading bracket and the final line break pin the whole message, so the form with a
  // permission and the one without cannot match each other.
  EXPECT_EQ(count("] Registering unsafe command ADD_THING with required permission net\n"), 1u);
  EXPECT_EQ(count("] Registering command ADD_THING\n"), 1u);
  EXPECT_EQ(count("OTHER with required permission"), 2u);
  EXPECT_EQ(count("QUIET"), 0u);

  kivo::runtime::OpcodeCommands opcodes;
  opcodes.register_command(0x0AB0, "IS_KEY_PRESSED", returns_opcode);
  EXPECT_EQ(opcodes.call(0x0AB0, nullptr), 0x0AB0) << "the handler gets its key";
  EXPECT_EQ(opcodes.call(0x0AB1, nullptr), -1);

  // Opcodes below 0x8000 are looked up without the lock, the others through the maps: both
  // give the same answers, a replaced handler and a kept token included.
  for (const std::uint16_t key : {std::uint16_t{0x0A8C}, std::uint16_t{0x7FFF}, std::uint16_t{0x8A8C}}) {
    kivo::runtime::OpcodeCommands registry;
    registry.set_log_registrations(false);
    EXPECT_FALSE(registry.find(key)) << key;
    // The registry receives an untyped pointer and the handler reads through it later, so the
    // numbers must outlive the registration; static storage sees to that.
    static const int one = 1, two = 2;
    registry.register_command(key, "WRITE_MEMORY", returns_opcode, "mem", &one);
    registry.register_command(key, "WRITE_MEMORY", returns_opcode, std::nullopt, &two);
    const auto found = registry.find(key);
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(found->token, "mem") << key;
    EXPECT_EQ((*found)(nullptr, key), key + 2) << "the later registration's data comes with it";
    EXPECT_TRUE(registry.contains(key)) << key;
    EXPECT_EQ(registry.call(key, nullptr), key + 2);
    // The neighbouring key must stay absent: for 0x7FFF that is 0x7FFE, which would catch an index
    // that is off by one at the boundary.
    EXPECT_FALSE(registry.contains(static_cast<std::uint16_t>(key - 1))) << key;
  }
}

// A plug-in may register a command again at any time, even every frame: the registry must not
// grow with each registration (readers without the lock keep its handlers, so none is freed).
TEST(CommandManager, RegisteringTheSameHandlersAgainTakesNoMoreMemory) {
  if (!kivo::test::bytes_in_use()) GTEST_SKIP() << "the C library does not tell its bytes in use";
  kivo::runtime::NamedCommands named;
  kivo::runtime::OpcodeCommands opcodes;
  named.set_log_registrations(false);
  opcodes.set_log_registrations(false);
  static const int one = 1, two = 2;
  // switching between two handlers (and two data) every time
  const auto register_both = [&](int round) {
    named.register_command("PING", "PING", round % 2 ? returns_one : returns_two);
    opcodes.register_command(0x0AB0, "PING", returns_opcode, std::nullopt, round % 2 ? &one : &two);
  };
  // One round of each parity brings in both handlers and both data pointers before the
  // measurement, so first-time allocations do not count.
  register_both(0);
  register_both(1);
  const std::int64_t before = *kivo::test::bytes_in_use();
  // A single byte kept per round would add 10000 bytes and break the 1024 limit. The last round is
  // 9999, an odd one, so returns_one and the data 1 are what remains registered.
  for (int round = 0; round < 10000; ++round) register_both(round);
  EXPECT_LT(*kivo::test::bytes_in_use() - before, 1024);
  EXPECT_EQ(named.call("PING", nullptr), 1);
  EXPECT_EQ(opcodes.call(0x0AB0, nullptr), 0x0AB0 + 1);
}

}  // namespace
