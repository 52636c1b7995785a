/*
 * Moves one stream row from phase to phase. Each changing method consumes the phase, checks lease,
 * episode, deadline or effect against it, and returns either a Transition with the next phase or a
 * Rejection that hands the row back. Whatever the row gives up on the way, such as claims,
 * episodes, deadlines and owed outcomes, is collected in Released for the caller to act on. A
 * start leads to Active or straight into a queued swap; pauses and resumes circle back to Active;
 * an ordered end passes through a stopping or settling phase, and chain_stopped finishes the
 * stopping ones. Checks come before claims are moved, so that a refused row still owns its
 * sources.
 */
#include "host-control/model/stream/phase.h"

#include <array>

#include "host-control/fault/fault.h"

namespace tavric_host_control::model::stream {

namespace {

using namespace phase;  // the variants are the vocabulary here

// The phase travels back inside the error, so a refused call does not lose the row. A waiter that
// was offered goes back as well, because its Remove is still unanswered. Pointers into the old
// variant must not be used after this call.
PhaseResult reject(StreamPhase&& self, RejectionKind kind, std::optional<RemoveWaiter> waiter = std::nullopt) {
  return std::unexpected(Rejection{kind, std::move(self), std::move(waiter)});
}

// For a row that lives on, so no secondary permit is given back. Phase structs convert to
// StreamPhase at the call.
PhaseResult move_to(StreamPhase next, Released released = {}) {
  return Transition{std::move(released), false, std::move(next)};
}

// An empty next phase is what tells the caller that the row is gone. The flag says whether a
// secondary permit is freed with it.
PhaseResult end_row(Released released, bool secondary_permit) {
  return Transition{std::move(released), secondary_permit, std::nullopt};
}

// Does nothing when no outcome is owed. The reset is needed because an optional stays engaged
// after being moved from, and a second call would otherwise settle the same outcome twice.
void settle(Released& released, std::optional<OwedOutcome>& outcome, SettledKind kind) {
  if (outcome) released.settled.push_back({std::move(*outcome), kind});
  outcome.reset();
}

// Bound deadlines are cancelled and every waiter learns its Remove completed.
void settle_waiters(Released& released, RemoveWaiters& waiters) {
  // drain also takes the list of cancelled deadlines, so deadlines bound to waiters are released
  // in the same step that answers them.
  for (auto& waiter : waiters.drain(released.cancelled_deadlines)) {
    released.settled.push_back({OwedOutcome{waiter.target, std::nullopt}, SettledKind::Succeeded});
  }
}

// Gives up a retarget that was waiting for the start to finish. Its target claim, if it had one,
// must go into Released or the source would stay taken. The caller picks the kind: QueuedDropped
// when the start failed, Failed when the row is being ended.
void drop_queued(Released& released, std::optional<QueuedRetarget>& queued, SettledKind kind) {
  if (!queued) return;
  if (queued->target) released.claims.push_back(*queued->target);
  settle(released, queued->outcome, kind);
  queued.reset();
}

// Ready and ConfirmExpired have no episode; the expired one was retired when its deadline ran out.
// A secure prior can also give nothing, until adopt_secure_episode has filled it.
std::optional<ids::ReadinessEpisodeId> prior_episode(const CarriedPrior& prior) {
  if (auto* c = std::get_if<prior::Confirming>(&prior)) return c->episode;
  if (auto* r = std::get_if<prior::Resuming>(&prior)) return r->episode;
  if (auto* s = std::get_if<prior::SecureResuming>(&prior)) return s->episode;
  return std::nullopt;
}

// An expected value of 0 means any source will do, so 0 accepts 7, while 3 accepts 3 and refuses
// 4.
bool provenance_matches(ids::CaptureSourceGeneration expected, ids::CaptureSourceGeneration seen) {
  return expected.value() == 0 || expected == seen;
}

// The swap phases share their prior handling.
CarriedPrior* swap_prior(PhaseVariant& v) {
  if (auto* p = std::get_if<PendingSwap>(&v)) return &p->prior;
  if (auto* s = std::get_if<SettlingSwap>(&v)) return &s->prior;
  return nullptr;
}
// Read-only twin for the const queries. The overload above lets the transitions rewrite a prior in
// place while the swap around it goes on.
const CarriedPrior* swap_prior(const PhaseVariant& v) {
  if (auto* p = std::get_if<PendingSwap>(&v)) return &p->prior;
  if (auto* s = std::get_if<SettlingSwap>(&v)) return &s->prior;
  return nullptr;
}

// Common step for ending a row whose chain is up. The claim stays with the row until chain_stopped
// sees the same stop effect. Requested source and selection are left unset; a PrimaryConfirming
// row adds its selection afterwards.
StoppingClaimed stopping_from_live(SourceClaim claim, ids::ChainLease lease, bool secondary, std::uint8_t end_cause,
                                   ids::EffectId stop, std::optional<RemoveWaiter> waiter) {
  StoppingClaimed next;
  next.stop_effect = stop;
  next.claim = std::move(claim);
  next.waiters = waiters_of(std::move(waiter));
  next.lease = lease;
  next.secondary = secondary;
  next.end_cause = end_cause;
  return next;
}

}  // namespace

std::string_view name_of(RejectionKind kind) noexcept {
  switch (kind) {
    case RejectionKind::Mismatch: return "Mismatch";
    case RejectionKind::WrongPhase: return "WrongPhase";
    case RejectionKind::Busy: return "Busy";
    case RejectionKind::TerminalFailure: return "TerminalFailure";
    case RejectionKind::MissingInput: return "MissingInput";
    case RejectionKind::Unchanged: return "Unchanged";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new kind lacks a name.
  return "?";
}

RemoveWaiters waiters_of(std::optional<RemoveWaiter> waiter) {
  RemoveWaiters waiters;
  if (waiter) waiters.join(std::move(*waiter));
  return waiters;
}

// The names are looked up by variant index, so their order must follow the alternatives of
// PhaseVariant: index 0 gives PendingStart and index 2 gives Active. Too many names fail to
// compile, but too few leave empty strings at the end.
std::string_view StreamPhase::name() const noexcept {
  static constexpr std::array<std::string_view, std::variant_size_v<PhaseVariant>> kNames = {
      "PendingStart",       "CancellingStart",   "Active",          "Paused",
      "PendingSwap",        "SettlingSwap",      "StoppingClaimed", "StoppingReleased",
      "ConfirmingRetarget", "PrimaryConfirming", "Resuming",        "SecureResuming",
      "FailedHeld",         "RetryingSwap",      "SettlingRetry",   "PrimaryDetached",
      "PrimaryStarting",
  };
  return kNames[value_.index()];
}

std::optional<ids::OperationToken> StreamPhase::operation() const noexcept {
  return std::visit(
      [](const auto& p) -> std::optional<ids::OperationToken> {
        // Decided at compile time for each phase. A phase that gains a member called operation is
        // reported without any change here.
        if constexpr (requires { p.operation; }) {
          return p.operation;
        } else {
          return std::nullopt;
        }
      },
      value_);
}

// A phase with its own flag answers with it. The rest are fixed by type, so a new phase that
// exists only on secondary rows and has no flag must join the list below, or it will count as
// primary.
bool StreamPhase::secondary() const noexcept {
  return std::visit(
      [](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        if constexpr (requires { p.secondary; }) {
          return p.secondary;
        } else {
          // The confirming, retry and failed phases exist only on secondary rows.
          return std::is_same_v<P, ConfirmingRetarget> || std::is_same_v<P, RetryingSwap> ||
                 std::is_same_v<P, SettlingRetry> || std::is_same_v<P, FailedHeld>;
        }
      },
      value_);
}

// The episode the row is waiting on, which must be retired when the wait ends. A swap answers for
// its prior, and a secure phase may be waiting without an episode yet.
std::optional<ids::ReadinessEpisodeId> StreamPhase::held_episode() const noexcept {
  if (auto* p = get_if<PrimaryConfirming>()) return p->episode;
  if (auto* p = get_if<Resuming>()) return p->episode;
  if (auto* p = get_if<SecureResuming>()) return p->episode;
  if (auto* p = get_if<ConfirmingRetarget>()) return p->episode;
  if (auto* prior = swap_prior(value_)) return prior_episode(*prior);
  return std::nullopt;
}

std::optional<ids::ChainLease> StreamPhase::current_lease() const noexcept {
  if (auto* f = get_if<FailedHeld>()) {
    // A terminal failure still stores its lease, but that chain is gone. Reporting none makes
    // every later comparison fail, so a repeated termination is rejected as Mismatch.
    if (f->hold == Hold::Terminal) return std::nullopt;
    return f->lease;
  }
  return std::visit(
      [](const auto& p) -> std::optional<ids::ChainLease> {
        if constexpr (requires { p.lease; }) {
          return p.lease;
        } else {
          return std::nullopt;
        }
      },
      value_);
}

// Answers whether this row keeps the selected source taken, counting sources it has only reserved
// for later. The phases with more than one claim are listed before the general claim branch; a
// phase such as StoppingClaimed would otherwise be judged by its claim alone and its requested
// source would look free.
bool StreamPhase::holds_source(const SourceSel& sel) const noexcept {
  auto claim = [&](const SourceClaim& c) { return c.names(sel); };
  auto opt = [&](const std::optional<SourceClaim>& c) { return c && c->names(sel); };
  auto selection = [&](const std::optional<PendingPrimarySelection>& s) { return s && s->claim.names(sel); };
  return std::visit(
      [&](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PendingStart>) {
          // A retarget queued behind the start already reserves its target.
          return claim(p.claim) || (p.queued && opt(p.queued->target));
        } else if constexpr (std::is_same_v<P, PendingSwap> || std::is_same_v<P, SettlingSwap>) {
          // During a swap both ends are taken: the source in use and the one being switched to.
          return claim(p.current) || opt(p.target);
        } else if constexpr (std::is_same_v<P, StoppingClaimed>) {
          return claim(p.claim) || opt(p.requested) || selection(p.selection);
        } else if constexpr (std::is_same_v<P, PrimaryConfirming> || std::is_same_v<P, PrimaryStarting>) {
          return claim(p.claim) || selection(p.selection);
        } else if constexpr (std::is_same_v<P, RetryingSwap> || std::is_same_v<P, SettlingRetry>) {
          return claim(p.target);
        } else if constexpr (std::is_same_v<P, PrimaryDetached>) {
          return claim(p.desired);
        } else if constexpr (requires { p.claim; }) {
          return claim(p.claim);
        } else {
          // StoppingReleased and FailedHeld end up here, having given their claim back earlier.
          return false;
        }
      },
      value_);
}

// ---- chain start --------------------------------------------------------

PhaseResult StreamPhase::chain_started(ids::ChainLease lease, std::optional<ids::EffectId> stop_effect) && {
  if (auto* p = std::get_if<PendingStart>(&value_)) {
    Released released;
    settle(released, p->outcome, SettledKind::Succeeded);
    // The outcome owed for the start is settled either way. With nothing queued the row is simply
    // Active.
    if (!p->queued) return move_to(Active{std::move(p->claim), lease, p->secondary}, std::move(released));
    // A queued retarget begins at once, so the row skips Active. The start's claim becomes current
    // and the queued one the target, while the retarget's own outcome moves along unsettled
    // because that work has only begun.
    QueuedRetarget& q = *p->queued;
    PendingSwap next;
    next.owner = q.owner;
    next.current = std::move(p->claim);
    next.target = std::move(q.target);
    next.outcome = std::move(q.outcome);
    next.requested = std::move(q.requested);
    next.operation = q.operation;
    next.lease = lease;
    // The chain has just come up, so the swap starts from a running prior.
    next.prior = prior::Ready{ChainActivity::running()};
    next.secondary = p->secondary;
    return move_to(std::move(next), std::move(released));
  }
  // The row was told to end while its start was still under way, and the chain came up anyway. It
  // now has a lease and must be stopped; the start is settled as Failed, and the Remove waiters
  // stay on until chain_stopped.
  if (auto* p = std::get_if<CancellingStart>(&value_)) {
    // Checked before anything is moved out, so the rejected row keeps its claim, outcome and
    // waiters.
    if (!stop_effect) return reject(std::move(*this), RejectionKind::MissingInput);
    Released released;
    settle(released, p->outcome, SettledKind::Failed);
    StoppingClaimed next;
    next.stop_effect = *stop_effect;
    next.claim = std::move(p->claim);
    next.waiters = std::move(p->waiters);
    next.lease = lease;
    next.secondary = p->secondary;
    next.end_cause = p->end_cause;
    return move_to(std::move(next), std::move(released));
  }
  return reject(std::move(*this), RejectionKind::WrongPhase);
}

// No chain came up, so there is nothing to stop and the row ends in one step. All it held is given
// back here, since no later phase could do so.
PhaseResult StreamPhase::chain_start_failed() && {
  if (auto* p = std::get_if<PendingStart>(&value_)) {
    Released released;
    released.claims.push_back(std::move(p->claim));
    settle(released, p->outcome, SettledKind::Failed);
    // The queued retarget did not fail itself; it never ran, and its outcome says so with a kind
    // of its own.
    drop_queued(released, p->queued, SettledKind::QueuedDropped);
    return end_row(std::move(released), p->secondary);
  }
  if (auto* p = std::get_if<CancellingStart>(&value_)) {
    Released released;
    released.claims.push_back(std::move(p->claim));
    settle(released, p->outcome, SettledKind::Failed);
    // With no chain left, a Remove that was waiting has what it asked for and succeeds, although
    // the start is settled as Failed.
    settle_waiters(released, p->waiters);
    return end_row(std::move(released), p->secondary);
  }
  return reject(std::move(*this), RejectionKind::WrongPhase);
}

// ---- production and activity --------------------------------------------

PhaseResult StreamPhase::paused_producing(ids::ChainLease lease, bool secure_overlay_up) && {
  auto* p = std::get_if<Paused>(&value_);
  if (!p) return reject(std::move(*this), RejectionKind::WrongPhase);
  if (p->lease != lease) return reject(std::move(*this), RejectionKind::Mismatch);
  // While the secure overlay is up, production does not yet make the row Active. It waits without
  // an episode, and producing refuses it until adopt_secure_episode has supplied one.
  if (secure_overlay_up) return move_to(SecureResuming{std::nullopt, std::move(p->claim), p->lease, p->secondary});
  return move_to(Active{std::move(p->claim), p->lease, p->secondary});
}

// Ends a resume. Lease and episode must both match, so a late report for an earlier wait cannot
// make the row Active; the matched episode is retired because nothing waits on it any more.
PhaseResult StreamPhase::producing(ids::ChainLease lease, ids::ReadinessEpisodeId episode) && {
  if (auto* p = std::get_if<Resuming>(&value_)) {
    if (p->lease != lease || p->episode != episode) return reject(std::move(*this), RejectionKind::Mismatch);
    Released released;
    released.retired_episodes.push_back(episode);
    return move_to(Active{std::move(p->claim), p->lease, p->secondary}, std::move(released));
  }
  if (auto* p = std::get_if<SecureResuming>(&value_)) {
    // The empty case is tested first, which also keeps the later dereference valid.
    if (!p->episode || p->lease != lease || *p->episode != episode) {
      return reject(std::move(*this), RejectionKind::Mismatch);
    }
    Released released;
    released.retired_episodes.push_back(episode);
    return move_to(Active{std::move(p->claim), p->lease, p->secondary}, std::move(released));
  }
  if (CarriedPrior* prior = swap_prior(value_)) {
    const bool resuming =
        std::holds_alternative<prior::Resuming>(*prior) || std::holds_alternative<prior::SecureResuming>(*prior);
    // prior_episode also returns the episode of a confirming prior. The resuming flag keeps such a
    // prior out: it needs a key frame, and a producing report with the same episode must not stand
    // in for it.
    const auto awaited = prior_episode(*prior);
    if (resuming && awaited && *awaited == episode && current_lease() == lease) {
      *prior = prior::Ready{ChainActivity::running()};
      Released released;
      released.retired_episodes.push_back(episode);
      // Only the prior has changed. The swap itself goes on with its target and owed outcome.
      return move_to(std::move(*this), std::move(released));
    }
  }
  return reject(std::move(*this), RejectionKind::Mismatch);
}

PhaseResult StreamPhase::activity_changed(ids::ChainLease lease, ChainActivity activity,
                                          std::optional<ids::ReadinessEpisodeId> episode) && {
  // A phase without a lease compares unequal to any lease, so a row that is still starting is
  // refused here as Mismatch.
  if (current_lease() != lease) return reject(std::move(*this), RejectionKind::Mismatch);
  const bool paused = activity.is_paused();

  if (auto* p = std::get_if<Active>(&value_)) {
    if (!paused) return reject(std::move(*this), RejectionKind::Unchanged);
    return move_to(Paused{std::move(p->claim), p->lease, p->secondary, activity.reason()});
  }
  if (auto* p = std::get_if<Paused>(&value_)) {
    if (paused) return reject(std::move(*this), RejectionKind::Unchanged);
    // Resuming is a wait for one particular episode, so the row cannot enter it without knowing
    // which.
    if (!episode) return reject(std::move(*this), RejectionKind::MissingInput);
    return move_to(Resuming{std::move(p->claim), p->lease, *episode, p->secondary});
  }
  if (auto* p = std::get_if<Resuming>(&value_)) {
    // Past this line a running report is known to carry an episode, which the dereferences below
    // depend on. Waiting on 5 and hearing running with 6 retires 5 and waits on 6; hearing a pause
    // retires 5 and returns to Paused.
    if (!paused && !episode) return reject(std::move(*this), RejectionKind::MissingInput);
    Released released;
    // Re-announcing the episode the row already waits on must not retire it.
    if (paused || *episode != p->episode) released.retired_episodes.push_back(p->episode);
    if (paused)
      return move_to(Paused{std::move(p->claim), p->lease, p->secondary, activity.reason()}, std::move(released));
    return move_to(Resuming{std::move(p->claim), p->lease, *episode, p->secondary}, std::move(released));
  }
  if (auto* p = std::get_if<SecureResuming>(&value_)) {
    // A running report does not end a secure resume; that takes producing with the adopted
    // episode. A pause does end it, and retires the episode if one was adopted.
    if (!paused) return reject(std::move(*this), RejectionKind::Mismatch);
    Released released;
    if (p->episode) released.retired_episodes.push_back(*p->episode);
    return move_to(Paused{std::move(p->claim), p->lease, p->secondary, activity.reason()}, std::move(released));
  }
  if (CarriedPrior* prior = swap_prior(value_)) {
    // A Ready prior switches between paused and running directly, with no episode, unlike a Paused
    // row, which has to pass through Resuming.
    if (auto* ready = std::get_if<prior::Ready>(prior)) {
      if (paused && ready->activity.is_paused()) return reject(std::move(*this), RejectionKind::Unchanged);
      *prior = prior::Ready{activity};
      return move_to(std::move(*this));
    }
    if (auto* resuming = std::get_if<prior::Resuming>(prior)) {
      if (!paused && !episode) return reject(std::move(*this), RejectionKind::MissingInput);
      Released released;
      // Testing paused first matters: a pause may arrive without an episode, and the dereference
      // is then skipped. The old episode is kept only when the same one is announced again.
      if (paused || *episode != resuming->episode) released.retired_episodes.push_back(resuming->episode);
      if (paused) {
        *prior = prior::Ready{activity};
      } else {
        *prior = prior::Resuming{*episode};
      }
      return move_to(std::move(*this), std::move(released));
    }
    if (auto* secure = std::get_if<prior::SecureResuming>(prior)) {
      if (!paused) return reject(std::move(*this), RejectionKind::Mismatch);
      Released released;
      if (secure->episode) released.retired_episodes.push_back(*secure->episode);
      *prior = prior::Ready{activity};
      return move_to(std::move(*this), std::move(released));
    }
    return reject(std::move(*this), RejectionKind::Unchanged);  // confirming priors ignore activity
  }
  return reject(std::move(*this), RejectionKind::WrongPhase);
}

// ---- key frames and confirmation -----------------------------------------

PhaseResult StreamPhase::keyframe_observed(ids::ChainLease lease, ids::CaptureSourceGeneration provenance,
                                           ids::ReadinessEpisodeId episode) && {
  if (auto* p = std::get_if<ConfirmingRetarget>(&value_)) {
    // All three must agree. The right episode with a key frame from another capture source is
    // refused, so an old picture cannot confirm the new source.
    if (p->lease != lease || p->episode != episode || !provenance_matches(p->expected_provenance, provenance)) {
      return reject(std::move(*this), RejectionKind::Mismatch);
    }
    Released released;
    // The wait is over, so both its timer and its episode are handed out for clean-up.
    released.cancelled_deadlines.push_back(p->deadline);
    released.retired_episodes.push_back(p->episode);
    // ConfirmingRetarget has no secondary flag because only secondary rows enter it; the literal
    // true carries that fact over to Active.
    return move_to(Active{std::move(p->claim), p->lease, true}, std::move(released));
  }
  if (CarriedPrior* prior = swap_prior(value_)) {
    auto* confirming = std::get_if<prior::Confirming>(prior);
    // An expired confirmation is not found by the lookup above, so a key frame arriving after the
    // deadline changes nothing and is rejected.
    if (confirming && current_lease() == lease && confirming->episode == episode &&
        provenance_matches(confirming->expected_provenance, provenance)) {
      Released released;
      released.cancelled_deadlines.push_back(confirming->deadline);
      released.retired_episodes.push_back(confirming->episode);
      *prior = prior::Ready{ChainActivity::running()};
      return move_to(std::move(*this), std::move(released));
    }
  }
  return reject(std::move(*this), RejectionKind::Mismatch);
}

// The deadline id ties the timer to one wait, so a timer left from an earlier confirmation is
// refused. It has already fired, so it is not listed among the cancelled deadlines.
PhaseResult StreamPhase::confirm_deadline_elapsed(ids::DeadlineId deadline, FailureReason on_failure) && {
  if (auto* p = std::get_if<ConfirmingRetarget>(&value_)) {
    if (p->deadline != deadline) return reject(std::move(*this), RejectionKind::Mismatch);
    Released released;
    released.claims.push_back(std::move(p->claim));
    released.retired_episodes.push_back(p->episode);
    // The source goes back but the lease is kept, since the chain is still up. The Held state lets
    // a later Remove stop it or a termination close it.
    return move_to(FailedHeld{Hold::Held, p->lease, std::move(on_failure)}, std::move(released));
  }
  if (CarriedPrior* prior = swap_prior(value_)) {
    auto* confirming = std::get_if<prior::Confirming>(prior);
    if (confirming && confirming->deadline == deadline) {
      Released released;
      released.retired_episodes.push_back(confirming->episode);
      *prior = prior::ConfirmExpired{};
      return move_to(std::move(*this), std::move(released));
    }
  }
  return reject(std::move(*this), RejectionKind::Mismatch);
}

// ---- secure desktop ------------------------------------------------------

StreamPhase StreamPhase::secure_exit() && {
  // Returns a phase instead of a result because it cannot fail: only an Active row or a pending
  // swap with a running prior changes, and the rest come back as they were. The row waits again,
  // with no episode until one is adopted.
  if (auto* p = std::get_if<Active>(&value_)) {
    return SecureResuming{std::nullopt, std::move(p->claim), p->lease, p->secondary};
  }
  if (auto* p = std::get_if<PendingSwap>(&value_)) {
    auto* ready = std::get_if<prior::Ready>(&p->prior);
    if (ready && ready->activity.is_running()) p->prior = prior::SecureResuming{std::nullopt};
  }
  return std::move(*this);
}

PhaseResult StreamPhase::adopt_secure_episode(ids::ChainLease lease, ids::ReadinessEpisodeId episode) && {
  // The slot points into this object's own variant, so writing through it updates the phase in
  // place. It stays null when the phase has no secure wait.
  std::optional<ids::ReadinessEpisodeId>* slot = nullptr;
  ids::ChainLease held{};
  if (auto* p = std::get_if<SecureResuming>(&value_)) {
    slot = &p->episode;
    held = p->lease;
  } else if (auto* p = std::get_if<PendingSwap>(&value_)) {
    if (auto* s = std::get_if<prior::SecureResuming>(&p->prior)) {
      slot = &s->episode;
      held = p->lease;
    }
  }
  // The null test comes first because the other conditions read through the slot. Adopting the
  // same episode again is accepted; a row that holds 5 refuses 6, since 5 would be lost without
  // being retired.
  if (!slot || held != lease || (slot->has_value() && **slot != episode)) {
    return reject(std::move(*this), RejectionKind::Mismatch);
  }
  *slot = episode;
  return move_to(std::move(*this));
}

// ---- stopping and termination ----------------------------------------------

PhaseResult StreamPhase::terminal_policy(std::uint8_t end_cause, std::optional<ids::EffectId> stop_effect,
                                         std::optional<RemoveWaiter> waiter) && {
  // There is no lease to stop yet, so no stop effect is asked for. The claim and the start's
  // outcome move to CancellingStart and wait there until chain_started or chain_start_failed
  // reports.
  if (auto* p = std::get_if<PendingStart>(&value_)) {
    Released released;
    drop_queued(released, p->queued, SettledKind::Failed);
    CancellingStart next{std::move(p->claim), std::move(p->outcome), waiters_of(std::move(waiter)),
                         p->operation,        p->secondary,          end_cause};
    return move_to(std::move(next), std::move(released));
  }

  // Rows already ending only take more Remove waiters.
  RemoveWaiters* joined = nullptr;
  // Stays null for CancellingStart, which has no stop effect to fill in.
  std::optional<ids::EffectId>* stop_slot = nullptr;
  if (auto* p = std::get_if<CancellingStart>(&value_)) joined = &p->waiters;
  if (auto* p = std::get_if<StoppingClaimed>(&value_)) {
    joined = &p->waiters;
    stop_slot = &p->stop_effect;
  }
  if (auto* p = std::get_if<StoppingReleased>(&value_)) {
    joined = &p->waiters;
    stop_slot = &p->stop_effect;
  }
  if (joined) {
    // A row that is already ending has nothing more to do for other causes. Only an explicit
    // Remove that brings a waiter is let in, to be answered when the end is complete.
    if (!waiter || end_cause != kEndExplicitRemove)
      return reject(std::move(*this), RejectionKind::Busy, std::move(waiter));
    // Fills the slot only when it is empty. Replacing a recorded effect would make chain_stopped
    // reject the stop that is already on its way.
    if (stop_slot && !stop_slot->has_value() && stop_effect) *stop_slot = stop_effect;
    // A second waiter with the same key is refused and handed back, so one key is answered once.
    if (joined->contains_key(waiter->key)) return reject(std::move(*this), RejectionKind::Busy, std::move(waiter));
    // join hands the waiter back when it cannot take it, and it travels on in the rejection so
    // that its Remove can still be answered.
    if (auto back = joined->join(std::move(*waiter)))
      return reject(std::move(*this), RejectionKind::Busy, std::move(back));
    return move_to(std::move(*this));
  }

  // The phases below have a running chain, and chain_stopped recognises its end by the effect id.
  // Each branch asks this before moving anything.
  auto needs_stop = [&]() { return !stop_effect.has_value(); };
  if (auto* p = std::get_if<Active>(&value_)) {
    if (needs_stop()) return reject(std::move(*this), RejectionKind::MissingInput, std::move(waiter));
    return move_to(
        stopping_from_live(std::move(p->claim), p->lease, p->secondary, end_cause, *stop_effect, std::move(waiter)));
  }
  if (auto* p = std::get_if<Paused>(&value_)) {
    if (needs_stop()) return reject(std::move(*this), RejectionKind::MissingInput, std::move(waiter));
    return move_to(
        stopping_from_live(std::move(p->claim), p->lease, p->secondary, end_cause, *stop_effect, std::move(waiter)));
  }
  if (auto* p = std::get_if<ConfirmingRetarget>(&value_)) {
    if (needs_stop()) return reject(std::move(*this), RejectionKind::MissingInput, std::move(waiter));
    Released released;
    // Leaving the confirmation early means its timer and episode must be given up here, because
    // StoppingClaimed has no place for them.
    released.cancelled_deadlines.push_back(p->deadline);
    released.retired_episodes.push_back(p->episode);
    return move_to(stopping_from_live(std::move(p->claim), p->lease, true, end_cause, *stop_effect, std::move(waiter)),
                   std::move(released));
  }
  if (auto* p = std::get_if<PrimaryConfirming>(&value_)) {
    if (needs_stop()) return reject(std::move(*this), RejectionKind::MissingInput, std::move(waiter));
    Released released;
    released.retired_episodes.push_back(p->episode);
    StoppingClaimed next =
        stopping_from_live(std::move(p->claim), p->lease, p->secondary, end_cause, *stop_effect, std::move(waiter));
    // The pending selection still reserves a source, so it moves with the row and is released by
    // chain_stopped.
    next.selection = std::move(p->selection);
    return move_to(std::move(next), std::move(released));
  }
  if (auto* p = std::get_if<Resuming>(&value_)) {
    if (needs_stop()) return reject(std::move(*this), RejectionKind::MissingInput, std::move(waiter));
    Released released;
    released.retired_episodes.push_back(p->episode);
    return move_to(
        stopping_from_live(std::move(p->claim), p->lease, p->secondary, end_cause, *stop_effect, std::move(waiter)),
        std::move(released));
  }
  if (auto* p = std::get_if<SecureResuming>(&value_)) {
    if (needs_stop()) return reject(std::move(*this), RejectionKind::MissingInput, std::move(waiter));
    Released released;
    if (p->episode) released.retired_episodes.push_back(*p->episode);
    return move_to(
        stopping_from_live(std::move(p->claim), p->lease, p->secondary, end_cause, *stop_effect, std::move(waiter)),
        std::move(released));
  }
  if (auto* p = std::get_if<PendingSwap>(&value_)) {
    // A swap in progress takes no Remove waiter, so the caller gets it back as Busy. Without a
    // waiter the row moves on to SettlingSwap.
    if (waiter) return reject(std::move(*this), RejectionKind::Busy, std::move(waiter));
    // Everything the swap holds is carried over, prior and owed outcome included, because the
    // operation is still open. SettleEnded keeps the cause for when it is settled.
    SettlingSwap next{p->owner,
                      std::move(p->current),
                      std::move(p->target),
                      std::move(p->outcome),
                      std::move(p->requested),
                      p->operation,
                      p->lease,
                      std::move(p->prior),
                      p->secondary,
                      SettleEnded{end_cause}};
    return move_to(std::move(next));
  }
  if (auto* p = std::get_if<RetryingSwap>(&value_)) {
    if (waiter) return reject(std::move(*this), RejectionKind::Busy, std::move(waiter));
    // As with a swap, the open operation keeps its target and outcome, and the end cause is stored
    // beside them.
    SettlingRetry next{std::move(p->target), std::move(p->outcome), p->operation, p->lease, SettleEnded{end_cause}};
    return move_to(std::move(next));
  }
  if (is<SettlingSwap>() || is<SettlingRetry>() || is<PrimaryStarting>()) {
    return reject(std::move(*this), RejectionKind::Busy, std::move(waiter));
  }
  if (auto* p = std::get_if<FailedHeld>(&value_)) {
    if (p->hold == Hold::Terminal) {
      // The chain is already gone: the Remove is complete at once.
      Released released;
      if (waiter) released.settled.push_back({OwedOutcome{waiter->target, std::nullopt}, SettledKind::Succeeded});
      return end_row(std::move(released), true);
    }
    // A held failure still has a chain, so it needs a stop effect. Its claim was released when the
    // confirmation expired, which is why the next phase is StoppingReleased and not
    // StoppingClaimed.
    if (needs_stop()) return reject(std::move(*this), RejectionKind::MissingInput, std::move(waiter));
    StoppingReleased next{*stop_effect, waiters_of(std::move(waiter)), p->lease, true, end_cause};
    return move_to(std::move(next));
  }
  return reject(std::move(*this), RejectionKind::WrongPhase, std::move(waiter));  // PrimaryDetached
}

// Predicts, without touching the row, whether terminal_policy would accept an explicit Remove with
// a waiter. It assumes that a stop effect is at hand and that the waiter's key is new, as neither
// can be seen from the phase. Changes to the phases accepted there must be repeated here.
bool StreamPhase::explicit_remove_would_transition() const noexcept {
  if (is<PendingStart>() || is<Active>() || is<Paused>() || is<ConfirmingRetarget>() || is<PrimaryConfirming>() ||
      is<Resuming>() || is<SecureResuming>() || is<FailedHeld>()) {
    return true;
  }
  // Rows that are already ending accept a Remove only while there is room for another waiter.
  if (auto* p = get_if<CancellingStart>()) return !p->waiters.full();
  if (auto* p = get_if<StoppingClaimed>()) return !p->waiters.full();
  if (auto* p = get_if<StoppingReleased>()) return !p->waiters.full();
  // Swaps, retries and the remaining primary phases refuse a waiter, so the answer for them is no.
  return false;
}

PhaseResult StreamPhase::chain_stopped(ids::EffectId stopped, std::optional<DetachRecord> detach) && {
  if (auto* p = std::get_if<StoppingClaimed>(&value_)) {
    // The stop must be the one this row ordered; one that belongs to other work leaves the row as
    // it was.
    if (p->stop_effect != stopped) return reject(std::move(*this), RejectionKind::Mismatch);
    if (p->secondary) {
      Released released;
      released.selection = std::move(p->selection);
      released.claims.push_back(std::move(p->claim));
      // An end with a requested source holds two claims, and a secondary row gives both back
      // because it does not survive the stop.
      if (p->requested) released.claims.push_back(std::move(*p->requested));
      settle_waiters(released, p->waiters);
      return end_row(std::move(released), true);
    }
    // The primary row lives on as PrimaryDetached, which needs a record of why. Checking before
    // the moves keeps the claims in the rejected row.
    if (!detach) return reject(std::move(*this), RejectionKind::MissingInput);
    Released released;
    released.selection = std::move(p->selection);
    SourceClaim desired = std::move(p->claim);
    if (p->requested) {
      // Ambiguous claims: the requested source stays desired, the current one goes.
      released.claims.push_back(std::move(desired));
      // With A in use and B requested, A is released and the detached row goes on wanting B. With
      // no request, A itself stays desired and no claim is released.
      desired = std::move(*p->requested);
    }
    settle_waiters(released, p->waiters);
    return move_to(PrimaryDetached{std::move(desired), std::move(*detach), false}, std::move(released));
  }
  if (auto* p = std::get_if<StoppingReleased>(&value_)) {
    if (p->stop_effect != stopped) return reject(std::move(*this), RejectionKind::Mismatch);
    // The only step into StoppingReleased is from FailedHeld and marks the row secondary, so a
    // primary one here means the phases have been mixed up.
    if (!p->secondary) fault::fatal("sid 0 always stops holding its claim (StoppingClaimed)");
    Released released;
    settle_waiters(released, p->waiters);
    return end_row(std::move(released), true);
  }
  return reject(std::move(*this), RejectionKind::Mismatch);
}

PhaseResult StreamPhase::chain_terminated(ids::ChainLease lease, FailureReason reason) && {
  // The lease argument is ignored here, because a row that is still starting has none to compare
  // with.
  if (auto* p = std::get_if<PendingStart>(&value_)) {
    Released released;
    drop_queued(released, p->queued, SettledKind::Failed);
    // The AddStream outcome stays owed until the start itself reports.
    CancellingStart next{std::move(p->claim), std::move(p->outcome), RemoveWaiters{},
                         p->operation,        p->secondary,          kEndTerminatedWhileStarting};
    return move_to(std::move(next), std::move(released));
  }
  // These rows are already on their way out and finish through their own start, stop or operation
  // report. Taking the termination as well would release their claims a second time.
  if (is<CancellingStart>() || is<SettlingSwap>() || is<StoppingClaimed>() || is<StoppingReleased>() ||
      is<SettlingRetry>()) {
    return reject(std::move(*this), RejectionKind::Busy);
  }
  if (current_lease() != lease) return reject(std::move(*this), RejectionKind::Mismatch);

  // A live row loses its chain: secondary rows fail terminally, sid 0 detaches.
  auto live_lost = [&](SourceClaim claim, bool secondary, std::optional<ids::ReadinessEpisodeId> episode) {
    // Each caller returns the result at once, so reason is moved out no more than one time per
    // call.
    Released released;
    if (episode) released.retired_episodes.push_back(*episode);
    // The primary row keeps its claim as the source it still wants, while a secondary row gives
    // its claim back.
    if (!secondary)
      return move_to(PrimaryDetached{std::move(claim), DetachRecord{std::move(reason)}, false}, std::move(released));
    released.claims.push_back(std::move(claim));
    return move_to(FailedHeld{Hold::Terminal, lease, std::move(reason)}, std::move(released));
  };
  if (auto* p = std::get_if<Active>(&value_)) return live_lost(std::move(p->claim), p->secondary, std::nullopt);
  if (auto* p = std::get_if<Paused>(&value_)) return live_lost(std::move(p->claim), p->secondary, std::nullopt);
  if (auto* p = std::get_if<Resuming>(&value_)) return live_lost(std::move(p->claim), p->secondary, p->episode);
  if (auto* p = std::get_if<SecureResuming>(&value_)) return live_lost(std::move(p->claim), p->secondary, p->episode);
  // Not handled by live_lost, because the confirmation timer has to be cancelled too.
  if (auto* p = std::get_if<ConfirmingRetarget>(&value_)) {
    Released released;
    released.claims.push_back(std::move(p->claim));
    released.cancelled_deadlines.push_back(p->deadline);
    released.retired_episodes.push_back(p->episode);
    return move_to(FailedHeld{Hold::Terminal, lease, std::move(reason)}, std::move(released));
  }
  // A lost chain always detaches this row, with no look at the secondary flag. The claim stays
  // with it, while the pending selection is released.
  if (auto* p = std::get_if<PrimaryConfirming>(&value_)) {
    Released released;
    released.retired_episodes.push_back(p->episode);
    released.selection = std::move(p->selection);
    return move_to(PrimaryDetached{std::move(p->claim), DetachRecord{std::move(reason)}, false}, std::move(released));
  }
  if (auto* p = std::get_if<FailedHeld>(&value_)) {
    // Held (terminal ones have no lease and were rejected above); the first reason stands.
    return move_to(FailedHeld{Hold::Terminal, p->lease, std::move(p->reason)});
  }
  if (auto* p = std::get_if<PendingSwap>(&value_)) {
    // The swap's operation is still open, so the row settles instead of failing on the spot. This
    // is the same hand-over as in terminal_policy, but the stored cause is the termination reason.
    SettlingSwap next{p->owner,
                      std::move(p->current),
                      std::move(p->target),
                      std::move(p->outcome),
                      std::move(p->requested),
                      p->operation,
                      p->lease,
                      std::move(p->prior),
                      p->secondary,
                      SettleTerminated{std::move(reason)}};
    return move_to(std::move(next));
  }
  // The retry likewise keeps its target and owed outcome until its operation is settled.
  if (auto* p = std::get_if<RetryingSwap>(&value_)) {
    return move_to(SettlingRetry{std::move(p->target), std::move(p->outcome), p->operation, p->lease,
                                 SettleTerminated{std::move(reason)}});
  }
  return reject(std::move(*this), RejectionKind::Mismatch);
}

}  // namespace tavric_host_control::model::stream
