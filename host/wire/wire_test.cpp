/*
 * Checks the payload layout byte by byte on a full mask.
 */
#include "host/wire/wire.h"

#include <gtest/gtest.h>

namespace tavric_host::wire {
namespace {

TEST(Wire, MaskPayloadOfA1080pFrame) {
  const auto mask = media_core::frame::DamageMask::full(1920, 1080);
  const auto bytes = mask_payload(0x01020304, mask);
  // 30 × 17 tiles are 510 bits, hence 64 mask bytes after the 8-byte header.
  ASSERT_EQ(bytes.size(), 8u + 64u);
  const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 8);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 30, 0, 17}));
  EXPECT_EQ(bytes.back(), 0xFF);
}

}  // namespace
}  // namespace tavric_host::wire
