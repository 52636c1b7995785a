#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

using capture_mac::testing::test_chains;

namespace cv = platform::mac::corevideo;

class SinkStash : public capture_mac::testing::SinkFixture {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    auto made = cv::make(64, 32, cv::kPixelFormat32BGRA, {.surface_backed = true});
    ASSERT_TRUE(made);
    pb_ = std::move(*made);
    restart_producer();  // loops over cases start each from a fresh producer
    sink_ = build(1);
    chain_->set_zc_sink(sink_);
    chain_->take_force_kf();  // the creation key is not what these tests are about
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  pixels::RetainedPixelBuffer capture(std::uint32_t capture_index) {
    return pixels::RetainedPixelBuffer::retain(pb_.get(), capture_index, sink_->built_gen);
  }

  // What the frame callback does with an image: decimated into the stash
  // while its slot is not due, submitted at once otherwise.
  void arrive(std::uint32_t capture_index) {
    auto rb = capture(capture_index);
    const auto interval = sink_->cadence.submit_interval_us(false);
    const std::uint64_t now = queue_->now_us();
    const std::uint64_t last = sink_->cadence.last_scaled_submit_us.load();
    if (interval && last != 0 && now - last < *interval) {
      if (sink_->cadence.decim.lock_or_panic("decim")->put(std::move(rb), sink_->built_gen)) {
        sink_->cadence.schedule_stash_flush(last + *interval);
      }
      return;
    }
    EncodeOrigin origin;
    origin.pixels = &rb;
    origin.fid = sink_->fid->fetch_add(1);
    origin.now_us = now;
    hooks_->encode_base_frame_origin(*sink_, std::move(origin));
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  cv::PixelBufferHandle pb_;
  std::shared_ptr<ZcSink> sink_;
};

TEST_F(SinkStash, BurstsAreDecimatedLatestWinsAndTheirLastFrameShips) {
  struct Case {
    const char* name;
    std::uint64_t interval_us;
    std::uint32_t frames;
    std::uint64_t spacing_us;
  };
  const std::vector<Case> cases = {
      {"60 fps into 15 fps", 66'667, 30, 16'667},
      {"120 fps into 30 fps", 33'333, 40, 8'333},
      {"a burst shorter than one interval", 200'000, 5, 10'000},
      {"frames slower than the interval", 10'000, 6, 25'000},
      {"frames exactly at the interval", 20'000, 8, 20'000},
      {"one frame", 50'000, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    hooks_->encoded.clear();
    hooks_->rung_interval_us = c.interval_us;
    const std::uint64_t start = queue_->now_us() + 1'000'000;
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      queue_->run_until(start + i * c.spacing_us);
      arrive(i);
    }
    queue_->run_until(start + c.frames * c.spacing_us + 10 * c.interval_us);
    EXPECT_EQ(queue_->pending(), 0u);

    const auto& out = hooks_->encoded;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().source_fid, c.frames - 1) << "the burst's last frame was lost";
    EXPECT_EQ(out.front().source_fid, 0u);
    for (std::size_t i = 1; i < out.size(); ++i) {
      EXPECT_GT(out[i].source_fid, out[i - 1].source_fid) << "a frame shipped twice or out of order";
      EXPECT_GT(out[i].fid, out[i - 1].fid);
      EXPECT_GE(out[i].now_us - out[i - 1].now_us, c.interval_us) << "submitted before its slot";
    }
    // Latest wins: no more submissions than slots in the burst, plus the tail.
    const std::uint64_t span = c.frames == 0 ? 0 : (c.frames - 1) * c.spacing_us;
    EXPECT_LE(out.size(), span / c.interval_us + 2);
    TearDown();
  }
}

