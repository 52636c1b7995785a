/*
 * Drives the ingest step, LaneIo and both repair hooks against fakes for the ledger, feedback,
 * recovery owner and gate. The fixture owns the mark, the closed flag, the key custody and the
 * queue, and a step only refers to them, so tests read results there as well as from the returned
 * Discard. Several tests reset the mark or the queue between calls to tie a result to one input.
 */
#include "host/lanes/lane_state/ingest.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/media/wire/lane_frame.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"

namespace tavric_host::lane_state {
namespace {

using std::chrono::seconds;
namespace fakes = lane_queue::testing;

// The payload is all zeros; only its size matters here, for the queue's byte limit.
video_au::BaseAu au_of(std::uint8_t kind, std::uint32_t fid, std::uint64_t gen = 1, std::size_t bytes = 10) {
  video_au::BaseAu au;
  au.kind = kind;
  au.fid = fid;
  au.src_gen = gen;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>(bytes, 0));
  return au;
}

class IngestTest : public ::testing::Test {
 protected:
  // IngestStep holds an atomic and references, so it can't be copied or moved; returning it works
  // because the temporary is constructed directly in the caller's variable. Each call starts a new
  // trace budget but shares the fixture's mark and custody.
  IngestStep step(std::uint64_t expected_gen, bool trace = false) {
    return IngestStep({0, 1}, expected_gen, mark_, ledger_, feedback_, kid_, trace);
  }

