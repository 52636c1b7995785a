// A relayed viewer's offer in actor mode, from the relayed request to its
// answer: refused at once when it asks for a selected source with native
// video; otherwise negotiated claim-gated as an ingress task of the roots
// (raced against their stop, the run token and the offer's deadline, see
// `negotiate_in_quarantine`), and once answered held in quarantine by the
// claim hand-off, a cleanup task of the roots (`claim_handoff`). The answer
// leaves as soon as the negotiation is done; the request dropped after that
// does not end the quarantine.
//
//   auto answered = co_await handle_actor_offer_quarantined(accepted, std::move(offer), admission);
//   // the answer, or (its message) "selected sources require data-channel
//   // video", "quarantine negotiation deadline elapsed", the negotiation's error, ...
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "host/sessions/session_root_adapter/roots_book.h"
#include "host/sessions/signaling/claim_handoff.h"
#include "host/sessions/signaling/negotiation.h"
#include "host/web/authz/pop_admission.h"
#include "host/web/authz_state/authz_state.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_host::signaling {

template <typename Authz, typename Reservation>
struct QuarantinedOfferOf {
  std::shared_ptr<Authz> authz;
  // The relaying edge, for the log.
  std::string edge;
  Reservation reservation;
  // The serving run's token: cancelled when the host stops.
  platform::runtime::CancellationToken run_token;
  // The overall deadline of the negotiation and the claim together.
  platform::runtime::Instant deadline;
  std::string offer;
  bool native = false;
  bool safari = false;
  bool device_access = false;
  // The loop, the edge's ICE servers and the interfaces; the rest is set here.
  NegotiationOptions negotiation;
  // The host's local controls (see `QuarantinedSession::controls`).
  std::shared_ptr<local_control::LocalControl> controls;
};

using QuarantinedOffer = QuarantinedOfferOf<authz::AuthzState, authz::QuarantineReservation>;
// A relayed viewer's offer under the host's authorisation state.
using RelayedQuarantinedOffer = QuarantinedOfferOf<authz_state::AuthzState, authz_state::QuarantineReservation>;

// The answer, or why there is none (`codec_conflict`: the native policy's
// codec conflict, which the intake answers 422; `refused_offer`: the offer's
// own fault, a selected source asked with native video among them, 400).
using QuarantinedAnswer = std::expected<std::string, NegotiationError>;

// `accepted` holds accepted ingress custody (the actor ingress's).
template <typename Authz, typename Reservation>
platform::runtime::Task<QuarantinedAnswer> handle_actor_offer_quarantined(
    session_root_adapter::RootsHandle accepted, QuarantinedOfferOf<Authz, Reservation> offer,
    std::shared_ptr<QuarantinedAdmission> admission);

extern template platform::runtime::Task<QuarantinedAnswer> handle_actor_offer_quarantined(
    session_root_adapter::RootsHandle, QuarantinedOffer, std::shared_ptr<QuarantinedAdmission>);
extern template platform::runtime::Task<QuarantinedAnswer> handle_actor_offer_quarantined(
    session_root_adapter::RootsHandle, RelayedQuarantinedOffer, std::shared_ptr<QuarantinedAdmission>);

}  // namespace tavric_host::signaling
