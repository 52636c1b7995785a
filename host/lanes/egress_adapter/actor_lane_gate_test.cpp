#include "host/lanes/egress_adapter/actor_lane_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/lanes/egress_adapter/testing/recording_source.h"
#include "host/lanes/lane_queue/testing/base_unit.h"
#include "host/lanes/lane_state/lane_state.h"
#include "host/lanes/lane_state/testing/lane_fixture.h"
#include "host/media/wire/lane_frame.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"

namespace tavric_host::egress_adapter {
namespace {

using fences::IngressState;
using stream_supervisor::KeyframeReason;

constexpr ids::SessionId kGateRoot{4};
constexpr ids::SessionTaskLease kGateLease{2};
constexpr std::uint32_t kGen = 3;
constexpr std::uint64_t kEpoch = 7;

std::shared_ptr<fences::SessionIngressFence> open_fence(ids::SessionId root = kGateRoot,
                                                        ids::SessionTaskLease lease = kGateLease) {
  auto fence = std::make_shared<fences::SessionIngressFence>(root, lease, ids::AuthorizationIncarnation{1},
                                                             ids::AuthorizationRevision{1});
  *fence->lock() = IngressState::Open;
  return fence;
}

// One session: its fences, its gates, the stamped source over a recording
// inner source, and a feedback book.
struct Session {
  std::shared_ptr<fences::EgressAdmissionFence> admission = fences::EgressAdmissionFence::empty();
  std::shared_ptr<fences::SessionIngressFence> ingress = open_fence();
  std::shared_ptr<feedback::SessionFeedback> book = feedback::SessionFeedback::create();
  std::shared_ptr<LaneGates> gates = std::make_shared<LaneGates>();
  std::shared_ptr<std::atomic<std::uint64_t>> stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<testing::RecordingSource> inner = std::make_shared<testing::RecordingSource>();
  StampedAuSource source{inner, gates, stamp};

