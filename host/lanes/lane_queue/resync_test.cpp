#include "host/lanes/lane_queue/resync.h"

#include <gtest/gtest.h>

#include "host/lanes/lane_queue/lane_cx.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/media/wire/lane_frame.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"

namespace tavric_host::lane_queue {
namespace {

using platform::runtime::Duration;
using platform::runtime::Instant;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ResyncTest : public ::testing::Test {
 protected:
  testing::FakeGate gate_;
  Instant t0_ = Instant{} + seconds(100);
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

TEST(RepairKeyCeiling, Table) {
  struct Case {
    const char* env;
    std::uint32_t failures;
    Duration ceiling;
  };
  const Case cases[] = {
      {nullptr, 0, seconds(4)},
      {nullptr, 1, seconds(4)},
      {nullptr, 2, seconds(8)},
      {nullptr, 3, seconds(16)},
      {nullptr, 9, seconds(16)},
      {"0", 5, seconds(4)},
      {"+60000", 5, seconds(60)},
      {"60000", 40, seconds(60)},
      {"abc", 3, seconds(16)},
      {"12345678901234567", 3, seconds(16)},  // seventeen digits: the default
      {"9999999999999999", 40, seconds(4) * (1 << 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.env ? c.env : "unset") << " n=" << c.failures);
    platform::env::ScopedVar v("TAVRIC_REPAIR_KEY_CAP_MS", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    EXPECT_EQ(repair_key_ceiling(c.failures, repair_key_cap_max()), c.ceiling);
  }
}

TEST_F(ResyncTest, BackOffDoublesAfterFirstUnsettledRequest) {
  Resync r(t0_);
  // The lane's creation counts as the last request: nothing before 500 ms.
  EXPECT_FALSE(r.request_reason_evidence(gate_, 0, "startup", t0_ + milliseconds(499), KeyframeReason::BaseLag, {}));
  EXPECT_TRUE(gate_.requests.empty());
  Instant t = t0_ + milliseconds(500);
  const Duration expected[] = {milliseconds(500), seconds(1), seconds(2), seconds(4), seconds(4)};
  for (Duration want : expected) {
    ASSERT_TRUE(r.request_reason_evidence(gate_, 0, "resync", t, KeyframeReason::BaseLag, {}));
    EXPECT_EQ(r.back_off, want);
    EXPECT_TRUE(r.requested);
    t += r.back_off;
  }
  EXPECT_EQ(log_->count("secondary lane resync keyframe requested"), 5u);
}

TEST_F(ResyncTest, FailuresRaiseTheCeilingTo16s) {
  Resync r(t0_);
  r.settled = false;
  for (int i = 0; i < 3; ++i) r.note_key_failed();
  Instant t = t0_;
  for (int i = 0; i < 8; ++i) {
    t += r.back_off;
    ASSERT_TRUE(r.request_reason_evidence(gate_, 0, "resync", t, KeyframeReason::FullKeyDecodeFailed, {}));
  }
  EXPECT_EQ(r.back_off, seconds(16));
  EXPECT_EQ(log_->count("resync repair-key failure rate cap engaged"), 3u);
  r.settle();
  EXPECT_EQ(r.back_off, milliseconds(500));
  EXPECT_EQ(r.consecutive_failures, 0u);
  EXPECT_TRUE(r.settled);
}

TEST_F(ResyncTest, RefusalSpacingAndOutagePacing) {
  Resync r(t0_);
  gate_.accept = false;
  ASSERT_FALSE(r.request_reason_evidence(gate_, 0, "resync", t0_ + seconds(1), KeyframeReason::BaseLag, {}));
  EXPECT_EQ(r.last_refused, t0_ + seconds(1));
  // 100 ms after a refusal: no call to the gate.
  EXPECT_FALSE(r.request_reason_evidence(gate_, 0, "resync", t0_ + milliseconds(1100), KeyframeReason::BaseLag, {}));
  EXPECT_EQ(gate_.requests.size(), 1u);
  ASSERT_FALSE(r.request_reason_evidence(gate_, 0, "resync", t0_ + milliseconds(1250), KeyframeReason::BaseLag, {}));
  EXPECT_EQ(gate_.requests.size(), 2u);

  // Refused outage requests back off 250 ms, 500 ms, ... up to 4 s.
  Resync o(t0_);
  Instant t = t0_ + seconds(1);
  const Duration spacing[] = {milliseconds(250), milliseconds(500), seconds(1), seconds(2), seconds(4), seconds(4)};
  for (Duration d : spacing) {
    ASSERT_FALSE(o.request_reason_evidence(gate_, 0, "carrier-outage", t, KeyframeReason::CarrierOutage, {}));
    EXPECT_EQ(o.outage_next, t + d);
    EXPECT_FALSE(o.request_reason_evidence(gate_, 0, "carrier-outage", t + d - milliseconds(1),
                                           KeyframeReason::CarrierOutage, {}));
    t += d;
  }
  EXPECT_FALSE(o.last_refused.has_value());
  gate_.accept = true;
  ASSERT_TRUE(o.request_reason_evidence(gate_, 0, "carrier-outage", t, KeyframeReason::CarrierOutage, {}));
  EXPECT_FALSE(o.outage_next.has_value());
  EXPECT_EQ(o.outage_back_off, milliseconds(250));
}

// A refused request is retried no sooner than 250 ms later, and no later.
TEST_F(ResyncTest, RefusalSpacingIs250ms) {
  struct Case {
    Duration after;
    bool asks_the_gate;
  };
  const Case cases[] = {{milliseconds(249), false}, {milliseconds(250), true}, {milliseconds(251), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.after.count() << " ns after the refusal");
    testing::FakeGate gate;
    gate.accept = false;
    Resync r(t0_);
    const Instant refused = t0_ + seconds(1);  // past the initial back-off
    ASSERT_FALSE(r.request_reason_evidence(gate, 0, "resync", refused, KeyframeReason::BaseLag, {}));
    EXPECT_EQ(r.next_request_at(refused, KeyframeReason::BaseLag), refused + milliseconds(250));
    gate.accept = true;
    EXPECT_EQ(r.request_reason_evidence(gate, 0, "resync", refused + c.after, KeyframeReason::BaseLag, {}),
              c.asks_the_gate);
    EXPECT_EQ(gate.requests.size(), c.asks_the_gate ? 2u : 1u);
  }
}

TEST_F(ResyncTest, LoseSyncMarksHostDamageAfterInit) {
  Resync r(t0_);
  bool synced = true;
  r.lose_sync(synced, false, {2, 5}, std::nullopt, "queue-limit", DiscardRange::one(9));
  EXPECT_FALSE(synced);
  EXPECT_FALSE(r.host_damage);
  r.lose_sync(synced, true, {2, 5}, KeyTrack{t0_, 9, KeyState::Failed}, "key-decode-deadline", {});
  EXPECT_TRUE(r.host_damage);
  const auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 2u) << lines[0];
  EXPECT_NE(lines[0].find("path=\"queue-limit\""), std::string::npos);
  EXPECT_NE(lines[0].find("discarded_fid_from=9"), std::string::npos);
  EXPECT_NE(lines[1].find("key=\"(9, Failed)\""), std::string::npos);
}

video_au::BaseAu key_unit(std::uint32_t fid, std::uint64_t gen) {
  video_au::BaseAu au;
  au.kind = wire::KIND_KEY;
  au.fid = fid;
  au.src_gen = gen;
  return au;
}

TEST_F(ResyncTest, KeyUndeliverablePreconditions) {
  auto feedback = std::make_shared<testing::FakeFeedback>();
  auto repair = std::make_shared<testing::FakeRepair>();
  repair->ident = {5, 3, 0};
  auto gate = std::make_shared<testing::FakeGate>();
  LaneCx cx;
  cx.id = {0, 5};
  cx.stop = stream_supervisor::StopSignal::create();
  cx.gate = gate;
  cx.feedback = feedback;
  cx.repair = repair;

  struct Case {
    const char* name;
    std::uint64_t gen;
    std::uint32_t sid;
    bool admit;
    bool forced;
    bool reported;
  };
  const Case cases[] = {
      {"primary, admitted", 3, 0, true, false, true},      {"secondary stream", 3, 1, true, false, false},
      {"secondary stream forced", 3, 1, true, true, true}, {"other generation", 4, 0, true, true, false},
      {"gate refuses", 3, 0, false, false, false},         {"gate refuses, forced", 3, 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feedback->undeliverable.clear();
    cx.id.sid = c.sid;
    gate->admit = c.admit;
    cx.key_undeliverable(11, key_unit(11, c.gen), "retry-decode-deadline", c.forced);
    EXPECT_EQ(feedback->undeliverable.size(), c.reported ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavric_host::lane_queue
