#include <gtest/gtest.h>

#include "host-control/command/command.h"
#include "host/capture/capture_mac/rate.h"
#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/av1_worker/slot.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/media/native_source_work/recovery_target.h"
#include "host/policy/adaptive/decoded.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/key_budget/testing/fake_submissions.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/videotoolbox/session.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

using capture_mac::testing::test_chains;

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

// A recovery owner with one episode, handed out as the test scripts it.
class ScriptedOwner final : public chain_facts::RecoveryOwner {
 public:
  enum class Offer : std::uint8_t { Nothing, Key, Reference, ConfigBoundKey };

  std::pair<bool, std::optional<recovery_publication::Selection>> take_key_request(std::uint64_t source,
                                                                                   bool caller_key) override {
    const Offer o = std::exchange(offer, Offer::Nothing);
    if (o == Offer::Nothing) return {caller_key, std::nullopt};
    open(source, o);
    auto [taken, selection] = rp.owner.take_key_request(source);
    if (!taken) return {caller_key, std::nullopt};
    return {true, std::move(selection)};
  }
  std::optional<recovery_publication::Selection> join_structural_request(std::uint64_t source) override {
    if (!joinable) return std::nullopt;
    open(source, Offer::Key);
    return rp.owner.join_structural_request(source);
  }
  void register_reporter(std::uint64_t /*id*/, std::uint32_t /*epoch*/) override {}
  void viewer_fact_observed(std::uint64_t /*id*/, std::uint32_t /*epoch*/, std::optional<std::uint64_t> /*gen*/,
                            const recovery_publication::LaneFacts& /*facts*/, bool /*reference*/,
                            std::uint64_t /*wallclock_us*/) override {}
  void detach(std::uint64_t /*id*/, std::uint32_t /*epoch*/) override {}
  void invalidate_with(const std::function<void()>& bump) override { bump(); }
  bool needs_capture() override { return false; }
  bool managed() override { return managing; }
  void reference_fact(std::uint64_t source, std::uint64_t /*encoder*/, std::uint32_t fid,
                      std::uint64_t /*now_us*/) override {
    facts.emplace_back(source, fid);
  }
  chain_facts::Decision request_for_source(const std::function<std::uint64_t()>& /*generation*/,
                                           const chain_facts::LaneFact& /*lane*/,
                                           tavric_host_control::ports::dispatch::KeyframeReason /*reason*/,
                                           const chain_facts::Evidence& /*evidence*/) override {
    return {};
  }

  Offer offer = Offer::Nothing;
  bool joinable = false;
  bool managing = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> facts;  // (source, reference fid)
  // The real owner behind the script: each offer opens its episode there.
  recovery_publication::testing::ScriptedOwner rp;

  // The frame the owner's open episode recovers with, if one was selected.
  std::optional<std::uint32_t> recovery_fid() const {
    const auto view = rp.owner.view();
    if (view.current && view.current->recovery_fid) return view.current->recovery_fid;
    if (view.last_published) return view.last_published->recovery_fid;
    return std::nullopt;
  }

 private:
  void open(std::uint64_t source, Offer o) const {
    using R = tavric_host_control::ports::dispatch::KeyframeReason;
    // A viewer's own full-key request: damage seen, its rate admitted.
    recovery_publication::RecoveryRequest r;
    r.receiver_damage = true;
    r.rate_admitted = true;
    switch (o) {
      case Offer::Nothing: return;
      case Offer::Key: r.full_requested = true; break;
      case Offer::ConfigBoundKey:
        r.full_requested = true;
        r.requires_current_encoder_config = true;
        break;
      case Offer::Reference:
        // A viewer that decoded fid 40 lost fid 45: a reference recovery
        // where the encoder keeps long-term references, else a full key.
        rp.viewer_decoded(1, 1, source, 1, 40);
        r = recovery_publication::testing::ScriptedOwner::loss(1, 1, source, 1, 40, 45);
        break;
    }
    (void)rp.request(source, R::ClientRequest, r);
  }
};

// A sink with a real encoder whose units reach the fixture's receiver.
class CallbackTest : public capture_mac::testing::SinkFixture {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override {
    if (sink_) {
      auto enc = sink_->base_encoder.enc->lock_or_panic("vt encoder mutex");
      enc->reset();
    }
    platform::log::testing::reset_global();
  }

  void make_sink(std::uint32_t sid, bool low_latency, bool verify = true) {
    chain_ = std::make_shared<chain::CaptureChain>(
        sid,
        chain::ChainOptions{.native_policy = native_policy_, .hints = test_chains()->primary_chain()->shared_hints()});
    auto slot = std::make_shared<Locked<std::unique_ptr<VtH264Encoder>>>();
    auto lease = std::make_shared<encoder_lifecycle::EncoderOutputLease>();
    sink_ = build(1, [&](Build& b) {
      b.enc = slot;
      b.cap_dims = {kW, kH};
      b.fullres_output = lease;
      b.verify = verify;
      b.recovery_owner = owner_;
      b.startup_claim = claim_;
    });
    chain_->set_zc_sink(sink_);
    auto made =
        VtH264Encoder::new_full(false, kW, kH, 1'000'000, 60, std::nullopt, 6000, std::nullopt, low_latency,
                                base_au_sink::make_base_au_sink_leased(sink_->sink_items(lease, 0)), sink_->losses);
    ASSERT_TRUE(made);
    *slot->lock_or_panic("vt encoder mutex") = std::move(*made);
  }

