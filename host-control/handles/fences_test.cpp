// The cells between the actor and the workers: the shared clock, the
// fences and their apply checks, the terminal cell and the input facts.
#include "host-control/handles/fences.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/panic.h"

#include "host-control/fault/testing.h"
#include "host-control/handles/clock.h"
#include "host-control/handles/fence_open.h"
#include "host-control/handles/input_authority.h"
#include "host-control/handles/terminal_cell.h"
#include "host-control/handles/testing/scripted_clock.h"

namespace tavric_host_control::handles {
namespace {

using ids::Generation;
using ids::SessionId;
using ids::StreamId;
using ids::Timestamp;
using model::session::AuthorizationEndReason;
using model::session::SessionEndCause;
using model::session::SessionRootEndReason;

std::shared_ptr<SessionIngressFence> fence_for(std::uint64_t session) {
  return std::make_shared<SessionIngressFence>(SessionId{session}, ids::SessionTaskLease{session},
                                               ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1});
}

void open(SessionIngressFence& fence) { *fence.lock() = IngressState::Open; }

// ---- shared clock ----------------------------------------------------------

TEST(SharedClockTest, RegressionPoisonsForGood) {
  struct Case {
    std::deque<std::uint64_t> readings;
    std::vector<std::optional<std::uint64_t>> samples;
    std::optional<ClockRegression> poison;
    std::uint64_t wakes;
  };
  const std::vector<Case> cases = {
      {{10, 10, 12}, {10, 10, 12}, std::nullopt, 0},  // equal readings are not a regression
      // After the regression, even a reading past the old one is refused.
      {{10, 5, 20, 30},
       {10, std::nullopt, std::nullopt, std::nullopt},
       ClockRegression{Timestamp{10}, Timestamp{5}},
       1},
  };
  for (const auto& c : cases) {
    auto wake = std::make_shared<RuntimeWake>();
    auto port = std::make_shared<testing::ScriptedClock>(c.readings);
    SharedClock clock(port, wake);
    std::vector<std::optional<std::uint64_t>> got;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      auto reading = clock.sample();
      got.push_back(reading ? std::optional(reading->value()) : std::nullopt);
    }
    EXPECT_EQ(got, c.samples);
    EXPECT_EQ(clock.poisoned(), c.poison);
    EXPECT_EQ(wake->count(), c.wakes);
    EXPECT_EQ(clock.observe().has_value(), !c.poison.has_value());
  }
}

TEST(SharedClockTest, AFaultInsideTheClockCallPoisonsTheLock) {
  const auto& capture = fault::testing::kPanicsUnwindInTests;
  (void)capture;
  auto port =
      std::make_shared<testing::ScriptedClock>(std::deque<std::uint64_t>{testing::ScriptedClock::kPanicReading});
  SharedClock clock(port, std::make_shared<RuntimeWake>());
  EXPECT_THROW(clock.sample(), platform::runtime::Panic);
  try {
    clock.observe();
    ADD_FAILURE() << "a poisoned clock lock is fatal";
  } catch (const platform::runtime::Panic& panic) {
    EXPECT_EQ(panic.text(), "clock lock");
  }
}

// ---- session ingress fence ---------------------------------------------------

TEST(SessionIngressFenceTest, ClosedFlagReadsRevokedWithoutTheLock) {
  auto fence = fence_for(1);
  EXPECT_EQ(fence->state(), IngressState::Pending);
  open(*fence);
  EXPECT_TRUE(SessionApplyCheck(fence).is_open());
  {
    auto held = fence->lock();  // the runtime holds "fence lock"
    fence->set_closed();
    EXPECT_EQ(fence->state(), IngressState::Revoked);  // answered without waiting for it
  }
  EXPECT_EQ(*fence->lock(), IngressState::Revoked);  // forced before it is handed out
}

// Only a pending fence opens; an open or revoked one stays as it is and says why.
TEST(SessionIngressFenceTest, OnlyAPendingFenceOpens) {
  struct Case {
    IngressState before;
    std::optional<FenceViolation> refused;
    IngressState after;
  };
  const std::vector<Case> cases{
      {IngressState::Pending, std::nullopt, IngressState::Open},
      {IngressState::Open, FenceViolation::AlreadyOpen, IngressState::Open},
      {IngressState::Revoked, FenceViolation::Revoked, IngressState::Revoked},
  };
  for (const auto& c : cases) {
    auto fence = fence_for(1);
    auto held = fence->lock();
    *held = c.before;
    const auto opened = open_fence(*held);
    EXPECT_EQ(opened.has_value(), !c.refused);
    if (c.refused && !opened) {
      EXPECT_EQ(opened.error(), *c.refused);
      EXPECT_EQ(name_of(opened.error()), c.refused == FenceViolation::AlreadyOpen ? "AlreadyOpen" : "Revoked");
    }
    EXPECT_EQ(*held, c.after);
  }
}

// ---- input fence -----------------------------------------------------------------