TEST_F(SinkStash, FlushTimersCarrySlackAndOnlyTheNewestCounts) {
  queue_->run_until(5'000'000);
  sink_->cadence.last_scaled_submit_us.store(5'000'000);
  hooks_->rung_interval_us = 20'000;
  ASSERT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->put(capture(1), sink_->built_gen));
  sink_->cadence.schedule_stash_flush(5'020'000);
  sink_->cadence.schedule_stash_flush(5'030'000);  // supersedes the first timer
  ASSERT_EQ(queue_->delays_us(), (std::vector<std::uint64_t>{21'000, 31'000}));
  queue_->run_until(5'021'000);
  EXPECT_TRUE(hooks_->encoded.empty()) << "a superseded timer flushed";
  queue_->run_until(5'031'000);
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_EQ(hooks_->encoded[0].source_fid, 1u);

  // A timer that outlives its sink does nothing.
  ASSERT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->put(capture(2), sink_->built_gen));
  sink_->cadence.schedule_stash_flush(5'100'000);
  sink_.reset();
  EXPECT_EQ(queue_->run_until(6'000'000), 1u);
  EXPECT_EQ(hooks_->encoded.size(), 1u);
}

TEST_F(SinkStash, FlushOutcomes) {
  struct Case {
    const char* name;
    std::function<void(ZcSink&, pixels::RetainedPixelBuffer&)> setup;
    bool ships;
    const char* log;  // an expected line, or null
  };
  const std::vector<Case> cases = {
      {"plain pixels ship", [](ZcSink&, pixels::RetainedPixelBuffer&) {}, true, nullptr},
      {"another generation is discarded", [](ZcSink& s, pixels::RetainedPixelBuffer&) { s.chain->bump_generation(); },
       false, nullptr},
      {"AV1 owning the wire discards",
       [](ZcSink&, pixels::RetainedPixelBuffer&) {
         test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1);
       },
       false, nullptr},
      {"idle refresh no longer current", [](ZcSink&, pixels::RetainedPixelBuffer& rb) { rb.idle_refresh = true; },
       false, "native idle refresh retired before submit"},
      {"idle required key no longer current", [](ZcSink&, pixels::RetainedPixelBuffer& rb) { rb.idle_source_us = 1; },
       false, "native idle required key retired before submit"},
      {"structural key of an old epoch",
       [](ZcSink& s, pixels::RetainedPixelBuffer& rb) {
         rb.ll_swap_epoch = s.base_encoder.vt_epoch.load();
         s.base_encoder.vt_epoch.fetch_add(1);
       },
       false, "structural recovery stash retired before submit staged_epoch=0"},
      {"structural key of the current epoch",
       [](ZcSink& s, pixels::RetainedPixelBuffer& rb) { rb.ll_swap_epoch = s.base_encoder.vt_epoch.load(); }, true,
       nullptr},
      {"refinement window closed", [](ZcSink&, pixels::RetainedPixelBuffer& rb) { rb.refinement_token = 9; }, false,
       "native deferred refinement stash retired token=9"},
      {"start-up hand-off not current",
       [](ZcSink&, pixels::RetainedPixelBuffer& rb) { rb.startup_handoff = std::make_pair(77, 3); }, false,
       "native startup key stash retired before submit startup_handoff=77"},
      {"warm start-up token not current", [](ZcSink&, pixels::RetainedPixelBuffer& rb) { rb.warm_startup_token = 5; },
       false, "warm native startup stash retired before submit token=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    hooks_->encoded.clear();
    auto rb = capture(3);
    c.setup(*sink_, rb);
    sink_->cadence.decim.lock_or_panic("decim")->put(std::move(rb), sink_->built_gen);
    sink_->flush_decim_stash();
    test_chains()->primary_chain()->hints().active_codec.store(0);
    EXPECT_EQ(hooks_->encoded.size(), c.ships ? 1u : 0u);
    EXPECT_FALSE(sink_->cadence.decim.lock_or_panic("decim")->holds());
    if (c.log != nullptr) {
      EXPECT_EQ(log_->count(c.log), 1u);
    }
    TearDown();
  }
}

