// Small builders for stream phases in tests.
#pragma once

#include "host-control/model/stream/phase.h"

namespace tavric_host_control::model::stream::testing {

// Each short builder wraps a bare number in its id type, so a table row can write L(1) or E(5) and
// stay on one line.
inline ids::ChainLease L(std::uint64_t v) { return ids::ChainLease{v}; }
inline ids::ReadinessEpisodeId E(std::uint64_t v) { return ids::ReadinessEpisodeId{v}; }
inline ids::DeadlineId D(std::uint64_t v) { return ids::DeadlineId{v}; }
inline ids::EffectId X(std::uint64_t v) { return ids::EffectId{v}; }
inline ids::OperationToken Op(std::uint64_t v) { return ids::OperationToken{v}; }
inline ids::CaptureSourceGeneration Prov(std::uint64_t v) { return ids::CaptureSourceGeneration{v}; }
inline SourceClaim W(std::uint64_t id) { return SourceClaim::of(SourceSel::window(id)); }
inline OwedOutcome Reply(std::uint64_t v) { return OwedOutcome{ids::ReplyTarget{v}, std::nullopt}; }
// The reply target follows from the key: Waiter(1) is owed reply 1001 and Waiter(2) reply 1002,
// well clear of the small numbers the other builders pass to Reply (20, 21, 40).
inline RemoveWaiter Waiter(std::uint64_t key) { return RemoveWaiter{ids::ReplyTarget{1000 + key}, key}; }
inline ChainActivity Running() { return ChainActivity::running(); }
inline ChainActivity PausedBy(BackendPauseReason r = BackendPauseReason::Minimized) { return ChainActivity::paused(r); }
inline FailureReason Gone() { return FailureReason::of(FailureReason::Kind::WindowGone); }

// Window 7 is the source in use and the trailing true is the secondary flag. The other builders
// keep to the same window and lease defaults, so the result of one phase can be compared with the
// builder of another.
inline phase::Active active(std::uint64_t lease = 1) { return phase::Active{W(7), L(lease), true}; }
inline phase::Paused paused(std::uint64_t lease = 1, BackendPauseReason r = BackendPauseReason::Minimized) {
  return phase::Paused{W(7), L(lease), true, r};
}
inline phase::Resuming resuming(std::uint64_t lease = 1, std::uint64_t episode = 5) {
  return phase::Resuming{W(7), L(lease), E(episode), true};
}
// Passing nullopt builds the state before an episode has been adopted, which is not the same as
// episode 0.
inline phase::SecureResuming secure_resuming(std::optional<std::uint64_t> episode, std::uint64_t lease = 1) {
  return phase::SecureResuming{episode ? std::optional(E(*episode)) : std::nullopt, W(7), L(lease), true};
}
// The claim is window 8, the target of swap(), because this phase waits on the new source. With
// expected left at 0, a key frame of any provenance confirms.
inline phase::ConfirmingRetarget confirming(std::uint64_t lease = 1, std::uint64_t episode = 5,
                                            std::uint64_t expected = 0, std::uint64_t deadline = 9) {
  return phase::ConfirmingRetarget{W(8), L(lease), E(episode), Prov(expected), D(deadline), Op(3)};
}
inline phase::PendingSwap swap(CarriedPrior prior, std::uint64_t lease = 1) {
  phase::PendingSwap s;
  s.owner = ids::SessionId{1};
  s.current = W(7);
  s.target = W(8);
  s.outcome = Reply(40);
  s.requested = "window:8";
  s.operation = Op(3);
  s.lease = L(lease);
  s.prior = std::move(prior);
  return s;
}
// Copied field by field from swap(), so the two differ only in the settle part.
inline phase::SettlingSwap settling(CarriedPrior prior, std::uint64_t lease = 1) {
  phase::PendingSwap s = swap(std::move(prior), lease);
  return phase::SettlingSwap{s.owner,     s.current, s.target, s.outcome,   s.requested,
                             s.operation, s.lease,   s.prior,  s.secondary, SettleEnded{0}};
}
// The start and its queued retarget use different replies (20, 21) and operations (2, 4), so a
// mix-up between them shows.
inline phase::PendingStart pending_start(bool queued = false) {
  phase::PendingStart p{W(7), Reply(20), std::nullopt, Op(2), true};
  if (queued) p.queued = QueuedRetarget{ids::SessionId{1}, W(8), Reply(21), "window:8", Op(4)};
  return p;
}
inline phase::FailedHeld failed(Hold hold, std::uint64_t lease = 1) {
  return phase::FailedHeld{hold, L(lease), Gone()};
}

}  // namespace tavric_host_control::model::stream::testing
