// XXH64 as its authors describe it: four lanes over 32-byte stripes, then the tail in 8-, 4- and
// 1-byte steps, then the avalanche. Words are read little-endian byte by byte: no alignment or
// byte-order assumption.
#include "runtime/ts/xxh64.h"

#include <bit>
#include <cstddef>

namespace kivo::runtime::ts {
namespace {

// The five constants belong to the XXH64 algorithm; altering one changes the hashes, so keys made
// with the old values would no longer match.
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

std::uint64_t read64(const unsigned char* p) {
  std::uint64_t value = 0;
  // Starts at the highest byte so that p[0] ends in the low bits: bytes 01 02 and six zeros give
  // 0x0201.
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

std::uint32_t read32(const unsigned char* p) {
  // Each byte is widened to unsigned first, since shifting a promoted int by 24 could reach the
  // sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint64_t round(std::uint64_t lane, std::uint64_t input) {
  lane += input * kPrime2;
  lane = std::rotl(lane, 31);
  return lane * kPrime1;
}

std::uint64_t merge_round(std::uint64_t hash, std::uint64_t lane) {
  hash ^= round(0, lane);
  return hash * kPrime1 + kPrime4;
}

}  // namespace

std::uint64_t xxh64(std::string_view bytes, std::uint64_t seed) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  std::uint64_t hash;
  if (bytes.size() >= 32) {
    std::uint64_t v1 = seed + kPrime1 + kPrime2;
    std::uint64_t v2 = seed + kPrime2;
    std::uint64_t v3 = seed;
    std::uint64_t v4 = seed - kPrime1;
    // The loop leaves fewer than 32 bytes for the tail. With 45 bytes, one stripe runs and 13
    // remain: one 8-byte step, one 4-byte step and one single byte.
    for (; end - p >= 32; p += 32) {
      v1 = round(v1, read64(p));
      v2 = round(v2, read64(p + 8));
      v3 = round(v3, read64(p + 16));
      v4 = round(v4, read64(p + 24));
    }
    hash = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    hash = merge_round(hash, v1);
    hash = merge_round(hash, v2);
    hash = merge_round(hash, v3);
    hash = merge_round(hash, v4);
  } else {
    hash = seed + kPrime5;
  }
  // Adds the whole length, not just the tail's.
  hash += static_cast<std::uint64_t>(bytes.size());
  for (; end - p >= 8; p += 8) {
    hash ^= round(0, read64(p));
    hash = std::rotl(hash, 27) * kPrime1 + kPrime4;
  }
  if (end - p >= 4) {
    hash ^= std::uint64_t{read32(p)} * kPrime1;
    hash = std::rotl(hash, 23) * kPrime2 + kPrime3;
    p += 4;
  }
  for (; p < end; ++p) {
    hash ^= *p * kPrime5;
    hash = std::rotl(hash, 11) * kPrime1;
  }
  // Multiplication carries differences only towards higher bits, so the shifts between the
  // multiplications bring them back down into the low ones.
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

}  // namespace kivo::runtime::ts
