// Per-script turn times (ScriptStats): the accumulator and its log line.
#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "runtime/js/js.h"

namespace kivo::runtime::js {
namespace {

// Buckets 0..15 cover [0, 128) ns, 8 ns each; above, each power of two [2^k, 2^(k+1)) for k in
// 7..35 has 16 buckets of 2^(k-4) ns.
constexpr unsigned kFirstOctave = 7;
constexpr unsigned kLastOctave = 35;
constexpr unsigned kSubBits = 4;
constexpr std::uint64_t kSub = 1u << kSubBits;

std::size_t bucket_of(std::uint64_t ns) {
  // Dropping three bits gives the 8 ns steps: 127 ns lands in bucket 15.
  if (ns < (std::uint64_t{1} << kFirstOctave)) return static_cast<std::size_t>(ns >> (kFirstOctave - kSubBits));
  const unsigned octave = static_cast<unsigned>(std::bit_width(ns)) - 1;
  // Turns of 2^36 ns (about 69 s) and longer share the last bucket.
  if (octave > kLastOctave) return TurnStats::kBuckets - 1;
  // The four bits below the leading one pick the bucket within the octave: 1000 ns has octave 9
  // and sub 15, so index 16 + 2 * 16 + 15 = 63.
  const std::uint64_t sub = (ns >> (octave - kSubBits)) & (kSub - 1);
  return static_cast<std::size_t>(kSub + (octave - kFirstOctave) * kSub + sub);
}

// The middle of a bucket's range.
std::uint64_t bucket_middle(std::size_t index) {
  if (index < kSub) return index * 8 + 4;
  const unsigned octave = kFirstOctave + static_cast<unsigned>((index - kSub) / kSub);
  const std::uint64_t sub = (index - kSub) % kSub;
  const std::uint64_t width = std::uint64_t{1} << (octave - kSubBits);
  // Adding kSub restores the leading bit that bucket_of masked off: index 63 gives 31 * 32 + 16 =
  // 1008 ns, the middle of [992, 1024).
  return (kSub + sub) * width + width / 2;
}

double ms(TurnStats::Duration duration) { return static_cast<double>(duration.count()) / 1e6; }

}  // namespace

void TurnStats::add(Duration turn) {
  // A negative duration counts as zero, as the cast would otherwise make it huge.
  const std::uint64_t ns = turn.count() > 0 ? static_cast<std::uint64_t>(turn.count()) : 0;
  ++turns_;
  total_ += ns;
  shortest_ = std::min(shortest_, ns);
  longest_ = std::max(longest_, ns);
  std::uint32_t& bucket = buckets_[bucket_of(ns)];
  // Halving all buckets together roughly keeps their proportions, and so the median; turns_ and
  // total_ stay exact.
  if (bucket == std::numeric_limits<std::uint32_t>::max()) {
    // Rounding up keeps every non-empty bucket non-empty.
    for (std::uint32_t& count : buckets_) count = count / 2 + count % 2;
  }
  ++bucket;
}

TurnStats::Duration TurnStats::median() const {
  // Summed from the buckets, since after a halving they hold fewer than turns_.
  std::uint64_t counted = 0;
  for (const std::uint32_t count : buckets_) counted += count;
  if (counted == 0) return Duration(0);
  // With an even count this is the lower middle: rank 2 of 4.
  const std::uint64_t rank = (counted + 1) / 2;  // 1-based
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    // A middle can lie outside the measured times: a single 1000 ns turn would read 1008 without
    // the clamp.
    if (seen >= rank) return Duration(std::clamp(bucket_middle(i), shortest_, longest_));
  }
  return Duration(longest_);
}

void append_turn_stats_line(fmt::memory_buffer& out, std::string_view name, const TurnStats& stats) {
  const auto to = std::back_inserter(out);
  if (stats.turns() == 0) {
    fmt::format_to(to, "script \"{}\" ran 0 turns", name);
    return;
  }
  fmt::format_to(to, "script \"{}\" ran {} {}: total {:.3f} ms, median {:.3f} ms, longest {:.3f} ms", name,
                 stats.turns(), stats.turns() == 1 ? "turn" : "turns", ms(stats.total()), ms(stats.median()),
                 ms(stats.longest()));
}

}  // namespace kivo::runtime::js
