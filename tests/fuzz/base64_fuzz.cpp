// Base64 (embedded source maps, the definitions download): only canonical text decodes, so a
// decoded text encodes back to itself, and any bytes survive encoding and decoding.
#include "fuzz_support.h"
#include "utils/utils.h"

using kivo::fuzz::encode_base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = kivo::utils::decode_base64(text)) {
    KIVO_FUZZ_CHECK(encode_base64(*decoded) == text);
  }
  const auto round_trip = kivo::utils::decode_base64(encode_base64(text));
  KIVO_FUZZ_CHECK(round_trip && *round_trip == text);
  return 0;
}
