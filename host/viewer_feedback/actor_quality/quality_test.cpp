/*
 * Drives the quality port through a real owner and handle, with hand-published actor projections
 * and, in nearly every test, a fake allocator slot. The usual path is reserve, attach, publish a
 * policy, reconcile a request that matches it, then install lanes that the admission fence also
 * knows. Tests then change one input and check whether the reply was answered or dropped, and
 * whether a claim or fence taken earlier still holds. The session fixture owns the channels,
 * fences and registration, so a test ends a lifetime simply by dropping or replacing a member.
 */
#include "host/viewer_feedback/actor_quality/quality.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/testing/panic_capture.h"

namespace tavric_host::actor_quality {
namespace {

using handles::EgressAdmissionFence;
using handles::IngressState;
using handles::SessionIngressFence;
using Outcome = dispatch::QualityReconcileOutcome;

// Fences, projections and requests share these identities unless a test overrides one. Mismatch
// cases use neighbouring values: root 8, lease 4, generation 6.
constexpr ids::SessionId kRoot{7};
constexpr ids::SessionTaskLease kLease{3};
constexpr ids::AuthorityEpoch kGen{5};

// Each call builds a separate fence, so a test can revoke the one in a request while the one given
// to attach stays open.
std::shared_ptr<SessionIngressFence> open_fence(ids::SessionId root = kRoot, ids::SessionTaskLease lease = kLease) {
  auto fence = std::make_shared<SessionIngressFence>(root, lease, ids::AuthorizationIncarnation{1},
                                                     ids::AuthorizationRevision{1});
  *fence->lock() = IngressState::Open;
  return fence;
}

// Records binds and forgets; a second bind fails as the allocator's slot does.
struct FakeSlot final : AllocatorSlot {
  std::expected<std::uint64_t, std::string> bind(std::shared_ptr<const ladder_alloc::PolicyState> policy) override {
    // The check comes before the move, so a refused bind leaves the first policy in place.
    if (bound) return std::unexpected(std::string("allocator policy already bound"));
    bound = std::move(policy);
    return key;
  }
  void forget(std::uint64_t k) override { forgotten.push_back(k); }
  // Returned by bind and expected back in `forgotten` once the registration is dropped.
  std::uint64_t key = 41;
  std::shared_ptr<const ladder_alloc::PolicyState> bound;
  std::vector<std::uint64_t> forgotten;
};

// The actor's four projections, published for kRoot as controller.
struct Actor {
  // The senders are kept as members because a channel whose sender is gone counts as closed, which
  // ends the fences that watch it.
  watch::Sender<std::optional<publication::FeedbackEligibility>> eligibility;
  watch::Sender<std::optional<publication::QualityPolicy>> policy;
  watch::Sender<std::optional<publication::Subscription>> subscriptions;
  watch::Sender<std::optional<publication::RoleSnapshot>> role;
  // Attach receives a copy of these receivers, so the same set can serve several attach calls in
  // one test.
  Projections rx;

  static Actor make() {
    auto [e_tx, e_rx] = watch::channel<std::optional<publication::FeedbackEligibility>>(
        publication::FeedbackEligibility{kRoot, true, kGen});
    // Policy starts empty while the other three projections already carry values, so a test
    // without a decision lacks nothing else.
    auto [p_tx, p_rx] = watch::channel<std::optional<publication::QualityPolicy>>(std::nullopt);
    auto [s_tx, s_rx] = watch::channel<std::optional<publication::Subscription>>(
        publication::Subscription{kRoot, {ids::StreamId{0}, ids::StreamId{1}}, ids::SubscriptionGeneration{1}});
    auto [r_tx, r_rx] =
        watch::channel<std::optional<publication::RoleSnapshot>>(publication::RoleSnapshot{kRoot, true, kGen});
    return Actor{std::move(e_tx), std::move(p_tx), std::move(s_tx), std::move(r_tx),
                 Projections{std::move(e_rx), std::move(p_rx), std::move(s_rx), std::move(r_rx)}};
  }

