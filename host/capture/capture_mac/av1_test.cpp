// The capture path's AV1 adapter and the backend used without an encoder.
#include "host/capture/capture_mac/av1.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/capture/capture_mac/av1_gop.h"
#include "host/platform/input_telemetry/histogram.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/corevideo/pixel_buffer.h"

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

// The AV1 rung drops to the low-change rate on a nearly still frame once
// input has been quiet, and never on a frame of unknown damage.
TEST(MacAv1Adapter, LowChangeCadence) {
  auto chain = std::make_shared<chain::CaptureChain>(9);
  std::uint64_t input_ago = 0;  // 0: no input yet
  MacAv1Adapter adapter(chain, std::make_shared<av1_worker::Av1Slot>(), std::make_shared<std::atomic<std::uint32_t>>(0),
                        std::make_shared<pixels::SettleStash>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                        [&] { return input_ago == 0 ? 0 : media_core::frame::wallclock_us() - input_ago; });
  const auto damaged = [](std::uint32_t permille) {
    media_core::frame::Frame f;
    f.width = 1000;
    f.height = 1000;
    if (permille != 1000) f.damage_rects.push_back({0, 0, 1000, permille});
    return f;
  };
  struct Case {
    const char* what;
    std::uint32_t fps;
    std::uint32_t permille;
    std::uint64_t input_ago;
    std::uint64_t interval;
  };
  for (const Case& c : std::vector<Case>{
           {"4 % 600 ms after input", 30, 40, 600'000, 200'000},
           {"5 % 600 ms after input", 30, 50, 600'000, 33'333},
           {"4 % 300 ms after input", 30, 40, 300'000, 33'333},
           {"4 % with no input yet", 30, 40, 0, 200'000},
           {"no rectangles: all changed", 30, 1000, 600'000, 33'333},
           {"no rate: 1 fps", 0, 1000, 0, 1'000'000},
           {"already at the low rate", 5, 0, 0, 200'000},
       }) {
    chain->hints().av1_fps.store(c.fps);
    input_ago = c.input_ago;
    EXPECT_EQ(adapter.take_interval_us(damaged(c.permille)), c.interval) << c.what;
  }
}

TEST(MacAv1Adapter, RetainedFrameIsLentForReEncodesAndStaysStashed) {
  auto chain = std::make_shared<chain::CaptureChain>(9);
  chain->hints().av1_fps.store(8);
  auto stash = std::make_shared<pixels::SettleStash>();
  MacAv1Adapter adapter(chain, std::make_shared<av1_worker::Av1Slot>(), std::make_shared<std::atomic<std::uint32_t>>(0),
                        stash, std::make_shared<std::atomic<std::uint64_t>>(0));
  EXPECT_FALSE(adapter.retained().has_value());
  namespace cv = platform::mac::corevideo;
  auto pb = cv::make(64, 32, cv::kPixelFormat32BGRA, {});
  ASSERT_TRUE(pb.has_value());
  auto rb = pixels::RetainedPixelBuffer::retain(pb->get(), 5, 2);
  rb.av1_capture_us = 777;
  stash->put(std::move(rb));

  const auto still = adapter.retained();
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->source_fid, 5u);
  EXPECT_EQ(still->generation, 2u);
  EXPECT_EQ(still->capture_us, 777u);
  EXPECT_EQ(still->activity_capture_us, std::uint64_t{777});
  const auto frame = adapter.readback(*still);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 32u);
  EXPECT_EQ(frame->capture_wallclock_us, 777u);
  EXPECT_TRUE(stash->has());
  // A still that is not the one lent reads back nothing.
  EXPECT_FALSE(adapter.readback({6, 2, 777, std::nullopt}).has_value());
  EXPECT_FALSE(adapter.readback({5, 3, 777, std::nullopt}).has_value());
  // The forced-key flag arms an idle key once.
  chain->arm_force_kf();
  EXPECT_TRUE(adapter.take_idle_key_arm());
  EXPECT_FALSE(adapter.take_idle_key_arm());
  EXPECT_EQ(adapter.fps(), 8u);
  EXPECT_EQ(adapter.gop_policy(), av1_worker::GopPolicy::default_policy());
  chain->hints().adaptive.store(true);
  EXPECT_EQ(adapter.gop_policy(), av1_worker::GopPolicy::adaptive_no_periodic());
}

// Without an encoder nothing is submitted: the rung turns unhealthy (so the
// callback stops staging), every refusal counts, and the log says so once.
// An adaptive viewer's chain runs AV1 without periodic keys only while the
// switch requests it and no native viewer has claimed the primary's codec.
TEST(ChainAv1Gop, TheAdaptiveModesNoPeriodicPolicyYieldsToTheSwitchAndANativePrimary) {
  auto native = std::make_shared<native_policy::testing::FakeNativePolicy>();
  const auto chain =
      std::make_shared<chain::CaptureChain>(0, chain::ChainOptions{.native_policy = native_policy::Policy(native)});
  chain->hints().adaptive.store(true);
  struct Case {
    const char* what;
    bool requested;
    std::optional<native_policy::NativeCodec> native_codec;
    av1_worker::GopPolicy::Kind kind;
  };
  for (const Case& c :
       {Case{"adaptive", true, std::nullopt, av1_worker::GopPolicy::Kind::AdaptiveNoPeriodic},
        Case{"switched off", false, std::nullopt, av1_worker::GopPolicy::Kind::Default},
        Case{"native primary", true, native_policy::NativeCodec::H264, av1_worker::GopPolicy::Kind::Default}}) {
    const platform::env::Switch<bool>::ScopedOverride requested(adaptive_no_periodic_switch(), c.requested);
    native->codec = c.native_codec;
    EXPECT_EQ(chain_av1_gop(*chain, 8, false).kind, c.kind) << c.what;
  }
}

// The worker the capture run starts hands its loop and its backend the
// input path's last input time, so the low-change cadence and sustained
// motion wait for the viewer's input to go quiet.
TEST(ZeroCopyAv1Worker, ItsBackendReadsTheInputPathsLastInput) {
  const auto chain = std::make_shared<chain::CaptureChain>(9);
  chain->request_stop();  // the loop ends at once
  auto [tx, rx] = broadcast::channel<video_au::BaseAu>(4);
  LastInputUs seen;
  run_shared_zerocopy_av1_worker(
      chain, std::make_shared<av1_worker::Av1Slot>(), tx, std::make_shared<std::atomic<std::uint32_t>>(0),
      std::make_shared<pixels::SettleStash>(), std::make_shared<std::atomic<std::uint64_t>>(0),
      std::make_shared<std::atomic<std::uint64_t>>(0), [&](const BackendParts& parts) {
        seen = parts.last_input_us;
        return unavailable_backend(parts);
      });
  ASSERT_TRUE(seen);
  auto& last = input_telemetry::TELEMETRY.last_input_us;
  const std::uint64_t before = last.load();
  last.store(before + 1'234);
  EXPECT_EQ(seen(), before + 1'234);
  last.store(before);
}

TEST(UnavailableAv1Backend, TurnsTheRungUnhealthy) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  auto [tx, rx] = broadcast::channel<video_au::BaseAu>(4);
  auto errors = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto chain = std::make_shared<chain::CaptureChain>(9);
  auto backend = unavailable_backend({chain, tx, errors, nullptr, {}, {}, {}});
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