TEST(InputApplyGuardTest, AdmitsDecidesInItsFixedOrder) {
  auto input = std::make_shared<InputAdmissionFence>(InputFenceState{
      ids::InputRouteRevision{4}, ids::AuthorityEpoch{2}, SessionId{1}, {{StreamId{0}, Generation{3}}}});
  auto mine = fence_for(1);
  auto other = fence_for(2);
  open(*other);
  InputApplyGuard guard(input, mine);
  const InputStamp good{SessionId{1}, ids::InputRouteRevision{4}, ids::AuthorityEpoch{2}, StreamId{0}, Generation{3}};

  // The controller's own fence still Pending: 1, not 0.
  EXPECT_EQ(guard.admits(good), InputAdmission::SessionNotOpen);
  EXPECT_FALSE(guard.is_controller());
  open(*mine);
  EXPECT_TRUE(guard.is_controller());

  struct Case {
    InputStamp stamp;
    InputAdmission expected;
  };
  auto with = [&](auto change) {
    InputStamp stamp = good;
    change(stamp);
    return stamp;
  };
  const std::vector<Case> cases = {
      {good, InputAdmission::Admitted},
      {with([](InputStamp& s) { s.session = SessionId{2}; }), InputAdmission::NotController},
      {with([](InputStamp& s) { s.revision = ids::InputRouteRevision{3}; }), InputAdmission::StaleRoute},
      {with([](InputStamp& s) { s.authority_epoch = ids::AuthorityEpoch{9}; }), InputAdmission::StaleRoute},
      {with([](InputStamp& s) { s.generation = Generation{4}; }), InputAdmission::NotAimable},
      {with([](InputStamp& s) { s.sid = StreamId{1}; }), InputAdmission::NotAimable},
  };
  for (const auto& c : cases) EXPECT_EQ(guard.admits(c.stamp), c.expected);
  // A guard of another session is never the controller's.
  EXPECT_EQ(InputApplyGuard(input, other).admits(with([](InputStamp& s) { s.session = SessionId{2}; })),
            InputAdmission::NotController);

  input->advance(InputFenceState{});  // gates closed: no controller, nothing aimable
  EXPECT_EQ(guard.admits(good), InputAdmission::NotController);
}

TEST(InputApplyGuardTest, RouteCheckMatchesTheWholeState) {
  const InputFenceState state{
      ids::InputRouteRevision{1}, ids::AuthorityEpoch{1}, SessionId{1}, {{StreamId{0}, Generation{1}}}};
  auto input = std::make_shared<InputAdmissionFence>(state);
  InputRouteApplyCheck check(input);
  EXPECT_TRUE(check.matches(state));
  InputFenceState other = state;
  other.aimable[StreamId{1}] = Generation{1};
  EXPECT_FALSE(check.matches(other));
  other = state;
  other.controller.reset();
  EXPECT_FALSE(check.matches(other));
}

TEST(InputApplyGuardTest, JoinsOnlyGuardsOfTheSameFences) {
  auto input = std::make_shared<InputAdmissionFence>();
  auto a = fence_for(1);
  EXPECT_EQ(InputApplyGuard::joined(InputApplyGuard(input, a), InputApplyGuard(input, a)).index(), 0U);
  EXPECT_EQ(InputApplyGuard::joined(InputApplyGuard(input, a), InputApplyGuard(input, fence_for(1))).index(), 1U);
}

// ---- egress fence ------------------------------------------------------------------

TEST(EgressApplyCheckTest, WithheldLanesAreRetainedButNotAdmitted) {
  auto fence = EgressAdmissionFence::empty();
  EgressApplyCheck check(fence);
  EXPECT_FALSE(check.admits(StreamId{1}, Generation{1}, ids::EgressLaneEpoch{1}));
  fence->advance({{StreamId{1}, {Generation{1}, ids::EgressLaneEpoch{7}}},
                  {StreamId{2}, {Generation{1}, ids::EgressLaneEpoch{8}}}},
                 {StreamId{2}});
  struct Case {
    std::uint32_t sid, generation;
    std::uint64_t epoch;
    bool admits, retains;
  };
  const std::vector<Case> cases = {
      {1, 1, 7, true, true},    // committed
      {2, 1, 8, false, true},   // committed, withheld
      {1, 2, 7, false, false},  // another generation
      {1, 1, 6, false, false},  // an older lane epoch
      {3, 1, 1, false, false},  // no lane
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check.admits(StreamId{c.sid}, Generation{c.generation}, ids::EgressLaneEpoch{c.epoch}), c.admits);
    EXPECT_EQ(check.retains(StreamId{c.sid}, Generation{c.generation}, ids::EgressLaneEpoch{c.epoch}), c.retains);
  }
}

// ---- terminal cell -------------------------------------------------------------------

