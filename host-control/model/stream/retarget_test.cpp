// A retarget effect reporting back to the stream row whose swap it carries.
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

// Runs StreamPhase::retarget_finished over tables of starting phases and checks how the end of a
// retarget effect changes a row. Small builders make the starting phases and the expected Released
// records, and each table entry pairs the inputs with either a rejection or a next phase plus what
// the row gives up. The phase call runs on a copy of the start, so the original stays available
// for comparison. Two more tests cover plans that do not fit the row, which throw a fatal
// assertion, and retire_prior, which records what a carried prior was holding.
FailureReason Expired() { return FailureReason::of(FailureReason::Kind::CaptureFailed, "confirm timeout"); }

// The plans the reducer would build: a secondary row confirms on lease 2
// with episode 6 and deadline 11, sid 0 carries a paused activity.
ConfirmPlan Direct() { return confirm::Direct{E(6), D(11), L(2), Prov(4)}; }
// Has no deadline, unlike Direct. Episode 6, lease 2 and Prov(4) are the same in both, so the
// expected phases differ by the kind of row and not by the numbers.
ConfirmPlan Carried() { return confirm::Carried{PausedBy(), E(6), L(2), Prov(4)}; }

// Turns the secondary swap fixture into a sid-0 swap. Owner and the secondary flag change
// together, and the prior is Ready because a refusal on sid 0 treats any confirming or expired
// prior as fatal.
phase::PendingSwap primary_swap(std::optional<SourceClaim> target = W(8)) {
  phase::PendingSwap s = swap(prior::Ready{Running()});
  s.owner = std::nullopt;
  s.target = target;
  s.secondary = false;
  return s;
}
// With no target there is no new claim to take over: acceptance keeps W(7) on the new lease and
// releases no claim, while a prior's episode is still retired.
phase::PendingSwap untargeted_swap(CarriedPrior prior) {
  phase::PendingSwap s = swap(prior);
  s.target = std::nullopt;
  return s;
}
// A retry holds one claim, its target W(8), with no running source behind it. Gone() is the
// failure that a refusal must put back into FailedHeld.
phase::RetryingSwap retrying() {
  return phase::RetryingSwap{ids::SessionId{1}, W(8), Gone(), Reply(41), "window:8", Op(3), L(1)};
}
// The prior here is a confirmation with E(5) and D(9), so every successful end of this swap must
// also cancel D(9) and retire E(5), whether the retarget was accepted or refused.
phase::SettlingSwap settling_with(Settle settle, bool secondary = true) {
  phase::SettlingSwap s = settling(prior::Confirming{E(5), D(9), Prov(0)});
  s.settle = std::move(settle);
  s.secondary = secondary;
  return s;
}
// Has no prior and no current source, so the expected releases hold at most W(8) and the reply,
// with no deadline or episode.
phase::SettlingRetry settling_retry(Settle settle) {
  return phase::SettlingRetry{W(8), Reply(41), Op(3), L(1), std::move(settle)};
}

// The lists are vectors, which compare by position, so callers must write entries in the order the
// phase gives them up. The expired confirmation expects W(8) before W(7), while a terminated
// secondary row expects W(7) first.
Released released_of(std::vector<SourceClaim> claims, std::vector<SettledOutcome> settled,
                     std::vector<ids::DeadlineId> cancelled = {}, std::vector<ids::ReadinessEpisodeId> retired = {}) {
  Released r;
  r.claims = std::move(claims);
  r.settled = std::move(settled);
  r.cancelled_deadlines = std::move(cancelled);
  r.retired_episodes = std::move(retired);
  return r;
}
// Reply 40 belongs to the swap phases and 41 to the retries, so a wrong settlement shows which
// phase it came from.
SettledOutcome refused(std::uint64_t reply) { return {Reply(reply), SettledKind::SwapRefused}; }
SettledOutcome accepted(std::uint64_t reply) { return {Reply(reply), SettledKind::SwapAccepted}; }

// One call and its expected result. The first three fields, plan, stop and operation are inputs;
// the rest is expected output. The defaults sit at the end so that a rejection entry can stop
// after the rejection kind.
struct RetargetRow {
  std::string name;
  StreamPhase start;
  bool accepted;
  std::optional<ConfirmPlan> plan;
  std::optional<std::uint64_t> stop;
  // When set, next and released are not compared, because a rejection carries the old phase
  // instead of a result.
  std::optional<RejectionKind> rejected;
  std::optional<StreamPhase> next = std::nullopt;
  Released released = {};
  // Matches the Op(3) held by the starting phases. The entry that passes 4 expects Mismatch even
  // though its plan is valid.
  std::uint64_t operation = 3;
};

