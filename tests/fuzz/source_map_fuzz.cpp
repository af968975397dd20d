// Inline source maps of transpiled modules. The first byte picks what the rest is: a whole
// module text (mode 0), the JSON map that a module then embeds in Base64 (1), or the "mappings"
// field alone (2). A decoded map is in generated order, and every token's own position finds a
// source line.
#include <algorithm>

#include "fuzz_support.h"
#include "runtime/ts/ts.h"

namespace {

using namespace kivo;
using runtime::ts::SourceMap;
using runtime::ts::SourceMapToken;
using fuzz::encode_base64;

void check(const SourceMap& map) {
  const auto before = [](const SourceMapToken& a, const SourceMapToken& b) {
    return std::tie(a.generated_line, a.generated_column) < std::tie(b.generated_line, b.generated_column);
  };
  KIVO_FUZZ_CHECK(std::ranges::is_sorted(map.tokens, before));
  for (const auto& token : map.tokens) {
    KIVO_FUZZ_CHECK(map.source_line(token.generated_line, token.generated_column).has_value());
    KIVO_FUZZ_CHECK(map.line_source(token.generated_line).has_value());
    (void)map.line_source(token.generated_line + 1);
  }
  if (map.tokens.empty()) KIVO_FUZZ_CHECK(!map.source_line(0xFFFFFFFF, 0xFFFFFFFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte() % 3;
  const std::string_view rest = input.rest();
  std::expected<SourceMap, runtime::ts::SourceMapProblem> map;
  switch (mode) {
    case 0:
      map = runtime::ts::extract_source_map(rest);
      break;
    case 1: {
      const std::string module = "export {};\n//# sourceMappingURL=data:application/json;base64," +
                                 encode_base64(rest) + "\n";
      map = runtime::ts::extract_source_map(module);
      KIVO_FUZZ_CHECK(map || map.error() == runtime::ts::SourceMapProblem::Undecodable);
      break;
    }
    default:
      map = runtime::ts::decode_mappings(rest);
      break;
  }
  if (map) check(*map);
  return 0;
}