  // Only publishes. Nothing is installed until a reconcile request with the same revision,
  // generation and focus follows. Sending identical contents still counts as a change: decide(1)
  // after decide(1) ends an allocation fence taken in between.
  void decide(std::uint64_t revision, std::optional<std::uint32_t> focus = std::nullopt) {
    policy.send(publication::QualityPolicy{kRoot, focus ? std::optional(ids::StreamId{*focus}) : std::nullopt,
                                           ids::QualityRevision{revision}, kGen});
  }
};

// Publishes the current value again (a new version, same contents). The
// borrow's read lock is released before the send takes the write lock.
template <typename Tx>
void republish(Tx& tx) {
  // The lambda's deduced return type drops the reference, so `value` is a copy that outlives the
  // borrow.
  auto value = [&] { return *tx.borrow(); }();
  tx.send(std::move(value));
}

// Must mirror what `decide` published: request(2, fence, 1) matches decide(2, 1), while request(2,
// fence) differs in focus and is refused.
dispatch::QualityReconcileRequest request(std::uint64_t revision, std::shared_ptr<SessionIngressFence> fence,
                                          std::optional<std::uint32_t> focus = std::nullopt) {
  return {kRoot, ids::QualityRevision{revision}, kGen, focus ? std::optional(ids::StreamId{*focus}) : std::nullopt,
          std::move(fence)};
}

// An empty result means the reply was dropped, a value means the decision was applied. EXPECT is
// used because gtest's ASSERT macros cannot appear in a function that returns a value.
std::optional<Outcome> answer(dispatch::TaskHandle<Outcome>& handle) {
  auto joined = handle.join();
  EXPECT_FALSE(joined.not_yet()) << "the reply must be settled, answered or dropped";
  return joined.outcome;
}

// Members are destroyed in reverse order, so the state reference and the registration go before
// the slot, the channels and finally the owner.
struct Session {
  std::pair<OwnedQuality, QualityHandle> owner = OwnedQuality::make(8'000'000, 2'000'000);
  Actor actor = Actor::make();
  std::shared_ptr<SessionIngressFence> fence = open_fence();
  std::shared_ptr<FakeSlot> slot = std::make_shared<FakeSlot>();
  std::shared_ptr<EgressAdmissionFence> admission = EgressAdmissionFence::empty();
  std::optional<PolicyRegistration> registration;
  std::shared_ptr<PolicyState> state;

  QualityHandle& handle() { return owner.second; }
  void reserve() { registration.emplace(handle().reserve(kRoot, kLease)); }
  std::expected<std::shared_ptr<PolicyState>, std::string> attach() {
    return handle().attach(kRoot, fence, actor.rx, slot, nullptr);
  }
  // Reserved, attached, decision 1 installed, lanes 0 and 1 admitted.
  void ready() {
    reserve();
    state = *attach();
    // Publishing has to precede the reconcile, since a request is installed only while the policy
    // snapshot carries it.
    actor.decide(1);
    auto handle_1 = handle().reconcile(request(1, fence));
    ASSERT_TRUE(answer(handle_1));
    // The generation and lane epoch given here must equal those in the lane table below: 2 and 9
    // for stream 0, 2 and 10 for stream 1. The forwarder epochs 4 and 6 appear only in the table.
    admission->advance({{ids::StreamId{0}, {ids::Generation{2}, ids::EgressLaneEpoch{9}}},
                        {ids::StreamId{1}, {ids::Generation{2}, ids::EgressLaneEpoch{10}}}},
                       {});
    state->install_lanes({{ids::StreamId{0}, PolicyLane{admission, ids::Generation{2}, 4, ids::EgressLaneEpoch{9}}},
                          {ids::StreamId{1}, PolicyLane{admission, ids::Generation{2}, 6, ids::EgressLaneEpoch{10}}}});
  }
};

TEST(QualityReconcile, RequestsBeforeAttachAreAppliedInOrderAtAttach) {
  Session s;
  s.reserve();
  s.actor.decide(2, 1);
  auto stale = s.handle().reconcile(request(1, s.fence));
  auto fresh = s.handle().reconcile(request(2, s.fence, 1));
  // Joined directly, because `answer` would record a failure for a reply that is still pending.
  EXPECT_TRUE(stale.join().not_yet());
  EXPECT_TRUE(fresh.join().not_yet());

  auto state = s.attach();
  ASSERT_TRUE(state);
  // Revision 1 was queued first but the snapshot carries revision 2, so attach drops it and goes
  // on to the next request.
  EXPECT_FALSE(answer(stale));
  auto applied = answer(fresh);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->revision, ids::QualityRevision{2});
  auto claim = (*state)->claim_state();
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->focus(), 1U);
}

