// Shared by the fuzz targets: reading structured values off the fuzzer's bytes, and the check
// that turns a broken property into a crash the fuzzer keeps (an abort with the reason).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace kivo::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

// The product only decodes Base64; targets that build encoded input use this.
inline std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

#define KIVO_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::kivo::fuzz::fail(#condition, __FILE__, __LINE__))

// Takes values from the front of the input; past its end every read gives zeros / empty text.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }

  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const std::uint8_t value = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return value;
  }

  template <typename T>
  T integer() {
    T value{};
    const std::size_t n = std::min(sizeof value, bytes_.size());
    std::memcpy(&value, bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return value;
  }

  // Up to the next `separator` byte (consumed) or the end.
  std::string_view text_until(std::uint8_t separator) {
    const std::string_view all = rest_view();
    const std::size_t end = all.find(static_cast<char>(separator));
    const std::string_view part = all.substr(0, end);
    bytes_ = bytes_.subspan(end == std::string_view::npos ? all.size() : end + 1);
    return part;
  }

  // Everything left.
  std::string_view rest() {
    const std::string_view all = rest_view();
    bytes_ = {};
    return all;
  }

 private:
  std::string_view rest_view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  std::span<const std::uint8_t> bytes_;
};

}  // namespace kivo::fuzz