TEST(StreamRetargetTest, RetargetFinishedTable) {
  // A refusal drops the target W(8) and an acceptance drops the old source W(7); in both cases the
  // requester's reply is settled exactly once.
  const Released swap_refused = released_of({W(8)}, {refused(40)});
  const Released swap_accepted = released_of({W(7)}, {accepted(40)});
  // Reaches the row through SettleTerminated. The expected failure is this reason and not the
  // Expired() value that is passed to every call.
  const FailureReason lost = FailureReason::of(FailureReason::Kind::EncoderFailed);

  // Expected phase when an ending swap is refused: the current source W(7) stays claimed until the
  // stop completes, and end_cause 2 comes from SettleEnded{2}.
  phase::StoppingClaimed stopping_refused;
  stopping_refused.stop_effect = X(12);
  stopping_refused.claim = W(7);
  stopping_refused.lease = L(1);
  stopping_refused.end_cause = 2;
  phase::StoppingClaimed stopping_ambiguous = stopping_refused;
  // After an acceptance the row keeps W(7) and also W(8) as requested, so that entry expects no
  // released claims. Both are let go later, when the stop completes.
  stopping_ambiguous.requested = W(8);

  // As an example, an accepted swap over Confirming{E(5), D(9)} with Direct() moves to W(8) on
  // lease 2 with E(6) and D(11), settles reply 40 as accepted, releases W(7), cancels D(9) and
  // retires E(5). If the confirmation expired during the swap, a refusal has nothing to return to,
  // so the row fails with Expired() and gives up both claims.
  const std::vector<RetargetRow> rows = {
      // A refused swap puts back what the row was doing and lets the target go.
      {"refused over a running chain", swap(prior::Ready{Running()}), false, std::nullopt, std::nullopt, std::nullopt,
       StreamPhase(phase::Active{W(7), L(1), true}), swap_refused},
      {"refused over a paused chain keeps its reason", swap(prior::Ready{PausedBy(BackendPauseReason::NotVisible)}),
       false, std::nullopt, std::nullopt, std::nullopt,
       StreamPhase(phase::Paused{W(7), L(1), true, BackendPauseReason::NotVisible}), swap_refused},
      {"refused over a confirmation keeps its deadline", swap(prior::Confirming{E(5), D(9), Prov(2)}), false,
       std::nullopt, std::nullopt, std::nullopt,
       StreamPhase(phase::ConfirmingRetarget{W(7), L(1), E(5), Prov(2), D(9), Op(3)}), swap_refused},
      {"refused after the confirmation expired fails the row", swap(prior::ConfirmExpired{}), false, std::nullopt,
       std::nullopt, std::nullopt, StreamPhase(phase::FailedHeld{Hold::Held, L(1), Expired()}),
       released_of({W(8), W(7)}, {refused(40)})},
      {"refused over a resume keeps waiting for its frame", swap(prior::Resuming{E(5)}), false, std::nullopt,
       std::nullopt, std::nullopt, StreamPhase(phase::Resuming{W(7), L(1), E(5), true}), swap_refused},
      {"refused over a secure resume", swap(prior::SecureResuming{std::nullopt}), false, std::nullopt, std::nullopt,
       std::nullopt, StreamPhase(phase::SecureResuming{std::nullopt, W(7), L(1), true}), swap_refused},
      {"refused even with a plan offered", swap(prior::Ready{Running()}), false, Direct(), std::nullopt, std::nullopt,
       StreamPhase(phase::Active{W(7), L(1), true}), swap_refused},
      // Accepted: the target becomes the claim and waits for its confirmation.
      {"accepted confirms the target on the rebound chain", swap(prior::Ready{Running()}), true, Direct(), std::nullopt,
       std::nullopt, StreamPhase(phase::ConfirmingRetarget{W(8), L(2), E(6), Prov(4), D(11), Op(3)}), swap_accepted},
      {"accepted over a confirmation cancels its deadline", swap(prior::Confirming{E(5), D(9), Prov(2)}), true,
       Direct(), std::nullopt, std::nullopt,
       StreamPhase(phase::ConfirmingRetarget{W(8), L(2), E(6), Prov(4), D(11), Op(3)}),
       released_of({W(7)}, {accepted(40)}, {D(9)}, {E(5)})},
      {"accepted without a target keeps the claim", untargeted_swap(prior::Resuming{E(5)}), true, Direct(),
       std::nullopt, std::nullopt, StreamPhase(phase::ConfirmingRetarget{W(7), L(2), E(6), Prov(4), D(11), Op(3)}),
       released_of({}, {accepted(40)}, {}, {E(5)})},
      {"accepted needs a plan", swap(prior::Ready{Running()}), true, std::nullopt, std::nullopt,
       RejectionKind::MissingInput},
      {"another operation changes nothing",
       swap(prior::Ready{Running()}),
       true,
       Direct(),
       std::nullopt,
       RejectionKind::Mismatch,
       std::nullopt,
       {},
       4},
      {"sid 0 carries its activity into confirming", primary_swap(), true, Carried(), std::nullopt, std::nullopt,
       StreamPhase(phase::PrimaryConfirming{W(8), std::nullopt, L(2), E(6), Prov(4), Op(3), "retargeted live primary",
                                            PausedBy(), false}),
       swap_accepted},
      // A retry of a held failure.
      {"a refused retry holds the failure again", retrying(), false, std::nullopt, std::nullopt, std::nullopt,
       StreamPhase(phase::FailedHeld{Hold::Held, L(1), Gone()}), released_of({W(8)}, {refused(41)})},
      {"an accepted retry confirms its target", retrying(), true, Direct(), std::nullopt, std::nullopt,
       StreamPhase(phase::ConfirmingRetarget{W(8), L(2), E(6), Prov(4), D(11), Op(3)}),
       released_of({}, {accepted(41)})},
      {"an accepted retry needs a plan", retrying(), true, std::nullopt, std::nullopt, RejectionKind::MissingInput},
      // A swap that was told to end while the retarget ran.
      {"ending needs its stop effect", settling_with(SettleEnded{2}), false, std::nullopt, std::nullopt,
       RejectionKind::MissingInput},
      {"ending after a refusal stops on the current source", settling_with(SettleEnded{2}), false, std::nullopt, 12,
       std::nullopt, StreamPhase(stopping_refused), released_of({W(8)}, {refused(40)}, {D(9)}, {E(5)})},
      {"ending after an acceptance holds both sources", settling_with(SettleEnded{2}), true, std::nullopt, 12,
       std::nullopt, StreamPhase(stopping_ambiguous), released_of({}, {accepted(40)}, {D(9)}, {E(5)})},
      {"a terminated secondary fails for good", settling_with(SettleTerminated{lost}), true, std::nullopt, std::nullopt,
       std::nullopt, StreamPhase(phase::FailedHeld{Hold::Terminal, L(1), lost}),
       released_of({W(7), W(8)}, {accepted(40)}, {D(9)}, {E(5)})},
      {"a terminated sid 0 wants the accepted target", settling_with(SettleTerminated{lost}, false), true, std::nullopt,
       std::nullopt, std::nullopt, StreamPhase(phase::PrimaryDetached{W(8), DetachRecord{lost}, false}),
       released_of({W(7)}, {accepted(40)}, {D(9)}, {E(5)})},
      {"a terminated sid 0 keeps its source after a refusal", settling_with(SettleTerminated{lost}, false), false,
       std::nullopt, std::nullopt, std::nullopt, StreamPhase(phase::PrimaryDetached{W(7), DetachRecord{lost}, false}),
       released_of({W(8)}, {refused(40)}, {D(9)}, {E(5)})},
      {"an ending retry stops with its claim released", settling_retry(SettleEnded{2}), true, std::nullopt, 12,
       std::nullopt, StreamPhase(phase::StoppingReleased{X(12), {}, L(1), true, 2}),
       released_of({W(8)}, {accepted(41)})},
      {"an ending retry needs its stop effect", settling_retry(SettleEnded{2}), true, std::nullopt, std::nullopt,
       RejectionKind::MissingInput},
      {"a terminated retry fails for good", settling_retry(SettleTerminated{lost}), false, std::nullopt, std::nullopt,
       std::nullopt, StreamPhase(phase::FailedHeld{Hold::Terminal, L(1), lost}), released_of({W(8)}, {refused(41)})},
      // Nothing else is waiting for a retarget.
      {"an active row is not swapping", active(), true, Direct(), std::nullopt, RejectionKind::Mismatch},
      {"a confirming row is not swapping", confirming(), false, std::nullopt, std::nullopt, RejectionKind::Mismatch},
  };
  for (const RetargetRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ids::EffectId> stop;
    // An unset number stays an empty optional, which is how the MissingInput entries present an
    // ending row without its stop effect.
    if (row.stop) stop = X(*row.stop);
    PhaseResult result =
        StreamPhase(row.start).retarget_finished(Op(row.operation), row.accepted, row.plan, Expired(), stop);
    // The error has to be checked before the value is touched, since a rejected result holds no
    // next phase or releases.
    if (row.rejected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *row.rejected);
      EXPECT_EQ(result.error().phase, row.start) << "a rejection hands the phase back unchanged";
      continue;
    }
    // The message is built only when the assertion fails, so error() is not read from a result
    // that holds a value.
    ASSERT_TRUE(result.has_value()) << name_of(result.error().kind);
    EXPECT_EQ(result->next, row.next);
    EXPECT_EQ(result->released, row.released);
    EXPECT_FALSE(result->secondary_permit) << "a retarget never ends the row";
  }
}

