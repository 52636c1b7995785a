#include <gtest/gtest.h>

#include "host/adaptive/decoded.h"
#include "host/adaptive/zc_state.h"
#include "host/capture_mac/testing/sink_fixture.h"
#include "host/capture_mac/zc_sink.h"
#include "host/encode_vt_mac/encoder.h"
#include "host/encode_vt_mac/testing/fixtures.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

namespace cv = platform::mac::corevideo;
using encode_vt_mac::VtH264Encoder;

constexpr std::uint32_t kW = 128;
constexpr std::uint32_t kH = 128;

// Decoded-frame books and recovery tallies are process-wide: every test
// takes stream ids nobody used before.
std::uint32_t fresh_sid() {
  static std::atomic<std::uint32_t> next{8100};
  return next.fetch_add(1);
}

// A sink with a real encoder whose units reach the fixture's receiver.
class CallbackTest : public capture_mac::testing::SinkFixture {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override {
    if (sink_) {
      auto enc = sink_->enc->lock_or_panic("vt encoder mutex");
      enc->reset();
    }
    platform::log::testing::reset_global();
  }

  void make_sink(std::uint32_t sid, bool low_latency, bool verify = true) {
    chain_ = std::make_shared<chain::CaptureChain>(sid);
    auto slot = std::make_shared<Locked<std::unique_ptr<VtH264Encoder>>>();
    auto lease = std::make_shared<encoder_lifecycle::EncoderOutputLease>();
    sink_ = build(1, [&](Build& b) {
      b.enc = slot;
      b.cap_dims = {kW, kH};
      b.fullres_output = lease;
      b.verify = verify;
    });
    chain_->set_zc_sink(sink_);
    auto made = VtH264Encoder::new_full(false, kW, kH, 1'000'000, 60, std::nullopt, 6000, std::nullopt, low_latency,
                                        base_au_sink::make_base_au_sink_leased(sink_->sink_items(lease, 0)));
    ASSERT_TRUE(made);
    *slot->lock_or_panic("vt encoder mutex") = std::move(*made);
  }

  VtH264Encoder& encoder() { return **sink_->enc->lock_or_panic("vt encoder mutex"); }

  void deliver(cv::SampleBuffer sample) {
    queue_->async([s = sink_, sample = std::move(sample)] { s->did_output_sample_buffer(sample, OutputType::Screen); });
    queue_->run_ready();
  }
  cv::SampleBuffer content(int index, std::optional<std::vector<cv::DirtyRect>> rects = std::nullopt) {
    cv::SampleBuffer s;
    s.status = cv::FrameStatus::complete;
    s.image = encode_vt_mac::testing::synthetic_frame(kW, kH, index);
    s.dirty_rects = std::move(rects);
    return s;
  }
  std::vector<video_au::BaseAu> units() {
    encoder().flush();
    std::vector<video_au::BaseAu> out;
    while (auto au = rx_->try_recv()) out.push_back(std::move(*au));
    return out;
  }

