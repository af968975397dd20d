// Entries of the TypeScript disk cache, files that anything may have cut short or overwritten:
// an entry either gives back an output whose entry is exactly these bytes, or is refused.
#include "fuzz_support.h"
#include "runtime/ts/disk_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo::runtime::ts;
  // The key of the seeds in ts_cache/corpus.
  static const Digest key = cache_key("fuzz", "/game/KIVO/seed.ts", "seed");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto output = decode_entry(key, bytes)) {
    KIVO_FUZZ_CHECK(encode_entry(key, *output) == bytes);
  }
  return 0;
}
