/*
 * Checks is_readable against a table of address ranges: a live variable, an empty range, low
 * addresses, and both sides of a border where a readable page meets an inaccessible one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/no_access_page.h"
#include "platform/platform.h"

namespace kivo::platform {
namespace {

TEST(Readable, AnswersForEachPartOfTheRange) {
  test::NoAccessPage pages;
  ASSERT_TRUE(pages.ok());
  static const std::uint32_t variable = 7;
  const auto own = reinterpret_cast<std::uintptr_t>(&variable);
  // The readable page ends exactly here, so border - 4 with size 4 stays inside it, while border -
  // 2 with size 4 has two bytes on each side.
  const std::uintptr_t border = pages.no_access();
  const std::uintptr_t top = std::numeric_limits<std::uintptr_t>::max();
  struct Case {
    std::string what;
    std::uintptr_t address;
    std::size_t size;
    bool readable;
  };
  // In the last row, top - 1 plus 4 overflows to 2, so an end computed without an overflow check
  // would look small.
  const Case cases[] = {
      {"a variable of ours", own, sizeof variable, true},
      {"nothing at all, anywhere", 0, 0, true},
      {"the null page", 0, 1, false},
      {"a small address", 16, 4, false},
      {"the whole readable page", pages.readable(), pages.page_size(), true},
      {"the last bytes before the border", border - 4, 4, true},
      {"across the border", border - 2, 4, false},
      {"the no-access page", border, 1, false},
      {"the no-access page's last byte", border + pages.page_size() - 1, 1, false},
      {"a range that wraps around", top - 1, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_readable(c.address, c.size), c.readable) << c.what;
  }
}

}  // namespace
}  // namespace kivo::platform
