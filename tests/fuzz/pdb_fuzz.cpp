// Program databases from the game folder (any bytes). The reader stays within the buffer, and
// what it gives back is bounded by the file: every record it returns was read from bytes of the
// file, and no file makes it copy more than a small multiple of its size (the records returned
// are a measure of that: each takes at least ten bytes of some stream).
#include "fuzz_support.h"
#include "gps/pdb_reader.h"
#include "utils/utils.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const auto contents = gps::detail::read_pdb(file);
  if (!contents) {
    KIVO_FUZZ_CHECK(!contents.error().empty());
    return 0;
  }
  KIVO_FUZZ_CHECK(contents->symbols.size() * 10 <= 2 * size);
  KIVO_FUZZ_CHECK(contents->section_addresses.size() * 40 <= size);
  for (const auto& symbol : contents->symbols) KIVO_FUZZ_CHECK(utils::is_valid_utf8(symbol.name));
  const auto addresses = gps::detail::symbol_addresses(*contents, 0x400000);
  KIVO_FUZZ_CHECK(addresses.size() <= contents->symbols.size());
  return 0;
}
