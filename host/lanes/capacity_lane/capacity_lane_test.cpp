/*
 * Drives CapacityLane against a fake feedback book, a stop signal and a fake ledger, passing in
 * chosen instants so that no test waits on a real clock. A typical test opens a train with
 * begin_train, feeds it units through reserve_media, then calls turn_top at a later instant to see
 * the train close. What happened is read back from the calls the book recorded and from the
 * captured log lines. The last test alone needs a runtime, and runs it on virtual time to wait for
 * plan changes.
 */
#include "host/lanes/capacity_lane/capacity_lane.h"

#include <gtest/gtest.h>

#include "host/lanes/capacity_lane/testing/fake_capacity_feedback.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/media/wire/lane_frame.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::capacity_lane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace rt = platform::runtime;

video_au::BaseAu unit(std::uint8_t kind, std::uint32_t fid) {
  video_au::BaseAu au;
  au.kind = kind;
  au.fid = fid;
  return au;
}

// The members start out in a state where a train may begin, so a test spoils just the condition it
// is about.
class CapacityLaneTest : public ::testing::Test {
 protected:
  // Both counters must be nonzero and the feedback recent, or begin_train declines; equal instants
  // make the feedback's age zero.
  void SetUp() override {
    book_->publish(CapacityPlan{5, 8'000'000});
    gate_.counters[0] = 3;
    gate_.counters[1] = 4;
    gate_.last_feedback = t0_;
    gate_.observed_at = t0_;
  }

  // Uses whichever book book_ points to at the call, so a test that swaps the book must do it
  // first. Lanes made from one book also share its reservation.
  CapacityLane lane(bool dc, bool frame) { return CapacityLane(book_, {0, 1}, dc, frame); }