  VtH264Encoder& encoder() { return **sink_->base_encoder.enc->lock_or_panic("vt encoder mutex"); }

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

  // Virtual time moves on by `us`, running the timers that come due.
  void advance(std::uint64_t us) { queue_->run_until(queue_->now_us() + us); }

  std::shared_ptr<ZcSink> sink_;
  std::shared_ptr<ScriptedOwner> owner_;
  std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup> claim_;
  // The native policy the next made sink's chain is given.
  native_policy::Policy native_policy_;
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
  EXPECT_EQ(sink_->callback.callbacks->load(), 4u);
  EXPECT_EQ(sink_->fid->load(), 0u);
  EXPECT_TRUE(units().empty());
  deliver(content(1));
  deliver(blank);  // after a complete frame a blank logs again
  EXPECT_EQ(log_->count("Tavric capture output state stream=1 sck_frame_status=2"), 2u);

  chain_->run_gate().set_idle(true);  // every session ended: counted, nothing else
  deliver(content(2));
  EXPECT_EQ(sink_->callback.callbacks->load(), 7u);
  EXPECT_EQ(sink_->fid->load(), 1u);
}

// With the recorder on, each content callback (and only those) is recorded
// with its surface, display time, stream and build generation.
TEST_F(CallbackTest, ContentCallbacksReachTheSourceRecorder) {
  class Contents final : public source_recorder::Recorder {
   public:
    std::uint64_t retain(std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t, std::uintptr_t) override {
      return ++leases;
    }
    void release(std::uint64_t) override {}
    void event(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void content(std::uint64_t, std::uint32_t surface, std::uint64_t ticks, std::uint32_t sid,
                 std::uint64_t gen) override {
      seen.push_back({surface, ticks, sid, gen});
    }
    std::uint64_t leases = 0;
    std::vector<std::vector<std::uint64_t>> seen;
  };
  auto recorder = std::make_shared<Contents>();
  std::uint32_t surface = 0;
  {
    const source_recorder::testing::ScopedRecorder scoped(recorder);
    make_sink(8150, false);
    auto frame = content(1);
    frame.display_time = 777;
    surface = pixels::recorder_surface_id(frame.image.get());
    deliver(frame);
    deliver(cv::SampleBuffer{});  // no image: not content
  }
  ASSERT_EQ(recorder->seen.size(), 1u);
  EXPECT_EQ(recorder->seen[0], (std::vector<std::uint64_t>{surface, 777, 8150, chain_->generation()}));
  EXPECT_NE(surface, 0u);
}

TEST_F(CallbackTest, ContentGetsRisingFidsAKeyFirstAndDamageMasks) {
  make_sink(8102, false);
  deliver(content(1, std::vector<cv::DirtyRect>{}));  // an empty list: full damage, no demand
  deliver(content(2, std::vector<cv::DirtyRect>{{0, 0, 16, 16}}));
  // Each unit carries the mask recorded for its fid (the output takes it out
  // of the in-flight book as it publishes).
  const auto out = units();
  ASSERT_EQ(out.size(), 2u);
  {
    ASSERT_TRUE(out[0].damage_mask.has_value());
    ASSERT_TRUE(out[1].damage_mask.has_value());
    const auto& m0 = *out[0].damage_mask;
    const auto& m1 = *out[1].damage_mask;
    EXPECT_TRUE(m0.tile(0, 0));
    EXPECT_TRUE(m0.tile(m0.cols - 1, m0.rows - 1));
    EXPECT_TRUE(m1.tile(0, 0));
    EXPECT_FALSE(m1.tile(m1.cols - 1, m1.rows - 1));
  }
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
  EXPECT_EQ(sink_->callback.verify_checked->load(), 1u);
  deliver(content(1, small));  // byte-identical: skipped
  EXPECT_EQ(sink_->callback.verify_spurious->load(), 1u);
  EXPECT_EQ(units().size(), 2u);

  // With a chroma worker behind, the same repaint can carry the owed chroma partner.
  sink_->chroma_in = std::make_shared<ChromaSlot>();
  sink_->callback.last_chroma_fid->store(sink_->last_base_fid->load() + 7);
  deliver(content(1, small));
  EXPECT_EQ(sink_->callback.verify_spurious->load(), 1u);
  EXPECT_EQ(units().size(), 1u);

  // No chroma is owed to a lane that does not want it (its Sharp text off).
  {
    auto lane = chain_->chroma_key().chroma_demand().register_lane([] { return false; });
    deliver(content(1, small));
    EXPECT_EQ(sink_->callback.verify_spurious->load(), 2u);
    EXPECT_TRUE(units().empty());
  }

  // Too many rectangles, or too large an area, is never hashed.
  const auto checked = sink_->callback.verify_checked->load();
  deliver(content(2, std::vector<cv::DirtyRect>(65, cv::DirtyRect{0, 0, 1, 1})));
  deliver(content(3, std::vector<cv::DirtyRect>{{0, 0, 1024, 1025}}));
  EXPECT_EQ(sink_->callback.verify_checked->load(), checked);
}

TEST_F(CallbackTest, Av1TierTakesTheFrameWithoutVideoToolbox) {
  make_sink(8104, false);
  test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1);
  test_chains()->primary_chain()->hints().av1_healthy.store(true);
  deliver(content(1));
  deliver(content(2));
  test_chains()->primary_chain()->hints().active_codec.store(0);
  test_chains()->primary_chain()->hints().av1_healthy.store(false);
  EXPECT_EQ(sink_->callback.av1_stash->fid(), 1u);
  EXPECT_EQ(sink_->last_base_fid->load(), 1u);
  EXPECT_TRUE(units().empty());
}