// Revision 1 is installed and revision 2 published before each case. The request starts out valid
// and is spoiled in one respect, so the refusal has a single cause.
TEST(QualityReconcile, RefusedRequestsLeaveThePreviousDecision) {
  struct Case {
    std::string name;
    std::function<void(Session&, dispatch::QualityReconcileRequest&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no ingress fence", [](Session&, auto& r) { r.ingress = nullptr; }},
      {"another root", [](Session&, auto& r) { r.session = ids::SessionId{8}; }},
      {"fence of another lease", [](Session&, auto& r) { r.ingress = open_fence(kRoot, ids::SessionTaskLease{4}); }},
      {"closed request fence",
       [](Session&, auto& r) {
         // A fresh fence is revoked here; revoking the shared one would close the consumer's fence
         // too, which is a separate case.
         r.ingress = open_fence();
         r.ingress->revoke();
       }},
      {"closed consumer fence", [](Session& s, auto&) { s.fence->revoke(); }},
      {"revision not published", [](Session&, auto& r) { r.revision = ids::QualityRevision{3}; }},
      {"generation not published", [](Session&, auto& r) { r.authority_epoch = ids::AuthorityEpoch{6}; }},
      {"focus not published", [](Session&, auto& r) { r.focus = ids::StreamId{1}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.ready();
    s.actor.decide(2);
    auto r = request(2, s.fence);
    c.spoil(s, r);
    auto handle = s.handle().reconcile(std::move(r));
    EXPECT_FALSE(answer(handle));
    s.actor.decide(1);  // the old decision is current again only if it stayed installed
    auto claim = s.state->claim_state();
    // With the consumer's fence closed, even the decision that matches the snapshot again yields
    // no claim.
    if (c.name == "closed consumer fence") {
      EXPECT_FALSE(claim);
    } else {
      ASSERT_TRUE(claim);
      EXPECT_TRUE(claim->current());
    }
  }
}

// The request matches the published policy and the fence is open, so the stop request alone
// accounts for the dropped reply and the missing claim.
TEST(QualityReconcile, StoppedEffectIsNotApplied) {
  Session s;
  s.reserve();
  s.actor.decide(2);
  auto queued = s.handle().reconcile(request(2, s.fence));
  queued.request_stop();
  auto state = s.attach();
  ASSERT_TRUE(state);
  EXPECT_FALSE(answer(queued));
  EXPECT_FALSE((*state)->claim());
}

// Covers three moments: before the root is reserved, while a request waits for attach, and after
// the seal. The registration is still held at the end, yet attach reports the seal.
TEST(QualityReconcile, UnknownRootOrSealedOwnerDropsTheReply) {
  Session s;
  auto unknown = s.handle().reconcile(request(1, s.fence));
  EXPECT_FALSE(answer(unknown));

  s.reserve();
  auto queued = s.handle().reconcile(request(1, s.fence));
  s.owner.first.seal();
  EXPECT_FALSE(answer(queued));
  auto after = s.handle().reconcile(request(1, s.fence));
  EXPECT_FALSE(answer(after));
  auto attached = s.attach();
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), "quality owner sealed");
}

TEST(QualityClaim, EveryChangeOfDecisionLanesOrProjectionEndsTheClaim) {
  struct Case {
    std::string name;
    std::function<void(Session&)> change;
  };
  const std::vector<Case> cases = {
      {"new decision",
       [](Session& s) {
         s.actor.decide(2);
         auto h = s.handle().reconcile(request(2, s.fence));
         ASSERT_TRUE(answer(h));
       }},
      {"new lane table", [](Session& s) { s.state->install_lanes({}); }},
      {"eligibility published", [](Session& s) { republish(s.actor.eligibility); }},
      {"policy published", [](Session& s) { s.actor.decide(1); }},
      {"subscriptions published", [](Session& s) { republish(s.actor.subscriptions); }},
      {"role published", [](Session& s) { republish(s.actor.role); }},
      {"role channel closed",
       [](Session& s) {
         // Assigning the new sender destroys the old one and so closes the channel the session
         // watches. The replacement channel is never connected to the session.
         auto [tx, rx] = watch::channel<std::optional<publication::RoleSnapshot>>(std::nullopt);
         s.actor.role = std::move(tx);
       }},
      {"owner sealed", [](Session& s) { s.owner.first.seal(); }},
      {"registration dropped", [](Session& s) { s.registration.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.ready();
    auto claim = s.state->claim_state();
    ASSERT_TRUE(claim);
    // Checked before the change, so the false answer afterwards can be put down to the change.
    ASSERT_TRUE(claim->allocation_fence()->current());
    c.change(s);
    EXPECT_FALSE(claim->allocation_fence()->current());
  }
}

TEST(QualityClaim, NoDecisionNoClaim) {
  Session s;
  s.reserve();
  auto state = s.attach();
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)->claim());
}

TEST(QualityClaim, LaneAnswersFollowAdmissionSubscriptionAndRole) {
  Session s;
  s.ready();
  auto claim = s.state->claim_state();
  ASSERT_TRUE(claim);
  EXPECT_TRUE(claim->controller());
  EXPECT_TRUE(claim->admits(0));
  // Forwarder epoch 4 is the one `ready` put in the lane table for stream 0; asking with 5 names a
  // different lane instance and is refused.
  EXPECT_TRUE(claim->admits_lane(0, 4));
  EXPECT_FALSE(claim->admits_lane(0, 5));
  EXPECT_FALSE(claim->admits(2));  // no lane
  EXPECT_EQ(claim->lane(1), (ladder_alloc::PolicyLane{6}));

  // Withheld by the actor: neither admitted nor capped, and the claim itself survives.
  s.admission->advance({{ids::StreamId{0}, {ids::Generation{2}, ids::EgressLaneEpoch{9}}},
                        {ids::StreamId{1}, {ids::Generation{2}, ids::EgressLaneEpoch{10}}}},
                       {ids::StreamId{1}});
  // The claim holds its own copy of the lane table, but the entries share the admission fence, so
  // a withheld stream shows up without taking a new claim.
  EXPECT_FALSE(claim->admits(1));
  EXPECT_FALSE(claim->owns_cap(1));
  EXPECT_TRUE(claim->owns_cap(0));

  // A quality publication that changes nothing the cap depends on keeps it.
  s.actor.decide(1);
  // The publication does end the claim's allocation fence, so cap ownership must not be tied to
  // that fence being current.
  EXPECT_TRUE(claim->owns_cap(0));

  // Unsubscribed stream with an admitted lane.
  s.actor.subscriptions.send(publication::Subscription{kRoot, {ids::StreamId{1}}, ids::SubscriptionGeneration{2}});
  EXPECT_FALSE(claim->owns_cap(0));
  // The subscription change made the old claim stale. A new claim is needed to show that the
  // missing subscription, not staleness, refuses stream 0.
  auto again = s.state->claim_state();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->admits(0));

  // Another session controls now.
  s.actor.role.send(publication::RoleSnapshot{ids::SessionId{8}, true, kGen});
  auto third = s.state->claim_state();
  // A claim is still granted when another session has the role; callers that need control must ask
  // `controller()` separately.
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->controller());
}