  std::shared_ptr<ZcSink> sink_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(CallbackTest, CallbacksWithoutContentEncodeNothing) {
  make_sink(8101, false);
  cv::SampleBuffer blank;
  blank.status = cv::FrameStatus::blank;
  deliver(blank);
  deliver(blank);
  EXPECT_EQ(log_->count("Tavric capture output state stream=1 sck_frame_status=2"), 1u);
  deliver(cv::SampleBuffer{});  // no status, no image: the usual idle callback
  cv::SampleBuffer idle;
  idle.status = cv::FrameStatus::idle;
  deliver(idle);
  EXPECT_EQ(sink_->callbacks->load(), 4u);
  EXPECT_EQ(sink_->fid->load(), 0u);
  EXPECT_TRUE(units().empty());
  deliver(content(1));
  deliver(blank);  // after a complete frame a blank logs again
  EXPECT_EQ(log_->count("Tavric capture output state stream=1 sck_frame_status=2"), 2u);

  chain_->set_idle(true);  // every session ended: counted, nothing else
  deliver(content(2));
  EXPECT_EQ(sink_->callbacks->load(), 7u);
  EXPECT_EQ(sink_->fid->load(), 1u);
}

TEST_F(CallbackTest, ContentGetsRisingFidsAKeyFirstAndDamageMasks) {
  make_sink(8102, false);
  deliver(content(1, std::vector<cv::DirtyRect>{}));  // an empty list: full damage, no demand
  deliver(content(2, std::vector<cv::DirtyRect>{{0, 0, 16, 16}}));
  {
    std::lock_guard lock(*sink_->mask_by_fid_mu);
    ASSERT_TRUE(sink_->mask_by_fid->contains(0));
    ASSERT_TRUE(sink_->mask_by_fid->contains(1));
    const auto& m0 = *sink_->mask_by_fid->at(0).first;
    const auto& m1 = *sink_->mask_by_fid->at(1).first;
    EXPECT_TRUE(m0.tile(0, 0));
    EXPECT_TRUE(m0.tile(m0.cols - 1, m0.rows - 1));
    EXPECT_TRUE(m1.tile(0, 0));
    EXPECT_FALSE(m1.tile(m1.cols - 1, m1.rows - 1));
  }
  const auto out = units();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].is_key());
  EXPECT_EQ(out[0].fid, 0u);
  EXPECT_EQ(out[1].fid, 1u);
  EXPECT_FALSE(out[1].is_key());
  EXPECT_EQ(sink_->last_base_fid->load(), 1u);
}

TEST_F(CallbackTest, IdenticalSmallRepaintIsSkippedUnlessChromaIsOwed) {
  make_sink(8103, false);
  const std::vector<cv::DirtyRect> small{{0, 0, 8, 8}};
  deliver(content(1, small));  // the structural key: not hashed
  deliver(content(1, small));  // hashed: sets the baseline
  EXPECT_EQ(sink_->verify_checked->load(), 1u);
  deliver(content(1, small));  // byte-identical: skipped
  EXPECT_EQ(sink_->verify_spurious->load(), 1u);
  EXPECT_EQ(units().size(), 2u);

  // With a chroma worker behind, the same repaint can carry the owed chroma partner.
  sink_->chroma_in = std::make_shared<ChromaSlot>();
  sink_->last_chroma_fid->store(sink_->last_base_fid->load() + 7);
  deliver(content(1, small));
  EXPECT_EQ(sink_->verify_spurious->load(), 1u);
  EXPECT_EQ(units().size(), 1u);

  // Too many rectangles, or too large an area, is never hashed.
  const auto checked = sink_->verify_checked->load();
  deliver(content(2, std::vector<cv::DirtyRect>(65, cv::DirtyRect{0, 0, 1, 1})));
  deliver(content(3, std::vector<cv::DirtyRect>{{0, 0, 1024, 1025}}));
  EXPECT_EQ(sink_->verify_checked->load(), checked);
}

TEST_F(CallbackTest, Av1TierTakesTheFrameWithoutVideoToolbox) {
  make_sink(8104, false);
  adaptive::ZC_ACTIVE_CODEC.store(adaptive::kActiveCodecAv1);
  adaptive::ZC_AV1_HEALTHY.store(true);
  deliver(content(1));
  deliver(content(2));
  adaptive::ZC_ACTIVE_CODEC.store(0);
  adaptive::ZC_AV1_HEALTHY.store(false);
  EXPECT_EQ(sink_->av1_stash->fid(), 1u);
  EXPECT_EQ(sink_->last_base_fid->load(), 1u);
  EXPECT_TRUE(units().empty());
}

TEST_F(CallbackTest, LtrAcknowledgementsDrainUpToTheDecodedMinimum) {
  platform::env::ScopedVar ltr("TAVRIC_VT_LTR", "1");
  make_sink(8105, true);
  ASSERT_TRUE(encoder().ltr_enabled());
  *sink_->ltr_tokens = {{1, 10}, {2, 20}, {3, 30}};
  adaptive::register_decoded_reporter(77, 8105, 1);
  adaptive::report_decoded_fid(77, 8105, 1, 25);
  sink_->drain_ltr_acks(encoder(), 1234);
  EXPECT_EQ(*sink_->ltr_tokens, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{3, 30}}));
  EXPECT_EQ(encoder().acked_token_count(), 2u);
  EXPECT_EQ(sink_->last_ack_at_us.load(), 1234u);
  EXPECT_EQ(log_->count("LTR tokens ACKed to encoder n=2 min_fid=25"), 1u);
  adaptive::drop_decoded_reporter(77);
}