// Plans that do not fit the row are programming faults: confirming sid 0
// under a deadline or a secondary row as the primary would corrupt the
// host's permit count.
TEST(StreamRetargetTest, APlanForTheWrongKindOfRowIsFatal) {
  struct Case {
    const char* name;
    StreamPhase start;
    bool accepted;
    ConfirmPlan plan;
    // Compared with the whole assertion message, so rewording that message in the phase code also
    // means changing it here.
    std::string text;
  };
  // Replaces the Ready prior after the builder has run, giving a sid-0 row a prior it must not
  // have.
  auto primary_with = [](CarriedPrior prior) {
    phase::PendingSwap s = primary_swap();
    s.prior = prior;
    return s;
  };
  // The last two cases pass accepted as false because the prior is put back on a refusal. Their
  // Carried plan is not what trips the assertion; a refusal ignores an offered plan.
  const std::vector<Case> cases = {
      {"a deadline plan for sid 0", primary_swap(), true, Direct(),
       "reducer supplies Primary confirm inputs for the sid-0 row"},
      {"a carried plan for a secondary row", swap(prior::Ready{Running()}), true, Carried(),
       "a secondary row confirms a retarget under a deadline"},
      {"a carried plan for a retry", retrying(), true, Carried(), "RetryingSwap is structurally secondary-only (D-58)"},
      {"sid 0 refused back to a confirming prior", primary_with(prior::Confirming{E(5), D(9), Prov(0)}), false,
       Carried(),
       "sid-0 prior is always Ready: PrimaryConfirming confirms in its own phase and selections transfer at "
       "registration (D-59)"},
      {"sid 0 refused back to an expired prior", primary_with(prior::ConfirmExpired{}), false, Carried(),
       "sid-0 prior is always Ready: PrimaryConfirming has no deadline (D-59)"},
  };
  for (const auto& c : cases) {
    try {
      (void)StreamPhase(c.start).retarget_finished(Op(3), c.accepted, c.plan, Expired(), std::nullopt);
      // Reached only if the call returns normally. The failure is recorded without leaving the
      // test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": not fatal";
    } catch (const fault::FatalAssertion& fault) {
      EXPECT_EQ(std::string(fault.what()), c.text) << c.name;
    }
  }
}

