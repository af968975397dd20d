/*
 * Checks what the two version getters return.
 */
#include "sdk/sdk.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

TEST(SdkVersion, WritesRuntimeVersionWithItsNulOnly) {
  std::array<char, 16> buffer;
  // The '#' filler reveals a write past the sixth byte.
  buffer.fill('#');
  GetKIVOVersion(buffer.data());
  EXPECT_EQ(std::memcmp(buffer.data(), "1.5.1\0", 6), 0);
  EXPECT_EQ(buffer[6], '#') << "writes exactly six bytes";
  EXPECT_EQ(GetSDKVersion(), 7);
}
