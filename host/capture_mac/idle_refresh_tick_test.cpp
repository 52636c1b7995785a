// The idle-refresh tick's retained required key: which builds may answer a
// pending request from the newest retained image, and the fence that retires
// a staged copy once something it was staged for has moved. The test thread
// plays the capture queue (a manual queue in virtual time).
#include "host/capture_mac/idle_refresh_tick.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/adaptive/zc_state.h"
#include "host/capture_mac/testing/sink_fixture.h"
#include "host/encode_vt_mac/encoder.h"
#include "host/encode_vt_mac/testing/fixtures.h"
#include "host/native_policy/testing/fake_native_policy.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

using encode_vt_mac::VtH264Encoder;
namespace cv = platform::mac::corevideo;

constexpr std::string_view kStaged = "native idle required key staged from retained source image";
constexpr std::string_view kRetired = "native idle required key retired before submit";

class IdleRequiredKeyTest : public capture_mac::testing::SinkFixture {
 protected:
  IdleRequiredKeyTest() {
    policy_->codec = native_policy::NativeCodec::H264;
    hooks_->queue_ticks = true;
  }
  ~IdleRequiredKeyTest() override {
    sink_.reset();
    platform::log::testing::reset_global();
    adaptive::ZC_ACTIVE_CODEC.store(0);
    adaptive::GAME_MODE.store(false);
  }

  // A still primary display build with a full-resolution session, its newest
  // image retained, and a key request pending.
  void serve(std::uint32_t sid = 0) {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    chain_ = std::make_shared<chain::CaptureChain>(
        sid, chain::ChainOptions{.native_policy = native_policy::Policy(policy_)});
    chain_->init_source(chain::SourceSel::display(1));
    auto slot = std::make_shared<Locked<std::unique_ptr<VtH264Encoder>>>();
    auto made =
        VtH264Encoder::new_with_sps_patch_and_max_qp(64, 48, 4'000'000, 60, encode_vt_mac::SpsPatchMode::LowLatency,
                                                     6000, std::nullopt, false, [](encode_vt_mac::VtAu) {});
    ASSERT_TRUE(made);
    *slot->lock_or_panic("enc") = std::move(*made);
    sink_ = build(1, [&](Build& b) {
      b.enc = slot;
      b.cap_dims = {64, 48};
      b.built_source = chain::SourceSel::display(1);
    });
    chain_->set_zc_sink(sink_);
    (void)chain_->take_force_kf();
    retain_latest(frame_.get());
    chain_->arm_force_kf();
  }
  void retain_latest(cv::PixelBufferRef pb) {
    *sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest") =
        std::pair{pixels::RetainedPixelBuffer::retain(pb, 0, sink_->built_gen), media_core::frame::wallclock_us()};
  }
  // One idle-refresh tick and whatever it scheduled.
  void tick() {
    sink_->schedule_idle_refresh_tick();
    queue_->run_until(queue_->now_us() + 5'000);
  }
  std::string skip_reason() {
    const auto events = log_->events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->payload.find("native idle refresh skipped") == std::string::npos) continue;
      const auto at = it->payload.find("reason=\"");
      if (at == std::string::npos) return "?";
      return it->payload.substr(at + 8, it->payload.find('"', at + 8) - at - 8);
    }
    return "";
  }

  std::shared_ptr<native_policy::testing::FakeNativePolicy> policy_ =
      std::make_shared<native_policy::testing::FakeNativePolicy>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  cv::PixelBufferHandle frame_ = encode_vt_mac::testing::synthetic_frame(64, 48, 1);
  std::shared_ptr<ZcSink> sink_;
};

// The tick stages the retained image as the requested key, tagged for the
// live session and epoch; the flush ships it and consumes the reques
TEST_F(IdleRequiredKeyTest, APendingKeyShipsTheRetainedImage) {
  serve();
  tick();
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_TRUE(hooks_->encoded[0].key);
  EXPECT_FALSE(hooks_->encoded[0].idle_refresh);
  EXPECT_FALSE(chain_->request_pending());
  EXPECT_EQ(log_->count(kStaged), 1u);
  EXPECT_EQ(log_->count(kRetired), 0u);
  // Nothing pending: the next tick stages nothing.
  tick();
  EXPECT_EQ(hooks_->encoded.size(), 1u);
}