// Calls retire_prior directly, starting from an empty record, so the result is exactly what the
// prior contributes.
TEST(StreamRetargetTest, RetiringAPriorGivesUpWhatItHolds) {
  struct Case {
    const char* name;
    CarriedPrior prior;
    Released released;
  };
  // Only a running confirmation has a deadline to cancel. An expired one has neither deadline nor
  // episode left, and a secure resume has an episode only once one has been assigned.
  const std::vector<Case> cases = {
      {"ready holds nothing", prior::Ready{Running()}, {}},
      {"an expired confirmation holds nothing", prior::ConfirmExpired{}, {}},
      {"a confirmation holds its deadline and episode", prior::Confirming{E(5), D(9), Prov(0)},
       released_of({}, {}, {D(9)}, {E(5)})},
      {"a resume holds its episode", prior::Resuming{E(5)}, released_of({}, {}, {}, {E(5)})},
      {"a secure resume holds its episode once it has one", prior::SecureResuming{E(5)},
       released_of({}, {}, {}, {E(5)})},
      {"a secure resume without an episode", prior::SecureResuming{std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    // Made anew for each case because retire_prior writes into the record it is given; a shared
    // one could carry entries over from earlier cases.
    Released released;
    retire_prior(c.prior, released);
    EXPECT_EQ(released, c.released) << c.name;
  }
}

}  // namespace
}  // namespace tavric_host_control::model::stream
