// Inside runtime/ts: SHA-256 (FIPS 180-4), which makes the key of transpiled output from the
// compiler's fingerprint, the file's path and its text's fingerprint (disk_cache.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::runtime::ts {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything given; the object is spent afterwards.
  Digest finish();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes so far
};

Digest sha256(std::string_view bytes);
// Lower-case hexadecimal, two digits per byte.
std::string to_hex(const Digest& digest);

}  // namespace kivo::runtime::ts