// Each build or audience the retained path may not serve is skipped with its
// reason (one line), and the request stays armed for a real capture.
TEST_F(IdleRequiredKeyTest, RefusalsNameTheirReasonAndKeepTheRequest) {
  struct Case {
    const char* reason;
    std::function<void()> setup;
    std::uint32_t sid = 0;
  };
  const std::vector<Case> cases = {
      {"secondary", [] {}, 3},
      {"game", [] { adaptive::GAME_MODE.store(true); }},
      {"av1", [] { adaptive::ZC_ACTIVE_CODEC.store(adaptive::kActiveCodecAv1); }},
      {"no_native_consumer", [this] { policy_->codec.reset(); }},
      {"codec_mismatch", [this] { policy_->codec = native_policy::NativeCodec::Hevc; }},
      {"retired_source", [this] { chain_->set_source(chain::SourceSel::display(2)); }},
      {"vt_key_pending",
       [this] {
         *sink_->cadence.pending_ll_vt_key.lock_or_panic("key") = std::pair{std::uint64_t{0}, 1u};
       }},
      {"held_stale_vt_session",
       [this] {
         *sink_->cadence.held.lock_or_panic("held") = cadence::Held{
             .rb = pixels::RetainedPixelBuffer::retain(frame_.get(), 1, sink_->built_gen), .session = 12345};
       }},
      {"stash",
       [this] {
         (void)sink_->cadence.decim.lock_or_panic("decim")->put(
             pixels::RetainedPixelBuffer::retain(frame_.get(), 0, sink_->built_gen), sink_->built_gen);
       }},
      {"idle_pli_trial", [this] { hooks_->pli_waiting = true; }},
      {"adaptive_scaled", [this] { chain_->set_target_dims(chain_->generation(), 32, 24); }},
      {"key_awaits_current_image",
       [this] { sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest")->reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    hooks_->encoded.clear();
    hooks_->pli_waiting = false;
    serve(c.sid);
    c.setup();
    // The staging step itself: the tick's maintenance would ship a stash
    // or settle a held frame first.
    {
      auto guard = sink_->capture_submit_guard();
      sink_->maybe_stage_idle_refresh();
    }
    queue_->run_until(queue_->now_us() + 5'000);
    EXPECT_EQ(skip_reason(), c.reason);
    EXPECT_EQ(log_->count(kStaged), 0u);
    EXPECT_TRUE(hooks_->encoded.empty());
    EXPECT_TRUE(chain_->request_pending());
    adaptive::ZC_ACTIVE_CODEC.store(0);
    adaptive::GAME_MODE.store(false);
    policy_->codec = native_policy::NativeCodec::H264;
    sink_.reset();
  }
}

// A staged copy ships only while what it was staged for holds: a newer
// source image, a new encoder epoch or a consumed request retire it at the
// flush, and the request (if any) stays armed.
TEST_F(IdleRequiredKeyTest, TheFlushRetiresACopyOvertakenBeforeItShips) {
  struct Case {
    const char* name;
    std::function<void()> overtake;
    bool request_left;
  };
  cv::PixelBufferHandle newer = encode_vt_mac::testing::synthetic_frame(64, 48, 2);
  const std::vector<Case> cases = {
      {"newer image", [&] { retain_latest(newer.get()); }, true},
      {"new epoch", [this] { sink_->base_encoder.vt_epoch.fetch_add(1); }, true},
      {"request consumed", [this] { (void)chain_->take_force_kf(); }, false},
      {"native consumer gone", [this] { policy_->codec.reset(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->encoded.clear();
    serve();
    // The flush timer is not due yet, so the copy waits in the stash.
    sink_->schedule_idle_refresh_tick();
    queue_->run_ready();
    ASSERT_EQ(log_->count(kStaged), 1u);
    ASSERT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->holds());
    c.overtake();
    queue_->run_until(queue_->now_us() + 2'000'000);
    EXPECT_TRUE(hooks_->encoded.empty());
    EXPECT_EQ(log_->count(kRetired), 1u);
    EXPECT_EQ(chain_->request_pending(), c.request_left);
    policy_->codec = native_policy::NativeCodec::H264;
    sink_.reset();
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_sink