// A key staged from the retained image repeats pixels whose own unit already
// went out: kept at their capture time it would not be after that unit, and
// the native track's clock would refuse it. Such a copy ships stamped at its
// submission; a frame that only waited in the stash keeps its capture time.
TEST_F(SinkStash, ACopyOfCapturedPixelsShipsStampedAtItsSubmission) {
  struct Case {
    const char* name;
    std::function<void(ZcSink&, pixels::RetainedPixelBuffer&)> tag;
    bool restamped;
  };
  const std::vector<Case> cases = {
      {"a decimated frame keeps its capture time", [](ZcSink&, pixels::RetainedPixelBuffer&) {}, false},
      {"a seeded start-up key",
       [](ZcSink& s, pixels::RetainedPixelBuffer& rb) {
         rb.ll_swap_epoch = s.base_encoder.vt_epoch.load();
         rb.startup_handoff = std::make_pair(1, 0);
       },
       true},
      {"a structural key from the retained image",
       [](ZcSink& s, pixels::RetainedPixelBuffer& rb) { rb.ll_swap_epoch = s.base_encoder.vt_epoch.load(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    hooks_->encoded.clear();
    hooks_->handoff_current = true;
    auto rb = capture(3);
    const auto captured = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    rb.sample_time = captured;
    c.tag(*sink_, rb);
    sink_->cadence.decim.lock_or_panic("decim")->put(std::move(rb), sink_->built_gen);
    const auto before = std::chrono::steady_clock::now();
    sink_->flush_decim_stash();
    ASSERT_EQ(hooks_->encoded.size(), 1u);
    if (c.restamped) {
      EXPECT_GE(hooks_->encoded[0].sample_time, before);
    } else {
      EXPECT_EQ(hooks_->encoded[0].sample_time, captured);
    }
    TearDown();
  }
}

TEST_F(SinkStash, ShippedFrameCarriesThePendingRequests) {
  queue_->run_until(1'000'000);
  sink_->cadence.last_scaled_submit_us.store(990'000);
  hooks_->rung_interval_us = 500'000;  // a request bypasses the rung
  chain_->arm_force_kf();
  chain_->request_recover();
  {
    auto stash = sink_->cadence.decim.lock_or_panic("decim");
    stash->put_wake_settle(capture(4), sink_->built_gen, 1'000'000);  // would wait 35 ms for a second image
  }
  sink_->flush_decim_stash();
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_TRUE(hooks_->encoded[0].key);
  EXPECT_TRUE(hooks_->encoded[0].recover);
  EXPECT_FALSE(chain_->request_pending());
  EXPECT_EQ(chain_->last_kf_req_fid.load(), hooks_->encoded[0].fid);
}

// A session ended and the chain idles for a moment while the next viewer's
// key waits in the stash on a still screen: the flush ships nothing while the
// chain idles (the encode would refuse the frame after the request was taken)
// and ships the key once the chain is served again.
TEST_F(SinkStash, AnIdleChainKeepsTheStashedKeyAndItsRequestUntilItResumes) {
  queue_->run_until(1'000'000);
  chain_->arm_force_kf();
  {
    auto stash = sink_->cadence.decim.lock_or_panic("decim");
    stash->put(capture(6), sink_->built_gen);
    stash->disarm();
  }
  chain_->run_gate().set_idle(true);
  sink_->flush_decim_stash();
  EXPECT_TRUE(hooks_->encoded.empty());
  EXPECT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->holds());
  EXPECT_TRUE(chain_->force_kf_pending());
  queue_->run_until(1'200'000);  // still idle: it keeps looking, and keeps the frame
  EXPECT_TRUE(hooks_->encoded.empty());
  EXPECT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->holds());
  chain_->run_gate().set_idle(false);
  queue_->run_until(1'300'000);
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_TRUE(hooks_->encoded[0].key);
  EXPECT_FALSE(chain_->force_kf_pending());
  EXPECT_FALSE(sink_->cadence.decim.lock_or_panic("decim")->holds());
}

// The other order of the same race: the flush took the key request while the
// chain was served, and the chain idled before the encode admitted the frame.
// The refused frame hands its key and recovery back, so the resumed chain
// stages the key again instead of the joining viewer waiting for ever.
TEST_F(SinkStash, AFrameRefusedByAnIdleChainGivesItsKeyBack) {
  queue_->run_until(1'000'000);
  for (const bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "idle" : "retired build");
    chain_->run_gate().set_idle(idle);
    // Not idle: a frame of a build the chain has moved past.
    if (!idle) sink_->built_gen = chain_->generation() + 1;
    sink_->encode_base_frame_origin(pb_.get(), true, true, sink_->fid->fetch_add(1), queue_->now_us(),
                                    std::chrono::steady_clock::now(), false, false, std::nullopt, std::nullopt, {},
                                    std::nullopt);
    // A retired build's successor starts on a key of its own.
    EXPECT_EQ(chain_->take_force_kf(), idle);
    EXPECT_EQ(chain_->take_recover(), idle);
    chain_->run_gate().set_idle(false);
  }
}

TEST_F(SinkStash, DeferredSourceWorkKeepsThePixels) {
  queue_->run_until(1'000'000);
  hooks_->deferral_us = 40'000;
  {
    // As after the stash's own timer fired: stashed, no timer armed.
    auto stash = sink_->cadence.decim.lock_or_panic("decim");
    stash->put(capture(5), sink_->built_gen);
    stash->disarm();
  }
  sink_->flush_decim_stash();
  EXPECT_TRUE(hooks_->encoded.empty());
  EXPECT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->holds());
  ASSERT_EQ(queue_->pending(), 1u);  // a flush at the deferral's due time
  hooks_->deferral_us.reset();
  queue_->run_until(1'100'000);
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_EQ(hooks_->encoded[0].source_fid, 5u);
}

