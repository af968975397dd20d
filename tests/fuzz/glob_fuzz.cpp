// Glob patterns (module resolver and mod entries) over paths: input is an options byte, the
// pattern, then paths, separated by NUL bytes. Compiling and matching end in bounded time
// whatever the pattern, and a pattern without special characters matches exactly itself.
#include "fuzz_support.h"
#include "utils/utils.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const utils::GlobOptions options{.star_matches_separator = (input.byte() & 1) != 0};
  const std::string_view pattern = input.text_until(0);
  const auto glob = utils::Glob::compile(pattern, options);
  if (!glob) return 0;
  KIVO_FUZZ_CHECK(glob->pattern() == pattern);

  while (!input.empty()) (void)glob->matches(input.text_until(0));

  const bool plain = pattern.find_first_of("*?[]{},\\") == std::string_view::npos;
  if (plain) {
    KIVO_FUZZ_CHECK(glob->matches(pattern));
    std::string longer(pattern);
    longer += 'x';
    KIVO_FUZZ_CHECK(!glob->matches(longer));
  }
  return 0;
}
