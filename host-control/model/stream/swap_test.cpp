// Accepting a swap, a retarget effect that failed, and sid 0's desired claim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-control/model/stream/phase.h"
#include "host-control/model/stream/phase_fixtures.h"

namespace tavric_host_control::model::stream {
namespace {

using namespace testing;

SwapRequest request(std::optional<SourceClaim> target = W(8)) {
  return SwapRequest{ids::SessionId{2}, target, Reply(50), "window:8", Op(6)};
}

// The PendingSwap accept_swap builds over `current` on `lease`.
phase::PendingSwap swapping(CarriedPrior prior, SourceClaim current = W(7), std::uint64_t lease = 1) {
  return phase::PendingSwap{ids::SessionId{2}, current, W(8), Reply(50), "window:8", Op(6), L(lease), prior, true};
}

struct AcceptRow {
  std::string name;
  StreamPhase start;
  SwapRequest request;
  std::optional<RejectionKind> rejected;
  std::optional<StreamPhase> next = std::nullopt;
};

TEST(StreamSwapTest, AcceptSwapTable) {
  phase::PendingStart queued = pending_start();
  queued.queued = QueuedRetarget{ids::SessionId{2}, W(8), Reply(50), "window:8", Op(6)};

  const std::vector<AcceptRow> rows = {
      {"a running chain remembers it ran", active(), request(), std::nullopt,
       StreamPhase(swapping(prior::Ready{Running()}))},
      {"a paused chain remembers why", paused(1, BackendPauseReason::NotVisible), request(), std::nullopt,
       StreamPhase(swapping(prior::Ready{PausedBy(BackendPauseReason::NotVisible)}))},
      {"a confirmation carries its deadline", confirming(1, 5, 2, 9), request(), std::nullopt,
       StreamPhase(swapping(prior::Confirming{E(5), D(9), Prov(2)}, W(8)))},
      {"a resume carries its episode", resuming(1, 5), request(), std::nullopt,
       StreamPhase(swapping(prior::Resuming{E(5)}))},
      {"a secure resume without an episode", secure_resuming(std::nullopt), request(), std::nullopt,
       StreamPhase(swapping(prior::SecureResuming{std::nullopt}))},
      {"a start in flight queues it", pending_start(), request(), std::nullopt, StreamPhase(queued)},
      {"a start with one queued is busy", pending_start(true), request(), RejectionKind::Busy},
      {"a held failure retries on the target", failed(Hold::Held), request(), std::nullopt,
       StreamPhase(phase::RetryingSwap{ids::SessionId{2}, W(8), Gone(), Reply(50), "window:8", Op(6), L(1)})},
      {"a held failure needs a target", failed(Hold::Held), request(std::nullopt), RejectionKind::WrongPhase},
      {"a terminal failure takes none", failed(Hold::Terminal), request(), RejectionKind::TerminalFailure},
      {"a swap in flight is busy", swap(prior::Ready{Running()}), request(), RejectionKind::Busy},
      {"a settling swap is busy", settling(prior::Ready{Running()}), request(), RejectionKind::Busy},
      {"a stopping row is busy", phase::StoppingReleased{X(1), {}, L(1), true, 0}, request(), RejectionKind::Busy},
      {"sid 0 detached is the selection's", phase::PrimaryDetached{W(1), std::nullopt, false}, request(),
       RejectionKind::WrongPhase},
  };
  for (const auto& row : rows) {
    SwapResult result = StreamPhase(row.start).accept_swap(row.request);
    if (row.rejected) {
      ASSERT_FALSE(result.has_value()) << row.name;
      EXPECT_EQ(result.error().rejection.kind, *row.rejected) << row.name;
      EXPECT_EQ(result.error().rejection.phase, row.start) << row.name << ": unchanged";
      EXPECT_EQ(result.error().outcome, row.request.outcome) << row.name << ": the outcome comes back";
      continue;
    }
    ASSERT_TRUE(result.has_value()) << row.name;
    EXPECT_EQ(result->next, row.next) << row.name;
    EXPECT_EQ(result->released, Released{}) << row.name << ": a swap never ends a row";
    EXPECT_FALSE(result->secondary_permit) << row.name;
  }
}

struct FailedRow {
  std::string name;
  StreamPhase start;
  bool no_move;
  std::optional<std::uint64_t> stop;
  std::optional<RejectionKind> rejected;
  std::optional<StreamPhase> next = std::nullopt;
  std::vector<SourceClaim> released_claims = {};
  std::vector<ids::DeadlineId> cancelled = {};
  std::uint64_t lease = 1;
  std::uint64_t operation = 3;
};

TEST(StreamSwapTest, RetargetEffectFailedTable) {
  phase::StoppingClaimed ambiguous;
  ambiguous.stop_effect = X(12);
  ambiguous.claim = W(7);
  ambiguous.requested = W(8);
  ambiguous.lease = L(1);
  phase::StoppingClaimed retry_stop;
  retry_stop.stop_effect = X(12);
  retry_stop.claim = W(8);
  retry_stop.lease = L(1);
  const phase::RetryingSwap retrying{ids::SessionId{1}, W(8), Gone(), Reply(40), "window:8", Op(3), L(1)};

  const std::vector<FailedRow> rows = {
      {"unmoved, a running chain runs on",
       swap(prior::Ready{Running()}),
       true,
       std::nullopt,
       std::nullopt,
       StreamPhase(phase::Active{W(7), L(1), true}),
       {W(8)}},
      {"unmoved, a confirmation keeps its deadline",
       swap(prior::Confirming{E(5), D(9), Prov(2)}),
       true,
       std::nullopt,
       std::nullopt,
       StreamPhase(phase::ConfirmingRetarget{W(7), L(1), E(5), Prov(2), D(9), Op(3)}),
       {W(8)}},
      {"unmoved after the confirmation expired fails the row",
       swap(prior::ConfirmExpired{}),
       true,
       std::nullopt,
       std::nullopt,
       StreamPhase(phase::FailedHeld{Hold::Held, L(1),
                                     FailureReason::of(FailureReason::Kind::CaptureFailed, "confirm timeout")}),
       {W(8), W(7)}},
      {"moved, the chain stops holding both sources",
       swap(prior::Confirming{E(5), D(9), Prov(2)}),
       false,
       12,
       std::nullopt,
       StreamPhase(ambiguous),
       {},
       {D(9)}},
      {"moved needs a stop", swap(prior::Ready{Running()}), false, std::nullopt, RejectionKind::MissingInput},
      {"unmoved retry holds its failure",
       retrying,
       true,
       std::nullopt,
       std::nullopt,
       StreamPhase(phase::FailedHeld{Hold::Held, L(1), Gone()}),
       {W(8)}},
      {"moved retry stops on its target", retrying, false, 12, std::nullopt, StreamPhase(retry_stop)},
      {"another lease",
       swap(prior::Ready{Running()}),
       true,
       std::nullopt,
       RejectionKind::Mismatch,
       std::nullopt,
       {},
       {},
       2},
      {"another operation",
       swap(prior::Ready{Running()}),
       true,
       std::nullopt,
       RejectionKind::Mismatch,
       std::nullopt,
       {},
       {},
       1,
       4},
      {"not swapping", active(), true, std::nullopt, RejectionKind::Mismatch},
  };
  for (const auto& row : rows) {
    const auto stop = row.stop ? std::optional(X(*row.stop)) : std::nullopt;
    PhaseResult result =
        StreamPhase(row.start).retarget_effect_failed(L(row.lease), Op(row.operation), row.no_move, stop);
    if (row.rejected) {
      ASSERT_FALSE(result.has_value()) << row.name;
      EXPECT_EQ(result.error().kind, *row.rejected) << row.name;
      EXPECT_EQ(result.error().phase, row.start) << row.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << row.name;
    EXPECT_EQ(result->next, row.next) << row.name;
    EXPECT_EQ(result->released.claims, row.released_claims) << row.name;
    EXPECT_EQ(result->released.cancelled_deadlines, row.cancelled) << row.name;
    // The swap's outcome is answered as failed, once.
    ASSERT_EQ(result->released.settled.size(), 1U) << row.name;
    EXPECT_EQ(result->released.settled[0].kind, SettledKind::Failed) << row.name;
  }
}

TEST(StreamSwapTest, FailedRetargetProspectAndDetachedClaim) {
  const StreamPhase resuming_swap(swap(prior::Resuming{E(5)}));
  EXPECT_EQ(resuming_swap.retarget_effect_failed_prospect(false), (EvidenceProspect{false, false}))
      << "a chain that may have moved is stopped";
  EXPECT_EQ(resuming_swap.retarget_effect_failed_prospect(true), resuming_swap.current_prospect());

  auto replaced = StreamPhase(phase::PrimaryDetached{W(1), std::nullopt, false}).replace_detached_claim(W(2));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->next, StreamPhase(phase::PrimaryDetached{W(2), std::nullopt, false}));
  EXPECT_EQ(replaced->released.claims, (std::vector<SourceClaim>{W(1)}));
  auto refused = StreamPhase(active()).replace_detached_claim(W(2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RejectionKind::WrongPhase);
}

}  // namespace
}  // namespace tavric_host_control::model::stream