class RecordingController final : public native_source_admission::Controller {
 public:
  void register_wake(native_source_admission::ControlWake wake) override { wakes.push_back(std::move(wake)); }
  std::vector<native_source_admission::ControlWake> wakes;
};

TEST_F(SinkStash, ControllerWakeBringsTheFlushForward) {
  auto controller = std::make_shared<RecordingController>();
  hooks_->controls = native_source_admission::ControlObservation({controller});
  queue_->run_until(1'000'000);
  sink_->cadence.last_scaled_submit_us.store(1'000'000);
  hooks_->rung_interval_us = 500'000;
  sink_->cadence.decim.lock_or_panic("decim")->put(capture(6), sink_->built_gen);
  sink_->flush_decim_stash();  // waits for its slot and registers a wake
  sink_->flush_decim_stash();  // a newer registration makes the first inert
  ASSERT_EQ(controller->wakes.size(), 2u);
  EXPECT_TRUE(hooks_->encoded.empty());

  hooks_->rung_interval_us.reset();  // the publication lifts the cadence
  (*controller->wakes[0])();
  queue_->run_ready();
  EXPECT_TRUE(hooks_->encoded.empty()) << "a superseded wake flushed";
  (*controller->wakes[1])();
  (*controller->wakes[1])();  // effective once
  EXPECT_EQ(queue_->run_ready(), 1u);
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_EQ(hooks_->encoded[0].source_fid, 6u);
  EXPECT_EQ(hooks_->encoded[0].now_us, 1'000'000u);  // long before the 500 ms slot
}

// A deferred image waits for its due time or for a publication of the work
// it waits on, whichever comes first, with no further capture callback.
TEST_F(SinkStash, ADeferredImageShipsOnAPublicationBeforeItsDueTime) {
  auto controller = std::make_shared<RecordingController>();
  hooks_->controls = native_source_admission::ControlObservation({controller});
  queue_->run_until(1'000'000);
  hooks_->deferral_us = 400'000;
  {
    auto stash = sink_->cadence.decim.lock_or_panic("decim");
    stash->put(capture(8), sink_->built_gen);
    stash->disarm();
  }
  sink_->flush_decim_stash();  // admission defers it: back in the stash, waiting on the controller
  ASSERT_EQ(controller->wakes.size(), 1u);
  EXPECT_TRUE(hooks_->encoded.empty());
  EXPECT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->holds());

  queue_->run_until(1'100'000);
  EXPECT_TRUE(hooks_->encoded.empty());
  hooks_->deferral_us.reset();  // the publication frees the work
  (*controller->wakes[0])();
  queue_->run_ready();
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_EQ(hooks_->encoded[0].source_fid, 8u);
  EXPECT_EQ(hooks_->encoded[0].now_us, 1'100'000u);  // long before the 400 ms due time
}