  ActorLaneGate gate(std::uint32_t sid, std::shared_ptr<fences::SessionIngressFence> fence) const {
    return ActorLaneGate(
        {kGateRoot, kGateLease, ids::StreamId{sid}, ids::Generation{kGen}, ids::EgressLaneEpoch{kEpoch}}, admission,
        std::move(fence), book);
  }
  void bind(std::uint32_t sid) { gates->install(gate(sid, ingress)); }
  // The actor's admission: `sid` committed with the gate's binding, or
  // `epoch` instead; withheld or not.
  void commit(std::uint32_t sid, bool withheld, std::uint64_t epoch = kEpoch) {
    fences::LaneMap lanes{{ids::StreamId{sid}, {ids::Generation{kGen}, ids::EgressLaneEpoch{epoch}}}};
    fences::WithheldSet held;
    if (withheld) held.insert(ids::StreamId{sid});
    admission->advance(std::move(lanes), std::move(held));
  }
};

TEST(ActorLaneGate, EveryLaneTestFollowsTheFenceAndTheAdmission) {
  struct Case {
    std::string name;
    std::function<void(Session&)> setup;
    bool live;
    bool held;
    LaneDecision decision;
  };
  const std::vector<Case> cases = {
      {"admitted", [](Session& s) { s.commit(5, false); }, true, false, LaneDecision::Admitted},
      {"withheld: retained, sends nothing", [](Session& s) { s.commit(5, true); }, false, true, LaneDecision::Retained},
      {"another epoch committed", [](Session& s) { s.commit(5, false, kEpoch + 1); }, false, false,
       LaneDecision::Refused},
      {"nothing committed", [](Session&) {}, false, false, LaneDecision::Refused},
      {"session revoked", [](Session& s) { s.commit(5, false), s.ingress->revoke(); }, false, false,
       LaneDecision::Fenced},
      {"session not yet open", [](Session& s) { s.commit(5, false), *s.ingress->lock() = IngressState::Pending; },
       false, false, LaneDecision::Fenced},
  };
  for (const auto& c : cases) {
    Session s;
    c.setup(s);
    auto gate = s.gate(5, s.ingress);
    EXPECT_EQ(gate.live(), c.live) << c.name;
    EXPECT_EQ(gate.held(), c.held) << c.name;
    video_au::BaseAu unit;
    EXPECT_EQ(gate.admits(unit), c.live) << c.name;
    EXPECT_EQ(gate.admits_chroma(), c.live) << c.name;
    EXPECT_EQ(gate.chroma_fence(), c.live) << c.name;
    EXPECT_EQ(gate.native_admits(), c.live) << c.name;
    EXPECT_FALSE(gate.enhancement_held()) << c.name;
    EXPECT_EQ(gate.enhancement_release(), nullptr) << c.name;
    EXPECT_EQ(gate.decision(ids::Generation{kGen}, ids::EgressLaneEpoch{kEpoch}, s.ingress), c.decision) << c.name;
  }
}

TEST(ActorLaneGate, AFenceOfAnotherRootOrLeaseFencesTheLane) {
  struct Case {
    std::string name;
    std::shared_ptr<fences::SessionIngressFence> fence;
  };
  const Case cases[] = {
      {"no fence", nullptr},
      {"another root", open_fence(ids::SessionId{9}, kGateLease)},
      {"another lease", open_fence(kGateRoot, ids::SessionTaskLease{9})},
  };
  for (const auto& c : cases) {
    Session s;
    s.commit(5, false);
    auto gate = s.gate(5, c.fence);
    EXPECT_FALSE(gate.live()) << c.name;
    EXPECT_FALSE(gate.held()) << c.name;
    EXPECT_EQ(gate.decision(ids::Generation{kGen}, ids::EgressLaneEpoch{kEpoch}, c.fence), LaneDecision::Fenced)
        << c.name;
  }
}

TEST(ActorLaneGate, OnlyTheLanesOfStreamZeroObserveNativeRecovery) {
  Session s;
  EXPECT_TRUE(s.gate(0, s.ingress).observes_native_recovery());
  EXPECT_FALSE(s.gate(1, s.ingress).observes_native_recovery());
}

TEST(StampedAuSource, ABoundSubscriptionNeedsARetainedLaneOfThisSession) {
  struct Case {
    std::string name;
    std::function<void(Session&)> setup;
    bool subscribed;
    bool startup;       // the subscription's start-up flag as the lane sees it
    bool unit_waiting;  // the unit queued before subscribing reaches the lane
  };
  const std::vector<Case> cases = {
      {"admitted: the run's start is kept", [](Session& s) { s.bind(5), s.commit(5, false); }, true, true, true},
      {"withheld: starts at the newest unit", [](Session& s) { s.bind(5), s.commit(5, true); }, true, false, false},
      {"no gate", [](Session& s) { s.commit(5, false); }, false, false, false},
      {"lane no longer retained", [](Session& s) { s.bind(5), s.commit(5, false, kEpoch + 1); }, false, false, false},
      {"session closed", [](Session& s) { s.bind(5), s.commit(5, false), s.ingress->revoke(); }, false, false, false},
  };
  for (const auto& c : cases) {
    Session s;
    s.inner->streams[5] = {.startup = true, .unit_waiting = true, .producer = nullptr};
    c.setup(s);
    auto sub = s.source.subscribe_bound(5, 42);
    ASSERT_EQ(sub.has_value(), c.subscribed) << c.name;
    if (!sub) {
      EXPECT_TRUE(s.inner->calls.empty()) << c.name;  // the chain was not asked
      continue;
    }
    EXPECT_EQ(s.inner->calls, std::vector<std::string>{"bound 5/3"}) << c.name;  // the gate's generation
    EXPECT_EQ(sub->startup, c.startup) << c.name;
    video_au::BaseAu next;
    next.fid = 2;
    ASSERT_TRUE(s.inner->senders.back().send(next)) << c.name;
    EXPECT_EQ(sub->base.try_recv()->fid, c.unit_waiting ? 1u : 2u) << c.name;
  }
}

TEST(StampedAuSource, OnlyStreamZeroWithASeededStampTakesTheNativePath) {
  struct Case {
    std::uint32_t sid;
    std::uint64_t stamp;
    std::string call;
  };
  const Case cases[] = {
      {0, 0, "bound 0/3"},
      {0, 11, "native 0/3"},
      {2, 11, "bound 2/3"},
  };
  for (const auto& c : cases) {
    Session s;
    s.inner->streams[c.sid] = {};
    s.bind(c.sid);
    s.commit(c.sid, false);
    s.stamp->store(c.stamp);
    EXPECT_EQ(s.source.native_av1_requested(), c.stamp != 0) << c.call;
    EXPECT_EQ(s.source.subscribe_native_av1(c.sid, kGen), std::nullopt) << c.call;
    ASSERT_TRUE(s.source.subscribe_bound(c.sid, std::nullopt).has_value()) << c.call;
    EXPECT_EQ(s.inner->calls, std::vector<std::string>{c.call});
  }
}

TEST(StampedAuSource, PublishedProducersBelongToTheGateOfTheirGeneration) {
  Session s;
  EXPECT_EQ(s.source.confirm_gen(5), 0u);  // no gate: not the inner source's 99
  s.bind(5);
  s.commit(5, false);
  EXPECT_EQ(s.source.confirm_gen(5), kGen);

  auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
  auto [tx, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(1);
  stream_supervisor::AuSubscription other{std::nullopt, std::move(rx), std::nullopt, 0,       kGen + 1,
                                          false,        std::nullopt,  false,        producer};
  s.source.publish_bound(5, 1, other);
  EXPECT_FALSE(s.gates->clone(5)->bound().has_value());
  s.source.publish_bound(6, 1, other);  // no gate for the stream
  EXPECT_FALSE(s.gates->clone(6).has_value());

  stream_supervisor::AuSubscription mine = std::move(other);
  mine.gen = kGen;
  s.source.publish_bound(5, 4, mine);
  ASSERT_TRUE(s.gates->clone(5)->bound().has_value());
  EXPECT_EQ(s.gates->clone(5)->bound()->forwarder_epoch, 4u);

  s.bind(5);  // bound again: the new gate has no producer
  EXPECT_FALSE(s.gates->clone(5)->bound().has_value());
}

TEST(StampedAuSource, TheSubscriptionsProducerIsFencedByTheLane) {
  Session s;
  auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
  s.inner->streams[5] = {.startup = false, .unit_waiting = false, .producer = producer};
  s.bind(5);
  s.commit(5, false);
  ASSERT_TRUE(s.source.subscribe_bound(5, std::nullopt).has_value());
  ASSERT_TRUE(producer->admission && producer->withhold);
  EXPECT_TRUE(producer->admission());
  EXPECT_FALSE(producer->withhold());
  s.commit(5, true);
  EXPECT_FALSE(producer->admission());
  EXPECT_TRUE(producer->withhold());
  s.ingress->revoke();
  EXPECT_FALSE(producer->admission());
  EXPECT_FALSE(producer->withhold());
}

TEST(ActorLaneGate, KeyRequestsGoThroughTheBookWhileItLives) {
  struct Case {
    std::string name;
    bool bound;
    bool book_alive;
    bool can_prepare;
    bool evidence;
    bool expected;
    std::size_t prepared;
  };
  const Case cases[] = {
      {"no producer: nothing asked", false, true, true, true, false, 0},
      {"through the book, with evidence", true, true, true, true, true, 1},
      {"through the book, plain", true, true, true, false, true, 1},
      {"book gone: armed directly", true, false, true, true, true, 1},
      {"nothing to prepare", true, false, false, true, false, 1},
  };
  for (const auto& c : cases) {
    Session s;
    auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
    producer->can_prepare = c.can_prepare;
    auto gate = s.gate(5, s.ingress);
    if (c.bound) gate.set_bound(BoundProducer{2, producer});
    if (!c.book_alive) s.book.reset();
    const bool asked = c.evidence ? gate.request_keyframe_evidence(5, KeyframeReason::BaseLag, {41, 9})
                                  : gate.request_keyframe(5, KeyframeReason::BaseLag);
    EXPECT_EQ(asked, c.expected) << c.name;
    ASSERT_EQ(producer->log->prepared.size(), c.prepared) << c.name;
    if (c.prepared == 0) continue;
    EXPECT_EQ(producer->log->prepared[0], std::pair(KeyframeReason::BaseLag, true)) << c.name;
    if (!c.can_prepare) continue;
    ASSERT_EQ(producer->log->armed.size(), 1u) << c.name;
    EXPECT_EQ(producer->log->armed[0], c.evidence ? std::optional(feedback::KeyEvidence{41, 9}) : std::nullopt)
        << c.name;
  }
}

TEST(ActorLaneGate, NativeKeysNeedABoundProducer) {
  Session s;
  auto gate = s.gate(0, s.ingress);
  EXPECT_FALSE(gate.keyframe_pending());
  EXPECT_EQ(gate.prepare_keyframe(KeyframeReason::NativeLag), nullptr);
  EXPECT_FALSE(gate.request_native_keyframe(KeyframeReason::NativeLag));

  auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
  producer->pending = true;
  gate.set_bound(BoundProducer{1, producer});
  EXPECT_TRUE(gate.keyframe_pending());
  EXPECT_TRUE(gate.request_native_keyframe(KeyframeReason::NativeLag));
  producer->arm_answer = false;
  EXPECT_FALSE(gate.request_native_keyframe(KeyframeReason::NativeLag));
  EXPECT_EQ(producer->log->armed.size(), 2u);
}

TEST(ActorLaneGate, OnlyStreamZeroArmsANativeRecovery) {
  const recovery_publication::NativeReceipt receipt(recovery_publication::NativeReceiptState{.serial = 7});
  struct Case {
    const char* name;
    std::uint32_t sid;
    bool bound;
    bool can_prepare;
    bool answers;
    std::size_t armed_native;
  };
  const Case cases[] = {
      {"stream 0 arms and answers the receipt", 0, true, true, true, 1},
      {"stream 0, nothing bound", 0, false, true, true, 0},
      {"stream 0, nothing to prepare", 0, true, false, true, 0},
      {"stream 0, the chain refuses", 0, true, true, false, 1},
      {"another stream never asks", 3, true, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
    producer->can_prepare = c.can_prepare;
    if (c.answers) producer->native = feedback::ArmedNativeKey{.receipt = receipt, .is_current = [] { return true; }};
    auto gate = s.gate(c.sid, s.ingress);
    if (c.bound) gate.set_bound(BoundProducer{1, producer});
    auto armed = gate.arm_native_recovery(KeyframeReason::NativeClientRequest);
    EXPECT_EQ(producer->log->armed_native, c.armed_native);
    const bool expect_armed = c.armed_native == 1 && c.answers;
    ASSERT_EQ(armed.has_value(), expect_armed);
    if (!armed) continue;
    EXPECT_TRUE(armed->receipt.same(receipt));
    EXPECT_EQ(producer->log->prepared.at(0), std::pair(KeyframeReason::NativeClientRequest, true));
    EXPECT_TRUE(producer->log->armed.empty());  // not armed as an ordinary key as well
  }
}

// A forwarder lane over the actor's gate of stream 5: the lane asks the gate
// before it takes each unit, so the actor withholding the stream stops it
// without unbinding it, and showing it again resumes it from a fresh key.
class WithheldLane : public lane_state::testing::LaneFixture {
 protected:
  void SetUp() override {
    LaneFixture::SetUp();
    auto gate = std::make_shared<ActorLaneGate>(s_.gate(5, s_.ingress));
    gate->set_bound(BoundProducer{1, producer_});
    cx_.gate = gate;
    cx_.id = {5, 1};
    s_.commit(5, false);
  }
  // One pass of the lane up to the start of its front unit, as the lane loop runs it.
  std::optional<lane_state::StartedUnit> pass(std::uint8_t kind, std::uint32_t fid) {
    now_ += std::chrono::milliseconds(16);
    EXPECT_TRUE(q_.ingest_base_au(lane_queue::testing::base_unit(kind, fid, 100), 0, true, ledger_.get(), now_));
    lane_state::LaneObservation obs;
    obs.view = ledger_->view;
    obs.now = now_;
    st_.observe_view(obs);
    st_.judge_key(cx_, q_, obs);
    st_.trim_queue(cx_, q_, false, obs);
    st_.request_key(cx_, q_, obs);
    if (!obs.front_sendable || q_.empty()) return std::nullopt;
    return st_.begin_unit(cx_, q_, *q_.pop_front(), now_);
  }
  std::size_t keys_asked() const { return producer_->log->prepared.size(); }

  Session s_;
  std::shared_ptr<feedback::testing::FakeKeyProducer> producer_ =
      std::make_shared<feedback::testing::FakeKeyProducer>();
  lane_state::Instant now_ = lane_state::Instant{} + std::chrono::seconds(1000);
  lane_queue::LaneQueue q_{owner_, 1, 1};
  lane_state::LaneState st_{cx_, now_};
};

TEST_F(WithheldLane, TakesNoUnitWhileWithheldAndResumesFromAKey) {
  auto first = pass(wire::KIND_KEY, 1);
  ASSERT_TRUE(first && first->began_key);
  ASSERT_TRUE(pass(wire::KIND_DELTA, 2));
  ledger_->view.dfid = 2;  // the viewer decoded both

  s_.commit(5, /*withheld=*/true);
  EXPECT_FALSE(pass(wire::KIND_DELTA, 3)) << "a withheld lane takes no new unit";
  EXPECT_FALSE(st_.synced);
  EXPECT_FALSE(pass(wire::KIND_KEY, 4)) << "not even a key";
  EXPECT_FALSE(pass(wire::KIND_DELTA, 5));
  EXPECT_EQ(keys_asked(), 0u) << "nobody sees it: no key is asked for";

  s_.commit(5, /*withheld=*/false);
  now_ += std::chrono::seconds(1);  // past the lane's key-request pacing
  EXPECT_FALSE(pass(wire::KIND_DELTA, 6)) << "a delta cannot restart a lane that lost its units";
  EXPECT_EQ(keys_asked(), 1u) << "the lane asks for a key as soon as it may send again";
  auto resumed = pass(wire::KIND_KEY, 7);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->began_key);
  EXPECT_TRUE(st_.synced);
}

}  // namespace
}  // namespace tavric_host::egress_adapter