// With a worker's slot, the AV1 route stages a read-back of each frame: its
// fid, generation and size, a key while the chain asks for one, and a
// recovery as a key; the slot's newest wins.
TEST_F(CallbackTest, Av1RouteStagesAReadBackForTheWorker) {
  auto slot = std::make_shared<av1_worker::Av1Slot>();
  producer_->av1_in = slot;
  make_sink(8151, false);
  test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1);
  test_chains()->primary_chain()->hints().av1_healthy.store(true);
  deliver(content(1));  // the chain's first frame is a structural key
  auto first = slot->take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->work.fid, 0u);
  EXPECT_TRUE(first->work.want_kf);
  EXPECT_EQ(first->work.gen, chain_->generation());
  EXPECT_EQ(first->work.frame.width, kW);
  EXPECT_EQ(first->work.frame.height, kH);
  EXPECT_EQ(first->work.frame.pixels.size(), static_cast<std::size_t>(first->work.frame.stride) * kH);
  EXPECT_TRUE(first->work.frame.damage_rects.empty());

  deliver(content(2));
  chain_->request_recover();
  deliver(content(3));
  test_chains()->primary_chain()->hints().active_codec.store(0);
  test_chains()->primary_chain()->hints().av1_healthy.store(false);
  producer_->av1_in = nullptr;
  const auto newest = slot->take();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->work.fid, 2u);
  EXPECT_TRUE(newest->work.want_kf);  // the recovery, on AV1 a key
  EXPECT_TRUE(newest->damage_unknown);
  EXPECT_EQ(sink_->last_base_fid->load(), 2u);
  EXPECT_TRUE(units().empty());
}

TEST_F(CallbackTest, LtrAcknowledgementsDrainUpToTheDecodedMinimum) {
  platform::env::ScopedVar ltr("TAVRIC_VT_LTR", "1");
  make_sink(8105, true);
  ASSERT_TRUE(encoder().ltr_enabled());
  *sink_->ltr_tokens = {{1, 10}, {2, 20}, {3, 30}};
  sink_->decoded->register_reporter(77, 8105, 1);
  sink_->decoded->report_fid(77, 8105, 1, 25);
  sink_->base_encoder.drain_ltr_acks(encoder(), 1234);
  EXPECT_EQ(*sink_->ltr_tokens, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{3, 30}}));
  EXPECT_EQ(encoder().acked_token_count(), 2u);
  EXPECT_EQ(sink_->base_encoder.last_ack_at_us.load(), 1234u);
  EXPECT_EQ(log_->count("LTR tokens ACKed to encoder n=2 min_fid=25"), 1u);
  sink_->decoded->drop_reporter(77);
}

