// Accepting a swap: the row waits for its retarget remembering what it was
// doing; and sid 0's desired claim replaced while it is detached.
#include "host-control/model/stream/phase.h"

namespace tavric_host_control::model::stream {

namespace {

using namespace phase;

SwapResult swap_rejected(StreamPhase&& self, RejectionKind kind, SwapRequest& request) {
  return std::unexpected(
      SwapRejection{Rejection{kind, std::move(self), std::nullopt}, std::exchange(request.outcome, std::nullopt)});
}

PhaseResult rejected(StreamPhase&& self, RejectionKind kind) {
  return std::unexpected(Rejection{kind, std::move(self), std::nullopt});
}

Transition moves_to(StreamPhase next, Released released = {}) {
  return Transition{std::move(released), false, std::move(next)};
}

PendingSwap swap_from(SwapRequest& request, SourceClaim current, ids::ChainLease lease, CarriedPrior prior,
                      bool secondary) {
  return PendingSwap{request.owner,
                     current,
                     request.target,
                     std::exchange(request.outcome, std::nullopt),
                     std::move(request.requested),
                     request.operation,
                     lease,
                     prior,
                     secondary};
}

}  // namespace

SwapResult StreamPhase::accept_swap(SwapRequest request) && {
  if (auto* p = std::get_if<PendingStart>(&value_)) {
    if (p->queued) return swap_rejected(std::move(*this), RejectionKind::Busy, request);
    p->queued = QueuedRetarget{request.owner, request.target, std::exchange(request.outcome, std::nullopt),
                               std::move(request.requested), request.operation};
    return moves_to(std::move(*this));
  }
  if (auto* p = std::get_if<Active>(&value_)) {
    return moves_to(swap_from(request, p->claim, p->lease, prior::Ready{}, p->secondary));
  }
  if (auto* p = std::get_if<Paused>(&value_)) {
    return moves_to(
        swap_from(request, p->claim, p->lease, prior::Ready{ChainActivity::paused(p->pause_reason)}, p->secondary));
  }
  if (auto* p = std::get_if<ConfirmingRetarget>(&value_)) {
    return moves_to(swap_from(request, p->claim, p->lease,
                              prior::Confirming{p->episode, p->deadline, p->expected_provenance}, true));
  }
  if (auto* p = std::get_if<Resuming>(&value_)) {
    return moves_to(swap_from(request, p->claim, p->lease, prior::Resuming{p->episode}, p->secondary));
  }
  if (auto* p = std::get_if<SecureResuming>(&value_)) {
    return moves_to(swap_from(request, p->claim, p->lease, prior::SecureResuming{p->episode}, p->secondary));
  }
  if (auto* p = std::get_if<FailedHeld>(&value_)) {
    if (p->hold == Hold::Terminal) return swap_rejected(std::move(*this), RejectionKind::TerminalFailure, request);
    if (!request.target) return swap_rejected(std::move(*this), RejectionKind::WrongPhase, request);
    return moves_to(RetryingSwap{request.owner, *request.target, std::move(p->reason),
                                 std::exchange(request.outcome, std::nullopt), std::move(request.requested),
                                 request.operation, p->lease});
  }
  if (is<PrimaryConfirming>() || is<PrimaryDetached>() || is<PrimaryStarting>()) {
    return swap_rejected(std::move(*this), RejectionKind::WrongPhase, request);
  }
  return swap_rejected(std::move(*this), RejectionKind::Busy, request);
}

PhaseResult StreamPhase::replace_detached_claim(SourceClaim claim) && {
  auto* detached = std::get_if<PrimaryDetached>(&value_);
  if (detached == nullptr) return rejected(std::move(*this), RejectionKind::WrongPhase);
  Released released;
  released.claims.push_back(std::exchange(detached->desired, claim));
  return moves_to(std::move(*this), std::move(released));
}

}  // namespace tavric_host_control::model::stream
