// Stopping, termination and Remove waiters of stream rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-control/fault/fault.h"
#include "host-control/fault/testing.h"
#include "host-control/model/stream/phase.h"
#include "host-control/model/stream/phase_fixtures.h"

namespace tavric_host_control::model::stream {
namespace {

using namespace testing;

// Checks how a stream row ends, through terminal_policy, chain_stopped and chain_terminated, and
// the RemoveWaiters list that stopping rows carry. terminal_policy moves a row towards its end or
// refuses, chain_stopped completes a stopping row once the matching stop effect reports back, and
// chain_terminated handles a chain that died by itself. What a row gives up is collected in
// Released, and secondary_permit is set when a secondary row is over. Most calls run on a copy of
// the start; the capacity test instead feeds each next phase back into the same row.
Released retire_only(std::uint64_t episode) {
  Released r;
  r.retired_episodes.push_back(E(episode));
  return r;
}

// The outcome expected when Waiter(key) is settled: Waiter(1) is answered at reply target 1001.
// The offset has to agree with the Waiter fixture.
OwedOutcome waiter_outcome(std::uint64_t key) { return OwedOutcome{ids::ReplyTarget{1000 + key}, std::nullopt}; }

// Builds a stopping row on claim W(7) and lease 1. Passing no stop number leaves the stop effect
// unassigned, a state in which the row cannot yet match a completed stop.
phase::StoppingClaimed stopping_claimed(std::optional<std::uint64_t> stop,
                                        const std::vector<std::uint64_t>& waiter_keys, bool secondary = true) {
  phase::StoppingClaimed s;
  if (stop) s.stop_effect = X(*stop);
  s.claim = W(7);
  // The result of join is not looked at here, so the keys should be distinct and within the waiter
  // capacity.
  for (auto key : waiter_keys) s.waiters.join(Waiter(key));
  s.lease = L(1);
  s.secondary = secondary;
  return s;
}

// One terminal_policy call with its expected result. If rejected is set, only the error is
// compared; otherwise next, released and permit all are.
struct PolicyRow {
  std::string name;
  StreamPhase start;
  // Copied into the end_cause of the resulting phase. Cause 0 is the one that may bring a Remove
  // waiter to a stopping row; the same call with cause 1 is Busy.
  std::uint8_t cause;
  std::optional<std::uint64_t> stop;
  std::optional<std::uint64_t> waiter_key;
  std::optional<RejectionKind> rejected;
  // Left empty without a rejection, this means the row is gone, as for a terminal FailedHeld,
  // where permit is also true.
  std::optional<StreamPhase> next = std::nullopt;
  Released released = {};
  bool permit = false;
};

TEST(StreamStopTest, TerminalPolicyTable) {
  auto with_waiter = [](phase::StoppingClaimed s) { return s; };
  // A start still in flight is cancelled without a stop effect. Its own reply 20 stays inside the
  // phase, to be settled later.
  phase::CancellingStart cancelled{W(7), Reply(20), waiters_of(Waiter(1)), Op(2), true, 0};
  // Only the queued swap is dropped at once: its target W(8) is released and its reply 21 settles
  // as Failed.
  Released dropped_queue;
  dropped_queue.claims = {W(8)};
  dropped_queue.settled = {{Reply(21), SettledKind::Failed}};
  // Shared by Active, Paused, Resuming and SecureResuming, which all stop the same way: W(7) stays
  // held, and stop effect 11 and the waiter are recorded.
  phase::StoppingClaimed from_active = stopping_claimed(11, {1});
  phase::StoppingClaimed from_confirming = stopping_claimed(11, {});
  // A confirming row has already moved to its target, so the claim held while stopping is W(8) and
  // not W(7).
  from_confirming.claim = W(8);
  // Ending a confirmation cancels its deadline and retires its episode right away, but releases no
  // claim, because the source is held until the chain has stopped.
  Released confirm_released;
  confirm_released.cancelled_deadlines = {D(9)};
  confirm_released.retired_episodes = {E(5)};
  // This phase has no deadline, so ending it only retires E(5).
  phase::PrimaryConfirming primary_confirming{
      W(3),         PendingPrimarySelection{W(4), std::nullopt, {}, {}, "Window 4"},
      L(1),         E(5),
      Prov(0),      Op(3),
      std::nullopt, Running(),
      false};
  phase::StoppingClaimed primary_stopping = stopping_claimed(11, {}, false);
  primary_stopping.claim = W(3);
  // The pending selection moves into the stopping phase; it must not be lost or released while the
  // chain is still stopping.
  primary_stopping.selection = primary_confirming.selection;
  // A swap with a retarget still running cannot stop yet. It becomes SettlingSwap, which remembers
  // the cause until the retarget reports back, and so needs no stop effect now.
  phase::SettlingSwap settled_swap = settling(prior::Ready{Running()});
  // std::get throws if the fixture's settle record is not SettleEnded, so this line depends on
  // that default.
  std::get<SettleEnded>(settled_swap.settle).end_cause = 1;
  // A terminally failed row has no chain left to stop, so the Remove succeeds in the same call.
  Released completed_remove;
  completed_remove.settled = {{waiter_outcome(1), SettledKind::Succeeded}};
  phase::StoppingClaimed joined_two = stopping_claimed(11, {1, 2});
  phase::StoppingClaimed unassigned = stopping_claimed(std::nullopt, {1});
  // Expected when a row without a stop effect is joined by Waiter(2) with X(12) supplied: the
  // effect is adopted and both waiters stay, in join order. A row that already has an effect needs
  // none to join.
  phase::StoppingClaimed assigned_by_join = stopping_claimed(12, {1, 2});

  // The waiter decides the result for a pending swap: with Waiter(1) it is Busy, while cause 1
  // without a waiter settles it. A held failure goes to StoppingReleased, since it has a lease to
  // stop but no claim to hold.
  const std::vector<PolicyRow> rows = {
      {"PendingStart cancels, dropping the queued swap", pending_start(true), 0, std::nullopt, 1, std::nullopt,
       StreamPhase(cancelled), dropped_queue},
      {"Active needs a stop effect", active(), 0, std::nullopt, 1, RejectionKind::MissingInput},
      {"Active stops holding its claim", active(), 0, 11, 1, std::nullopt, StreamPhase(from_active)},
      {"Paused stops holding its claim", paused(), 0, 11, 1, std::nullopt, StreamPhase(from_active)},
      {"ConfirmingRetarget cancels its deadline", confirming(), 3, 11, std::nullopt, std::nullopt,
       [&] {
         auto s = from_confirming;
         // Shows that the cause argument is stored: this entry passes 3, while the entries with
         // cause 0 rely on the builder's default.
         s.end_cause = 3;
         return StreamPhase(s);
       }(),
       confirm_released},
      {"PrimaryConfirming keeps its selection", primary_confirming, 0, 11, std::nullopt, std::nullopt,
       StreamPhase(primary_stopping), retire_only(5)},
      {"Resuming retires its episode", resuming(), 0, 11, 1, std::nullopt, StreamPhase(from_active), retire_only(5)},
      {"SecureResuming without episode", secure_resuming(std::nullopt), 0, 11, 1, std::nullopt,
       StreamPhase(from_active)},
      {"PendingSwap with a waiter is busy", swap(prior::Ready{Running()}), 0, 11, 1, RejectionKind::Busy},
      {"PendingSwap ended without a waiter settles", swap(prior::Ready{Running()}), 1, std::nullopt, std::nullopt,
       std::nullopt, StreamPhase(settled_swap)},
      {"SettlingSwap is busy", settling(prior::Ready{Running()}), 1, std::nullopt, std::nullopt, RejectionKind::Busy},
      {"PrimaryStarting is busy", phase::PrimaryStarting{W(3), std::nullopt, Op(1), false}, 0, 11, std::nullopt,
       RejectionKind::Busy},
      {"terminal FailedHeld ends and completes the Remove at once", failed(Hold::Terminal), 0, std::nullopt, 1,
       std::nullopt, std::nullopt, completed_remove, true},
      {"held FailedHeld needs a stop effect", failed(Hold::Held), 0, std::nullopt, 1, RejectionKind::MissingInput},
      {"held FailedHeld stops released", failed(Hold::Held), 0, 11, 1, std::nullopt,
       StreamPhase(phase::StoppingReleased{X(11), waiters_of(Waiter(1)), L(1), true, 0})},
      {"PrimaryDetached is the wrong phase", phase::PrimaryDetached{W(3), std::nullopt, false}, 0, 11, std::nullopt,
       RejectionKind::WrongPhase},
      {"a stopping row joins an explicit Remove", with_waiter(stopping_claimed(11, {1})), 0, std::nullopt, 2,
       std::nullopt, StreamPhase(joined_two)},
      {"a stopping row without a stop effect takes the supplied one", unassigned, 0, 12, 2, std::nullopt,
       StreamPhase(assigned_by_join)},
      {"the same Remove cannot join twice", stopping_claimed(11, {1}), 0, std::nullopt, 1, RejectionKind::Busy},
      {"a stopping row ended again without a waiter is busy", stopping_claimed(11, {1}), 1, std::nullopt, std::nullopt,
       RejectionKind::Busy},
      {"a non-Remove cause cannot bring a waiter", stopping_claimed(11, {1}), 1, std::nullopt, 2, RejectionKind::Busy},
      {"CancellingStart joins", cancelled, 0, std::nullopt, 2, std::nullopt,
       [&] {
         // Works on a copy because the original, with one waiter, is the starting phase of this
         // same entry.
         auto c = cancelled;
         c.waiters.join(Waiter(2));
         return StreamPhase(c);
       }()},
  };
  for (const PolicyRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Kept outside the call so the same optional can be compared with the one in the error.
    std::optional<RemoveWaiter> waiter;
    if (row.waiter_key) waiter = Waiter(*row.waiter_key);
    std::optional<ids::EffectId> stop;
    if (row.stop) stop = X(*row.stop);
    PhaseResult result = StreamPhase(row.start).terminal_policy(row.cause, stop, waiter);
    if (row.rejected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *row.rejected);
      // Whoever asked for the Remove still needs an answer, so a refusal must not swallow the
      // waiter. The check also covers calls without one, where the error must hold none.
      EXPECT_EQ(result.error().waiter, waiter) << "an offered waiter is handed back";
      continue;
    }
    ASSERT_TRUE(result.has_value()) << name_of(result.error().kind);
    EXPECT_EQ(result->next, row.next);
    EXPECT_EQ(result->released, row.released);
    EXPECT_EQ(result->secondary_permit, row.permit);
  }
}

// Waiter(1) is already in the list, so the join is refused, yet the supplied stop effect is kept.
TEST(StreamStopTest, RefusedWaiterStillAssignsTheStopEffect) {
  phase::StoppingClaimed s = stopping_claimed(std::nullopt, {1});
  PhaseResult result = StreamPhase(s).terminal_policy(0, X(12), Waiter(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, RejectionKind::Busy);
  // The phase in the error is not the one passed in: it now holds X(12). A caller that went on
  // with its old copy would lose the stop effect and could not match the later completion.
  EXPECT_EQ(result.error().phase.get_if<phase::StoppingClaimed>()->stop_effect, X(12));
}

TEST(StreamStopTest, SixtyFifthWaiterIsHandedBack) {
  StreamPhase row(stopping_claimed(11, {}));
  // Fills the row with the distinct keys 0 up to kCapacity - 1, so no join can fail as a
  // duplicate.
  for (std::uint64_t key = 0; key < RemoveWaiters::kCapacity; ++key) {
    // Asked before each join, so the prediction is checked against the real transition at every
    // fill level, including the last free place.
    EXPECT_TRUE(row.explicit_remove_would_transition());
    PhaseResult joined = std::move(row).terminal_policy(0, std::nullopt, Waiter(key));
    ASSERT_TRUE(joined.has_value());
    // The row was moved from in the call above and must be given the next phase before it is used
    // again.
    row = std::move(*joined->next);
  }
  EXPECT_FALSE(row.explicit_remove_would_transition());
  // The key 64 has not joined before, so this refusal comes from the full list and not from a
  // repeated waiter.
  PhaseResult refused = StreamPhase(row).terminal_policy(0, std::nullopt, Waiter(64));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RejectionKind::Busy);
  EXPECT_EQ(refused.error().waiter, Waiter(64));
}

// The answers agree with the policy table for a call that brings a waiter: starting, terminally
// failed and stopping rows accept it, swapping and settling rows are Busy, and a detached sid 0 is
// the wrong phase.
TEST(StreamStopTest, ExplicitRemoveWouldTransition) {
  EXPECT_TRUE(StreamPhase(pending_start()).explicit_remove_would_transition());
  EXPECT_TRUE(StreamPhase(failed(Hold::Terminal)).explicit_remove_would_transition());
  EXPECT_TRUE(StreamPhase(stopping_claimed(1, {1})).explicit_remove_would_transition());
  EXPECT_FALSE(StreamPhase(swap(prior::Ready{Running()})).explicit_remove_would_transition());
  EXPECT_FALSE(StreamPhase(settling(prior::Ready{Running()})).explicit_remove_would_transition());
  EXPECT_FALSE(StreamPhase(phase::PrimaryDetached{W(3), std::nullopt, false}).explicit_remove_would_transition());
}

TEST(StreamStopTest, ChainStoppedTable) {
  // A secondary row ends, releasing claims, selection, bounds and waiters.
  phase::StoppingClaimed secondary = stopping_claimed(11, {1, 2});
  // Gives the row a second claim, as after an accepted retarget on an ending swap; the stop must
  // release both.
  secondary.requested = W(8);
  // Only waiter 2 gets a bound, so the stop cancels one deadline but settles two waiters.
  secondary.waiters.bind_bound(2, D(40));
  PhaseResult ended = StreamPhase(secondary).chain_stopped(X(11), std::nullopt);
  ASSERT_TRUE(ended.has_value());
  // No next phase together with a true permit is how a finished secondary row is reported.
  EXPECT_FALSE(ended->next.has_value());
  EXPECT_TRUE(ended->secondary_permit);
  EXPECT_EQ(ended->released.claims, (std::vector<SourceClaim>{W(7), W(8)}));
  EXPECT_EQ(ended->released.cancelled_deadlines, std::vector<ids::DeadlineId>{D(40)});
  EXPECT_EQ(ended->released.settled.size(), 2u);

  // sid 0 detaches keeping the requested claim as desired.
  phase::StoppingClaimed primary = stopping_claimed(11, {}, false);
  primary.requested = W(8);
  // sid 0 does not vanish when its chain stops, so the caller has to supply the record to keep in
  // PrimaryDetached.
  const DetachRecord record = DetachRequested{};
  PhaseResult detached = StreamPhase(primary).chain_stopped(X(11), record);
  ASSERT_TRUE(detached.has_value());
  // W(8) moves into the detached phase as the source still wanted, so only W(7) may appear among
  // the released claims.
  EXPECT_EQ(detached->next, StreamPhase(phase::PrimaryDetached{W(8), record, false}));
  EXPECT_EQ(detached->released.claims, std::vector<SourceClaim>{W(7)});
  EXPECT_FALSE(detached->secondary_permit) << "sid 0 never holds a secondary permit";

  // Without a detach record a sid-0 row cannot finish, even though the stop effect matches.
  EXPECT_EQ(StreamPhase(stopping_claimed(11, {}, false)).chain_stopped(X(11), std::nullopt).error().kind,
            RejectionKind::MissingInput);
  EXPECT_EQ(StreamPhase(stopping_claimed(11, {})).chain_stopped(X(12), std::nullopt).error().kind,
            RejectionKind::Mismatch)
      << "a stop effect the row does not hold changes nothing";
  EXPECT_EQ(StreamPhase(stopping_claimed(std::nullopt, {})).chain_stopped(X(11), std::nullopt).error().kind,
            RejectionKind::Mismatch)
      << "only an assigned stop effect matches";
  // A row that is not stopping reports Mismatch here, just like one holding another stop effect.
  EXPECT_EQ(StreamPhase(active()).chain_stopped(X(11), std::nullopt).error().kind, RejectionKind::Mismatch);

  // This phase has already given up its claim, so finishing it only settles the waiter and returns
  // the permit.
  PhaseResult released = StreamPhase(phase::StoppingReleased{X(11), waiters_of(Waiter(1)), L(1), true, 0})
                             .chain_stopped(X(11), std::nullopt);
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(released->secondary_permit);
  EXPECT_EQ(released->released.settled.size(), 1u);

  // StoppingReleased with secondary false is treated as a programming fault: it throws although
  // both the stop effect and a detach record are supplied.
  EXPECT_THROW((void)StreamPhase(phase::StoppingReleased{X(11), {}, L(1), false, 0}).chain_stopped(X(11), record),
               fault::FatalAssertion);
}

TEST(StreamStopTest, ChainTerminatedTable) {
  const FailureReason lost = FailureReason::of(FailureReason::Kind::ObserverLost);
  struct Row {
    std::string name;
    StreamPhase start;
    // Compared with the lease held by the phase: lease 2 against an active row on lease 1 is a
    // Mismatch. A pending start skips the check, which its entry shows with lease 99.
    std::uint64_t lease;
    std::optional<RejectionKind> rejected;
    std::optional<StreamPhase> next = std::nullopt;
  };
  phase::PrimaryConfirming primary_confirming{W(3),  std::nullopt, L(1),      E(5), Prov(0),
                                              Op(3), std::nullopt, Running(), false};
  phase::Active primary_active{W(3), L(1), false};
  phase::SettlingSwap terminated_swap = settling(prior::Ready{Running()});
  // A swap or retry with a retarget in flight cannot fail yet, so the reason waits in the settle
  // record until the retarget reports back.
  terminated_swap.settle = SettleTerminated{lost};
  phase::RetryingSwap retrying{ids::SessionId{1}, W(8), Gone(), Reply(40), "w", Op(3), L(1)};
  // Expected for a held failure whose chain then dies: the hold becomes Terminal, but the reason
  // stays the first one and is not replaced by lost.
  phase::FailedHeld held_terminal = failed(Hold::Terminal);

  const std::vector<Row> rows = {
      {"PendingStart is cancelled without a lease check", pending_start(), 99, std::nullopt,
       StreamPhase(phase::CancellingStart{W(7), Reply(20), {}, Op(2), true, kEndTerminatedWhileStarting})},
      {"Active secondary fails terminally", active(), 1, std::nullopt,
       StreamPhase(phase::FailedHeld{Hold::Terminal, L(1), lost})},
      {"Resuming secondary fails terminally", resuming(), 1, std::nullopt,
       StreamPhase(phase::FailedHeld{Hold::Terminal, L(1), lost})},
      {"Active sid 0 detaches", primary_active, 1, std::nullopt,
       StreamPhase(phase::PrimaryDetached{W(3), DetachRecord{lost}, false})},
      {"ConfirmingRetarget fails terminally", confirming(), 1, std::nullopt,
       StreamPhase(phase::FailedHeld{Hold::Terminal, L(1), lost})},
      {"PrimaryConfirming detaches", primary_confirming, 1, std::nullopt,
       StreamPhase(phase::PrimaryDetached{W(3), DetachRecord{lost}, false})},
      {"held FailedHeld keeps its first reason", failed(Hold::Held), 1, std::nullopt, StreamPhase(held_terminal)},
      {"PendingSwap settles terminated", swap(prior::Ready{Running()}), 1, std::nullopt, StreamPhase(terminated_swap)},
      {"RetryingSwap settles terminated", retrying, 1, std::nullopt,
       StreamPhase(phase::SettlingRetry{W(8), Reply(40), Op(3), L(1), SettleTerminated{lost}})},
      {"a stopping row is busy", stopping_claimed(11, {}), 1, RejectionKind::Busy},
      {"a settling row is busy", settling(prior::Ready{Running()}), 1, RejectionKind::Busy},
      {"CancellingStart is busy", phase::CancellingStart{W(7), {}, {}, Op(2), true, 0}, 1, RejectionKind::Busy},
      {"another lease", active(), 2, RejectionKind::Mismatch},
      {"terminal FailedHeld", failed(Hold::Terminal), 1, RejectionKind::Mismatch},
      {"PrimaryDetached", phase::PrimaryDetached{W(3), std::nullopt, false}, 1, RejectionKind::Mismatch},
      {"PrimaryStarting", phase::PrimaryStarting{W(3), std::nullopt, Op(1), false}, 1, RejectionKind::Mismatch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PhaseResult result = StreamPhase(row.start).chain_terminated(L(row.lease), lost);
    if (row.rejected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *row.rejected);
      // Unlike a refused join, a rejected termination leaves nothing changed in the phase.
      EXPECT_EQ(result.error().phase, row.start);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << name_of(result.error().kind);
    EXPECT_EQ(result->next, row.next);
    // The failed or detached row stays in place. A terminally failed secondary gives its permit
    // back later, when terminal_policy ends it.
    EXPECT_FALSE(result->secondary_permit) << "termination never ends the row";
  }

  // What termination gives up: the live claim of a secondary row, its
  // confirm deadline and episode; the queued swap of a start in flight.
  PhaseResult confirm = StreamPhase(confirming()).chain_terminated(L(1), lost);
  // The confirming row's live claim is its target W(8), and termination releases it at once
  // because no chain is left to stop.
  EXPECT_EQ(confirm->released.claims, std::vector<SourceClaim>{W(8)});
  EXPECT_EQ(confirm->released.cancelled_deadlines, std::vector<ids::DeadlineId>{D(9)});
  EXPECT_EQ(confirm->released.retired_episodes, std::vector<ids::ReadinessEpisodeId>{E(5)});
  PhaseResult start = StreamPhase(pending_start(true)).chain_terminated(L(1), lost);
  // Only the queued target is released; the start's own claim W(7) stays in CancellingStart.
  EXPECT_EQ(start->released.claims, std::vector<SourceClaim>{W(8)});
  EXPECT_EQ(start->next->get_if<phase::CancellingStart>()->outcome, Reply(20)) << "the AddStream outcome stays owed";
}

TEST(StreamStopTest, RemoveWaiterBounds) {
  RemoveWaiters waiters;
  // join returns an empty optional when the waiter was taken.
  EXPECT_FALSE(waiters.join(Waiter(1)).has_value());
  EXPECT_FALSE(waiters.join(Waiter(2)).has_value());
  waiters.bind_bound(1, D(10));
  waiters.bind_bound(2, D(11));
  // The failed call must leave the first bound in place; the later expiry of D(10) still finds
  // Waiter(1).
  EXPECT_THROW(waiters.bind_bound(1, D(12)), fault::FatalAssertion) << "one bound per waiter";
  EXPECT_THROW(waiters.bind_bound(9, D(12)), fault::FatalAssertion) << "a bound needs its waiter";

  // An unknown deadline removes nobody, so an expiry that matches no bound is harmless to the
  // list.
  EXPECT_EQ(waiters.expire_bound(D(99)), std::nullopt);
  EXPECT_EQ(waiters.expire_bound(D(10)), Waiter(1)) << "exactly that waiter leaves";
  EXPECT_EQ(waiters.size(), 1u);

  std::vector<ids::DeadlineId> cancelled;
  // Empties the list and adds the deadlines still bound to the given vector. D(10) is missing
  // there because its expiry already removed it along with Waiter(1).
  auto drained = waiters.drain(cancelled);
  EXPECT_EQ(drained, std::vector<RemoveWaiter>{Waiter(2)}) << "the stop settles only the remaining waiter";
  EXPECT_EQ(cancelled, std::vector<ids::DeadlineId>{D(11)});
  EXPECT_EQ(waiters.size(), 0u);
  EXPECT_TRUE(waiters.bounds().empty());
}

}  // namespace
}  // namespace tavric_host_control::model::stream
