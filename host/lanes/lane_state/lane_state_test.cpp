#include "host/lanes/lane_state/lane_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/lanes/lane_queue/testing/base_unit.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/lanes/lane_state/testing/lane_fixture.h"
#include "host/media/wire/lane_frame.h"

namespace tavric_host::lane_state {
namespace {

using lane_queue::KeyframeReason;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
namespace fakes = lane_queue::testing;

video_au::BaseAu unit(std::uint8_t kind, std::uint32_t fid, std::size_t bytes = 100) {
  return fakes::base_unit(kind, fid, bytes);
}

class LaneStateTest : public testing::LaneFixture {
 protected:
  void push(const video_au::BaseAu& au, Instant at) { ASSERT_TRUE(q_.ingest_base_au(au, 0, true, ledger_.get(), at)); }

  LaneObservation observe(Instant now) {
    LaneObservation obs;
    obs.view = ledger_->view;
    obs.now = now;
    return obs;
  }

  // One pass up to the start of the front unit.
  std::optional<StartedUnit> pass(Instant now, bool closed = false) {
    auto obs = observe(now);
    st_.observe_view(obs);
    st_.judge_key(cx_, q_, obs);
    st_.trim_queue(cx_, q_, closed, obs);
    st_.request_key(cx_, q_, obs);
    last_obs_ = obs;
    if (!obs.front_sendable || q_.empty()) return std::nullopt;
    return st_.begin_unit(cx_, q_, *q_.pop_front(), now);
  }

  Instant t0_ = Instant{} + seconds(1000);
  LaneQueue q_{owner_, 1, 1};
  LaneState st_{cx_, t0_};
  LaneObservation last_obs_;
};

TEST_F(LaneStateTest, KeyWithoutAcknowledgementFailsAt15s) {
  push(unit(wire::KIND_KEY, 10), t0_);
  auto started = pass(t0_);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->began_key);
  EXPECT_TRUE(st_.synced);
  EXPECT_TRUE(*kid_.key_pending());
  EXPECT_EQ(ledger_->key_in_delivery, 10u);

