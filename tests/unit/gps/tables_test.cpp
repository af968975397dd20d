/*
 * Checks the tables that keep addresses as hexadecimal text by name, the "*" lookups that read
 * through memory, and the source installed for the process. A missing name, a stored zero and text
 * that does not parse all have to answer nullopt, so that no caller takes them for an address. The
 * lookup test uses real cells below 4 GiB and a page without access, because it has to show both a
 * successful read and a failed one that does not fault.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gps/gps.h"
#include "platform/no_access_page.h"
#include "platform/platform.h"

namespace kivo::gps {
namespace {

TEST(Hex, WritesWhatTheTablesStoreAndReadsItBack) {
  // The text form is upper case, without prefix or leading zeros.
  const std::pair<std::uint32_t, std::string_view> cases[] = {{0, "0"}, {0xDEADBEEF, "DEADBEEF"}, {0x401000, "401000"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_hex(value), text);
    EXPECT_EQ(utils::parse_hex(text), value) << text;
  }
}

TEST(AbsoluteTable, AnswersStoredAddressesAndNothingForZeroBadTextOrOtherNames) {
  // "0x10" counts as bad text: a prefix is not accepted.
  AbsoluteTable table({{"CText::Get", "52C5A0"}, {"Lacking", "0"}, {"Broken", "0x10"}});
  EXPECT_EQ(table.get("CText::Get"), 0x52C5A0u);
  // Names match exactly, so another case or a trailing space finds nothing.
  for (std::string_view name : {"Lacking", "Broken", "Missing", "ctext::get", "CText::Get ", ""}) {
    EXPECT_EQ(table.get(name), std::nullopt) << name;
  }
  table.set("CText::Get", 0xdeadbeef);
  table.set("New", 0x1A);
  EXPECT_EQ(table.get("CText::Get"), 0xDEADBEEFu);
  EXPECT_EQ(table.get("New"), 0x1Au);
  EXPECT_EQ(table.texts().at("CText::Get"), "DEADBEEF");
  EXPECT_EQ(table.texts().at("New"), "1A");
}

TEST(RelativeTable, AddsTheImageBaseAndStoresOffsetsFromIt) {
  struct Case {
    std::uint32_t base;
    std::uint32_t address;
    std::string stored;
  };
  // Traced for the second row: 0x1000 - 0x400000 is 0xFFC01000 modulo 2^32, and adding the base
  // again wraps back to 0x1000.
  const Case cases[] = {
      {0x400000, 0x401ABC, "1ABC"},
      {0x400000, 0x1000, "FFC01000"},  // below the base: the offset wraps, and back
      {0xFFFF0000, 0x10000, "20000"},  // offset + base past 2^32 wraps
      {0, 0xC0FFEE, "C0FFEE"},
  };
  for (const auto& c : cases) {
    RelativeTable table({}, c.base);
    table.set("Symbol", c.address);
    EXPECT_EQ(table.texts().at("Symbol"), c.stored) << c.stored;
    EXPECT_EQ(table.get("Symbol"), c.address) << c.stored;
  }
  // A leading plus sign is accepted, a minus sign is not. Zero has to be recognised before the
  // base is added, or "Lacking" would answer 0x400000.
  RelativeTable table({{"Function", "+1000"}, {"Lacking", "0"}, {"Broken", "-1"}}, 0x400000);
  EXPECT_EQ(table.get("Function"), 0x401000u);
  EXPECT_EQ(table.get("Lacking"), std::nullopt);  // not the image base
  EXPECT_EQ(table.get("Broken"), std::nullopt);
  EXPECT_EQ(table.get("Missing"), std::nullopt);
}

// 32-bit cells below 4 GiB, where table addresses can point.
class LowCells {
 public:
  explicit LowCells(std::size_t count)
      : size_(count * 4), memory_(static_cast<std::uint32_t*>(platform::allocate_low(size_))) {}
  ~LowCells() { platform::free_low(memory_, size_); }
  std::uint32_t& operator[](std::size_t i) { return memory_[i]; }
  // The cast to 32 bits loses nothing because the memory lies below 4 GiB.
  std::uint32_t address(std::size_t i) const {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(memory_ + i));
  }

 private:
  // Must stay declared before memory_: members are initialised in declaration order, and memory_'s
  // initialiser reads this size.
  std::size_t size_;
  std::uint32_t* memory_;
};

TEST(Lookup, StarReadsTheAddressStoredAtTheNamedPlaceWithoutFaulting) {
  LowCells cells(2);
  // A chain of two: the first cell holds the address of the second, which holds the end value.
  // Each "*" in a name follows one link.
  cells[0] = cells.address(1);
  cells[1] = 0xCAFEF00D;
  test::NoAccessPage pages;
  ASSERT_TRUE(pages.ok());
  // "Straddling" starts two bytes before the page without access, so half of a four-byte read
  // falls inside it and the whole read must fail.
  AbsoluteTable table({
      {"Pointer", format_hex(cells.address(0))},
      {"Low", "10"},
      {"Unreadable", format_hex(static_cast<std::uint32_t>(pages.no_access()))},
      {"Straddling", format_hex(static_cast<std::uint32_t>(pages.no_access() - 2))},
      {"Lacking", "0"},
  });
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"Pointer", cells.address(0)},
      {"*Pointer", cells.address(1)},
      {"**Pointer", 0xCAFEF00Du},
      {"***Pointer", std::nullopt},  // 0xCAFEF00D is nothing we mapped
      {"Low", 0x10u},                // without "*" nothing is read
      {"*Low", std::nullopt},
      {"*Unreadable", std::nullopt},
      {"*Straddling", std::nullopt},
      {"*Lacking", std::nullopt},
      {"*Missing", std::nullopt},
      {"*", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup(table, c.name), c.value) << c.name;
  }

  // A relative table adds the base before it reads.
  const std::uint32_t base = cells.address(0) - 0x40;
  RelativeTable relative({{"Pointer", "40"}}, base);
  EXPECT_EQ(lookup(relative, "*Pointer"), cells.address(1));
}

TEST(ProcessSource, AnswersTheLastInstalledAndKeepsEarlierOnesAlive) {
  // The installed source is shared by the whole process, so the test starts from none and leaves
  // none behind.
  install_symbol_source(nullptr);
  EXPECT_EQ(symbol_source(), nullptr);
  install_symbol_source(std::make_unique<AbsoluteTable>(SymbolTexts{{"A", "1"}}));
  // A raw pointer, used again after the replacement: installing another source must not destroy
  // this one.
  SymbolSource* first = symbol_source();
  ASSERT_NE(first, nullptr);
  install_symbol_source(std::make_unique<AbsoluteTable>(SymbolTexts{{"A", "2"}}));
  ASSERT_NE(symbol_source(), first);
  EXPECT_EQ(symbol_source()->get("A"), 2u);
  // A reader still holding the first one may go on using it.
  EXPECT_EQ(first->get("A"), 1u);
  install_symbol_source(nullptr);
  EXPECT_EQ(symbol_source(), nullptr);
}

}  // namespace
}  // namespace kivo::gps
