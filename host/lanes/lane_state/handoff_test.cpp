#include "host/lanes/lane_state/handoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/lanes/capacity_lane/testing/fake_capacity_feedback.h"
#include "host/lanes/lane_queue/testing/base_unit.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/lanes/lane_state/lane_state.h"
#include "host/lanes/lane_state/testing/lane_fixture.h"
#include "host/media/wire/lane_frame.h"

namespace tavric_host::lane_state {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fakes = lane_queue::testing;

video_au::BaseAu handed_au(std::uint8_t kind, std::uint32_t fid) {
  video_au::BaseAu au = fakes::base_unit(kind, fid, 1000);
  au.width = 640;
  au.height = 480;
  return au;
}

WriteOutcome outcome_of(WritePhase phase, std::uint64_t bytes = 0) {
  WriteOutcome out;
  out.phase = phase;
  out.bytes = bytes;
  return out;
}

class ScriptedCarrier final : public LaneCarrier {
 public:
  explicit ScriptedCarrier(bool dc) : dc_(dc) {}
  bool data_channel() const override { return dc_; }
  OutagePoll poll_outage() override { return std::exchange(poll, OutagePoll{}); }
  std::optional<AbandonReceipt> abandon_inflight() override { return receipt; }

  OutagePoll poll;
  std::optional<AbandonReceipt> receipt;

 private:
  bool dc_;
};

class HandoffTest : public testing::LaneFixture {
 protected:
  void SetUp() override {
    LaneFixture::SetUp();
    cx_.feedback = feedback_;
    cx_.repair_unit = std::make_shared<lane_queue::RepairUnitSlot>();
  }

  // Starts `au` on the lane as the lane loop would.
  StartedUnit start(const video_au::BaseAu& au, Instant now) {
    EXPECT_TRUE(q_.ingest_base_au(au, 0, false, nullptr, now));
    auto s = st_.begin_unit(cx_, q_, *q_.pop_front(), now);
    EXPECT_TRUE(s);
    return *s;
  }