  std::shared_ptr<testing::FakeCapacityFeedback> book_ = std::make_shared<testing::FakeCapacityFeedback>();
  std::shared_ptr<stream_supervisor::StopSignal> stop_ = stream_supervisor::StopSignal::create();
  lane_queue::testing::FakeLedger ledger_;
  // Well away from a default Instant{}, so an unset time can't pass for the start of a test.
  Instant t0_ = Instant{} + seconds(100);
  TrainGateView gate_;
  LaneFacts facts_{true, true, true, false};
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  // Must stay declared after capture_: members are initialised in declaration order, and this one
  // calls into it.
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

TEST_F(CapacityLaneTest, KindsAndEnablement) {
  // With both probes on, the data channel decides the kind.
  EXPECT_EQ(carrier_text(lane(true, true).kind()), "dc");
  EXPECT_EQ(carrier_text(lane(false, true).kind()), "wt-frame");
  auto single = lane(false, false);
  EXPECT_EQ(carrier_text(single.kind()), "wt-single");
  EXPECT_TRUE(single.single_stream());
  EXPECT_TRUE(single.enabled());
  // Without a book the lane is disabled even with its probe on, yet each call on it must still
  // work: trains are declined, the wake bound holds and turn_top starts nothing.
  CapacityLane none(nullptr, {0, 1}, true, false);
  EXPECT_FALSE(none.enabled());
  EXPECT_TRUE(none.begin_train(CapacityPlan{5, 8'000'000}, gate_, facts_, t0_));
  EXPECT_LE(none.wake_bound(t0_), t0_ + milliseconds(50));
  none.turn_top(t0_, *stop_, &ledger_);
  EXPECT_FALSE(none.train);
}

TEST_F(CapacityLaneTest, DeadlineEndsWindowThenOutcomeASecondLater) {
  auto cap = lane(true, false);
  ASSERT_FALSE(cap.begin_train(book_->plan, gate_, facts_, t0_));
  ASSERT_TRUE(cap.train);
  EXPECT_EQ(book_->calls.back(), "begin_explicit frame=0 mixed=0");
  EXPECT_EQ(log_->count("capacity train started sid=0 epoch=1 carrier=\"dc\" probe_id=1 trial_id=5 target_kbps=8000"),
            1u);
  // These 1,000 bytes are all the train has used, and they come back as "settle 1000" when the
  // window closes.
  cap.train->note_marker(1'000, t0_, t0_);
  cap.turn_top(t0_ + milliseconds(299), *stop_, &ledger_);
  EXPECT_TRUE(cap.train);
  // The deadline itself already ends the window: 299 ms is inside it, 300 ms is not.
  cap.turn_top(t0_ + milliseconds(300), *stop_, &ledger_);
  EXPECT_FALSE(cap.train);
  EXPECT_EQ(book_->calls.back(), "settle 1000");
  EXPECT_EQ(log_->count("capacity window ended"), 1u);
  EXPECT_NE(log_->lines().back().find("end_reason=\"deadline\""), std::string::npos);
  // No train can begin while the outcome is pending.
  EXPECT_TRUE(cap.begin_train(book_->plan, gate_, facts_, t0_ + milliseconds(500)));
  book_->evidence =
      media_core::ladder::ProbeWindowEvidence{5, 300'000, 290'000, 280'000, 290'000, 0, 1, 8'000'000, true, true};
  // The outcome is due a second after the close, at 300 + 1,000 = 1,300 ms, so one millisecond
  // earlier nothing may be logged.
  cap.turn_top(t0_ + milliseconds(1299), *stop_, &ledger_);
  EXPECT_EQ(log_->count("capacity train outcome"), 0u);
  cap.turn_top(t0_ + milliseconds(1300), *stop_, &ledger_);
  EXPECT_EQ(log_->count("capacity train outcome"), 1u);
  EXPECT_NE(log_->lines().back().find("demonstrated_kbps=8000"), std::string::npos);
  // Logging the outcome frees the lane for the next train. The gate still says t0_ here, which
  // shows that feedback age runs from last_feedback to observed_at and not to the `now` passed in.
  EXPECT_FALSE(cap.begin_train(book_->plan, gate_, facts_, t0_ + milliseconds(1400)));
}

TEST_F(CapacityLaneTest, KeyUnitInterruptsWithoutOutcome) {
  auto cap = lane(true, false);
  ASSERT_FALSE(cap.begin_train(book_->plan, gate_, facts_, t0_));
  const auto r = cap.reserve_media(unit(wire::KIND_KEY, 9), false, 5'000, t0_ + milliseconds(10));
  EXPECT_FALSE(r.booking);
  // At 11 ms the window is far from over, so it is the key that ends the train. The probe is
  // withdrawn with clear_dc instead of settled, which leaves no evidence to ask for and hence no
  // outcome due.
  cap.turn_top(t0_ + milliseconds(11), *stop_, &ledger_);
  EXPECT_FALSE(cap.train);
  EXPECT_FALSE(cap.outcome_due);
  EXPECT_EQ(book_->calls.back(), "clear_dc");
  EXPECT_NE(log_->lines().back().find("end_reason=\"key_or_init\""), std::string::npos);
}

TEST_F(CapacityLaneTest, PlanChangeEndsWithExternalInterruption) {
  auto cap = lane(false, false);
  ASSERT_FALSE(cap.begin_train(book_->plan, gate_, facts_, t0_));
  EXPECT_EQ(book_->calls.back(), "begin_wt");
  // Only the trial id differs, 5 to 6; the rate stays the same.
  book_->publish(CapacityPlan{6, 8'000'000});
  cap.turn_top(t0_ + milliseconds(50), *stop_, &ledger_);
  EXPECT_FALSE(cap.train);
  EXPECT_EQ(book_->calls.back(), "clear_wt");
  EXPECT_NE(log_->lines().back().find("end_reason=\"external_interruption\""), std::string::npos);
}

// Each row breaks one condition of an otherwise acceptable start, so a row that fails points at a
// single check.
TEST_F(CapacityLaneTest, BeginTrainDeclineTable) {
  struct Case {
    const char* name;
    void (*tweak)(testing::FakeCapacityFeedback&, TrainGateView&, LaneFacts&);
  };
  const Case cases[] = {
      {"no permission installed", [](auto& b, auto&, auto&) { b.permission.reset(); }},
      {"permission refuses", [](auto& b, auto&, auto&) { b.permission = false; }},
      {"reservation held", [](auto& b, auto&, auto&) { b.reserved = true; }},
      {"audio not ready", [](auto& b, auto&, auto&) { b.audio_ready = false; }},
      {"topology moved", [](auto& b, auto&, auto&) { b.topology = false; }},
      {"key outstanding", [](auto&, auto& g, auto&) { g.key_outstanding = true; }},
      {"carrier over", [](auto&, auto& g, auto&) { g.carrier_over = true; }},
      {"queue not empty", [](auto&, auto&, auto& f) { f.queue_empty = false; }},
      {"no INIT yet", [](auto&, auto&, auto& f) { f.init_sent = false; }},
      {"zero feedback counter", [](auto&, auto& g, auto&) { g.counters[1] = 0; }},
      {"feedback older than 1 s",
       [](auto&, auto& g, auto&) { g.observed_at = *g.last_feedback + seconds(1) + milliseconds(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new book and copies of the gate and facts keep one row's change from reaching the next.
    book_ = std::make_shared<testing::FakeCapacityFeedback>();
    book_->publish(CapacityPlan{5, 8'000'000});
    TrainGateView gate = gate_;
    LaneFacts facts = facts_;
    c.tweak(*book_, gate, facts);
    // Taken after the tweak because one row starts with the reservation held by someone else: a
    // decline must neither keep a reservation of its own nor release that one.
    const bool held = book_->reserved;
    auto cap = lane(true, false);
    EXPECT_TRUE(cap.begin_train(book_->plan, gate, facts, t0_));
    EXPECT_FALSE(cap.train);
    EXPECT_EQ(book_->reserved, held);  // never left reserved by a decline
  }
  // A refused registration releases the reservation it took.
  book_ = std::make_shared<testing::FakeCapacityFeedback>();
  book_->publish(CapacityPlan{5, 8'000'000});
  // This refusal comes after the reservation was taken, so it has to be undone: settling 0 bytes
  // gives it back.
  book_->accept_probe = false;
  auto cap = lane(true, false);
  EXPECT_TRUE(cap.begin_train(book_->plan, gate_, facts_, t0_));
  EXPECT_FALSE(book_->reserved);
  EXPECT_EQ(book_->calls.back(), "settle 0");
  // So does an exhausted probe counter.
  book_->accept_probe = true;
  book_->probe_counter = UINT32_MAX;
  EXPECT_TRUE(cap.begin_train(book_->plan, gate_, facts_, t0_));
  EXPECT_FALSE(book_->reserved);
}

TEST_F(CapacityLaneTest, CountedDataChannelUnitGrowsByChunkHeaders) {
  book_->mixed_chroma = true;
  book_->capable = true;
  auto cap = lane(true, false);
  struct Case {
    std::uint64_t framed;
    std::uint64_t accounted;
  };
  // Every unit first grows by 14 bytes, as the frame lane below shows, and the data channel adds 8
  // per chunk. 16,362 + 14 = 16,376 fits one chunk and makes 16,384; one byte more needs two
  // chunks, so 16,377 + 16 = 16,393.
  for (const Case c : {Case{16'362, 16'384}, Case{16'363, 16'393}}) {
    const auto r = cap.reserve_media(unit(wire::KIND_DELTA, 1), false, c.framed, t0_);
    EXPECT_TRUE(r.counted);
    EXPECT_EQ(r.len, c.accounted);
  }
  auto frame = lane(false, true);
  EXPECT_EQ(frame.reserve_media(unit(wire::KIND_DELTA, 1), false, 16'363, t0_).len, 16'377u);
  // A plain single-stream lane passes its length through, uncounted.
  book_->mixed_chroma = false;
  auto single = lane(false, false);
  const auto r = single.reserve_media(unit(wire::KIND_DELTA, 1), false, 16'363, t0_);
  EXPECT_EQ(r.len, 16'363u);
  EXPECT_FALSE(r.counted);
}

TEST_F(CapacityLaneTest, BookingDuringTrain) {
  auto cap = lane(true, false);
  ASSERT_FALSE(cap.begin_train(book_->plan, gate_, facts_, t0_));
  auto delta = unit(wire::KIND_DELTA, 21);
  delta.damage_mask.emplace();
  const auto r = cap.reserve_media(delta, false, 900, t0_ + milliseconds(5));
  ASSERT_TRUE(r.booking);
  EXPECT_EQ(r.booking->second, 21u);  // a delta on a dc lane is booked, mask or not
  // A refused booking stops the train at once, but the object stays in place, with its reason,
  // until a later pass closes it.
  book_->accept_units = false;
  cap.reserve_media(unit(wire::KIND_DELTA, 22), false, 900, t0_ + milliseconds(6));
  EXPECT_TRUE(cap.train->stopped);
  EXPECT_EQ(cap.train->stop_reason, "media_reserve_failed");

  auto frame = lane(false, true);
  // The first lane's train was never closed, so its reservation is still held in the shared book
  // and would make this lane decline.
  book_->reserved = false;
  book_->accept_units = true;
  ASSERT_FALSE(frame.begin_train(book_->plan, gate_, facts_, t0_));
  frame.reserve_media(delta, false, 900, t0_ + milliseconds(5));
  // The same masked delta that the dc lane booked stops a frame lane's train.
  EXPECT_EQ(frame.train->stop_reason, "mask");
}

TEST_F(CapacityLaneTest, KeepsAwakeTable) {
  // A single-stream lane that handed media keeps the loop awake while it may
  // still probe; once its one diagnostic probe is sent and it takes no
  // trains, it may sleep.
  struct Case {
    const char* name;
    bool dc;
    bool probe_on;
    bool handed;
    bool diag_sent;
    bool plan;
    bool awake;
  };
  const Case cases[] = {
      {"idle dc lane without plan", true, true, false, false, false, false},
      {"enabled lane with plan", true, true, false, false, true, true},
      {"single stream, handed, enabled", false, true, true, true, false, true},
      {"single stream, handed, probe not yet sent", false, false, true, false, false, true},
      {"single stream, handed, probe sent, not enabled", false, false, true, true, false, false},
      {"single stream, nothing handed", false, false, false, false, false, false},
  };
  // Unset for the whole test, so a value in the environment can't turn the single-stream rows into
  // mixed lanes.
  platform::env::ScopedVar mixed("TAVRIC_WT_SINGLE_MIXED_CAPACITY", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be in force before the lane is built, since enablement is checked right after
    // construction.
    platform::env::Switch<bool>::ScopedOverride probe(wt_capacity_probe_switch(), c.probe_on);
    CapacityLane cap(book_, {0, 1}, c.dc, false);
    ASSERT_EQ(cap.enabled(), c.dc || c.probe_on);
    if (c.handed) cap.last_handoff_at = t0_;
    cap.diag_probe_sent = c.diag_sent;
    EXPECT_EQ(cap.keeps_awake(c.plan), c.awake);
    // A pending outcome keeps the loop awake whatever the row says, so that a pass comes round to
    // log it.
    cap.outcome_due = OutcomeDue{t0_, {}, false};
    EXPECT_TRUE(cap.keeps_awake(c.plan));
  }
}

TEST_F(CapacityLaneTest, WakeBoundNeverPast50ms) {
  auto cap = lane(true, false);
  EXPECT_EQ(cap.wake_bound(t0_), t0_ + milliseconds(50));
  ASSERT_FALSE(cap.begin_train(book_->plan, gate_, facts_, t0_));
  // The marker has been due since t0_. Returning that past instant would make the loop spin, so
  // the bound is now + 5 ms.
  EXPECT_EQ(cap.wake_bound(t0_ + milliseconds(1)), t0_ + milliseconds(6));  // marker due: retry in 5 ms
  cap.train->next_marker_at = t0_ + milliseconds(3);
  EXPECT_EQ(cap.wake_bound(t0_ + milliseconds(1)), t0_ + milliseconds(3));
  cap.wt_probe_due = t0_ + milliseconds(2);
  // The earliest of the pending times wins: the probe at 2 ms comes before the marker at 3 ms.
  EXPECT_EQ(cap.wake_bound(t0_ + milliseconds(1)), t0_ + milliseconds(2));
}

// The lane watches a version, not a queue of plans, so changes that pile up between two looks
// count as one.
TEST_F(CapacityLaneTest, TwoPlanChangesWakeOnce) {
  auto rt = rt::Runtime::virtual_time();
  // The book is a parameter, so the coroutine frame holds its own reference to it.
  rt.block_on([](std::shared_ptr<testing::FakeCapacityFeedback> book) -> rt::Task<void> {
    CapacityLane cap(book, {0, 1}, true, false);
    book->publish(CapacityPlan{6, 1'000'000});
    book->publish(CapacityPlan{7, 1'000'000});
    co_await cap.plan_changed();
    auto again = rt::spawn(cap.plan_changed());
    // Lets the spawned task run up to its wait; without this, finding it unfinished would prove
    // nothing.
    co_await rt::yield_now();
    EXPECT_FALSE(again.is_finished());
    // Wakes the task so that it can be awaited to its end before `cap`, which it uses, is
    // destroyed.
    book->publish(CapacityPlan{8, 1'000'000});
    (void)co_await again;
  }(book_));
}

}  // namespace
}  // namespace tavric_host::capacity_lane
