// How much of a turn a chain notification can use, decided before it is
// committed, and the live/running facts it would leave the row with.
#include "host-control/model/stream/phase.h"

namespace tavric_host_control::model::stream {

namespace {

using namespace phase;
namespace n = notification;

// The pointer leads into the variant passed in, so it is valid only while that phase stays in
// place. Phases other than the two swap phases give null, which callers take as having no prior to
// judge.
const CarriedPrior* prior_of(const PhaseVariant& v) {
  if (auto* p = std::get_if<PendingSwap>(&v)) return &p->prior;
  if (auto* s = std::get_if<SettlingSwap>(&v)) return &s->prior;
  return nullptr;
}

// An expired confirmation counts like an open one: in both, no matching key frame has arrived, so
// the row is neither live nor running.
bool confirming_prior(const CarriedPrior& prior) {
  return std::holds_alternative<prior::Confirming>(prior) || std::holds_alternative<prior::ConfirmExpired>(prior);
}

bool is_terminal_event(const n::BackendNotification& event) {
  return std::holds_alternative<n::ChainTerminated>(event) || std::holds_alternative<n::NotificationSourceLost>(event);
}

// Called after chain_evidence_demand has matched the lease and dealt with PendingStart. A live
// row, or a swap over a live prior, gives Consequence; one still waiting for confirmation gives
// ProjectionOnly. Stopping and settling phases drop through to Stale, in line with
// chain_terminated, which refuses them as Busy.
EvidenceDemand demand_on_termination(const StreamPhase& phase) {
  if (phase.is<Active>() || phase.is<Paused>() || phase.is<Resuming>() || phase.is<SecureResuming>()) {
    return EvidenceDemand::Consequence;
  }
  if (auto* p = phase.get_if<PendingSwap>()) {
    return confirming_prior(p->prior) ? EvidenceDemand::ProjectionOnly : EvidenceDemand::Consequence;
  }
  if (phase.is<ConfirmingRetarget>() || phase.is<PrimaryConfirming>()) return EvidenceDemand::ProjectionOnly;
  if (phase.is<RetryingSwap>()) return EvidenceDemand::Internal;
  if (auto* f = phase.get_if<FailedHeld>(); f && f->hold == Hold::Held) return EvidenceDemand::Internal;
  return EvidenceDemand::Stale;
}

// Mirrors what activity_changed would do with the same report, without changing the row. A running
// report moves a Paused row to Resuming, which needs an episode to wait on, so without one the
// report is Stale here and MissingInput there.
EvidenceDemand demand_on_activity(const StreamPhase& phase, ChainActivity activity, bool has_episode) {
  const bool running = activity.is_running();
  if (phase.is<Active>()) return running ? EvidenceDemand::Stale : EvidenceDemand::Consequence;
  if (phase.is<Paused>()) return running && has_episode ? EvidenceDemand::Consequence : EvidenceDemand::Stale;
  if (phase.is<Resuming>()) {
    if (!running) return EvidenceDemand::Consequence;
    // The row is Resuming before and after, and only the awaited episode can change, hence
    // Internal rather than Consequence.
    return has_episode ? EvidenceDemand::Internal : EvidenceDemand::Stale;
  }
  if (phase.is<SecureResuming>()) return running ? EvidenceDemand::Stale : EvidenceDemand::Consequence;

  const CarriedPrior* prior = prior_of(phase.value());
  if (!prior) return EvidenceDemand::Stale;
  // A settling swap is ending: what would be a consequence only changes the row.
  const bool settling = phase.is<SettlingSwap>();
  const EvidenceDemand strong = settling ? EvidenceDemand::Internal : EvidenceDemand::Consequence;
  if (auto* ready = std::get_if<prior::Ready>(prior)) {
    // Only a flip between running and paused counts. A Ready prior that is running and hears
    // running again is Stale, while hearing paused gives strong: Consequence in a pending swap,
    // Internal in a settling one.
    return ready->activity.is_running() != running ? strong : EvidenceDemand::Stale;
  }
  if (std::holds_alternative<prior::Resuming>(*prior)) {
    if (!running) return strong;
    return has_episode ? EvidenceDemand::Internal : EvidenceDemand::Stale;
  }
  if (std::holds_alternative<prior::SecureResuming>(*prior)) return running ? EvidenceDemand::Stale : strong;
  return EvidenceDemand::Stale;
}

// The live and running facts of the phase as it stands. A pending swap takes them from its prior:
// Ready and running gives true and true, Resuming gives true and false, Confirming gives false and
// false. A settling swap matches none of these tests and reports false for both.
EvidenceProspect prospect_of(const StreamPhase& phase) {
  EvidenceProspect out;
  out.live = phase.is<Active>() || phase.is<Paused>() || phase.is<Resuming>() || phase.is<SecureResuming>();
  out.running = phase.is<Active>();
  if (auto* p = phase.get_if<PendingSwap>()) {
    out.live = !confirming_prior(p->prior);
    auto* ready = std::get_if<prior::Ready>(&p->prior);
    out.running = ready && ready->activity.is_running();
  }
  return out;
}

}  // namespace

EvidenceDemand StreamPhase::chain_evidence_demand(ids::Generation row_generation,
                                                  ids::Generation notification_generation, ids::ChainLease lease,
                                                  const n::BackendNotification& event,
                                                  std::optional<ids::ReadinessEpisodeId> episode) const {
  // The generation is compared before everything else, because a lease or episode from another
  // generation must not be matched against this row.
  if (row_generation != notification_generation) return EvidenceDemand::Stale;

  const bool paused_producing = std::holds_alternative<n::ChainPausedProducing>(event);
  // PendingStart is answered before the lease comparison: the row learns its lease only in
  // chain_started, so comparing would turn even a termination into Stale.
  if (is<PendingStart>()) {
    if (is_terminal_event(event)) return EvidenceDemand::Consequence;
    return paused_producing ? EvidenceDemand::Internal : EvidenceDemand::Stale;
  }
  // This also comes before the general lease check. Outside Paused the event is Internal whatever
  // lease it names; only a Paused row compares leases.
  if (paused_producing) {
    if (auto* p = get_if<Paused>()) return p->lease == lease ? EvidenceDemand::Consequence : EvidenceDemand::Stale;
    return EvidenceDemand::Internal;
  }
  // A phase without a lease yields an empty optional, which differs from every lease, so such rows
  // end here as Stale.
  if (current_lease() != lease) return EvidenceDemand::Stale;

  if (is_terminal_event(event)) return demand_on_termination(*this);

  if (auto* change = std::get_if<n::ChainPauseStateChanged>(&event)) {
    return demand_on_activity(*this, change->activity, episode.has_value());
  }

  if (auto* keyframe = std::get_if<n::ChainKeyframeObserved>(&event)) {
    if (!episode) return EvidenceDemand::Stale;
    // An expected provenance of 0 accepts a key frame from any capture source. With 3 expected, a
    // key frame of 3 matches and one of 4 does not, even when the episode is right.
    auto matches = [&](ids::ReadinessEpisodeId awaited, ids::CaptureSourceGeneration expected) {
      return awaited == *episode && (expected.value() == 0 || expected == keyframe->provenance);
    };
    if (auto* p = get_if<ConfirmingRetarget>()) {
      return matches(p->episode, p->expected_provenance) ? EvidenceDemand::Consequence : EvidenceDemand::Stale;
    }
    if (const CarriedPrior* prior = prior_of(value())) {
      // A ConfirmExpired prior gives null here, so a key frame that comes after the deadline is
      // Stale.
      auto* confirming = std::get_if<prior::Confirming>(prior);
      if (confirming && matches(confirming->episode, confirming->expected_provenance)) {
        return is<SettlingSwap>() ? EvidenceDemand::Internal : EvidenceDemand::Consequence;
      }
    }
    return EvidenceDemand::Stale;
  }

  if (std::holds_alternative<n::ChainProducing>(event)) {
    if (!episode) return EvidenceDemand::Stale;
    if (auto* p = get_if<Resuming>())
      return p->episode == *episode ? EvidenceDemand::Consequence : EvidenceDemand::Stale;
    if (auto* p = get_if<SecureResuming>()) {
      return p->episode && *p->episode == *episode ? EvidenceDemand::Consequence : EvidenceDemand::Stale;
    }
    if (const CarriedPrior* prior = prior_of(value())) {
      // Stays empty for Ready and confirming priors, and for a secure prior that has not adopted
      // an episode yet. An empty value never matches, so those cases end as Stale.
      std::optional<ids::ReadinessEpisodeId> awaited;
      if (auto* r = std::get_if<prior::Resuming>(prior)) awaited = r->episode;
      if (auto* s = std::get_if<prior::SecureResuming>(prior)) awaited = s->episode;
      if (awaited && *awaited == *episode) {
        return is<SettlingSwap>() ? EvidenceDemand::Internal : EvidenceDemand::Consequence;
      }
    }
    return EvidenceDemand::Stale;
  }
  return EvidenceDemand::Stale;
}

EvidenceProspect StreamPhase::current_prospect() const { return prospect_of(*this); }

// Predicts the facts from phase and event alone. Lease, generation and episode are not looked at,
// so the answer holds only for an event that chain_evidence_demand has already found usable.
EvidenceProspect StreamPhase::evidence_prospect(const n::BackendNotification& event) const {
  const EvidenceProspect now = prospect_of(*this);
  const auto* swap = get_if<PendingSwap>();

  if (std::holds_alternative<n::ChainPausedProducing>(event)) {
    return is<Paused>() ? EvidenceProspect{true, true} : now;
  }
  if (is_terminal_event(event)) return {false, false};

  if (std::holds_alternative<n::ChainKeyframeObserved>(event)) {
    if (is<ConfirmingRetarget>()) return {true, true};
    if (swap) {
      if (auto* ready = std::get_if<prior::Ready>(&swap->prior)) return {true, ready->activity.is_running()};
      // The matching key frame turns this prior into a running Ready one, while an expired prior
      // below stays not live.
      if (std::holds_alternative<prior::Confirming>(swap->prior)) return {true, true};
      if (std::holds_alternative<prior::ConfirmExpired>(swap->prior)) return {false, false};
      return {true, false};
    }
    return {is<Active>() || is<Paused>() || is<Resuming>() || is<SecureResuming>(), is<Active>()};
  }

  if (std::holds_alternative<n::ChainProducing>(event)) {
    if (is<Resuming>() || is<SecureResuming>() || is<Active>()) return {true, true};
    if (is<Paused>()) return {true, false};
    if (swap) {
      if (std::holds_alternative<prior::Resuming>(swap->prior) ||
          std::holds_alternative<prior::SecureResuming>(swap->prior)) {
        return {true, true};
      }
      if (confirming_prior(swap->prior)) return {false, false};
      // Resuming, secure and confirming priors have returned by now, so Ready is what remains. A
      // new kind of prior would make std::get throw here unless it is handled above.
      return {true, std::get<prior::Ready>(swap->prior).activity.is_running()};
    }
    return {false, false};
  }

  if (auto* change = std::get_if<n::ChainPauseStateChanged>(&event)) {
    if (change->activity.is_running()) {
      if (is<Active>()) return {true, true};
      if (swap) {
        return std::holds_alternative<prior::Ready>(swap->prior) ? EvidenceProspect{true, true}
                                                                 : EvidenceProspect{false, false};
      }
      return {false, false};
    }
    if (is<Active>() || is<Paused>() || is<Resuming>() || is<SecureResuming>()) return {true, false};
    // A pause leaves a live prior live but not running; a confirming prior ignores activity and
    // stays false on both.
    if (swap) return confirming_prior(swap->prior) ? EvidenceProspect{false, false} : EvidenceProspect{true, false};
    return {false, false};
  }
  return now;
}

}  // namespace tavric_host_control::model::stream