  std::shared_ptr<fakes::FakeFeedback> feedback_ = std::make_shared<fakes::FakeFeedback>();
  std::shared_ptr<capacity_lane::testing::FakeCapacityFeedback> book_ =
      std::make_shared<capacity_lane::testing::FakeCapacityFeedback>();
  Instant t0_ = Instant{} + seconds(500);
  LaneQueue q_;
  LaneState st_{cx_, t0_};
  capacity_lane::CapacityLane cap_{book_, {0, 1}, true, false};
};

TEST_F(HandoffTest, UnstartedDataChannelWriteYieldsOnlyWithoutAdmittedBytes) {
  ScriptedCarrier dc(true);
  start(handed_au(wire::KIND_KEY, 1), t0_);
  const auto delta = start(handed_au(wire::KIND_DELTA, 2), t0_);
  auto guard_seen = std::make_shared<int>(0);
  struct Case {
    std::optional<AbandonReceipt> receipt;
    const char* error;
  };
  const Case cases[] = {
      {AbandonReceipt{}, nullptr},
      // The abandoned write's own length is what the writer accepted, not
      // what it admitted to the carrier: such a delta still yields.
      {AbandonReceipt{40'000, 0, 0, 0, false}, nullptr},
      {AbandonReceipt{40'000, 1, 0, 0, false}, "unstarted carrier park admitted bytes"},
      {AbandonReceipt{0, 0, 1, 0, false}, "unstarted carrier park admitted bytes"},
      {AbandonReceipt{0, 0, 0, 1, false}, "unstarted carrier park admitted bytes"},
      {std::nullopt, "unstarted carrier park lost its abandonment receipt"},
  };
  for (const Case& c : cases) {
    dc.receipt = c.receipt;
    WriteOutcome out = outcome_of(WritePhase::unstarted);
    out.capacity_unit = std::pair{capacity_lane::ProbeIdentity{0, 1, 2}, 2u};
    out.pending_guard = guard_seen;
    auto r = st_.settle_abandoned(cx_, cap_, dc, q_, delta, std::move(out));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
      EXPECT_TRUE(st_.synced);  // the lane keeps its sync
      EXPECT_EQ(book_->abandoned.back(), capacity_lane::media_unit(2));
      EXPECT_GE(log_->count("lane unstarted delta yielded to queued key"), 1u);
    }
  }
  EXPECT_EQ(guard_seen.use_count(), 1);  // every path dropped the pending hand-off guard
}

TEST_F(HandoffTest, WebTransportPhasesOtherThanHandedEndTheLane) {
  ScriptedCarrier wt(false);
  cx_.id.sid = 3;
  const auto unit = start(handed_au(wire::KIND_KEY, 1), t0_);
  auto parked = st_.settle_abandoned(cx_, cap_, wt, q_, unit, outcome_of(WritePhase::unstarted));
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error(), "unstarted carrier park lost its abandonment receipt");
  auto pending = st_.settle_abandoned(cx_, cap_, wt, q_, unit, outcome_of(WritePhase::pending));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), "sid 3: lane hand-off wedged");
  EXPECT_EQ(log_->count("lane hand-off wedged in unsupported phase — ending the lane"), 1u);
  auto handed = st_.settle_abandoned(cx_, cap_, wt, q_, unit, outcome_of(WritePhase::handed, 10));
  ASSERT_TRUE(handed && *handed);
  EXPECT_EQ((*handed)->bytes, 10u);
}

TEST_F(HandoffTest, AbandonedPendingKeyFailsAndIsUndeliverableOnPrimaryOnly) {
  auto repair = std::make_shared<fakes::FakeRepair>();
  repair->ident = {1, 1, 0};
  cx_.repair = repair;
  cx_.repair_generation = 1;
  ScriptedCarrier dc(true);
  dc.receipt = AbandonReceipt{1000, 500, 0, 0, false};
  for (const std::uint32_t sid : {0u, 2u}) {
    SCOPED_TRACE(sid);
    feedback_->undeliverable.clear();
    cx_.id.sid = sid;
    LaneState st(cx_, t0_);
    st_ = std::move(st);
    const auto key = start(handed_au(wire::KIND_KEY, 40 + sid), t0_);
    auto r = st_.settle_abandoned(cx_, cap_, dc, q_, key, outcome_of(WritePhase::pending));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(st_.key->state, KeyState::Failed);
    EXPECT_FALSE(st_.synced);
    EXPECT_EQ(feedback_->undeliverable.size(), sid == 0 ? 1u : 0u);
  }
  EXPECT_EQ(log_->count("lane pending media handoff abandoned sid=0 fid=40 unit_kind=1 key_failed=true "
                        "framed_bytes=1000 admitted_bytes=500"),
            1u);
}

// Recorded at a 2 Mbit/s cap on the data-channel page with the release
// profile's partial reliability: the carrier abandoned a delta every second
// or two after key 2055 was delivered, the lane's undelivered age stayed
// under 600 ms and the link tick held 6 Mbit/s for 15 s. Each such abandon is
// an overload signal; one while the key is still in delivery, or one the
// session's end caused, is not.
TEST_F(HandoffTest, ADeltaAbandonedAfterTheKeyWasDeliveredSignalsOverload) {
  struct Case {
    const char* name;
    KeyState key;
    bool stopping;
    std::uint64_t congestion;
  };
  const Case cases[] = {
      {"key delivered", KeyState::Delivered, false, 1},
      {"key still in delivery", KeyState::Progressing, false, 0},
      {"the lane is stopped", KeyState::Delivered, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cx_.stop = stream_supervisor::StopSignal::create();
    gate_->admit = true;
    ledger_->congestion = 0;
    LaneState st(cx_, t0_);
    st_ = std::move(st);
    start(handed_au(wire::KIND_KEY, 2055), t0_);
    st_.key->state = k.key;
    const auto delta = start(handed_au(wire::KIND_DELTA, 2058), t0_);
    if (k.stopping) cx_.stop->trigger();
    ScriptedCarrier dc(true);
    dc.receipt = AbandonReceipt{9000, 4000, 0, 0, false};
    auto r = st_.settle_abandoned(cx_, cap_, dc, q_, delta, outcome_of(WritePhase::pending));
    ASSERT_TRUE(r);
    EXPECT_FALSE(st_.synced);
    EXPECT_EQ(ledger_->congestion, k.congestion);
  }
}

// A viewer that leaves stops its lane, or its session's admission is
// withdrawn, while a unit is still being written: the write is retired, which
// is no fault of the lane, and the lane asks the chain for no key.
TEST_F(HandoffTest, AWriteRetiredByTheSessionsEndIsNoFaultAndAsksNoKey) {
  enum class End : std::uint8_t { lane_stopped, admission_withdrawn };
  for (const End end : {End::lane_stopped, End::admission_withdrawn}) {
    SCOPED_TRACE(end == End::lane_stopped ? "the lane is stopped" : "the admission is withdrawn");
    cx_.stop = stream_supervisor::StopSignal::create();
    gate_->admit = true;
    gate_->requests.clear();
    LaneState st(cx_, t0_);
    st_ = std::move(st);
    const std::size_t logged_before = log_->events().size();
    ScriptedCarrier dc(true);
    dc.receipt = AbandonReceipt{137, 0, 0, 0, false};
    start(handed_au(wire::KIND_KEY, 6), t0_);
    const auto delta = start(handed_au(wire::KIND_DELTA, 7), t0_);
    if (end == End::lane_stopped) {
      cx_.stop->trigger();
    } else {
      gate_->admit = false;
    }
    auto r = st_.settle_abandoned(cx_, cap_, dc, q_, delta, outcome_of(WritePhase::pending));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(st_.synced);
    const auto events = log_->events();
    std::size_t abandoned = 0;
    for (std::size_t i = logged_before; i < events.size(); ++i) {
      EXPECT_NE(events[i].level, platform::log::Level::warn) << events[i].payload;
      abandoned += events[i].payload.starts_with("lane pending media handoff abandoned sid=0 fid=7 unit_kind=2");
    }
    EXPECT_EQ(abandoned, 1u);
    LaneObservation obs;
    obs.now = t0_ + seconds(1);
    obs.front_sendable = true;
    st_.request_key(cx_, q_, obs);
    EXPECT_TRUE(gate_->requests.empty());
  }
}

// Recorded on the data-channel page: the ICE agent moved the first viewer's
// selected pair from its IPv4 to its IPv6 candidates while the lane wrote its
// first key (fid 0, 1,104 bytes framed), and the carrier retired the key
// priced for the old route before it admitted a byte. A unit retired by a
// route move is neither the link's overload nor a fault of the lane: no
// warning and no congestion signal. The lane still loses its sync (and asks
// for a key), as for any unit lost on the way.
TEST_F(HandoffTest, AUnitRetiredByARouteMoveIsNoFaultAndNoOverload) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    bool route_moved;
    bool warned;
    std::uint64_t congestion;
  };
  const Case cases[] = {
      {"the first key, the route moved", wire::KIND_KEY, true, false, 0},
      {"a delta after a delivered key, the route moved", wire::KIND_DELTA, true, false, 0},
      {"the first key, the route stayed", wire::KIND_KEY, false, true, 0},
      {"a delta after a delivered key, the route stayed", wire::KIND_DELTA, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cx_.id.sid = 0;
    cx_.stop = stream_supervisor::StopSignal::create();
    gate_->admit = true;
    ledger_->congestion = 0;
    LaneState st(cx_, t0_);
    st_ = std::move(st);
    const std::size_t logged_before = log_->events().size();
    StartedUnit unit = start(handed_au(wire::KIND_KEY, 0), t0_);
    if (c.kind == wire::KIND_DELTA) {
      st_.key->state = KeyState::Delivered;
      unit = start(handed_au(wire::KIND_DELTA, 1), t0_);
    }
    ScriptedCarrier dc(true);
    dc.receipt = AbandonReceipt{.framed_bytes = 1104, .route_moved = c.route_moved};
    auto r = st_.settle_abandoned(cx_, cap_, dc, q_, unit, outcome_of(WritePhase::pending));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(st_.synced);
    EXPECT_EQ(ledger_->congestion, c.congestion);
    const auto events = log_->events();
    std::size_t abandoned = 0;
    std::size_t warned = 0;
    for (std::size_t i = logged_before; i < events.size(); ++i) {
      if (!events[i].payload.starts_with("lane pending media handoff abandoned sid=0")) continue;
      ++abandoned;
      warned += events[i].level == platform::log::Level::warn;
    }
    EXPECT_EQ(abandoned, 1u);
    EXPECT_EQ(warned, c.warned ? 1u : 0u);
  }
}

TEST_F(HandoffTest, SupersedingKeyWritesOffTheBacklog) {
  ScriptedCarrier wt(false);
  st_.handed = {{1, t0_, 300}, {2, t0_, 400}};
  st_.superseding = true;
  st_.carrier_over_mark = t0_;
  auto key = start(handed_au(wire::KIND_KEY, 3), t0_);
  ledger_->view.rfid = 1;
  st_.finish_handed(cx_, cap_, wt, q_, key, outcome_of(WritePhase::handed, 1017), t0_, t0_ + milliseconds(5));
  ASSERT_EQ(st_.handed.size(), 1u);  // only the key itself
  EXPECT_EQ(st_.handed.front().fid, 3u);
  EXPECT_FALSE(st_.superseding);
  EXPECT_FALSE(st_.carrier_over_mark);
  EXPECT_EQ(ledger_->write_offs, std::vector<std::uint32_t>{1});
  EXPECT_EQ(log_->count("lane backlog abandoned by a handed key and written off sid=0 fid=3 superseded_bytes=700"), 1u);
  // The key is now the lane's reference, published for recovery, and its
  // deadline is tightened.
  ASSERT_TRUE(q_.reference());
  EXPECT_EQ(q_.reference()->width, 640u);
  ASSERT_EQ(owner_->publications.size(), 1u);
  EXPECT_EQ(owner_->publications[0].timing_us[1], 3'000'000u);
  EXPECT_EQ(ledger_->handed_keys, std::vector<std::uint32_t>{3});
  EXPECT_EQ(st_.key_handed_at, t0_ + milliseconds(5));
  EXPECT_EQ(st_.key->deadline, t0_ + milliseconds(5) + seconds(8));  // no rate known yet
  EXPECT_EQ(cap_.last_key_handoff_at, t0_ + milliseconds(5));
}

TEST_F(HandoffTest, HandedListCappedAt2048) {
  ScriptedCarrier wt(false);
  start(handed_au(wire::KIND_KEY, 0), t0_);
  for (std::uint32_t fid = 1; fid <= 2049; ++fid) {
    auto d = start(handed_au(wire::KIND_DELTA, fid), t0_);
    st_.finish_handed(cx_, cap_, wt, q_, d, outcome_of(WritePhase::handed, 1), t0_, t0_);
  }
  EXPECT_EQ(st_.handed.size(), 2048u);
  EXPECT_EQ(st_.handed.front().fid, 2u);
  EXPECT_EQ(cap_.last_handoff_at, t0_);
}

TEST_F(HandoffTest, TraceBurstsOfSixLines) {
  ScriptedCarrier wt(false);
  cx_.trace_on = true;
  start(handed_au(wire::KIND_KEY, 0), t0_);
  Instant t = t0_;
  for (std::uint32_t fid = 1; fid <= 7; ++fid) {
    auto d = start(handed_au(wire::KIND_DELTA, fid), t);
    st_.finish_handed(cx_, cap_, wt, q_, d, outcome_of(WritePhase::handed, 1), t, t);
    t += milliseconds(100);
  }
  EXPECT_EQ(log_->count("lane unit handed"), 6u);
  t += milliseconds(300);
  auto d = start(handed_au(wire::KIND_DELTA, 8), t);
  st_.finish_handed(cx_, cap_, wt, q_, d, outcome_of(WritePhase::handed, 1), t, t);
  EXPECT_EQ(log_->count("lane unit handed"), 7u);
}

TEST_F(HandoffTest, OutageSensing) {
  // Without a repair handle only `outage_sensed` moves.
  ScriptedCarrier dc(true);
  dc.poll.kind = OutagePoll::Kind::pending;
  LaneObservation obs;
  obs.now = t0_ + seconds(5);
  st_.sense_outage(cx_, dc, q_, obs);
  EXPECT_TRUE(obs.outage_sensed);
  EXPECT_TRUE(gate_->requests.empty());

  // With one: the hole's repair units go to the owner, and a due request is made.
  auto repair = std::make_shared<fakes::FakeRepair>();
  repair->ident = {1, 1, 0xABCD};
  repair->needs_key = true;
  cx_.repair = repair;
  std::vector<std::uint8_t> chunk(40, 0);
  const std::uint8_t header[] = {'L', '4', 'R', '2', 0,    0,    0, 0, 0, 0, 0, 9, 0, 0,
                                 0,   0,   0,   0,   0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 7};
  std::copy(std::begin(header), std::end(header), chunk.begin());
  lane_queue::OutageHole hole;
  hole.stream = 4;
  hole.abandoned = {chunk, std::vector<std::uint8_t>(10, 0)};
  hole.abandoned_bytes = 1210;
  dc.poll = OutagePoll{OutagePoll::Kind::hole, hole};
  st_.sense_outage(cx_, dc, q_, obs);
  EXPECT_FALSE(obs.outage_sensed);
  EXPECT_EQ(owner_->abandoned_units, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{7, 0x4C345232}}));
  // The log's bytes are the abandoned messages' size, not the kept heads'.
  EXPECT_EQ(log_->count("carrier outage hole sid=0 epoch=1 stream=4 silence_ms=0 abandoned=2 bytes=1210 "), 1u);
  EXPECT_EQ(repair->holes, std::vector<std::uint32_t>{4});
  ASSERT_EQ(gate_->requests.size(), 1u);
  EXPECT_EQ(gate_->requests[0].second, lane_queue::KeyframeReason::CarrierOutage);
  EXPECT_EQ(repair->accepted_until.size(), 1u);
  EXPECT_EQ(log_->count("carrier outage recovery request sid=0 epoch=1 accepted=true"), 1u);
  // Once the outage needs no key, its pacing resets.
  repair->needs_key = false;
  st_.resync.outage_next = obs.now;
  st_.sense_outage(cx_, dc, q_, obs);
  EXPECT_FALSE(st_.resync.outage_next);
}