  std::shared_ptr<fakes::FakeLedger> ledger_ = std::make_shared<fakes::FakeLedger>();
  std::shared_ptr<fakes::FakeFeedback> feedback_ = std::make_shared<fakes::FakeFeedback>();
  std::shared_ptr<fakes::FakeOwner> owner_ = std::make_shared<fakes::FakeOwner>();
  lane_queue::KeyInDelivery kid_{std::make_shared<std::atomic<bool>>(false),
                                 std::make_shared<std::atomic<bool>>(false)};
  LaneQueue q_{owner_, 1, 1};
  bool mark_ = false;
  bool closed_ = false;
  Instant t0_ = Instant{} + seconds(50);
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  // A reference into `capture_`, which must therefore stay declared above it.
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

TEST_F(IngestTest, LagEmptiesQueueAndReportsEachUnit) {
  auto ingest = step(0);
  for (std::uint32_t fid = 20; fid < 25; ++fid) ASSERT_FALSE(ingest(au_of(wire::KIND_DELTA, fid), q_, closed_, t0_));
  // The five deltas have already set the mark, so it is cleared to show that the lag sets it by
  // itself.
  mark_ = false;
  const auto discard = ingest(Lagged{3}, q_, closed_, t0_);
  ASSERT_TRUE(discard);
  EXPECT_EQ(discard->reason, "broadcast-lag");
  // The 3 skipped units never reached the queue and are counted apart from the 5 discarded ones.
  EXPECT_EQ(discard->skipped, 3u);
  EXPECT_EQ(discard->range.discarded_fid_from, 20u);
  EXPECT_EQ(discard->range.discarded_fid_to, 24u);
  EXPECT_EQ(discard->range.discarded_aus, 5u);
  EXPECT_EQ(owner_->discards.size(), 5u);
  EXPECT_TRUE(q_.empty());
  EXPECT_TRUE(mark_);
  // The primary lane raised the base-media mark for its current deltas.
  EXPECT_NE(feedback_->base_media_mark, 0u);
}

TEST_F(IngestTest, SourceGenerationMarkTable) {
  struct Case {
    const char* name;
    std::uint64_t gen;
    std::uint8_t kind;
    bool queued;
    bool marked;
  };
  const Case cases[] = {
      {"other generation", 4, wire::KIND_DELTA, false, true},
      {"current key", 3, wire::KIND_KEY, true, false},
      {"current delta", 3, wire::KIND_DELTA, true, true},
      {"key of another generation", 9, wire::KIND_KEY, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // clear() empties the queue without telling the owner, unlike discard_all, which is why the
    // final check for no discards holds across the cases.
    q_.clear();
    mark_ = false;
    auto ingest = step(3);
    // No case returns a Discard, even where the unit isn't queued: dropping a unit of another
    // generation is no loss of sync.
    EXPECT_FALSE(ingest(au_of(c.kind, 1, c.gen), q_, closed_, t0_));
    EXPECT_EQ(q_.size(), c.queued ? 1u : 0u);
    EXPECT_EQ(mark_, c.marked);
  }
  EXPECT_TRUE(owner_->discards.empty());
}

TEST_F(IngestTest, QueueLimitRangeIncludesArrivingUnit) {
  auto ingest = step(0);
  // A key of exactly the byte limit still fits, so the single byte of delta 8 is what overflows
  // the queue.
  ASSERT_FALSE(ingest(au_of(wire::KIND_KEY, 7, 1, lane_queue::kQueueMaxBytes), q_, closed_, t0_));
  EXPECT_TRUE(*kid_.key_pending());
  const auto discard = ingest(au_of(wire::KIND_DELTA, 8, 1, 1), q_, closed_, t0_);
  ASSERT_TRUE(discard);
  EXPECT_EQ(discard->reason, "queue-limit");
  EXPECT_EQ(ledger_->congestion, 1u) << "a full queue is an overload signal for the link tick";
  EXPECT_EQ(discard->range.discarded_fid_from, 7u);
  EXPECT_EQ(discard->range.discarded_fid_to, 8u);
  EXPECT_EQ(discard->range.discarded_aus, 2u);
  EXPECT_FALSE(*kid_.key_pending());  // told after every call

  LaneState st(lane_queue::LaneCx{}, t0_);
  // Set by hand so that the later false can only come from the discard that LaneIo passes on.
  st.synced = true;
  lane_queue::LaneCx cx;
  // Fits again because the refusal above emptied the queue, which sets up a second overflow.
  ASSERT_FALSE(ingest(au_of(wire::KIND_KEY, 9, 1, lane_queue::kQueueMaxBytes), q_, closed_, t0_));
  LaneIo{st, cx, q_, closed_, ingest}.take(au_of(wire::KIND_DELTA, 10, 1, 1), t0_);
  EXPECT_FALSE(st.synced);
  LaneIo{st, cx, q_, closed_, ingest}.take(Closed{}, t0_);
  EXPECT_TRUE(closed_);
}

TEST_F(IngestTest, TraceBudgetOf32Keys) {
  auto ingest = step(0, true);
  // One key more than the budget: fids 0 to 31 are logged, while fid 32 is still queued but leaves
  // no line.
  for (std::uint32_t fid = 0; fid < 33; ++fid) {
    q_.clear();
    ingest(au_of(wire::KIND_KEY, fid), q_, closed_, t0_);
  }
  EXPECT_EQ(log_->count("lane key custody ingress"), 32u);
  EXPECT_EQ(ingest.trace_budget(), 0u);
  EXPECT_EQ(q_.size(), 1u);
}

TEST_F(IngestTest, KeyRefusalOnlyForKeyInDelivery) {
  fakes::FakeRepair repair;
  kid_.set(true, false, false, false);
  kid_.handed(repair, 1, 40, 900);
  auto refuse = make_key_refusal(kid_, owner_);
  const lane_queue::RepairTicket ticket{0, 1, 5, 40};
  // Differs from the delivery in custody only by its fid, 41 instead of 40, and that is enough for
  // the refusal to be ignored.
  refuse(ticket, lane_queue::KeyDelivery{1, 41, 900, 1}, "stale");
  EXPECT_TRUE(owner_->failed_tickets.empty());
  EXPECT_EQ(log_->count("DC in-delivery Full key repair failed"), 0u);
  refuse(ticket, lane_queue::KeyDelivery{1, 40, 900, 1}, "stale");
  EXPECT_EQ(owner_->failed_tickets, std::vector<lane_queue::RepairTicket>{ticket});
  EXPECT_EQ(log_->count("DC in-delivery Full key repair failed"), 1u);
}

TEST_F(IngestTest, RepairAdmissionHook) {
  lane_queue::LaneCx cx;
  cx.id = {0, 1};
  cx.stop = stream_supervisor::StopSignal::create();
  auto gate = std::make_shared<fakes::FakeGate>();
  cx.gate = gate;
  cx.feedback = feedback_;
  cx.repair_unit = std::make_shared<lane_queue::RepairUnitSlot>();
  auto admit = make_repair_admission(cx);
  EXPECT_FALSE(admit());  // empty slot, even though gate and book admit
  // Filled after the hook was built; the hook shares the slot, so it sees the unit on its next
  // call.
  cx.repair_unit->unit = au_of(wire::KIND_KEY, 3);
  EXPECT_TRUE(admit());
  // From here each condition is withdrawn alone and restored before the next, so each refusal has
  // a single cause.
  feedback_->admitted = false;
  EXPECT_FALSE(admit());
  feedback_->admitted = true;
  gate->admit = false;
  EXPECT_FALSE(admit());
  gate->admit = true;
  cx.stop->trigger();
  EXPECT_FALSE(admit());
  // The hook keeps neither the gate nor the book alive.
  auto cx2 = cx;
  // The copied context shares the stop signal already triggered above, so the second hook needs a
  // new one to admit at all.
  cx2.stop = stream_supervisor::StopSignal::create();
  auto admit2 = make_repair_admission(cx2);
  EXPECT_TRUE(admit2());
  // Both contexts and the local variable own the gate. All three must let go before the hook's
  // weak pointer expires and it refuses.
  cx2.gate.reset();
  cx.gate.reset();
  gate.reset();
  EXPECT_FALSE(admit2());
}

}  // namespace
}  // namespace tavric_host::lane_state
