/*
 * Tests how libraries become 32-bit numbers for scripts and how those numbers lead back to them.
 * The table tests use made-up addresses to check load counting and numbering without loading
 * anything. The later tests load a real system library, look up an export and free it again, and
 * check that unknown numbers and unloadable paths give errors. Each test builds its own table or
 * Libraries object, so no numbers carry over between tests.
 */
#include "zodran.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "sdk/sdk.h"
#include "utils/temp_tree.h"

namespace kivo::zodran {
namespace {

// No library is loaded at these addresses; the tests only compare the pointers and never
// dereference them.
void* fake_library(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

class ZodranNumbering : public testing::TestWithParam<Numbering> {};

// Loads and frees pair up per library as the system counts them; only live numbers reach a
// library, whatever a script passes.
TEST_P(ZodranNumbering, NumbersRoundTripWhileLoadsAreNotFreed) {
  HandleTable table(GetParam());
  void* const a = fake_library(0x10000);
  void* const b = fake_library(0x7ff40000);
  const std::uint32_t first = table.add(a);
  const std::uint32_t other = table.add(b);
  ASSERT_NE(first, 0u);
  ASSERT_NE(other, 0u);
  EXPECT_NE(first, other);
  // This second add also counts as a load, which is why two removes of first succeed further down.
  EXPECT_EQ(table.add(a), first) << "a second load of one library keeps its number";
  if (GetParam() == Numbering::Address) {
    EXPECT_EQ(first, 0x10000u);
  }

  // 1 or first + 1 may happen to be a live number, and removing a live one would upset the load
  // counts checked below, so matches are skipped.
  for (const std::uint32_t unknown : {0u, 1u, 0xdeadbeefu, first + 1, 0xffffffffu}) {
    if (unknown == first || unknown == other) continue;
    EXPECT_EQ(table.find(unknown), nullptr) << unknown;
    EXPECT_EQ(table.remove(unknown), nullptr) << unknown;
  }

  // Two adds allow two removes that return the library; the third returns null. The single load of
  // b must come through all of this untouched.
  EXPECT_EQ(table.remove(first), a);
  EXPECT_EQ(table.find(first), a) << "one load is left";
  EXPECT_EQ(table.remove(first), a);
  EXPECT_EQ(table.find(first), nullptr);
  EXPECT_EQ(table.remove(first), nullptr) << "freed as often as loaded";
  EXPECT_EQ(table.find(other), b);
}

INSTANTIATE_TEST_SUITE_P(, ZodranNumbering,
                         testing::Values(Numbering::Address, Numbering::Counter),
                         [](const auto& info) {
                           return info.param == Numbering::Address ? "Address" : "Counter";
                         });

TEST(ZodranHandleTable, CounterNumbersAreNotReusedAndFitAnyAddress) {
  HandleTable table(Numbering::Counter);
  // Where pointers are 64 bits wide, the high half matters: it is what a 32-bit value loses.
  const auto high =
      static_cast<std::uintptr_t>(sizeof(void*) > 4 ? std::uint64_t{0x7f12} << 32 : 0);
  // With 64-bit pointers this is 0x7f1200001000. The number has only 32 bits, so find must return
  // the stored pointer rather than rebuild it from the number.
  void* const a = fake_library(high | 0x1000);
  void* const b = fake_library(high | 0x2000);
  const std::uint32_t first = table.add(a);
  // The remove must come before b is added: only then is the first number free, so that reuse
  // could show up.
  ASSERT_EQ(table.remove(first), a);
  // A script that kept the freed number must not reach the next library.
  const std::uint32_t second = table.add(b);
  EXPECT_NE(second, first);
  EXPECT_EQ(table.find(first), nullptr);
  EXPECT_EQ(table.find(second), b);
}

TEST(ZodranHandleTable, AddressNumberingRefusesAddressesBeyond32Bits) {
  // In a 32-bit build the cast below would cut 2^40 to 0, giving a null pointer instead of a high
  // address.
  if (sizeof(void*) == 4) GTEST_SKIP() << "every address fits 32 bits here";
  HandleTable table(Numbering::Address);
  EXPECT_EQ(table.add(fake_library(static_cast<std::uintptr_t>(std::uint64_t{1} << 40))), 0u);
}

TEST(ZodranNames, OnlyTextWithASlashOrBackslashIsAPath) {
  const std::pair<std::string_view, bool> cases[] = {
      {"user32.dll", false}, {"libm.so.6", false},  {"", false},
      {"./a.dll", true},     {"lib/a.dll", true},   {"C:\\Games\\a.dll", true},
      {"..\\a.dll", true},   {"KIVO/a.dll", true},
  };
  for (const auto& [text, is_path] : cases) EXPECT_EQ(names_a_path(text), is_path) << text;
}

TEST(ZodranSdkCheck, RefusesOnlyAnOlderRuntime) {
  // The three versions sit around the limit: equal and one above pass, one below is refused with a
  // message that names the plugin.
  EXPECT_TRUE(check_sdk(KIVO_SDK_VERSION).has_value());
  EXPECT_TRUE(check_sdk(KIVO_SDK_VERSION + 1).has_value());
  const auto older = check_sdk(KIVO_SDK_VERSION - 1);
  ASSERT_FALSE(older.has_value());
  EXPECT_NE(older.error().find("Zodran plugin 2.0"), std::string::npos) << older.error();
}

// A library the system finds by its bare name, and one of its exports.
#ifdef _WIN32
constexpr const char* kSystemLibrary = "kernel32.dll";
constexpr const char* kExport = "GetTickCount";
#else
constexpr const char* kSystemLibrary = "libm.so.6";
constexpr const char* kExport = "cos";
#endif

TEST(ZodranLibraries, LoadLookUpAndFreeASystemLibraryByItsBareName) {
  Libraries libraries;
  const auto number = libraries.load(path_from_utf8(kSystemLibrary));
  ASSERT_TRUE(number.has_value()) << number.error();
  ASSERT_NE(*number, 0u);

  auto library = platform::load_library(kSystemLibrary);  // what the script's number stands for
  ASSERT_TRUE(library.has_value());
  const auto expected =
      reinterpret_cast<std::uintptr_t>(platform::library_symbol(*library, kExport));
  // This balances only the load made here. The one held by libraries remains, so the export stays
  // at the address saved in expected.
  platform::free_library(*library);
  const auto address = libraries.procedure(*number, kExport);
  // A procedure address is handed out as 32 bits. One above UINT32_MAX must be reported as an
  // error, not cut to its low half.
  if (expected > UINT32_MAX) {
    EXPECT_EQ(address, std::unexpected(ProcedureError::AboveFourGiB));
  } else {
    EXPECT_EQ(address, static_cast<std::uint32_t>(expected));
  }
  EXPECT_EQ(libraries.procedure(*number, "kivo_no_such_procedure"),
            std::unexpected(ProcedureError::NotFound));
  EXPECT_EQ(libraries.procedure(*number + 1, kExport),
            std::unexpected(ProcedureError::UnknownLibrary));

  // Loaded twice, freed twice; the third free is the script's mistake and changes nothing.
  EXPECT_EQ(libraries.load(path_from_utf8(kSystemLibrary)), number);
  EXPECT_TRUE(libraries.free(*number));
  // One load is left, so the number is still known. Whether the lookup gives an address or
  // AboveFourGiB depends on where the library lies, so only UnknownLibrary is ruled out.
  EXPECT_NE(libraries.procedure(*number, kExport), std::unexpected(ProcedureError::UnknownLibrary));
  EXPECT_TRUE(libraries.free(*number));
  EXPECT_FALSE(libraries.free(*number));
  EXPECT_EQ(libraries.procedure(*number, kExport),
            std::unexpected(ProcedureError::UnknownLibrary));
}

TEST(ZodranLibraries, GarbageHandlesAreIgnored) {
  Libraries libraries;
  // Nothing has been loaded into this object, so no number can be live, whatever its value.
  for (const std::uint32_t garbage : {0u, 1u, 0x1000u, 0xdeadbeefu, 0xffffffffu}) {
    EXPECT_FALSE(libraries.free(garbage)) << garbage;
    EXPECT_EQ(libraries.procedure(garbage, kExport),
              std::unexpected(ProcedureError::UnknownLibrary))
        << garbage;
  }
}

TEST(ZodranLibraries, WhatCannotBeLoadedHasAReason) {
  test::TempTree tree;
  const std::filesystem::path cases[] = {
      "",  // Linux would hand out the host program itself
      tree.root() / "missing.dll",
      tree.file("text.dll", std::string(4096, 'x')),
      "kivo-no-such-library.dll",
  };
  Libraries libraries;
  for (const auto& path : cases) {
    const auto number = libraries.load(path);
    // An ASSERT because error() may only be called when there is no value; a load that succeeded
    // must stop the test here.
    ASSERT_FALSE(number.has_value()) << path;
    EXPECT_FALSE(number.error().empty()) << path;
  }
}

}  // namespace
}  // namespace kivo::zodran
