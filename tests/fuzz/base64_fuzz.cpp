// Base64 (embedded source maps, the definitions download): only canonical text decodes, so a
// decoded text encodes back to itself, and any bytes survive encoding and decoding.
#include "fuzz_support.h"
#include "utils/utils.h"

namespace {

std::string encode_base64(std::string_view bytes) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = kivo::utils::decode_base64(text)) {
    KIVO_FUZZ_CHECK(encode_base64(*decoded) == text);
  }
  const auto round_trip = kivo::utils::decode_base64(encode_base64(text));
  KIVO_FUZZ_CHECK(round_trip && *round_trip == text);
  return 0;
}