TEST(QualityClaim, NotEligibleOrMismatchedPolicyGivesNoClaim) {
  Session s;
  s.ready();
  s.actor.eligibility.send(publication::FeedbackEligibility{kRoot, false, kGen});
  EXPECT_FALSE(s.state->claim());
  // Eligibility is restored first, so the next refusal rests on focus alone: the installed
  // decision has none, the snapshot now names stream 0. An equal revision is not enough.
  s.actor.eligibility.send(publication::FeedbackEligibility{kRoot, true, kGen});
  s.actor.decide(1, 0);  // same revision, other focus
  EXPECT_FALSE(s.state->claim());
}

TEST(QualityAudioFence, FollowsEligibilityRoleAndTheState) {
  Session s;
  s.ready();
  auto claim = s.state->claim_state();
  ASSERT_TRUE(claim);
  // The claim returns the allocator's interface type, and the comparison exists only on the
  // concrete class, hence the casts.
  auto a = std::dynamic_pointer_cast<const AudioAllocationFence>(claim->audio_fence());
  auto b = std::dynamic_pointer_cast<const AudioAllocationFence>(claim->audio_fence());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->same_current_root(*b));
  s.state->install_lanes({});  // the audio fence does not watch the lanes
  EXPECT_TRUE(a->current());
  republish(s.actor.role);
  EXPECT_FALSE(a->current());

  // The role publication ended the earlier fences, so a new claim supplies one that can be
  // current.
  auto fresh = s.state->claim_state();
  ASSERT_TRUE(fresh);
  auto c = fresh->audio_fence();
  ASSERT_TRUE(c);
  // The fixture still holds the state, so its weak reference has not expired; the fence must
  // notice that the state was retired.
  s.registration.reset();
  EXPECT_FALSE(c->current());
}

