/*
 * Carries session ends from the terminal cells into deferred_, at most one per session, as
 * lifecycle envelopes. offer_lost feeds the same cells for roots in lost_, so those ends take the
 * ordinary path through take_from_cells.
 */
#include "host-control/runtime/session_ends.h"

#include <utility>
#include <variant>

namespace tavric_host_control::runtime {

bool SessionEnds::offer_lost(RuntimeBooks& books) {
  bool progress = false;
  // Emptying lost_ first lets a refused session be pushed back without growing the list being
  // walked.
  for (const ids::SessionId session : std::exchange(lost_, {})) {
    auto held = books.sessions.find(session);
    if (held == books.sessions.end()) continue;  // retired meanwhile: nothing left to end
    if (held->second.fence) held->second.fence->revoke();
    // With no cell to offer to, the session leaves lost_ for good, its fence already revoked.
    if (!held->second.terminal) continue;
    const auto offered = held->second.terminal->offer(
        model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::SupervisorLost));
    if (offered.outcome == handles::OfferOutcome::Stored || offered.outcome == handles::OfferOutcome::Queued) {
      progress = true;
    } else {
      // Both places full (or closed): offered again on the next drain. Not
      // progress, so a refused retry does not keep the loop from sleeping.
      lost_.push_back(session);
    }
  }
  return progress;
}

namespace {

actor::LifecycleEnvelope end_envelope(ids::SessionId session, handles::TerminalCause cause) {
  if (auto* revocation = std::get_if<handles::AuthorizationRevocation>(&cause)) {
    return actor::LifecycleEnvelope{
        command::AuthorizationChanged{session, revocation->incarnation, revocation->expected_revision,
                                      revocation->next_revision, command::AuthorizationTransition{revocation->reason}},
        std::nullopt};
  }
  // std::get throws if the cause holds neither a revocation nor a SessionEndCause.
  return actor::LifecycleEnvelope{command::SessionEnded{session, std::get<model::session::SessionEndCause>(cause)},
                                  std::nullopt};
}

}  // namespace

SessionEnds::Taken SessionEnds::take_from_cells(RuntimeBooks& books) {
  Taken taken;
  for (const auto& [session, held] : books.sessions) {
    if (!held.terminal) continue;
    auto cause = held.terminal->take();
    if (!cause) continue;
    taken.progress = true;
    actor::LifecycleEnvelope envelope = end_envelope(session, *cause);
    // The cell has already given up its cause, so the envelope goes back to the caller in defect;
    // stopping here leaves later sessions' cells untaken.
    if (books.gates->is_closed() || deferred_.contains(session)) {
      taken.defect = std::move(envelope);
      break;
    }
    // Must precede the move below, which gives the envelope away.
    books.accept(envelope.outcome);
    deferred_.emplace(session, std::move(envelope));
  }
  return taken;
}

}  // namespace tavric_host_control::runtime