TEST(TerminalCellTest, ThreeOffersStoreQueueAndDrop) {
  auto wake = std::make_shared<RuntimeWake>();
  TerminalCell cell(wake);
  const TerminalCause first = SessionEndCause::transport_ended();
  const TerminalCause second = SessionEndCause::logout();
  const TerminalCause third = SessionEndCause::session_root(SessionRootEndReason::MediaEnded);
  EXPECT_EQ(cell.offer(first).outcome, OfferOutcome::Stored);
  EXPECT_EQ(cell.offer(second).outcome, OfferOutcome::Queued);
  auto dropped = cell.offer(third);
  EXPECT_EQ(dropped.outcome, OfferOutcome::Dropped);
  EXPECT_EQ(dropped.handed_back, third);  // handed back, not lost
  EXPECT_EQ(cell.dropped(), 1U);
  EXPECT_EQ(wake->count(), 2U);  // only the stored and the queued offer wake the actor

  cell.rearm();  // not yet taken: nothing changes
  EXPECT_EQ(cell.phase(), TerminalPhase::Offered);
  EXPECT_EQ(cell.take(), first);
  EXPECT_EQ(cell.take(), std::nullopt);
  cell.rearm();  // the queued cause becomes the next offer
  EXPECT_EQ(cell.phase(), TerminalPhase::Offered);
  EXPECT_EQ(cell.take(), second);
  cell.rearm();
  EXPECT_EQ(cell.phase(), TerminalPhase::Empty);
  EXPECT_FALSE(cell.holds_cause());
}

TEST(TerminalCellTest, SpendCountsTheQueuedCauseAndCloseHandsBackWhatIsHeld) {
  TerminalCell spent(std::make_shared<RuntimeWake>());
  (void)spent.offer(SessionEndCause::transport_ended());
  (void)spent.offer(SessionEndCause::logout());
  ASSERT_TRUE(spent.take());
  spent.spend();
  EXPECT_EQ(spent.dropped(), 1U);
  EXPECT_EQ(spent.offer(SessionEndCause::logout()).outcome, OfferOutcome::Dropped);
  EXPECT_EQ(spent.dropped(), 2U);

  TerminalCell closing(std::make_shared<RuntimeWake>());
  const TerminalCause revocation =
      AuthorizationRevocation{ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1},
                              ids::AuthorizationRevision{2}, AuthorizationEndReason::GrantRevoked};
  (void)closing.offer(SessionEndCause::transport_ended());
  (void)closing.offer(revocation);
  EXPECT_EQ(closing.close_and_drain(), (std::vector<TerminalCause>{SessionEndCause::transport_ended(), revocation}));
  auto late = closing.offer(SessionEndCause::logout());
  EXPECT_EQ(late.outcome, OfferOutcome::Closed);
  EXPECT_EQ(closing.dropped(), 0U);  // a closed cell does not count
  EXPECT_EQ(closing.phase(), TerminalPhase::Closed);
}

// ---- input authority facts ---------------------------------------------------------------

TEST(InputAuthorityTest, FirstReportWinsAndOnlyItWakes) {
  auto wake = std::make_shared<RuntimeWake>();
  auto cell = std::make_shared<InputAuthorityFactCell>(wake);
  InputAuthorityReporter reporter(cell);
  cell->own_recovery_epoch_unless_reported(ids::AuthorityEpoch{3});
  EXPECT_TRUE(reporter.owns_recovery_epoch(ids::AuthorityEpoch{3}));
  EXPECT_FALSE(reporter.owns_recovery_epoch(ids::AuthorityEpoch{4}));
  EXPECT_EQ(reporter.report(command::InputQuarantineCause::WorkerFailed), ReportOutcome::Stored);
  EXPECT_EQ(reporter.report(command::InputQuarantineCause::RetirementFailed), ReportOutcome::AlreadyReported);
  EXPECT_EQ(wake->count(), 1U);
  cell->own_recovery_epoch_unless_reported(ids::AuthorityEpoch{5});  // a fact is reported: kept
  EXPECT_TRUE(reporter.owns_recovery_epoch(ids::AuthorityEpoch{3}));
  EXPECT_EQ(cell->take_report(), command::InputQuarantineCause::WorkerFailed);
  EXPECT_FALSE(cell->close_recovered());
  EXPECT_EQ(reporter.report(command::InputQuarantineCause::WorkerFailed), ReportOutcome::Closed);
  EXPECT_FALSE(reporter.owns_recovery_epoch(ids::AuthorityEpoch{3}));
}

TEST(InputAuthorityTest, RecoveryCommitClosesWhenItsOwnerGoesUndecided) {
  std::shared_ptr<InputRecoveryCommitCheck> undecided;
  std::shared_ptr<InputRecoveryCommitCheck> accepted;
  {
    InputRecoveryCommitOwner first;
    InputRecoveryCommitOwner second;
    undecided = first.check();
    accepted = second.check();
    EXPECT_EQ(undecided->state(), RecoveryCommitState::Pending);
    EXPECT_TRUE(second.decide(RecoveryCommitState::Accepted));
    EXPECT_FALSE(second.decide(RecoveryCommitState::Stale));  // decided once
  }
  EXPECT_EQ(undecided->state(), RecoveryCommitState::Closed);
  EXPECT_EQ(accepted->state(), RecoveryCommitState::Accepted);
  auto byte = std::make_shared<std::atomic<std::uint8_t>>(9);
  EXPECT_EQ(InputRecoveryCommitCheck(byte).state(), RecoveryCommitState::Closed);  // anything above 3
}

}  // namespace
}  // namespace tavric_host_control::handles
