// An FXT dictionary (any bytes): its pairs are UTF-8 text, every key reads back from both store
// widths with the last value given for it, and the host's UTF-16 form of a key finds it again.
#include <cstring>
#include <map>

#include "fuzz_support.h"
#include "fxt/fxt.h"
#include "utils/utils.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto pairs = fxt::parse_dictionary(bytes);

  const auto narrow = fxt::make_text_store(false);
  const auto wide = fxt::make_text_store(true);
  std::map<std::string, std::string> last;
  for (const auto& [key, value] : pairs) {
    KIVO_FUZZ_CHECK(utils::is_valid_utf8(key) && utils::is_valid_utf8(value));
    KIVO_FUZZ_CHECK(!key.empty() && key.find(' ') == std::string::npos);
    narrow->insert(key, value);
    wide->insert(key, value);
    last[key] = value;
    const auto units = utils::utf8_to_utf16(key);
    KIVO_FUZZ_CHECK(fxt::key_from_utf16(units) == key);
  }
  for (const auto& [key, value] : last) {
    const auto* text = static_cast<const char*>(narrow->get(key));
    KIVO_FUZZ_CHECK(text != nullptr && fxt::narrow_text(value) == text);
    const auto* units = static_cast<const char16_t*>(wide->get(key));
    KIVO_FUZZ_CHECK(units != nullptr && fxt::wide_text(value) == units);
  }
  return 0;
}