  pass(t0_ + seconds(15) - nanoseconds(1));
  EXPECT_EQ(st_.key->state, KeyState::Progressing);
  EXPECT_TRUE(last_obs_.key_outstanding);
  pass(t0_ + seconds(15));
  EXPECT_EQ(st_.key->state, KeyState::Failed);
  EXPECT_FALSE(st_.synced);
  EXPECT_TRUE(st_.resync.full_key_failed);
  EXPECT_EQ(st_.resync.consecutive_failures, 1u);
  EXPECT_FALSE(*kid_.key_pending());
  EXPECT_EQ(log_->count("lane key not decoded by its deadline — failed"), 1u);
  EXPECT_EQ(log_->count("lane forwarding lost sync sid=0 epoch=1 path=\"key-decode-deadline\""), 1u);
}

TEST(HandoffAllowance, Table) {
  struct Case {
    std::uint64_t bytes;
    double rate;
    Duration allowance;
  };
  const Case cases[] = {
      {100'000, 1'000'000.0, milliseconds(1200)},  // 1 s + 2 × 0.1 s
      {100'000, 1.0, seconds(8)},                  // no usable rate
      {100'000, 0.0, seconds(8)},
      {10'000'000, 1'000'000.0, seconds(8)},  // capped
      {0, 1'000'000.0, seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(std::chrono::round<milliseconds>(LaneState::handoff_allowance(c.bytes, c.rate)), c.allowance);
  }
}

TEST_F(LaneStateTest, HandedKeyMustDecodeWithinRateAllowance) {
  push(unit(wire::KIND_KEY, 10, 100'000), t0_);
  ASSERT_TRUE(pass(t0_));
  const Instant handed = t0_ + milliseconds(300);
  st_.key_handed_off(10, 100'000, handed, 1'000'000.0);
  EXPECT_EQ(std::chrono::round<milliseconds>(st_.key->deadline - handed), milliseconds(1200));
  // A later hand-off never pushes the deadline past 15 s.
  st_.key_handed_off(10, 100'000, t0_ + seconds(14), 1.0);
  EXPECT_EQ(std::chrono::round<milliseconds>(st_.key->deadline - handed), milliseconds(1200));
  pass(handed + milliseconds(1199));
  EXPECT_EQ(st_.key->state, KeyState::Progressing);
  pass(handed + milliseconds(1201));
  EXPECT_EQ(st_.key->state, KeyState::Failed);

  LaneState late(cx_, t0_);
  late.key = KeyTrack{t0_ + seconds(15), 4, KeyState::Progressing};
  late.key_handed_off(4, 100'000, t0_ + seconds(14), 0.5);
  EXPECT_EQ(late.key->deadline, t0_ + seconds(15));
}

TEST_F(LaneStateTest, DecodedFidDeliversKey) {
  push(unit(wire::KIND_KEY, 10), t0_);
  ASSERT_TRUE(pass(t0_));
  ledger_->view.dfid = 9;
  pass(t0_ + milliseconds(10));
  EXPECT_EQ(st_.key->state, KeyState::Progressing);
  ledger_->view.dfid = 10;
  pass(t0_ + milliseconds(20));
  EXPECT_EQ(st_.key->state, KeyState::Delivered);
  EXPECT_FALSE(*kid_.key_pending());
}

TEST_F(LaneStateTest, RepairRefusalAndDecoderReplacementFailTheKey) {
  auto repair = std::make_shared<fakes::FakeRepair>();
  cx_.repair = repair;
  push(unit(wire::KIND_KEY, 10), t0_);
  ASSERT_TRUE(pass(t0_));
  repair->failed_fid = 10;
  pass(t0_ + milliseconds(5));
  EXPECT_EQ(st_.key->state, KeyState::Failed);
  EXPECT_TRUE(last_obs_.key_refused);
  EXPECT_EQ(repair->results.back(), std::make_pair(10u, false));
  EXPECT_EQ(log_->count("lane Full key failed after repair refusal; replacement admitted"), 1u);

  push(unit(wire::KIND_KEY, 20), t0_ + milliseconds(6));
  ASSERT_TRUE(pass(t0_ + milliseconds(6)));
  ledger_->view.replaced_fid = 20;
  pass(t0_ + milliseconds(7));
  EXPECT_EQ(st_.key->state, KeyState::Failed);
  EXPECT_EQ(log_->count("lane forwarding lost sync sid=0 epoch=1 path=\"key-decoder-rebuilt\""), 1u);
}

TEST_F(LaneStateTest, OwedKeysReportedInDeadlineOrderNeverTwice) {
  auto feedback = std::make_shared<fakes::FakeFeedback>();
  auto repair = std::make_shared<fakes::FakeRepair>();
  repair->ident = {1, 1, 0};
  cx_.feedback = feedback;
  cx_.repair = repair;
  const auto key = [&](std::uint32_t fid, Duration due) {
    return OwedKey{KeyTrack{t0_ + due, fid, KeyState::Progressing}, unit(wire::KIND_KEY, fid)};
  };
  // `reported` present and different from both: both reported, earliest deadline first.
  st_.reported = 1;
  st_.owed = {key(7, seconds(2)), key(5, seconds(1))};
  st_.poll_owed(cx_, std::nullopt, t0_ + seconds(3), std::nullopt);
  EXPECT_EQ(feedback->undeliverable, (std::vector<std::uint32_t>{5, 7}));
  EXPECT_EQ(st_.reported, 7u);

  // Absent: the first is absorbed, only the later one reported.
  feedback->undeliverable.clear();
  st_.reported.reset();
  st_.owed = {key(7, seconds(2)), key(5, seconds(1))};
  st_.poll_owed(cx_, std::nullopt, t0_ + seconds(3), std::nullopt);
  EXPECT_EQ(feedback->undeliverable, (std::vector<std::uint32_t>{7}));

  // The same fid is never reported twice in a row; decoding past it clears it.
  feedback->undeliverable.clear();
  st_.owed = {key(7, seconds(1))};
  st_.poll_owed(cx_, std::nullopt, t0_ + seconds(3), std::nullopt);
  EXPECT_TRUE(feedback->undeliverable.empty());
  st_.owed = {key(9, seconds(1)), key(8, seconds(5))};
  st_.poll_owed(cx_, 8, t0_ + seconds(3), std::nullopt);
  EXPECT_EQ(feedback->undeliverable, (std::vector<std::uint32_t>{}));  // 8 decoded; 9 absorbed
  EXPECT_TRUE(st_.owed.empty());
}

// Recorded at a 1 Mbit/s cap on the data-channel page with Sharp text on: the
// keys handed in the first second of the cap got a decode allowance of about
// 1 s from the rate before it, missed it, and the second of them was failed
// in the recovery service, which told the viewer to start over 4 s into the
// cap while a replacement key was on its way. A late key is left to the
// service's own deadline; a key whose hand-off was abandoned still fails.
TEST_F(LaneStateTest, LateKeysAreLeftToTheRecoveryServicesDeadline) {
  struct Recording final : lane_queue::RecoveryService {
    void fail(std::uint32_t fid, std::uint64_t, bool, std::uint64_t) override { failed.push_back(fid); }
    bool note(const video_au::BaseAu&, std::uint64_t, Instant) override { return true; }
    std::vector<std::uint32_t> failed;
  };
  auto service = std::make_shared<Recording>();
  cx_.recovery_service = service;
  const auto key = [&](std::uint32_t fid, Duration due) {
    return OwedKey{KeyTrack{t0_ + due, fid, KeyState::Progressing}, unit(wire::KIND_KEY, fid)};
  };
  st_.reported = 1;
  st_.owed = {key(7, seconds(2)), key(5, seconds(1))};
  st_.poll_owed(cx_, std::nullopt, t0_ + seconds(3), OwedKey{key(9, seconds(3))});
  EXPECT_TRUE(service->failed.empty());
  EXPECT_EQ(st_.reported, 9u);

  cx_.key_undeliverable(11, unit(wire::KIND_KEY, 11), std::nullopt, true);
  EXPECT_EQ(service->failed, (std::vector<std::uint32_t>{11}));
}

TEST_F(LaneStateTest, FreshQueueDiscardsOnlyPastOneSecondAndSignalsCongestion) {
  for (const auto& [age, kept] : {std::pair{milliseconds(1000), true}, std::pair{milliseconds(1001), false}}) {
    SCOPED_TRACE(age.count());
    LaneQueue q(owner_, 1, 1);
    LaneState st(cx_, t0_);
    st.synced = true;
    ASSERT_TRUE(q.ingest_base_au(unit(wire::KIND_DELTA, 3), 0, false, nullptr, t0_));
    auto obs = observe(t0_ + age);
    st.trim_queue(cx_, q, false, obs);
    EXPECT_EQ(q.size(), kept ? 1u : 0u);
    EXPECT_EQ(st.synced, kept);
  }
  EXPECT_EQ(ledger_->discarded, 1u);
  EXPECT_EQ(ledger_->congestion, 1u) << "a stale queue is an overload signal for the link tick";
  EXPECT_EQ(log_->count("lane forwarding lost sync sid=0 epoch=1 path=\"fresh-queue\""), 1u);
}

TEST_F(LaneStateTest, UnsyncedDropsDeltasAheadOfKeyAndLogsAdmissionChanges) {
  push(unit(wire::KIND_DELTA, 1), t0_);
  push(unit(wire::KIND_DELTA, 2), t0_);
  push(unit(wire::KIND_DELTA, 3), t0_);
  gate_->admit = false;
  auto obs = observe(t0_);
  st_.trim_queue(cx_, q_, false, obs);
  EXPECT_TRUE(q_.empty());
  EXPECT_EQ(owner_->discards.size(), 3u);
  EXPECT_EQ(gate_->admits_calls, 3);
  EXPECT_EQ(log_->count("lane admission refused before the first handed key"), 1u);
  gate_->admit = true;
  push(unit(wire::KIND_DELTA, 4), t0_);
  push(unit(wire::KIND_KEY, 5), t0_);
  st_.trim_queue(cx_, q_, false, obs);
  EXPECT_EQ(q_.size(), 1u);
  EXPECT_EQ(q_.front().au.fid, 5u);
  EXPECT_EQ(log_->count("lane admission refused before the first handed key"), 2u);
}

TEST_F(LaneStateTest, DeltaBeforeKeyIsDroppedWhileSynced) {
  st_.synced = true;
  push(unit(wire::KIND_DELTA, 1), t0_);
  push(unit(wire::KIND_KEY, 2), t0_);
  push(unit(wire::KIND_DELTA, 3), t0_);
  auto obs = observe(t0_);
  st_.trim_queue(cx_, q_, false, obs);
  ASSERT_EQ(q_.size(), 2u);
  EXPECT_EQ(q_.front().au.fid, 2u);
  EXPECT_EQ(owner_->discards.size(), 1u);
  EXPECT_TRUE(obs.front_sendable);
}

TEST_F(LaneStateTest, SupersedingLetsOnlyAKeyPastACarrierBacklog) {
  struct Case {
    std::uint8_t kind;
    bool superseding;
    bool sendable;
  };
  const Case cases[] = {{wire::KIND_KEY, true, true}, {wire::KIND_DELTA, true, false}, {wire::KIND_KEY, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    LaneQueue q;
    LaneState st(cx_, t0_);
    st.synced = true;
    st.superseding = c.superseding;
    ASSERT_TRUE(q.ingest_base_au(unit(c.kind, 1), 0, false, nullptr, t0_));
    auto obs = observe(t0_);
    obs.carrier_over = true;
    st.trim_queue(cx_, q, false, obs);
    EXPECT_EQ(obs.front_sendable, c.sendable);
  }
}

TEST_F(LaneStateTest, InitOnlyWhenDecoderConfigurationChanges) {
  push(unit(wire::KIND_KEY, 1), t0_);
  auto first = pass(t0_);
  ASSERT_TRUE(first && first->init);
  const std::string json(first->init->begin() + 5, first->init->end());
  EXPECT_EQ(json, R"({"role":"base","codec":"avc1.640033","codedWidth":1920,"codedHeight":1080,"b3":true,)"
                  R"("chroma444":false,"sid":0,"epoch":1})");
  EXPECT_TRUE(st_.init_sent);
  push(unit(wire::KIND_KEY, 2), t0_);
  auto same = pass(t0_ + milliseconds(1));
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->init);
  auto bigger = unit(wire::KIND_KEY, 3);
  bigger.width = 2560;
  push(bigger, t0_);
  auto changed = pass(t0_ + milliseconds(2));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->init);
  // The replaced, still progressing keys are owed.
  EXPECT_EQ(st_.owed.size(), 2u);
}

TEST_F(LaneStateTest, AdmissionWithheldDropsUnitAndLosesSync) {
  push(unit(wire::KIND_KEY, 1), t0_);
  auto obs = observe(t0_);
  st_.trim_queue(cx_, q_, false, obs);
  gate_->admit = false;
  EXPECT_FALSE(st_.begin_unit(cx_, q_, *q_.pop_front(), t0_));
  EXPECT_TRUE(st_.admission_refused);
  EXPECT_FALSE(st_.synced);
  // While the gate withholds, the lane asks for no key.
  st_.request_key(cx_, q_, obs);
  EXPECT_TRUE(gate_->requests.empty());
}

TEST_F(LaneStateTest, KeyRequestReasonTable) {
  struct Case {
    const char* name;
    bool init_sent;
    bool full_key_failed;
    bool host_damage;
    KeyframeReason reason;
  };
  const Case cases[] = {
      {"startup", false, false, false, KeyframeReason::BaseLag},
      {"failed full key", true, true, true, KeyframeReason::FullKeyDecodeFailed},
      {"host damage", true, false, true, KeyframeReason::HostLaneDamage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_->requests.clear();
    LaneState st(cx_, t0_);
    st.init_sent = c.init_sent;
    st.resync.full_key_failed = c.full_key_failed;
    st.resync.host_damage = c.host_damage;
    LaneQueue q;
    auto obs = observe(t0_ + seconds(1));
    obs.front_sendable = true;
    st.request_key(cx_, q, obs);
    ASSERT_EQ(gate_->requests.size(), 1u);
    EXPECT_EQ(gate_->requests[0].second, c.reason);
    EXPECT_TRUE(obs.resync_wait);
  }
  // A data-channel lane before its INIT leaves the start-up key to the chain
  // until a unit that is not a current key arrived.
  gate_->requests.clear();
  bool mark = false;
  cx_.data_channel = true;
  cx_.source_gen_mark = &mark;
  LaneState st(cx_, t0_);
  LaneQueue q;
  auto obs = observe(t0_ + seconds(1));
  obs.front_sendable = true;
  st.request_key(cx_, q, obs);
  EXPECT_TRUE(gate_->requests.empty());
  mark = true;
  st.request_key(cx_, q, obs);
  ASSERT_EQ(gate_->requests.size(), 1u);
  EXPECT_EQ(gate_->requests[0].second, KeyframeReason::SubscriberJoin);
}

TEST_F(LaneStateTest, AcknowledgedBytesGiveDeliveryRate) {
  st_.handed = {{1, t0_, 500'000}, {2, t0_ + milliseconds(100), 500'000}, {3, t0_ + milliseconds(200), 10}};
  ledger_->view.rfid = 2;
  auto obs = observe(t0_ + milliseconds(500));
  st_.observe_view(obs);
  EXPECT_EQ(st_.handed.size(), 1u);
  EXPECT_DOUBLE_EQ(obs.rate, 2'000'000.0);  // 1 MB over the 0.5 s since the first hand-off
  // Samples older than a second leave the rate.
  ledger_->view.rfid.reset();
  auto later = observe(t0_ + seconds(2));
  st_.observe_view(later);
  EXPECT_EQ(later.rate, 0.0);
  EXPECT_TRUE(st_.acks.empty());
}

TEST_F(LaneStateTest, CarrierResetsReleaseHandedUnits) {
  auto feedback = std::make_shared<fakes::FakeFeedback>();
  cx_.feedback = feedback;
  st_.handed = {{1, t0_, 100}, {2, t0_, 200}, {3, t0_, 300}};
  feedback->resets = {2, 9, 3};
  st_.drain_carrier_resets(cx_);
  EXPECT_EQ(st_.handed.size(), 1u);
  EXPECT_EQ(ledger_->written_off, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{2, 200}, {3, 300}}));
  EXPECT_EQ(log_->count("carrier frame-stream resets released sid=0 reset_units=2 reset_bytes=500"), 1u);
}

}  // namespace
}  // namespace tavric_host::lane_state