// On a chunks-v2 lane every abandoned message starts with the 8-byte lane
// chunk header and the repair header follows it; elsewhere the repair
// header is at the start.
TEST_F(HandoffTest, AnOutageHolesRepairHeaderIsReadWhereTheLanesGeometryPutsIt) {
  const std::uint8_t repair_header[] = {'L', '4', 'R', '2', 0,    0,    0, 0, 0, 0, 0, 9, 0, 0,
                                        0,   0,   0,   0,   0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 7};
  std::vector<std::uint8_t> bare(std::begin(repair_header), std::end(repair_header));
  std::vector<std::uint8_t> behind_chunk_header = {0, 0, 0, 1, 0, 0, 0, 3};  // unit 1, chunk 0 of 3
  behind_chunk_header.insert(behind_chunk_header.end(), bare.begin(), bare.end());
  struct Case {
    std::vector<std::uint8_t> head;
    bool chunks_v2;
    bool owner_told;
  };
  const Case cases[] = {
      {behind_chunk_header, true, true},
      {bare, true, false},
      {bare, false, true},
      {behind_chunk_header, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chunks_v2=" << c.chunks_v2 << " head=" << c.head.size());
    owner_->abandoned_units.clear();
    auto repair = std::make_shared<fakes::FakeRepair>();
    repair->ident = {1, 1, 0xABCD};
    cx_.repair = repair;
    cx_.chunks_v2 = c.chunks_v2;
    ScriptedCarrier dc(true);
    lane_queue::OutageHole hole;
    hole.stream = 4;
    hole.abandoned = {c.head};
    hole.abandoned_bytes = 16'384;
    dc.poll = OutagePoll{OutagePoll::Kind::hole, hole};
    LaneObservation obs;
    obs.now = t0_ + seconds(5);
    st_.sense_outage(cx_, dc, q_, obs);
    using Units = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    EXPECT_EQ(owner_->abandoned_units, (c.owner_told ? Units{{7, 0x4C345232}} : Units{}));
    EXPECT_EQ(repair->holes, std::vector<std::uint32_t>{4});
  }
}

}  // namespace
}  // namespace tavric_host::lane_state