// A real submission between a wake and its recheck retires the wait: the
// recheck then touches nothing, not even an image stashed after it.
TEST_F(SinkStash, ASubmissionBetweenWakeAndRecheckMakesTheRecheckANoOp) {
  auto controller = std::make_shared<RecordingController>();
  hooks_->controls = native_source_admission::ControlObservation({controller});
  queue_->run_until(1'000'000);
  hooks_->deferral_us = 400'000;
  {
    auto stash = sink_->cadence.decim.lock_or_panic("decim");
    stash->put(capture(9), sink_->built_gen);
    stash->disarm();
  }
  sink_->flush_decim_stash();
  ASSERT_EQ(controller->wakes.size(), 1u);
  hooks_->deferral_us.reset();
  (*controller->wakes[0])();   // the recheck is queued, not run
  sink_->flush_decim_stash();  // a real submission gets there first
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  {
    auto stash = sink_->cadence.decim.lock_or_panic("decim");
    stash->put(capture(10), sink_->built_gen);
    stash->disarm();
  }
  queue_->run_ready();
  EXPECT_EQ(hooks_->encoded.size(), 1u) << "a retired wake flushed the stash";
  EXPECT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->holds());
}

// A wake that fires once its sink is gone queues nothing.
TEST_F(SinkStash, AWakeAfterTheSinkIsDroppedQueuesNothing) {
  auto controller = std::make_shared<RecordingController>();
  hooks_->controls = native_source_admission::ControlObservation({controller});
  sink_->cadence.register_control_wait(hooks_->controls);
  ASSERT_EQ(controller->wakes.size(), 1u);
  const auto wake = controller->wakes[0];
  const std::size_t before = queue_->pending();
  sink_.reset();
  (*wake)();
  EXPECT_EQ(queue_->pending(), before);
}

// ---- held frames ---------------------------------------------------------------------

TEST_F(SinkStash, HeldKeysFollowTheirSession) {
  queue_->run_until(1'000'000);
  // A key asked of session A and not yet out is asked again of session B.
  EXPECT_TRUE(sink_->hold_submitted_origin(pb_.get(), 10, true, 0xA, false, {}));
  EXPECT_FALSE(sink_->hold_submitted_origin(pb_.get(), 11, false, 0xA, false, {}));
  EXPECT_TRUE(sink_->hold_submitted_origin(pb_.get(), 12, false, 0xB, false, {}));
  EXPECT_EQ(chain_->last_kf_req_fid.load(), 12u);
  // Once a key at or after it came out, nothing is owed.
  sink_->output_proof->note(12, true);
  EXPECT_FALSE(sink_->hold_submitted_origin(pb_.get(), 13, false, 0xA, false, {}));

  // A parked structural key is taken only by its exact epoch and session.
  *sink_->cadence.pending_ll_vt_key.lock_or_panic("k") =
      std::make_pair(sink_->base_encoder.vt_epoch.load(), std::uintptr_t{0xB});
  EXPECT_FALSE(sink_->hold_submitted_origin(pb_.get(), 14, false, 0xA, false, {}));
  EXPECT_TRUE(sink_->hold_submitted_origin(pb_.get(), 15, false, 0xB, false, {}));
  EXPECT_TRUE((*sink_->cadence.held.lock_or_panic("held"))->vt_swap_key);
  EXPECT_FALSE(sink_->cadence.pending_ll_vt_key.lock_or_panic("k")->has_value());

  // A key drops the idle-refresh mark of the unit in flight.
  sink_->mask_by_fid->emplace(16, std::make_pair(std::nullopt, true));
  EXPECT_TRUE(sink_->hold_submitted_origin(pb_.get(), 16, true, 0xA, true, {}));
  EXPECT_FALSE(sink_->mask_by_fid->at(16).second);
  EXPECT_FALSE((*sink_->cadence.held.lock_or_panic("held"))->rb.idle_refresh);
}

