#include "host/chains/chain_core/chain_channels.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::chain_core {
namespace {

video_au::BaseAu unit(std::uint32_t fid) {
  video_au::BaseAu au;
  au.fid = fid;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>{1, 2, 3});
  au.codec = "avc1.640028";
  return au;
}

TEST(ChainChannels, BaseUnitsFanOutByReferenceAndLaggingViewersLoseTheOldest) {
  auto channels = construct(false);
  EXPECT_FALSE(channels.chroma);
  EXPECT_FALSE(channels.base.send(unit(0))) << "no subscriber yet";
  auto fast = channels.base.subscribe();
  auto slow = channels.base.subscribe();
  const auto first = unit(1);
  ASSERT_TRUE(channels.base.send(first));
  auto got = fast.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->data.shares_storage_with(first.data)) << "payload shared, never copied";
  for (std::uint32_t fid = 2; fid <= 6; ++fid) {
    channels.base.send(unit(fid));
  }
  auto lagged = slow.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_TRUE(lagged.error().is_lagged());
  EXPECT_EQ(lagged.error().skipped, 2u) << "capacity 4 keeps units 3 to 6";
  EXPECT_EQ(slow.try_recv()->fid, 3u);
}

TEST(ChainChannels, ChromaChannelOnlyWithAChromaLayer) {
  auto channels = construct(true);
  ASSERT_TRUE(channels.chroma);
  auto rx = channels.chroma->subscribe();
  for (std::uint32_t fid = 0; fid < 9; ++fid) {
    channels.chroma->send(capture_mac::ChromaAu{wire::KIND_DELTA, fid, {}, "hvc1.1.6.L120.90", 1920, 2160});
  }
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().skipped, 1u) << "capacity 8";
}

}  // namespace
}  // namespace tavric_host::chain_core
