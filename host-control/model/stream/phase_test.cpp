/*
 * Checks stream phase transitions one event at a time, mostly through tables. A table row takes a
 * phase from the fixtures and an event, and run_table compares the outcome in full: a rejection
 * must return the phase unchanged, and an accepted event must give the expected next phase,
 * released items and permit. Events consume the phase they are called on, so rows pass them a
 * copy. Queries, secure_exit and the makeup of a detached primary are checked directly, since they
 * do not produce a PhaseResult.
 */
#include "host-control/model/stream/phase.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host-control/fault/fault.h"
#include "host-control/model/stream/phase_fixtures.h"

namespace tavric_host_control::model::stream {
namespace {

using namespace testing;
using Op_ = std::function<PhaseResult(StreamPhase)>;

// One row of a phase table: a phase, an event, and either the rejection kind
// or the next phase (absent: the row ends) with what is given up.
struct Row {
  std::string name;
  StreamPhase start;
  // Takes the phase by value because the events are called on an rvalue; the lambdas move their
  // own copy into the call.
  Op_ event;
  std::optional<RejectionKind> rejected;
  // Absent is itself an expectation: an accepted event with no next phase must end the row, so a
  // row that leaves this out by mistake fails if the phase lives on.
  std::optional<StreamPhase> next = std::nullopt;
  // Left empty, it asserts that nothing is given up. An unexpected claim, deadline, episode or
  // outcome therefore fails the row.
  Released released = {};
  bool permit = false;
};

// The ASSERT checks guard the reads of error() and of the value that follow them, since reading
// the wrong side of the result is not valid. A failing ASSERT returns from this function, so the
// later rows of that table do not run; a failing EXPECT lets them continue.
void run_table(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Calling through the by-value parameter copies row.start, which leaves it intact for the
    // comparison with the phase handed back by a rejection.
    PhaseResult result = row.event(row.start);
    if (row.rejected) {
      ASSERT_FALSE(result.has_value()) << "expected " << name_of(*row.rejected);
      EXPECT_EQ(result.error().kind, *row.rejected);
      EXPECT_EQ(result.error().phase, row.start) << "a rejection hands the phase back unchanged";
      continue;
    }
    ASSERT_TRUE(result.has_value()) << "rejected with " << name_of(result.error().kind);
    EXPECT_EQ(result->next, row.next);
    EXPECT_EQ(result->released, row.released);
    EXPECT_EQ(result->secondary_permit, row.permit);
  }
}

// Expected release for transitions that give up readiness episodes and nothing else: retire({5})
// lists E(5) and leaves claims, deadlines and outcomes empty.
Released retire(const std::vector<std::uint64_t>& episodes) {
  Released r;
  for (auto e : episodes) r.retired_episodes.push_back(E(e));
  return r;
}

TEST(StreamPhaseTest, ChainStartTable) {
  Released succeeded;
  succeeded.settled.push_back({Reply(20), SettledKind::Succeeded});
  // The queued retarget becomes a swap as soon as the chain starts. Its prior is Ready and running
  // because the chain has just come up. swap() fills in reply 40 and operation 3, so they are
  // replaced with the queued ones, 21 and 4.
  phase::PendingSwap from_queue = swap(prior::Ready{Running()});
  from_queue.target = W(8);
  from_queue.outcome = Reply(21);
  from_queue.operation = Op(4);

  // A start that was cancelled before its chain came up. It still owes reply 20 for the start and
  // carries one waiting Remove, but has no lease yet.
  phase::CancellingStart cancelling{W(7), Reply(20), waiters_of(Waiter(1)), Op(2), true, 0};
  // When the chain comes up after all, it has to be stopped. The row keeps window 7 and its waiter
  // until then, and takes the lease from the event, while the start's own reply settles as Failed
  // at once.
  phase::StoppingClaimed stopping;
  stopping.stop_effect = X(11);
  stopping.claim = W(7);
  stopping.waiters = waiters_of(Waiter(1));
  stopping.lease = L(1);
  stopping.end_cause = 0;
  Released failed_outcome;
  failed_outcome.settled.push_back({Reply(20), SettledKind::Failed});

  // A cancelled start rejects the event as MissingInput when no stop id is given, because the new
  // chain could not be stopped without one. The phase comes back unchanged, so the same event can
  // be given again with an id.
  run_table({
      {"PendingStart starts Active", pending_start(),
       [](StreamPhase p) { return std::move(p).chain_started(L(1), {}); }, std::nullopt, StreamPhase(active()),
       succeeded},
      {"PendingStart with a queued swap starts swapping", pending_start(true),
       [](StreamPhase p) { return std::move(p).chain_started(L(1), {}); }, std::nullopt, StreamPhase(from_queue),
       succeeded},
      {"CancellingStart without a stop id", cancelling,
       [](StreamPhase p) { return std::move(p).chain_started(L(1), {}); }, RejectionKind::MissingInput},
      {"CancellingStart with a stop id stops", cancelling,
       [](StreamPhase p) { return std::move(p).chain_started(L(1), X(11)); }, std::nullopt, StreamPhase(stopping),
       failed_outcome},
      {"Active is the wrong phase", active(), [](StreamPhase p) { return std::move(p).chain_started(L(1), {}); },
       RejectionKind::WrongPhase},
  });
}

TEST(StreamPhaseTest, ChainStartFailureTable) {
  Released from_pending;
  // Both windows are given up: 7 held by the start and 8 reserved by the queued retarget. The two
  // replies settle differently, Failed for the start and QueuedDropped for the swap that never
  // began.
  from_pending.claims = {W(7), W(8)};
  from_pending.settled = {{Reply(20), SettledKind::Failed}, {Reply(21), SettledKind::QueuedDropped}};

  phase::CancellingStart cancelling{W(7), Reply(20), waiters_of(Waiter(1)), Op(2), true, 0};
  // The second waiter must join before its deadline is bound, as bind_bound is fatal for a key
  // that is not in the list.
  cancelling.waiters.join(Waiter(2));
  cancelling.waiters.bind_bound(1, D(30));
  cancelling.waiters.bind_bound(2, D(31));
  Released from_cancelling;
  from_cancelling.claims = {W(7)};
  // Both Remove deadlines are cancelled along with the row, so neither is left to fire for a
  // waiter that has already been answered.
  from_cancelling.cancelled_deadlines = {D(30), D(31)};
  // The failed start settles first, then the waiters in join order. The Removes succeed although
  // the start failed, since the stream they wanted gone is gone. Targets 1001 and 1002 are 1000
  // plus the waiter's key.
  from_cancelling.settled = {{Reply(20), SettledKind::Failed},
                             {OwedOutcome{ids::ReplyTarget{1001}, std::nullopt}, SettledKind::Succeeded},
                             {OwedOutcome{ids::ReplyTarget{1002}, std::nullopt}, SettledKind::Succeeded}};

  // The closing true in the accepted rows is the secondary permit, handed back because the row
  // ends here; transitions to another phase leave it false.
  run_table({
      {"PendingStart ends, dropping its queued swap", pending_start(true),
       [](StreamPhase p) { return std::move(p).chain_start_failed(); }, std::nullopt, std::nullopt, from_pending, true},
      {"CancellingStart ends, completing every Remove once", cancelling,
       [](StreamPhase p) { return std::move(p).chain_start_failed(); }, std::nullopt, std::nullopt, from_cancelling,
       true},
      {"Paused is the wrong phase", paused(), [](StreamPhase p) { return std::move(p).chain_start_failed(); },
       RejectionKind::WrongPhase},
  });
}

TEST(StreamPhaseTest, ProductionTable) {
  // paused_producing names only the lease and leaves Paused for Active, or for SecureResuming
  // without an episode while the overlay is up. producing must match both lease and episode, so a
  // report for E(4) cannot complete a wait on E(5), and a phase with no episode to match rejects
  // it. During a swap only the carried prior becomes Ready and running; the swap itself stays in
  // flight.
  run_table({
      {"paused production, overlay down", paused(),
       [](StreamPhase p) { return std::move(p).paused_producing(L(1), false); }, std::nullopt, StreamPhase(active())},
      {"paused production, overlay up", paused(),
       [](StreamPhase p) { return std::move(p).paused_producing(L(1), true); }, std::nullopt,
       StreamPhase(secure_resuming(std::nullopt))},
      {"paused production, other lease", paused(),
       [](StreamPhase p) { return std::move(p).paused_producing(L(2), false); }, RejectionKind::Mismatch},
      {"paused production on Active", active(),
       [](StreamPhase p) { return std::move(p).paused_producing(L(1), false); }, RejectionKind::WrongPhase},

      {"Resuming produces in its episode", resuming(), [](StreamPhase p) { return std::move(p).producing(L(1), E(5)); },
       std::nullopt, StreamPhase(active()), retire({5})},
      {"Resuming, older episode", resuming(), [](StreamPhase p) { return std::move(p).producing(L(1), E(4)); },
       RejectionKind::Mismatch},
      {"Resuming, other lease", resuming(), [](StreamPhase p) { return std::move(p).producing(L(2), E(5)); },
       RejectionKind::Mismatch},
      {"SecureResuming without an episode rejects production", secure_resuming(std::nullopt),
       [](StreamPhase p) { return std::move(p).producing(L(1), E(5)); }, RejectionKind::Mismatch},
      {"SecureResuming produces in its episode", secure_resuming(5),
       [](StreamPhase p) { return std::move(p).producing(L(1), E(5)); }, std::nullopt, StreamPhase(active()),
       retire({5})},
      {"swap with a resuming prior", swap(prior::Resuming{E(5)}),
       [](StreamPhase p) { return std::move(p).producing(L(1), E(5)); }, std::nullopt,
       StreamPhase(swap(prior::Ready{Running()})), retire({5})},
      {"settling swap with a secure prior", settling(prior::SecureResuming{E(6)}),
       [](StreamPhase p) { return std::move(p).producing(L(1), E(6)); }, std::nullopt,
       StreamPhase(settling(prior::Ready{Running()})), retire({6})},
      {"swap with a secure prior lacking an episode", swap(prior::SecureResuming{std::nullopt}),
       [](StreamPhase p) { return std::move(p).producing(L(1), E(6)); }, RejectionKind::Mismatch},
      {"swap with a ready prior", swap(prior::Ready{Running()}),
       [](StreamPhase p) { return std::move(p).producing(L(1), E(5)); }, RejectionKind::Mismatch},
      {"Active", active(), [](StreamPhase p) { return std::move(p).producing(L(1), E(5)); }, RejectionKind::Mismatch},
  });
}

TEST(StreamPhaseTest, ActivityTable) {
  const auto minimized = BackendPauseReason::Minimized;
  const auto hidden = BackendPauseReason::NotVisible;
  // Pausing never needs an episode, so this helper passes none; the two running helpers differ in
  // whether they supply one.
  auto pause = [](BackendPauseReason r) {
    return [r](StreamPhase p) { return std::move(p).activity_changed(L(1), PausedBy(r), std::nullopt); };
  };
  auto run_no_episode = [](StreamPhase p) { return std::move(p).activity_changed(L(1), Running(), std::nullopt); };
  auto run_in = [](std::uint64_t e) {
    return [e](StreamPhase p) { return std::move(p).activity_changed(L(1), Running(), E(e)); };
  };
  Released retire5 = retire({5});

  // Leaving Paused, or changing the wait of Resuming, takes an episode to wait on, so running
  // without one is MissingInput. An episode is retired when the row stops waiting on it: moving
  // from 5 to 6 retires 5. SecureResuming does not take its episode from this event, hence the
  // Mismatch; adopt_secure_episode supplies it. A swap's ready prior goes straight from paused to
  // running with no episode, and confirming or expired priors ignore activity as Unchanged.
  run_table({
      {"other lease", active(), [](StreamPhase p) { return std::move(p).activity_changed(L(2), PausedBy(), {}); },
       RejectionKind::Mismatch},
      {"Active paused", active(), pause(hidden), std::nullopt, StreamPhase(paused(1, hidden))},
      {"Active running", active(), run_no_episode, RejectionKind::Unchanged},
      {"Active running with episode", active(), run_in(5), RejectionKind::Unchanged},
      {"Paused paused with another reason keeps its reason", paused(1, minimized), pause(hidden),
       RejectionKind::Unchanged},
      {"Paused running without episode", paused(), run_no_episode, RejectionKind::MissingInput},
      {"Paused running with episode", paused(), run_in(5), std::nullopt, StreamPhase(resuming(1, 5))},
      {"Resuming paused", resuming(), pause(hidden), std::nullopt, StreamPhase(paused(1, hidden)), retire5},
      {"Resuming running without episode", resuming(), run_no_episode, RejectionKind::MissingInput},
      {"Resuming running in a new episode", resuming(), run_in(6), std::nullopt, StreamPhase(resuming(1, 6)), retire5},
      // The row still waits on the episode it is told about again: retiring it
      // would leave the row waiting on an episode nobody tracks.
      {"Resuming running in its own episode keeps it", resuming(), run_in(5), std::nullopt,
       StreamPhase(resuming(1, 5))},
      {"SecureResuming paused", secure_resuming(5), pause(hidden), std::nullopt, StreamPhase(paused(1, hidden)),
       retire5},
      {"SecureResuming without episode paused", secure_resuming(std::nullopt), pause(hidden), std::nullopt,
       StreamPhase(paused(1, hidden))},
      {"SecureResuming running", secure_resuming(5), run_in(6), RejectionKind::Mismatch},
      {"SecureResuming running without episode", secure_resuming(5), run_no_episode, RejectionKind::Mismatch},
      {"swap, ready running, paused", swap(prior::Ready{Running()}), pause(hidden), std::nullopt,
       StreamPhase(swap(prior::Ready{PausedBy(hidden)}))},
      {"swap, ready paused, paused", swap(prior::Ready{PausedBy(minimized)}), pause(hidden), RejectionKind::Unchanged},
      {"swap, ready paused, running", swap(prior::Ready{PausedBy()}), run_no_episode, std::nullopt,
       StreamPhase(swap(prior::Ready{Running()}))},
      {"settling swap, ready paused, running in episode", settling(prior::Ready{PausedBy()}), run_in(3), std::nullopt,
       StreamPhase(settling(prior::Ready{Running()}))},
      {"swap, resuming prior, paused", swap(prior::Resuming{E(5)}), pause(hidden), std::nullopt,
       StreamPhase(swap(prior::Ready{PausedBy(hidden)})), retire5},
      {"swap, resuming prior, running without episode", swap(prior::Resuming{E(5)}), run_no_episode,
       RejectionKind::MissingInput},
      {"swap, resuming prior, running in new episode", swap(prior::Resuming{E(5)}), run_in(6), std::nullopt,
       StreamPhase(swap(prior::Resuming{E(6)})), retire5},
      {"swap, resuming prior, running in its own episode keeps it", swap(prior::Resuming{E(5)}), run_in(5),
       std::nullopt, StreamPhase(swap(prior::Resuming{E(5)}))},
      {"settling swap, resuming prior, running in its own episode keeps it", settling(prior::Resuming{E(5)}), run_in(5),
       std::nullopt, StreamPhase(settling(prior::Resuming{E(5)}))},
      {"swap, secure prior, paused", swap(prior::SecureResuming{E(5)}), pause(hidden), std::nullopt,
       StreamPhase(swap(prior::Ready{PausedBy(hidden)})), retire5},
      {"swap, secure prior, running", swap(prior::SecureResuming{E(5)}), run_in(6), RejectionKind::Mismatch},
      {"swap, confirming prior", swap(prior::Confirming{E(5), D(9), Prov(0)}), pause(hidden), RejectionKind::Unchanged},
      {"swap, expired prior", swap(prior::ConfirmExpired{}), run_in(6), RejectionKind::Unchanged},
      {"ConfirmingRetarget is the wrong phase", confirming(), pause(hidden), RejectionKind::WrongPhase},
  });
}

TEST(StreamPhaseTest, KeyframeAndConfirmTable) {
  // A confirming key frame ends the wait, so its deadline is cancelled and its episode retired
  // together.
  Released confirmed;
  confirmed.cancelled_deadlines = {D(9)};
  confirmed.retired_episodes = {E(5)};
  auto key = [](std::uint64_t lease, std::uint64_t prov, std::uint64_t episode) {
    return [=](StreamPhase p) { return std::move(p).keyframe_observed(L(lease), Prov(prov), E(episode)); };
  };
  // One reason serves as both the input and the expected result, which shows that the failed row
  // carries the caller's reason on.
  const FailureReason timeout = FailureReason::of(FailureReason::Kind::CaptureFailed, "confirm timeout");
  auto elapse = [timeout](std::uint64_t deadline) {
    return [=](StreamPhase p) { return std::move(p).confirm_deadline_elapsed(D(deadline), timeout); };
  };
  // No cancelled deadline is listed, because the deadline is the one that has just elapsed. Window
  // 8 is given up since it was never confirmed.
  Released expired;
  expired.claims = {W(8)};
  expired.retired_episodes = {E(5)};

  // An expected provenance of 0 accepts any, so 77 confirms; an expected 4 turns away 3. Lease and
  // episode must match either way. An elapsed deadline fails a row in ConfirmingRetarget at once,
  // yet inside a swap it only turns the prior into ConfirmExpired and gives up no claim, because
  // the swap may still succeed. restore_prior applies the failure if it does not.
  run_table({
      {"any provenance confirms when none is expected", confirming(1, 5, 0), key(1, 77, 5), std::nullopt,
       StreamPhase(phase::Active{W(8), L(1), true}), confirmed},
      {"the expected provenance confirms", confirming(1, 5, 4), key(1, 4, 5), std::nullopt,
       StreamPhase(phase::Active{W(8), L(1), true}), confirmed},
      {"another provenance does not", confirming(1, 5, 4), key(1, 3, 5), RejectionKind::Mismatch},
      {"another episode does not", confirming(1, 5, 0), key(1, 0, 6), RejectionKind::Mismatch},
      {"another lease does not", confirming(1, 5, 0), key(2, 0, 5), RejectionKind::Mismatch},
      {"swap with a confirming prior", swap(prior::Confirming{E(5), D(9), Prov(0)}), key(1, 1, 5), std::nullopt,
       StreamPhase(swap(prior::Ready{Running()})), confirmed},
      {"settling swap with a confirming prior", settling(prior::Confirming{E(5), D(9), Prov(2)}), key(1, 1, 5),
       RejectionKind::Mismatch},
      {"key frame on Active", active(), key(1, 0, 5), RejectionKind::Mismatch},

      {"confirm deadline fails the row, held", confirming(1, 5, 0, 9), elapse(9), std::nullopt,
       StreamPhase(phase::FailedHeld{Hold::Held, L(1), timeout}), expired},
      {"another deadline", confirming(1, 5, 0, 9), elapse(8), RejectionKind::Mismatch},
      {"a deadline after the key frame changes nothing", active(), elapse(9), RejectionKind::Mismatch},
      {"swap, confirming prior expires", swap(prior::Confirming{E(5), D(9), Prov(0)}), elapse(9), std::nullopt,
       StreamPhase(swap(prior::ConfirmExpired{})), retire({5})},
      {"swap, confirming prior, other deadline", swap(prior::Confirming{E(5), D(9), Prov(0)}), elapse(1),
       RejectionKind::Mismatch},
  });
}

TEST(StreamPhaseTest, PrimaryDetachedHoldsOnlyItsClaimFailureAndPermit) {
  // Every member of a detached primary has a rule that reads it; binding
  // exactly these three stops compiling when another is added.
  const phase::PrimaryDetached detached{W(3), DetachRecord{Gone()}, false};
  const auto& [desired, last_failure, secondary] = detached;
  EXPECT_EQ(desired, W(3));
  EXPECT_EQ(last_failure, DetachRecord{Gone()});
  EXPECT_FALSE(secondary);
}

TEST(StreamPhaseTest, SecureExitAndEpisodeAdoption) {
  // secure_exit returns a phase rather than a result, so it cannot reject. A running row goes back
  // to waiting, with its episode slot empty until one is adopted.
  EXPECT_EQ(StreamPhase(active()).secure_exit(), StreamPhase(secure_resuming(std::nullopt)));
  // The same change applies to the carried prior, so a swap that later falls back does not come
  // back as Active.
  EXPECT_EQ(StreamPhase(swap(prior::Ready{Running()})).secure_exit(),
            StreamPhase(swap(prior::SecureResuming{std::nullopt})));
  // Phases that are not running, or not simply running, pass through unchanged, including a swap
  // whose ready prior is paused.
  for (const StreamPhase& untouched :
       {StreamPhase(paused()), StreamPhase(resuming()), StreamPhase(confirming()),
        StreamPhase(swap(prior::Ready{PausedBy()})), StreamPhase(phase::StoppingReleased{X(1), {}, L(1), true, 0}),
        // A settling swap is already ending: it keeps its running prior.
        StreamPhase(settling(prior::Ready{Running()}))}) {
    // secure_exit works on a fresh copy, so the loop's own phase stays available as the expected
    // value.
    EXPECT_EQ(StreamPhase(untouched).secure_exit(), untouched) << untouched.name();
  }

  auto adopt = [](std::uint64_t lease, std::uint64_t e) {
    return [=](StreamPhase p) { return std::move(p).adopt_secure_episode(L(lease), E(e)); };
  };
  // Adoption fills an empty slot once. Giving the same episode again is accepted and releases
  // nothing, so a repeated report does no harm, while a different episode is a Mismatch and the
  // held one stays.
  run_table({
      {"adopts into an empty slot", secure_resuming(std::nullopt), adopt(1, 5), std::nullopt,
       StreamPhase(secure_resuming(5))},
      {"re-adopting the same episode", secure_resuming(5), adopt(1, 5), std::nullopt, StreamPhase(secure_resuming(5))},
      {"another episode is held", secure_resuming(5), adopt(1, 6), RejectionKind::Mismatch},
      {"another lease", secure_resuming(std::nullopt), adopt(2, 5), RejectionKind::Mismatch},
      {"swap with a secure prior", swap(prior::SecureResuming{std::nullopt}), adopt(1, 5), std::nullopt,
       StreamPhase(swap(prior::SecureResuming{E(5)}))},
      {"Active", active(), adopt(1, 5), RejectionKind::Mismatch},
  });
}

TEST(StreamPhaseTest, QueriesNameEveryClaimSlotAndLease) {
  // A stopping row can hold three windows at once: the current claim, the requested target and a
  // pending primary selection. Missing any one in the lookup would let another row take a source
  // that is still in use.
  phase::StoppingClaimed ambiguous;
  ambiguous.claim = W(7);
  ambiguous.requested = W(8);
  ambiguous.selection = PendingPrimarySelection{W(9), std::nullopt, ids::StopEpoch{0}, ids::SecureEpoch{0}, "Window 9"};
  ambiguous.lease = L(1);
  const StreamPhase p(ambiguous);
  EXPECT_TRUE(p.holds_source(SourceSel::window(7)));
  EXPECT_TRUE(p.holds_source(SourceSel::window(8)));
  EXPECT_TRUE(p.holds_source(SourceSel::window(9)));
  EXPECT_FALSE(p.holds_source(SourceSel::display(7))) << "kind matters";

  const StreamPhase detached(phase::PrimaryDetached{SourceClaim::unspecified(), std::nullopt, false});
  EXPECT_FALSE(detached.holds_source(SourceSel::display(0))) << "an unspecified claim never matches";
  // The reservation counts before the chain has even started, so window 8 cannot be taken while
  // the retarget waits its turn.
  EXPECT_TRUE(StreamPhase(pending_start(true)).holds_source(SourceSel::window(8))) << "queued swap reserved claim";

  EXPECT_EQ(StreamPhase(active(3)).current_lease(), L(3));
  EXPECT_EQ(StreamPhase(failed(Hold::Held, 4)).current_lease(), L(4));
  // The fixture stores lease 4 in both cases. The hold decides whether it still counts as current,
  // and a Terminal row no longer has one.
  EXPECT_EQ(StreamPhase(failed(Hold::Terminal, 4)).current_lease(), std::nullopt);
  // A pending start has no lease until chain_started brings it.
  EXPECT_EQ(StreamPhase(pending_start()).current_lease(), std::nullopt);
  EXPECT_EQ(detached.current_lease(), std::nullopt);

  // Operation ids exist while work is in flight; they let a late report be matched to the swap or
  // start it belongs to, and an Active row has none.
  EXPECT_EQ(StreamPhase(swap(prior::Ready{Running()})).operation(), Op(3));
  EXPECT_EQ(StreamPhase(pending_start()).operation(), Op(2));
  EXPECT_EQ(StreamPhase(active()).operation(), std::nullopt);
  EXPECT_EQ(StreamPhase(confirming()).name(), "ConfirmingRetarget");
}

}  // namespace
}  // namespace tavric_host_control::model::stream
