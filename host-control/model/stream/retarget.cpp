// A retarget effect reporting back, or failing before it could: a swap in
// flight settles, restoring what the row was doing when the chain did not
// move, or waiting for the new source to be confirmed (or stopping the
// chain, when the effect failed) when it may have.
#include "host-control/fault/fault.h"
#include "host-control/model/stream/phase.h"

namespace tavric_host_control::model::stream {

namespace {

using namespace phase;

// The phase travels back inside the rejection, so the caller can put it back. This works only
// while nothing has been moved out of it.
PhaseResult retarget_rejected(StreamPhase&& self, RejectionKind kind) {
  return std::unexpected(Rejection{kind, std::move(self), std::nullopt});
}

// The false is the secondary permit: the row lives on in another phase, so it is not handed back.
PhaseResult retarget_moves_to(StreamPhase next, Released released) {
  return Transition{std::move(released), false, std::move(next)};
}

// A moved-from optional still counts as set, so the reset is what keeps the same reply from being
// settled twice.
void settle_failed(Released& released, std::optional<OwedOutcome>& outcome) {
  if (outcome) released.settled.push_back({std::move(*outcome), SettledKind::Failed});
  outcome.reset();
}

// Used when the effect did report an answer, accepted or refused; settle_failed covers an effect
// that failed.
void settle_swap(Released& released, std::optional<OwedOutcome>& outcome, bool accepted) {
  if (outcome)
    released.settled.push_back({std::move(*outcome), accepted ? SettledKind::SwapAccepted : SettledKind::SwapRefused});
  outcome.reset();
}

// What the row goes back to when the swap is refused or certainly left the
// chain where it was. An expired confirmation fails the row: it was never
// confirmed on its source.
StreamPhase restore_prior(PendingSwap& swap, FailureReason expired_reason, Released& released) {
  return std::visit(
      [&](auto& prior) -> StreamPhase {
        using P = std::decay_t<decltype(prior)>;
        if constexpr (std::is_same_v<P, prior::Ready>) {
          // Ready remembers whether the chain was running or paused, and a paused one gets its
          // stored reason back.
          if (prior.activity.is_running()) return Active{swap.current, swap.lease, swap.secondary};
          return Paused{swap.current, swap.lease, swap.secondary, prior.activity.reason()};
        } else if constexpr (std::is_same_v<P, prior::Confirming>) {
          if (!swap.secondary) {
            fault::fatal(
                "sid-0 prior is always Ready: PrimaryConfirming confirms in its own phase and selections transfer at "
                "registration (D-59)");
          }
          return ConfirmingRetarget{swap.current,   swap.lease,    prior.episode, prior.expected_provenance,
                                    prior.deadline, swap.operation};
        } else if constexpr (std::is_same_v<P, prior::ConfirmExpired>) {
          if (!swap.secondary) fault::fatal("sid-0 prior is always Ready: PrimaryConfirming has no deadline (D-59)");
          // The chain is still leased, so the row is Held rather than Terminal, but its source
          // claim is given up.
          released.claims.push_back(swap.current);
          return FailedHeld{Hold::Held, swap.lease, std::move(expired_reason)};
        } else if constexpr (std::is_same_v<P, prior::Resuming>) {
          return Resuming{swap.current, swap.lease, prior.episode, swap.secondary};
        } else {
          return SecureResuming{prior.episode, swap.current, swap.lease, swap.secondary};
        }
      },
      swap.prior);
}

ConfirmingRetarget confirming_on(SourceClaim claim, const confirm::Direct& plan, ids::OperationToken operation) {
  return ConfirmingRetarget{claim, plan.lease, plan.episode, plan.provenance, plan.deadline, operation};
}

// Example with current window 7 and target window 8: a refusal releases 8 and restores the row on
// 7, and an acceptance releases 7 and waits for confirmation on 8. Without a target the claim
// stays on the current source and nothing is released for it. An accepted swap needs a plan, which
// retarget_finished has checked.
PhaseResult finish_pending_swap(PendingSwap& swap, bool accepted, std::optional<ConfirmPlan>& plan,
                                FailureReason expired_reason) {
  Released released;
  if (!accepted) {
    if (swap.target) released.claims.push_back(*swap.target);
    settle_swap(released, swap.outcome, false);
    StreamPhase restored = restore_prior(swap, std::move(expired_reason), released);
    return retarget_moves_to(std::move(restored), std::move(released));
  }
  // Done only after acceptance. A refused swap goes back to its prior, which still needs its
  // episode and deadline.
  retire_prior(swap.prior, released);
  SourceClaim claim = swap.current;
  if (swap.target) {
    released.claims.push_back(claim);
    claim = *swap.target;
  }
  settle_swap(released, swap.outcome, true);
  // The kind of plan has to agree with the kind of row: Direct brings a deadline and is for
  // secondary rows, Carried has none and is for the primary. A mismatch is fatal.
  if (const auto* direct = std::get_if<confirm::Direct>(&*plan)) {
    if (!swap.secondary) fault::fatal("reducer supplies Primary confirm inputs for the sid-0 row");
    return retarget_moves_to(confirming_on(claim, *direct, swap.operation), std::move(released));
  }
  const auto& carried = std::get<confirm::Carried>(*plan);
  // A secondary row must never become the primary's phase: it would lose its permit.
  if (swap.secondary) fault::fatal("a secondary row confirms a retarget under a deadline");
  PrimaryConfirming next{claim,
                         std::nullopt,
                         carried.lease,
                         carried.episode,
                         carried.provenance,
                         swap.operation,
                         "retargeted live primary",
                         carried.initial_activity,
                         false};
  return retarget_moves_to(std::move(next), std::move(released));
}

// A retry starts from a failed row, so there is no earlier source to return to. A refusal releases
// the target and leaves the row held with the reason it already had.
PhaseResult finish_retry(RetryingSwap& retry, bool accepted, std::optional<ConfirmPlan>& plan) {
  Released released;
  if (!accepted) {
    released.claims.push_back(retry.target);
    settle_swap(released, retry.outcome, false);
    return retarget_moves_to(FailedHeld{Hold::Held, retry.lease, std::move(retry.reason)}, std::move(released));
  }
  const auto* direct = std::get_if<confirm::Direct>(&*plan);
  if (direct == nullptr) fault::fatal("RetryingSwap is structurally secondary-only (D-58)");
  settle_swap(released, retry.outcome, true);
  return retarget_moves_to(confirming_on(retry.target, *direct, retry.operation), std::move(released));
}

// The row is already ending, so the prior is retired whatever the answer was, and never restored.
// The answer still decides how the reply settles and which claims are kept.
PhaseResult finish_settling_swap(SettlingSwap& swap, bool accepted, std::optional<ids::EffectId> stop) {
  Released released;
  retire_prior(swap.prior, released);
  settle_swap(released, swap.outcome, accepted);
  // An ended row still has a chain to stop. With windows 7 and 8, a refusal releases 8 and stops
  // while holding 7.
  if (const auto* ended = std::get_if<SettleEnded>(&swap.settle)) {
    StoppingClaimed next;
    next.stop_effect = *stop;
    next.claim = swap.current;
    if (swap.target) {
      // Accepted, the chain may be on either source: both stay claimed until the stop lands.
      if (accepted) {
        next.requested = *swap.target;
      } else {
        released.claims.push_back(*swap.target);
      }
    }
    next.lease = swap.lease;
    next.secondary = swap.secondary;
    next.end_cause = ended->end_cause;
    return retarget_moves_to(std::move(next), std::move(released));
  }
  FailureReason reason = std::move(std::get<SettleTerminated>(swap.settle).reason);
  // A terminated secondary row has no further use for either source, so both claims go.
  if (swap.secondary) {
    released.claims.push_back(swap.current);
    if (swap.target) released.claims.push_back(*swap.target);
    return retarget_moves_to(FailedHeld{Hold::Terminal, swap.lease, std::move(reason)}, std::move(released));
  }
  // The primary outlives its chain and keeps one claim as the source it wants: window 8 if the
  // swap from 7 was accepted, otherwise 7. The other one is released.
  SourceClaim desired = swap.current;
  if (accepted && swap.target) {
    released.claims.push_back(desired);
    desired = *swap.target;
  } else if (swap.target) {
    released.claims.push_back(*swap.target);
  }
  return retarget_moves_to(PrimaryDetached{desired, DetachRecord{std::move(reason)}, false}, std::move(released));
}

PhaseResult finish_settling_retry(SettlingRetry& retry, bool accepted, std::optional<ids::EffectId> stop) {
  Released released;
  // The target is the retry's single claim and goes at once, which is why an ended row moves to
  // StoppingReleased and not StoppingClaimed. Acceptance changes only how the reply settles.
  released.claims.push_back(retry.target);
  settle_swap(released, retry.outcome, accepted);
  if (const auto* ended = std::get_if<SettleEnded>(&retry.settle)) {
    return retarget_moves_to(StoppingReleased{*stop, RemoveWaiters{}, retry.lease, true, ended->end_cause},
                             std::move(released));
  }
  return retarget_moves_to(
      FailedHeld{Hold::Terminal, retry.lease, std::move(std::get<SettleTerminated>(retry.settle).reason)},
      std::move(released));
}

}  // namespace

// Gives up what a prior was waiting on when the row will not return to it. Ready and
// ConfirmExpired have nothing left to retire, and a secure prior has an episode only once it has
// adopted one.
void retire_prior(const CarriedPrior& prior, Released& released) {
  if (const auto* confirming = std::get_if<prior::Confirming>(&prior)) {
    released.cancelled_deadlines.push_back(confirming->deadline);
    released.retired_episodes.push_back(confirming->episode);
  } else if (const auto* resuming = std::get_if<prior::Resuming>(&prior)) {
    released.retired_episodes.push_back(resuming->episode);
  } else if (const auto* secure = std::get_if<prior::SecureResuming>(&prior); secure && secure->episode) {
    released.retired_episodes.push_back(*secure->episode);
  }
}

PhaseResult StreamPhase::retarget_finished(ids::OperationToken operation, bool accepted,
                                           std::optional<ConfirmPlan> plan, FailureReason expired_reason,
                                           std::optional<ids::EffectId> stop) && {
  const bool swapping = is<PendingSwap>() || is<RetryingSwap>() || is<SettlingSwap>() || is<SettlingRetry>();
  // Comparing the operation keeps a late report of an earlier swap from settling the one now in
  // flight.
  if (!swapping || this->operation() != operation) return retarget_rejected(std::move(*this), RejectionKind::Mismatch);
  // Everything a transition needs is checked before anything is taken out of the phase.
  if (accepted && !plan && (is<PendingSwap>() || is<RetryingSwap>())) {
    return retarget_rejected(std::move(*this), RejectionKind::MissingInput);
  }
  const Settle* settle = nullptr;
  if (const auto* s = get_if<SettlingSwap>()) settle = &s->settle;
  if (const auto* s = get_if<SettlingRetry>()) settle = &s->settle;
  // Only an ended row needs a stop id here, since it still has a chain to stop; a terminated one
  // does not.
  if (settle && std::holds_alternative<SettleEnded>(*settle) && !stop) {
    return retarget_rejected(std::move(*this), RejectionKind::MissingInput);
  }

  if (auto* swap = std::get_if<PendingSwap>(&value_)) {
    return finish_pending_swap(*swap, accepted, plan, std::move(expired_reason));
  }
  if (auto* retry = std::get_if<RetryingSwap>(&value_)) return finish_retry(*retry, accepted, plan);
  if (auto* swap = std::get_if<SettlingSwap>(&value_)) return finish_settling_swap(*swap, accepted, stop);
  return finish_settling_retry(std::get<SettlingRetry>(value_), accepted, stop);
}

// no_move says whether the chain certainly stayed where it was. If so, the row returns to its
// earlier state; if not, the chain must be stopped, so a stop id is required.
PhaseResult StreamPhase::retarget_effect_failed(ids::ChainLease lease, ids::OperationToken operation, bool no_move,
                                                std::optional<ids::EffectId> stop) && {
  const bool swapping = is<PendingSwap>() || is<RetryingSwap>();
  if (!swapping || current_lease() != lease || this->operation() != operation) {
    return retarget_rejected(std::move(*this), RejectionKind::Mismatch);
  }
  if (!no_move && !stop) return retarget_rejected(std::move(*this), RejectionKind::MissingInput);

  Released released;
  if (auto* swap = std::get_if<PendingSwap>(&value_)) {
    settle_failed(released, swap->outcome);
    if (no_move) {
      if (swap->target) released.claims.push_back(*swap->target);
      StreamPhase restored =
          restore_prior(*swap, FailureReason::of(FailureReason::Kind::CaptureFailed, "confirm timeout"), released);
      return retarget_moves_to(std::move(restored), std::move(released));
    }
    // Stopping replaces the prior here, while the no_move path above leaves its episode and
    // deadline in use by the restored phase.
    retire_prior(swap->prior, released);
    StoppingClaimed next;
    next.stop_effect = *stop;
    next.claim = swap->current;
    // The chain may be on either source: both stay claimed until the stop lands.
    if (swap->target) next.requested = *swap->target;
    next.lease = swap->lease;
    next.secondary = swap->secondary;
    return retarget_moves_to(std::move(next), std::move(released));
  }
  auto& retry = std::get<RetryingSwap>(value_);
  settle_failed(released, retry.outcome);
  if (no_move) {
    released.claims.push_back(retry.target);
    return retarget_moves_to(FailedHeld{Hold::Held, retry.lease, std::move(retry.reason)}, std::move(released));
  }
  StoppingClaimed next;
  next.stop_effect = *stop;
  // A retry holds no claim besides its target, so requested stays empty.
  next.claim = retry.target;
  next.lease = retry.lease;
  return retarget_moves_to(std::move(next), std::move(released));
}

// Mirrors the two paths of retarget_effect_failed: a chain that may have moved is going to be
// stopped, so neither prospect holds, and otherwise the present phase decides.
EvidenceProspect StreamPhase::retarget_effect_failed_prospect(bool no_move) const {
  if (!no_move) return {false, false};
  return current_prospect();
}

}  // namespace tavric_host_control::model::stream
