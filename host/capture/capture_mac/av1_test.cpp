// The capture path's AV1 adapter and the backend used without an encoder.
#include "host/capture/capture_mac/av1.h"

#include <gtest/gtest.h>

#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::capture_mac::av1 {
namespace {

namespace broadcast = platform::runtime::broadcast;

av1_worker::Av1Work work(bool with_token) {
  media_core::frame::Frame f;
  f.width = 8;
  f.height = 8;
  auto w = av1_worker::Av1Work::normal(3, std::move(f), false, 0);
  if (with_token) w.startup = std::pair{std::uint64_t{4}, std::uint32_t{1}};
  return w;
}

TEST(MacAv1Adapter, AcceptsOnlyWhileAv1IsTheCodec) {
  auto chain = std::make_shared<chain::CaptureChain>(9);
  MacAv1Adapter adapter(chain, std::make_shared<av1_worker::Av1Slot>(),
                        std::make_shared<std::atomic<std::uint32_t>>(40), std::make_shared<pixels::SettleStash>(),
                        std::make_shared<std::atomic<std::uint64_t>>(0));
  struct Case {
    const char* name;
    std::uint8_t codec;
    bool token;
    bool accepted;
  };
  const Case cases[] = {
      {"H.264 owns the wire", 0, false, false},
      {"AV1, an ordinary frame", chain_api::kActiveCodecAv1, false, true},
      // No capture sink vouches for the start-up owner.
      {"AV1, a stale start-up token", chain_api::kActiveCodecAv1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain->hints().active_codec.store(c.codec);
    const auto got = adapter.accept_staged(work(c.token));
    EXPECT_EQ(got.has_value(), c.accepted);
    if (got) EXPECT_FALSE(got->want_kf);
    EXPECT_EQ(adapter.codec_current(), c.codec == chain_api::kActiveCodecAv1);
  }
  // The worker's own re-encodes take frame ids from the producer's counter.
  EXPECT_EQ(adapter.next_fid(), 40u);
  EXPECT_EQ(adapter.next_fid(), 41u);
  const std::pair<std::uint32_t, std::uint64_t> intervals[] = {{0, 1'000'000}, {1, 1'000'000}, {60, 16'666}};
  for (const auto& [fps, us] : intervals) {
    chain->hints().av1_fps.store(fps);
    EXPECT_EQ(adapter.take_interval_us(media_core::frame::Frame{}), us) << fps;
  }
  chain->request_stop();
  EXPECT_FALSE(adapter.producer_live());
}

// Without an encoder nothing is submitted: the rung turns unhealthy (so the
// callback stops staging), every refusal counts, and the log says so once.
TEST(UnavailableAv1Backend, TurnsTheRungUnhealthy) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  auto [tx, rx] = broadcast::channel<video_au::BaseAu>(4);
  auto errors = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto chain = std::make_shared<chain::CaptureChain>(9);
  auto backend = unavailable_backend({chain, tx, errors, nullptr});
  const av1_worker::WorkerInput input;
  chain->hints().av1_healthy.store(true);
  EXPECT_FALSE(backend->prepare(input));
  EXPECT_FALSE(chain->hints().av1_healthy.load());
  chain->hints().av1_healthy.store(true);
  EXPECT_FALSE(backend->prepare(input));
  EXPECT_FALSE(chain->hints().av1_healthy.load());
  EXPECT_EQ(errors->load(), 2u);
  EXPECT_EQ(log->count("SVT-AV1 create: no AV1 encoder in this build"), 1u);
  EXPECT_FALSE(rx.try_recv());
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::capture_mac::av1