TEST_F(CallbackTest, RecoveryGoesByRefreshOrKey) {
  platform::env::ScopedVar ltr("TAVRIC_VT_LTR", "1");
  const std::uint32_t sid = fresh_sid();
  make_sink(sid, true);
  ASSERT_TRUE(encoder().ltr_enabled());
  const std::uint64_t t0 = 10'000'000;
  bool key = false;
  sink_->ltr_recover_or_idr(encoder(), 5, t0, key);  // before any drain: the reference is stale
  EXPECT_TRUE(key);
  EXPECT_EQ(log_->count("recovery: prefer IDR why=\"no ACK within 2s — the LTR reference is stale\""), 1u);

  sink_->last_ack_at_us.store(t0);
  key = false;
  sink_->ltr_recover_or_idr(encoder(), 6, t0 + 1000, key);
  EXPECT_FALSE(key);
  EXPECT_EQ(sink_->pending_rkey->load(), 6u);
  EXPECT_EQ(sink_->last_recovery_fid.load(), 6u);

  sink_->last_ack_at_us.store(t0 + 100'000);
  sink_->ltr_recover_or_idr(encoder(), 12, t0 + 101'000, key);  // one refresh in flight: coalesced
  EXPECT_FALSE(key);
  EXPECT_EQ(sink_->last_recovery_fid.load(), 6u);
  EXPECT_EQ(log_->count("recovery coalesced (one in flight)"), 1u);

  sink_->last_ack_at_us.store(t0 + 1'600'000);
  sink_->ltr_recover_or_idr(encoder(), 99, t0 + 1'601'000, key);  // older than 1.5 s: proceeds
  EXPECT_FALSE(key);
  EXPECT_EQ(sink_->last_recovery_fid.load(), 99u);
  EXPECT_EQ(adaptive::recovery_tally(sid), (adaptive::RecoveryTally{2, 1, 1}));

  // A reference request on an H.264 session becomes a key.
  key = false;
  sink_->actor_reference_or_idr(encoder(), 100, t0 + 1'700'000, key);
  EXPECT_TRUE(key);
}

TEST_F(CallbackTest, WithoutLtrEveryRecoveryIsAKey) {
  make_sink(8107, false);
  ASSERT_FALSE(encoder().ltr_enabled());
  *sink_->ltr_tokens = {{1, 10}};
  adaptive::register_decoded_reporter(78, 8107, 1);
  adaptive::report_decoded_fid(78, 8107, 1, 25);
  sink_->drain_ltr_acks(encoder(), 1);
  EXPECT_EQ(sink_->ltr_tokens->size(), 1u);  // nothing drained
  bool key = false;
  sink_->last_ack_at_us.store(media_core::frame::wallclock_us());
  sink_->ltr_recover_or_idr(encoder(), 3, media_core::frame::wallclock_us(), key);
  EXPECT_TRUE(key);
  EXPECT_EQ(log_->count("recovery: prefer IDR why=\"no LTR on this session\""), 1u);
  adaptive::drop_decoded_reporter(78);

  // A recovery request on a frame reaches the encoder as a key.
  chain_->request_recover();
  deliver(content(1));
  deliver(content(2));
  chain_->request_recover();
  deliver(content(3));
  const auto out = units();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[2].is_key());
}

TEST_F(CallbackTest, RetiredBuildEncodesNothing) {
  make_sink(8108, false);
  deliver(content(1));
  EXPECT_EQ(units().size(), 1u);
  EXPECT_TRUE(sink_->is_active_source());
  chain_->bump_generation();  // a source switch while the old build still delivers
  deliver(content(2));
  EXPECT_TRUE(units().empty());
  EXPECT_EQ(sink_->last_base_fid->load(), 0u);  // the stale frame was never submitted
  EXPECT_FALSE(sink_->is_active_source());
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_sink
