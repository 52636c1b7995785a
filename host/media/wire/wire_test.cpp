#include "host/media/wire/wire.h"

#include <gtest/gtest.h>

namespace tavric_host::wire {
namespace {

TEST(Wire, MaskPayloadOfA1080pFrame) {
  const auto mask = media_core::frame::DamageMask::full(1920, 1080);
  const auto bytes = mask_payload(0x01020304, mask);
  ASSERT_EQ(bytes.size(), 8u + 64u);
  const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 8);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 30, 0, 17}));
  EXPECT_EQ(bytes.back(), 0xFF);
}

// A mask whose bitmap disagrees with its geometry must not put a payload on
// the wire that the viewer would misread; it goes out as "everything changed".
TEST(Wire, MaskWithWrongBitmapLengthGoesOutFull) {
  const std::vector<std::uint8_t> short_bits{0x01};
  for (const auto& bits : {std::vector<std::uint8_t>{}, short_bits, std::vector<std::uint8_t>(9, 0)}) {
    media_core::frame::DamageMask mask;
    mask.cols = 5;
    mask.rows = 5;  // 25 tiles: 4 bytes
    mask.bits = media_core::frame::SharedBytes::copy_of(bits);
    const auto bytes = mask_payload(7, mask);
    ASSERT_EQ(bytes.size(), 8u + 4u);
    const auto view = read_mask(bytes);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->cols, 5);
    for (const auto b : view->bitmap) EXPECT_EQ(b, 0xFF);
  }
}

}  // namespace
}  // namespace tavric_host::wire