TEST(QualityAttach, RefusalsKeepTheFirstState) {
  Session s;
  s.reserve();
  auto other_lease = s.handle().attach(kRoot, open_fence(kRoot, ids::SessionTaskLease{4}), s.actor.rx, s.slot, nullptr);
  ASSERT_FALSE(other_lease);
  EXPECT_EQ(other_lease.error(), "quality consumer identity mismatch");

  auto bound_elsewhere = std::make_shared<FakeSlot>();
  // Merely occupies the slot so that bind fails; the null members are acceptable because the test
  // never calls into this state.
  bound_elsewhere->bound = std::make_shared<PolicyState>(nullptr, nullptr, s.actor.rx, nullptr, kRoot, kLease);
  auto refused = s.handle().attach(kRoot, s.fence, s.actor.rx, bound_elsewhere, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "allocator policy already bound");

  auto first = s.attach();
  ASSERT_TRUE(first);
  EXPECT_EQ(s.slot->bound, *first);
  // Uses an unbound slot, so the refusal comes from the root already being attached and not from
  // the slot.
  auto second = s.handle().attach(kRoot, s.fence, s.actor.rx, std::make_shared<FakeSlot>(), nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "quality consumer identity mismatch");
  EXPECT_TRUE((*first)->live());

  s.registration.reset();
  EXPECT_FALSE((*first)->live());
  // Exactly one key: the earlier refused attach that was given this same slot left nothing to
  // forget.
  EXPECT_EQ(s.slot->forgotten, std::vector<std::uint64_t>{41});
  auto late = s.attach();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "unregistered quality root");
}

TEST(QualityAttach, RealAllocatorSlotRefusesASecondPolicy) {
  // Registry and allocator are declared first because the slot keeps references to both and must
  // be destroyed before them.
  ladder_alloc::AllocRegistry registry;
  ladder_alloc::SessionAllocator allocator(registry, 0);
  auto owner = OwnedQuality::make(1, 1);
  auto actor = Actor::make();
  auto reg_a = owner.second.reserve(kRoot, kLease);
  // Two roots are needed because a root attaches once; sharing the slot lets the second attach get
  // as far as the allocator's refusal.
  auto reg_b = owner.second.reserve(ids::SessionId{8}, kLease);
  auto slot = std::make_shared<SessionAllocatorSlot>(allocator, registry);
  ASSERT_TRUE(owner.second.attach(kRoot, open_fence(), actor.rx, slot, nullptr));
  auto second = owner.second.attach(ids::SessionId{8}, open_fence(ids::SessionId{8}), actor.rx, slot, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "allocator policy already bound");
}

TEST(QualityOwner, ReservationProtocolAndDrain) {
  platform::runtime::testing::PanicCapture capture;
  auto owner = OwnedQuality::make(8'000'000, 2'000'000);
  EXPECT_EQ(owner.second.budget(), (Budget{8'000'000, 2'000'000}));
  {
    auto reg = owner.second.reserve(kRoot, kLease);
    EXPECT_FALSE(owner.first.drained());
    // The differing lease does not help: one entry per root is allowed while the first
    // registration lives.
    EXPECT_THROW((void)owner.second.reserve(kRoot, ids::SessionTaskLease{4}), platform::runtime::Panic);
  }
  EXPECT_TRUE(owner.first.drained());
  // Kept in a named variable, since a discarded registration would release its entry at once.
  auto again = owner.second.reserve(kRoot, ids::SessionTaskLease{4});  // the entry is gone, a new lease may take it
  owner.first.seal();
  // Root 9 was never reserved, so the panic can only come from the seal.
  EXPECT_THROW((void)owner.second.reserve(ids::SessionId{9}, kLease), platform::runtime::Panic);
}

// The limit is 4,294,967,295. 4294 Mbps gives 4,294,000,000 and fits; 4295 would give
// 4,295,000,000 and is clamped. For the last input the product does not fit in 64 bits either, and
// the result must still be the maximum.
TEST(QualityBudget, MegabitsSaturateAtTheLargestRate) {
  struct Case {
    std::uint64_t mbps;
    std::uint32_t bps;
  };
  for (const auto& c :
       std::vector<Case>{{0, 0},
                         {1, 1'000'000},
                         {4294, 4'294'000'000U},
                         {4295, std::numeric_limits<std::uint32_t>::max()},
                         {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint32_t>::max()}}) {
    EXPECT_EQ(mbps_to_bps(c.mbps), c.bps) << c.mbps;
  }
}

}  // namespace
}  // namespace tavric_host::actor_quality