TEST_F(CallbackTest, RecoveryGoesByRefreshOrKey) {
  platform::env::ScopedVar ltr("TAVRIC_VT_LTR", "1");
  const std::uint32_t sid = fresh_sid();
  make_sink(sid, true);
  ASSERT_TRUE(encoder().ltr_enabled());
  const std::uint64_t t0 = 10'000'000;
  bool key = false;
  sink_->base_encoder.ltr_recover_or_idr(encoder(), 5, t0, key);  // before any drain: the reference is stale
  EXPECT_TRUE(key);
  EXPECT_EQ(log_->count("recovery: prefer IDR why=\"no ACK within 2s — the LTR reference is stale\""), 1u);

  sink_->base_encoder.last_ack_at_us.store(t0);
  key = false;
  sink_->base_encoder.ltr_recover_or_idr(encoder(), 6, t0 + 1000, key);
  EXPECT_FALSE(key);
  EXPECT_EQ(sink_->pending_rkey->load(), 6u);
  EXPECT_EQ(sink_->base_encoder.last_recovery_fid.load(), 6u);

  sink_->base_encoder.last_ack_at_us.store(t0 + 100'000);
  sink_->base_encoder.ltr_recover_or_idr(encoder(), 12, t0 + 101'000, key);  // one refresh in flight: coalesced
  EXPECT_FALSE(key);
  EXPECT_EQ(sink_->base_encoder.last_recovery_fid.load(), 6u);
  EXPECT_EQ(log_->count("recovery coalesced (one in flight)"), 1u);

  sink_->base_encoder.last_ack_at_us.store(t0 + 1'600'000);
  sink_->base_encoder.ltr_recover_or_idr(encoder(), 99, t0 + 1'601'000, key);  // older than 1.5 s: proceeds
  EXPECT_FALSE(key);
  EXPECT_EQ(sink_->base_encoder.last_recovery_fid.load(), 99u);
  EXPECT_EQ(sink_->decoded->tally(sid), (adaptive::RecoveryTally{2, 1, 1}));

  // A reference request on an H.264 session becomes a key.
  key = false;
  sink_->base_encoder.actor_reference_or_idr(encoder(), 100, t0 + 1'700'000, key);
  EXPECT_TRUE(key);
}

TEST_F(CallbackTest, WithoutLtrEveryRecoveryIsAKey) {
  make_sink(8107, false);
  ASSERT_FALSE(encoder().ltr_enabled());
  *sink_->ltr_tokens = {{1, 10}};
  sink_->decoded->register_reporter(78, 8107, 1);
  sink_->decoded->report_fid(78, 8107, 1, 25);
  sink_->base_encoder.drain_ltr_acks(encoder(), 1);
  EXPECT_EQ(sink_->ltr_tokens->size(), 1u);  // nothing drained
  bool key = false;
  sink_->base_encoder.last_ack_at_us.store(media_core::frame::wallclock_us());
  sink_->base_encoder.ltr_recover_or_idr(encoder(), 3, media_core::frame::wallclock_us(), key);
  EXPECT_TRUE(key);
  EXPECT_EQ(log_->count("recovery: prefer IDR why=\"no LTR on this session\""), 1u);
  sink_->decoded->drop_reporter(78);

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

// A frame that may not go to the encoder yet (inside the submit interval, or
// deferred by source admission) leaves its key and recovery requests on the
// chain and its pixels in the stash, and ships with them when its slot is due.
TEST_F(CallbackTest, FramesHeldBackKeepTheirRequestsAndShipLater) {
  struct Case {
    const char* name;
    bool defer;
  };
  for (const Case c : {Case{"decimated", false}, Case{"deferred", true}}) {
    SCOPED_TRACE(c.name);
    hooks_->encoded.clear();
    hooks_->target_bps = c.defer ? 24'000'000 : 200'000;  // a low rate brings the low-rate guard
    make_sink(fresh_sid(), false);
    advance(1'000'000);  // long after any earlier submission
    deliver(content(1));
    ASSERT_EQ(units().size(), 1u);
    const auto interval = sink_->cadence.submit_interval_us(true);
    if (c.defer) {
      ASSERT_FALSE(interval);
      hooks_->deferral_us = 20'000;
    } else {
      ASSERT_TRUE(interval);
      ASSERT_GT(*interval, 2u);
    }
    advance(c.defer ? 10'000 : *interval / 2);
    const std::uint32_t next_fid = sink_->fid->load();
    chain_->arm_force_kf();
    chain_->request_recover();
    deliver(content(2, std::vector<cv::DirtyRect>{{0, 0, 8, 8}}));
    deliver(content(3, std::vector<cv::DirtyRect>{{8, 8, 8, 8}}));  // latest wins

    EXPECT_EQ(sink_->fid->load(), next_fid);
    EXPECT_TRUE(units().empty());
    EXPECT_TRUE(hooks_->encoded.empty());
    EXPECT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->holds());
    EXPECT_TRUE(chain_->request_pending());

    hooks_->deferral_us.reset();
    advance(c.defer ? 25'000 : *interval);
    ASSERT_EQ(hooks_->encoded.size(), 1u);
    EXPECT_EQ(hooks_->encoded[0].fid, next_fid);
    EXPECT_TRUE(hooks_->encoded[0].key);
    EXPECT_TRUE(hooks_->encoded[0].recover);
    EXPECT_FALSE(chain_->request_pending());
    EXPECT_FALSE(sink_->cadence.decim.lock_or_panic("decim")->holds());
  }
  hooks_->target_bps = 24'000'000;
}

// A frame the encoder lost stays held; an imageless callback after its
// back-off sends it again as a key (the first frame owed one).
TEST_F(CallbackTest, IdleCallbackResubmitsALostFrame) {
  namespace vt = platform::mac::videotoolbox;
  struct Case {
    const char* name;
    vt::testing::Faults faults;
  };
  vt::testing::Faults dropped;
  dropped.drop_in_callback = {0};
  vt::testing::Faults refused;
  refused.encode_status = {{0, -12902}};
  for (const Case& c : {Case{"dropped by the encoder", dropped}, Case{"submit refused", refused}}) {
    SCOPED_TRACE(c.name);
    hooks_->encoded.clear();
    vt::testing::set_faults(c.faults);
    make_sink(fresh_sid(), false);
    const std::uint32_t lost_fid = sink_->fid->load();
    deliver(content(1));
    EXPECT_TRUE(units().empty());
    vt::testing::clear_faults();

    deliver(cv::SampleBuffer{});  // inside the back-off: nothing yet
    EXPECT_TRUE(hooks_->encoded.empty());
    advance(cadence::HELD_BACKOFF_US);
    deliver(cv::SampleBuffer{});
    ASSERT_EQ(hooks_->encoded.size(), 1u);
    EXPECT_EQ(hooks_->encoded[0].retry_origin, std::optional<std::uint32_t>(lost_fid));
    EXPECT_TRUE(hooks_->encoded[0].key);
  }
}

// A viewer joining a running chain on a still screen arms a structural key
// that no capture will carry: whatever keeps the sink's maintenance going on a
// still screen (imageless callbacks, or the watchdog's idle tick when the
// stream sends none) answers it from the newest image, once per join.
TEST_F(CallbackTest, JoinOnAStillScreenGetsOneKeyFromTheNewestImage) {
  struct Case {
    const char* name;
    std::function<void()> still_moment;
  };
  const auto idle_status = [this] {
    cv::SampleBuffer idle;
    idle.status = cv::FrameStatus::idle;
    deliver(idle);
  };
  const auto bare = [this] { deliver(cv::SampleBuffer{}); };
  const auto watchdog_tick = [this] {
    sink_->schedule_idle_refresh_tick();
    queue_->run_ready();
  };
  for (const Case& c : {Case{"idle status", idle_status}, Case{"no image", bare}, Case{"idle tick", watchdog_tick}}) {
    SCOPED_TRACE(c.name);
    hooks_->encoded.clear();
    hooks_->queue_ticks = true;
    make_sink(fresh_sid(), false);
    deliver(content(1));
    deliver(content(2));
    ASSERT_EQ(units().size(), 2u);  // the first viewer's start-up key and a delta
    EXPECT_FALSE(chain_->force_kf_pending());
    cv::PixelBufferRef newest = nullptr;
    {
      const auto latest = sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest");
      ASSERT_TRUE(latest->has_value());
      newest = (*latest)->first.as_ptr();
    }

    for (int join = 0; join < 2; ++join) {
      SCOPED_TRACE(join);
      chain_->arm_force_kf();  // what the lane gate's start-up or join key request arms
      for (int i = 0; i < 5; ++i) {
        c.still_moment();
        advance(100'000);
      }
      ASSERT_EQ(hooks_->encoded.size(), static_cast<std::size_t>(join + 1));
      EXPECT_TRUE(hooks_->encoded.back().key);
      EXPECT_FALSE(hooks_->encoded.back().idle_refresh);
      EXPECT_EQ(hooks_->encoded.back().surface, newest);
      EXPECT_FALSE(chain_->force_kf_pending());
      // The key's output confirms the held frame; still nothing more is encoded.
      sink_->cadence.held.lock_or_panic("held")->reset();
      for (int i = 0; i < 5; ++i) {
        c.still_moment();
        advance(500'000);
      }
      EXPECT_EQ(hooks_->encoded.size(), static_cast<std::size_t>(join + 1));
    }
    hooks_->queue_ticks = false;
  }
}

// What the chain's recovery owner hands out decides the frame's kind, and a
// structural key joins the owner's open episode.
TEST_F(CallbackTest, RecoveryOwnerSelectionsShapeTheFrame) {
  using Offer = ScriptedOwner::Offer;
  struct Case {
    const char* name;
    Offer offer;
    bool structural;
    bool joinable;
    bool key;           // the second unit is a key
    bool episode_seen;  // the submission carried the episode
  };
  const Case cases[] = {
      {"nothing offered", Offer::Nothing, false, false, false, false},
      {"key episode", Offer::Key, false, false, true, true},
      {"reference on H.264 without LTR", Offer::Reference, false, false, true, true},
      {"structural key joins", Offer::Nothing, true, true, true, true},
      {"structural key, no episode", Offer::Nothing, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner_ = std::make_shared<ScriptedOwner>();
    make_sink(fresh_sid(), false);
    deliver(content(1));
    ASSERT_EQ(units().size(), 1u);
    owner_->offer = c.offer;
    owner_->joinable = c.joinable;
    if (c.structural) chain_->arm_force_kf();
    deliver(content(2));
    const auto out = units();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].is_key(), c.key);
    const auto fid = owner_->recovery_fid();
    EXPECT_EQ(fid.has_value(), c.episode_seen);
    if (c.episode_seen) {
      EXPECT_EQ(fid, std::optional<std::uint32_t>(out[0].fid));
    }
  }
  owner_.reset();
}

// A recovery that needs the encoder as the allocation wants it is not served
// by a session configured otherwise: nothing is submitted.
TEST_F(CallbackTest, ConfigBoundRecoveryWaitsForTheWantedSession) {
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "ready" : "not ready");
    owner_ = std::make_shared<ScriptedOwner>();
    make_sink(fresh_sid(), false);
    const std::uint32_t allocation = sink_->base_encoder.encoder_allocation_bps();
    const bool wanted_ll = rate::ll_for_bitrate(allocation != 0 ? allocation : sink_->base_bitrate);
    make_sink(chain_->sid(), ready ? wanted_ll : !wanted_ll);
    deliver(content(1));
    ASSERT_EQ(units().size(), 1u);
    owner_->offer = ScriptedOwner::Offer::ConfigBoundKey;
    const std::uint32_t first = sink_->last_base_fid->load();
    deliver(content(2));
    EXPECT_EQ(units().size(), ready ? 1u : 0u);
    // Only a frame that reached a submission supersedes the one chroma follows.
    EXPECT_EQ(sink_->last_base_fid->load() != first, ready);
  }
  owner_.reset();
}

// A recovery frame bound to a grant is encoded at the grant's rate; a grant
// whose rate collapsed refuses the frame before any rate change or submit.
TEST_F(CallbackTest, RecoveryGrantRateOrRefusal) {
  struct Case {
    const char* name;
    native_source_work::RecoveryTarget target;
    std::size_t units;
    std::uint32_t applied;
  };
  const Case cases[] = {
      {"grant at 400 kbps", std::optional<std::uint32_t>(400'000), 1, 400'000},
      {"grant cut to zero", std::unexpected(std::string("recovery encoder target is zero")), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_sink(fresh_sid(), false);
    deliver(content(1));
    ASSERT_EQ(units().size(), 1u);
    const std::uint32_t before = sink_->base_encoder.applied_bitrate.load();
    hooks_->recovery_target = [&](const std::vector<native_source_work::Encoding>& work, std::optional<std::uint64_t>,
                                  std::uint64_t) {
      return work.empty() ? native_source_work::RecoveryTarget(std::nullopt) : c.target;
    };
    hooks_->reserved_work = {native_source_work::Encoding{7}};
    deliver(content(2));
    hooks_->reserved_work.clear();
    hooks_->recovery_target = nullptr;
    EXPECT_EQ(units().size(), c.units);
    EXPECT_EQ(sink_->base_encoder.applied_bitrate.load(), c.units == 0 ? before : c.applied);
  }
}

// A recovery key's grant is asked again by the encoder around its rate
// change: a grant cut meanwhile refuses the frame at the encoder too.
TEST_F(CallbackTest, RecoveryKeyGrantCutWhileAppliedIsRefusedByTheEncoder) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "grant cut after the first answers" : "grant holds");
    owner_ = std::make_shared<ScriptedOwner>();
    make_sink(fresh_sid(), false);
    deliver(content(1));
    ASSERT_EQ(units().size(), 1u);
    int asked = 0;
    hooks_->recovery_target = [&](const std::vector<native_source_work::Encoding>& work, std::optional<std::uint64_t>,
                                  std::uint64_t) {
      if (work.empty()) return native_source_work::RecoveryTarget(std::nullopt);
      ++asked;
      // The sink asks once, the encoder before and after it sets the rate.
      return native_source_work::RecoveryTarget(std::optional<std::uint32_t>(cut && asked > 2 ? 300'000 : 400'000));
    };
    hooks_->reserved_work = {native_source_work::Encoding{7}};
    owner_->offer = ScriptedOwner::Offer::Key;
    deliver(content(2));
    hooks_->reserved_work.clear();
    hooks_->recovery_target = nullptr;
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(units().size(), cut ? 0u : 1u);
  }
  owner_.reset();
}

// Every submission leaves key-budget evidence: the rate it went out at once
// that rate is proven, else 0, so a key of it never claims an unproven budget.
TEST_F(CallbackTest, KeyBudgetEvidenceFollowsTheProvenRate) {
  namespace vt = platform::mac::videotoolbox;
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "rate refused" : "rate applied");
    auto book = std::make_unique<key_budget::testing::FakeSubmissions>();
    auto* fake = book.get();
    auto [tx, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
    rx_.emplace(std::move(rx));
    producer_.emplace(
        Producer::create(queue_, std::make_shared<encoder_lifecycle::BaseOutputProof>(std::move(book)), std::move(tx)));
    make_sink(fresh_sid(), false);
    deliver(content(1));
    ASSERT_EQ(units().size(), 1u);

    vt::testing::Faults faults;
    if (refused) faults.refuse_set = {{vt::Property::AverageBitRate, -12900}};
    vt::testing::set_faults(faults);
    hooks_->recovery_target = [](const std::vector<native_source_work::Encoding>& work, std::optional<std::uint64_t>,
                                 std::uint64_t) {
      return work.empty() ? native_source_work::RecoveryTarget(std::nullopt)
                          : native_source_work::RecoveryTarget(std::optional<std::uint32_t>(400'000));
    };
    hooks_->reserved_work = {native_source_work::Encoding{9}};
    const std::uint32_t fid = sink_->fid->load();
    deliver(content(2));
    hooks_->reserved_work.clear();
    hooks_->recovery_target = nullptr;
    vt::testing::clear_faults();
    (void)units();

    const key_budget::SessionKey session{encoder().session_tag(), 0};
    ASSERT_TRUE(fake->entries.contains(fid));
    EXPECT_EQ(fake->entries.at(fid).session, session);
    EXPECT_EQ(fake->entries.at(fid).applied_bps, refused ? 0u : 400'000u);
    EXPECT_EQ(std::count(fake->confirmed.begin(), fake->confirmed.end(), session), refused ? 0 : 1);
  }
  restart_producer();
}

// Acknowledged LTR tokens confirm a reference, which a managing recovery
// owner hears about with the build's generation.
TEST_F(CallbackTest, ConfirmedReferenceReachesAManagingOwner) {
  platform::env::ScopedVar ltr("TAVRIC_VT_LTR", "1");
  for (const bool managing : {true, false}) {
    SCOPED_TRACE(managing ? "managing" : "not managing");
    const std::uint32_t sid = fresh_sid();
    owner_ = std::make_shared<ScriptedOwner>();
    owner_->managing = managing;
    make_sink(sid, true);
    ASSERT_TRUE(encoder().ltr_enabled());
    *sink_->ltr_tokens = {{1, 10}, {2, 20}, {3, 30}};
    sink_->decoded->register_reporter(79, sid, 1);
    sink_->decoded->report_fid(79, sid, 1, 25);
    sink_->base_encoder.drain_ltr_acks(encoder(), 1234);
    sink_->decoded->drop_reporter(79);
    if (managing) {
      EXPECT_EQ(owner_->facts, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{sink_->built_gen, 20}}));
    } else {
      EXPECT_TRUE(owner_->facts.empty());
    }
  }
  owner_.reset();
}

// A native start-up's seed rate serves the build until its reservation
// attaches; a later detach does not bring the seed back.
TEST_F(CallbackTest, StartupSeedServesUntilTheReservationAttaches) {
  auto policy = std::make_shared<native_policy::testing::FakeNativePolicy>();
  policy->reservations[5] = {3'000'000, false};
  auto claim = std::make_shared<tavric_host_control::command::OwnedNativeCaptureStartup>();
  claim->startup.reservation = 5;
  chain_ = std::make_shared<chain::CaptureChain>(  // the primary chain
      0, chain::ChainOptions{.native_policy = native_policy::Policy(policy),
                             .hints = test_chains()->primary_chain()->shared_hints()});
  sink_ = build(1, [&](Build& b) {
    b.startup_claim = claim;
    b.startup_retired = false;
    b.base_bitrate = 8'000'000;
  });
  const std::uint32_t ordinary = chain_->ladders().targets(0).bps;
  ASSERT_NE(ordinary, 3'000'000u);
  EXPECT_EQ(sink_->base_encoder.encoder_allocation_bps(), 3'000'000u);
  EXPECT_EQ(sink_->base_encoder.encoder_allocation_bps(), 3'000'000u);
  policy->reservations[5].attached = true;
  EXPECT_EQ(sink_->base_encoder.encoder_allocation_bps(), ordinary);
  policy->reservations[5].attached = false;
  EXPECT_EQ(sink_->base_encoder.encoder_allocation_bps(), ordinary);
  EXPECT_EQ(log_->count("native capture startup seed applied before policy attachment"), 1u);
  EXPECT_EQ(log_->count("native capture startup seed retired; using attached or ordinary target"), 1u);
  // A native consumer's payload rate is the ordinary target (never above a
  // ladder's) and follows its congestion controller down and up.
  policy->codec = native_policy::NativeCodec::H264;
  for (const std::uint32_t payload : {2'400'000u, 900'000u, 1'800'000u}) {
    policy->payload_bps = payload;
    const std::uint32_t expected = ordinary == 0 ? payload : std::min(payload, ordinary);
    EXPECT_EQ(sink_->base_encoder.encoder_allocation_bps(), expected) << payload;
  }
  policy->payload_bps = 0;  // a consumer without a rate yet leaves the ladder's
  EXPECT_EQ(sink_->base_encoder.encoder_allocation_bps(), ordinary);
  sink_.reset();
}

// Key submissions feed the start-up key caches: an attached warm start-up
// records keys sent at its budget (at most 8 pending, oldest dropped), and an
// unattached seed reservation tags its start-up key. A refused submission
// takes both back.
TEST_F(CallbackTest, StartupKeysAreRecordedAndTakenBackOnFailure) {
  namespace vt = platform::mac::videotoolbox;
  static constexpr std::uint32_t kBudget = 400'000;
  auto policy = std::make_shared<native_policy::testing::FakeNativePolicy>();
  policy->reservations[5] = {3'000'000, false};  // the seed, not attached
  policy->reservations[7] = {kBudget, true};     // the warm start-up, attached
  native_policy_ = native_policy::Policy(policy);
  auto claim = std::make_shared<tavric_host_control::command::OwnedNativeCaptureStartup>();
  claim->startup.reservation = 5;
  claim_ = claim;
  hooks_->recovery_target = [](const std::vector<native_source_work::Encoding>& work, std::optional<std::uint64_t>,
                               std::uint64_t) {
    return work.empty() ? native_source_work::RecoveryTarget(std::nullopt)
                        : native_source_work::RecoveryTarget(std::optional<std::uint32_t>(kBudget));
  };
  hooks_->reserved_work = {native_source_work::Encoding{3}};
  const std::vector<std::uint32_t> earlier{100, 101, 102, 103, 104, 105, 106, 107};
  const auto captured = std::chrono::steady_clock::now();
  const std::vector<std::uint32_t> oldest_dropped(earlier.begin() + 1, earlier.end());
  struct Case {
    const char* name;
    std::uint64_t warm_epoch;
    bool refused;
    std::vector<std::uint32_t> pending_after;  // besides the unit's own fid, which its output completes
    bool warm_completed;
    std::uint32_t budget;
    bool start_tagged;
  };
  for (const Case& c : {Case{"warm key at the budget", 0, false, oldest_dropped, true, kBudget, true},
                        Case{"another epoch's warm state", 3, false, earlier, false, 0, true},
                        Case{"submit refused", 0, true, oldest_dropped, false, kBudget, false}}) {
    SCOPED_TRACE(c.name);
    make_sink(fresh_sid(), false);
    {
      auto state = sink_->base_encoder.startup_au->lock_or_panic("startup_au");
      state->warm = warm_startup::WarmStartupState{.token = 11,
                                                   .reservation = 7,
                                                   .min_fid = 0,
                                                   .budget_bps = 0,
                                                   .vt_epoch = c.warm_epoch,
                                                   .pending_fids = earlier,
                                                   .completed_fids = {}};
      state->ordinal = 4;
      state->captured_at = captured;
    }
    if (c.refused) {
      vt::testing::Faults faults;
      faults.encode_status = {{0, -12902}};
      vt::testing::set_faults(faults);
    }
    const std::uint32_t fid = sink_->fid->load();
    deliver(content(1));  // the first unit: a key
    vt::testing::clear_faults();
    (void)units();
    auto state = sink_->base_encoder.startup_au->lock_or_panic("startup_au");
    EXPECT_EQ(state->warm->pending_fids, c.pending_after);
    EXPECT_EQ(state->warm->completed_fids,
              c.warm_completed ? std::vector<std::uint32_t>{fid} : std::vector<std::uint32_t>{});
    EXPECT_EQ(state->warm->budget_bps, c.budget);
    // The callback's image moved the start-up cache on to its own picture,
    // which the tag names.
    EXPECT_EQ(state->ordinal, 5u);
    ASSERT_TRUE(state->captured_at);
    EXPECT_GE(*state->captured_at, captured);
    const warm_startup::NativeStartupAuMeta tag{fid, 5, *state->captured_at, 0};
    // The unit's output moves the tag from pending to completed.
    const bool tagged = state->pending == tag || (state->completed && state->completed->first == tag);
    EXPECT_EQ(tagged, c.start_tagged);
    if (!c.start_tagged) {
      EXPECT_FALSE(state->pending.has_value());
    }
  }
  hooks_->reserved_work.clear();
  hooks_->recovery_target = nullptr;
  native_policy_ = {};
  claim_.reset();
}

// Each image of a build with a start-up claim moves the start-up cache on: a
// newer picture numbered and stamped, and the key of an older one dropped.
// Without a claim the cache is left alone.
TEST_F(CallbackTest, AnImageMovesTheStartupCacheOnToItsPicture) {
  for (const bool claimed : {true, false}) {
    SCOPED_TRACE(claimed ? "claimed" : "no claim");
    if (claimed) claim_ = std::make_shared<tavric_host_control::command::OwnedNativeCaptureStartup>();
    make_sink(fresh_sid(), false);
    const warm_startup::NativeStartupAuMeta old{1, 2, std::chrono::steady_clock::now(), 0};
    {
      auto state = sink_->base_encoder.startup_au->lock_or_panic("startup_au");
      state->ordinal = 2;
      state->completed.emplace(old, video_au::BaseAu{});
    }
    const auto before = std::chrono::steady_clock::now();
    deliver(content(1));
    (void)units();
    {
      auto state = sink_->base_encoder.startup_au->lock_or_panic("startup_au");
      EXPECT_EQ(state->ordinal, claimed ? 3u : 2u);
      EXPECT_EQ(state->captured_at.has_value(), claimed);
      if (claimed) {
        EXPECT_GE(*state->captured_at, before);
      }
      EXPECT_EQ(state->completed.has_value(), !claimed);
    }
    sink_.reset();
    claim_.reset();
  }
}

// The first real frame after an idle refresh wakes a refinement window and is
// sent at the idle average; the next frame outside refinement restores the
// committed rate, and a restore that fails defers the frame instead of sending
// it at a rate nobody proved.
TEST_F(CallbackTest, RefinementWakeUsesTheIdleAverageUntilRestored) {
  namespace vt = platform::mac::videotoolbox;
  hooks_->recovery_target = [](const std::vector<native_source_work::Encoding>& work, std::optional<std::uint64_t>,
                               std::uint64_t) {
    return work.empty() ? native_source_work::RecoveryTarget(std::nullopt)
                        : native_source_work::RecoveryTarget(std::optional<std::uint32_t>(400'000));
  };
  hooks_->reserved_work = {native_source_work::Encoding{5}};
  hooks_->refinement_eligible = true;
  make_sink(fresh_sid(), true);
  deliver(content(1));  // the key: never a refinement frame
  ASSERT_EQ(units().size(), 1u);
  ASSERT_EQ(encoder().applied_average_bps(), std::optional<std::uint32_t>(400'000));

  {
    std::lock_guard lock(sink_->output_proof->refinement_mu);
    sink_->output_proof->refinement.last_idle = encoder_lifecycle::RefinementIdentity{sink_->built_gen, 0};
  }
  deliver(content(2));
  EXPECT_EQ(units().size(), 1u);
  EXPECT_EQ(encoder().applied_average_bps(), std::optional<std::uint32_t>(64'000));
  EXPECT_EQ(log_->count("VT native idle average applied"), 1u);
  {
    std::lock_guard lock(sink_->output_proof->refinement_mu);
    EXPECT_TRUE(sink_->output_proof->refinement.window.has_value());
  }

  hooks_->refinement_eligible = false;
  deliver(content(3));  // a real frame outside refinement
  EXPECT_EQ(units().size(), 1u);
  EXPECT_EQ(encoder().applied_average_bps(), std::optional<std::uint32_t>(400'000));
  {
    std::lock_guard lock(sink_->output_proof->refinement_mu);
    EXPECT_FALSE(sink_->output_proof->refinement.window.has_value());
  }

  ASSERT_TRUE(encoder().set_idle_average(64'000));
  vt::testing::Faults faults;
  faults.refuse_set = {{vt::Property::AverageBitRate, -12900}};
  vt::testing::set_faults(faults);
  const std::uint32_t fid = sink_->fid->load();
  deliver(content(4));
  vt::testing::clear_faults();
  EXPECT_TRUE(units().empty());
  EXPECT_TRUE(sink_->losses->lost(encoder().session_tag(), fid));
  EXPECT_EQ(log_->count("VT native idle average restore failed; deferring held frame"), 1u);

  hooks_->reserved_work.clear();
  hooks_->refinement_eligible = false;
  hooks_->recovery_target = nullptr;
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_sink
