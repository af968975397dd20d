// The per-script turn-time accumulator and its log line, on known durations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/js/js.h"

namespace {

using kivo::runtime::js::TurnStats;
using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

TurnStats stats_of(const std::vector<ns>& turns) {
  TurnStats stats;
  for (const ns turn : turns) stats.add(turn);
  return stats;
}

std::string line_of(std::string_view name, const TurnStats& stats) {
  fmt::memory_buffer out;
  kivo::runtime::js::append_turn_stats_line(out, name, stats);
  return fmt::to_string(out);
}

// The median comes from a bucket's middle: within 1/32 of the true value (4 ns below 128 ns).
void expect_near_median(const TurnStats& stats, ns expected, const std::string& what) {
  const double tolerance = std::max(4.0, static_cast<double>(expected.count()) / 32.0);
  EXPECT_NEAR(static_cast<double>(stats.median().count()), static_cast<double>(expected.count()), tolerance)
      << what;
}

struct KnownCase {
  const char* what;
  std::vector<ns> turns;
  ns median;
};

TEST(TurnStats, CountTotalAndLongestAreExactAndTheMedianIsClose) {
  const std::vector<KnownCase> cases = {
      {"odd count", {3ms, 1ms, 2ms}, 2ms},
      {"even count takes the lower middle", {4ms, 1ms, 3ms, 2ms}, 2ms},
      {"one slow turn does not move it", {20us, 20us, 20us, 20us, 1100ms}, 20us},
      {"a single turn is its own median", {1234567ns}, 1234567ns},
      {"below a microsecond", {50ns, 70ns, 90ns}, 70ns},
      {"a zero turn", {0ns, 0ns, 5us}, 0ns},
      {"a timed-out turn", {2s, 2s, 1ms}, 2s},
  };
  for (const KnownCase& c : cases) {
    const TurnStats stats = stats_of(c.turns);
    ns total{0}, longest{0};
    for (const ns turn : c.turns) {
      total += turn;
      longest = std::max(longest, turn);
    }
    EXPECT_EQ(stats.turns(), c.turns.size()) << c.what;
    EXPECT_EQ(stats.total(), total) << c.what;
    EXPECT_EQ(stats.longest(), longest) << c.what;
    EXPECT_LE(stats.median(), stats.longest()) << c.what;
    expect_near_median(stats, c.median, c.what);
  }
  EXPECT_EQ(TurnStats().median(), 0ns);
}

// Every magnitude a turn can have lands in a bucket whose middle is close: the lower of two
// turns is the median, the higher one far above it.
TEST(TurnStats, MedianIsCloseAtEveryMagnitude) {
  for (std::uint64_t value : {1ull, 7ull, 8ull, 127ull, 128ull, 129ull, 255ull, 256ull, 1000ull, 4095ull,
                              12345ull, 999'999ull, 1'000'001ull, 16'666'667ull, 2'000'000'000ull,
                              (1ull << 36) - 1}) {
    const TurnStats stats = stats_of({ns(value), ns(value) * 4});
    expect_near_median(stats, ns(value), std::to_string(value));
  }
  // Beyond 2^36 ns (69 s) turns share the last bucket; the median still never passes the longest.
  const TurnStats huge = stats_of({100s, 100s});
  EXPECT_EQ(huge.median(), 100s);
}

// A long-running script: a million turns in fixed space, the median still right.
TEST(TurnStats, MillionsOfTurnsKeepAnAccurateMedian) {
  TurnStats stats;
  std::uint64_t total = 0;
  for (std::uint64_t i = 1; i <= 1'000'000; ++i) {
    const std::uint64_t turn = (i % 1000) * 1000 + 500;  // 0.5 us .. 999.5 us, evenly
    stats.add(ns(turn));
    total += turn;
  }
  stats.add(1500ms);
  EXPECT_EQ(stats.turns(), 1'000'001u);
  EXPECT_EQ(stats.total(), ns(total) + 1500ms);
  EXPECT_EQ(stats.longest(), 1500ms);
  expect_near_median(stats, 500'500ns, "uniform 0.5 .. 999.5 us");
}

TEST(TurnStats, LineNamesTheScriptFirstWithMillisecondsToTheMicrosecond) {
  EXPECT_EQ(line_of("idle", TurnStats()), "script \"idle\" ran 0 turns");
  EXPECT_EQ(line_of("once", stats_of({2s})),
            "script \"once\" ran 1 turn: total 2000.000 ms, median 2000.000 ms, longest 2000.000 ms");
  EXPECT_EQ(line_of("car", stats_of({1500us, 1500us, 1500us})),
            "script \"car\" ran 3 turns: total 4.500 ms, median 1.500 ms, longest 1.500 ms");
  EXPECT_EQ(line_of("", stats_of({1us, 1us})),
            "script \"\" ran 2 turns: total 0.002 ms, median 0.001 ms, longest 0.001 ms");
}

}  // namespace