TEST_F(SinkStash, LostHeldFrameIsResubmittedWithBackoff) {
  queue_->run_until(1'000'000);
  sink_->fid->store(21);
  sink_->hold_submitted_origin(pb_.get(), 20, false, hooks_->session, false, {});
  sink_->cadence.last_scaled_submit_us.store(1'000'000);

  sink_->retry_held_frame();  // inside the encoder: never sent twice
  queue_->run_until(2'000'000);
  sink_->retry_held_frame();
  EXPECT_TRUE(hooks_->encoded.empty());

  sink_->losses->note_lost(hooks_->session, 20);
  sink_->retry_held_frame();
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_EQ(hooks_->encoded[0].fid, 21u);
  EXPECT_EQ(hooks_->encoded[0].retry_origin, 20u);
  EXPECT_EQ(log_->count("frame lost by VT — resubmitted fid=20 new_fid=21 key=false tries=1"), 1u);
  auto held = sink_->cadence.held.lock_or_panic("held");
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->rb.fid, 21u);
  EXPECT_EQ((*held)->tries, 1u);
  EXPECT_EQ((*held)->next_us, 2'000'000u + 500'000u);
}

TEST_F(SinkStash, HeldFrameOutcomes) {
  struct Case {
    const char* name;
    std::function<void(ZcSink&)> setup;
    bool held_after;
    bool key_armed;
  };
  const std::vector<Case> cases = {
      {"delivered with its key", [](ZcSink& s) { s.output_proof->note(30, true); }, false, false},
      {"of an older generation", [](ZcSink& s) { s.chain->bump_generation(); }, false, false},
      {"lost, newer content stashed, key owed",
       [this](ZcSink& s) {
         s.losses->note_lost(hooks_->session, 30);
         s.cadence.decim.lock_or_panic("decim")->put(capture(31), s.built_gen);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    queue_->run_until(queue_->now_us() + 1'000'000);
    sink_->hold_submitted_origin(pb_.get(), 30, true, hooks_->session, false, {});
    chain_->take_force_kf();
    c.setup(*sink_);
    sink_->retry_held_frame();
    EXPECT_EQ(sink_->cadence.held.lock_or_panic("held")->has_value(), c.held_after);
    EXPECT_EQ(chain_->force_kf(), c.key_armed);
    EXPECT_TRUE(hooks_->encoded.empty());
    TearDown();
  }
}

TEST_F(SinkStash, DeferredResubmissionWaitsWithItsDebt) {
  queue_->run_until(1'000'000);
  sink_->fid->store(41);
  sink_->hold_submitted_origin(pb_.get(), 40, true, hooks_->session, false, {});
  sink_->losses->note_lost(hooks_->session, 40);
  hooks_->deferral_us = 30'000;
  queue_->run_until(1'300'000);
  sink_->retry_held_frame();
  EXPECT_TRUE(hooks_->encoded.empty());
  {
    auto held = sink_->cadence.held.lock_or_panic("held");
    ASSERT_TRUE(held->has_value());
    EXPECT_TRUE((*held)->source_wait);
    EXPECT_EQ((*held)->key_from, 40u);
  }
  EXPECT_EQ(sink_->fid->load(), 42u);  // the fid taken is skipped
  hooks_->deferral_us.reset();
  queue_->run_until(1'400'000);  // the stash timer retries it
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_EQ(hooks_->encoded[0].fid, 42u);
  EXPECT_TRUE(hooks_->encoded[0].key);
}

TEST_F(SinkStash, DamageAndSubmitTelemetry) {
  cv::SampleBuffer sample;
  sample.dirty_rects = std::vector<cv::DirtyRect>{{1900, 1000, 100, 100}};
  sink_->note_damage(sample);
  {
    auto damage = sink_->cadence.pending_damage.lock_or_panic("damage");
    EXPECT_FALSE(damage->full);
    ASSERT_EQ(damage->rects.size(), 1u);
    EXPECT_EQ(damage->rects[0].width, 20u);  // clamped to the 1920 × 1080 capture
    EXPECT_EQ(damage->rects[0].height, 80u);
  }
  sample.dirty_rects.reset();  // not reported: unknown
  sink_->note_damage(sample);
  EXPECT_TRUE(sink_->cadence.pending_damage.lock_or_panic("damage")->full);

  sink_->record_submit(300);
  sink_->record_submit(100);
  EXPECT_EQ((*sink_->base_submit_lat)[0].load(), 400u);
  EXPECT_EQ((*sink_->base_submit_lat)[1].load(), 2u);
  EXPECT_EQ((*sink_->base_submit_lat)[2].load(), 300u);
  EXPECT_EQ(sink_->diag->snapshot().submits, 2u);
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_sink
