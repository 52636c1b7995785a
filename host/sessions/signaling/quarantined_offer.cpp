#include "host/sessions/signaling/quarantined_offer.h"

#include <utility>

#include "host/sessions/signaling/native_decisions.h"
#include "host/sessions/signaling/quarantine.h"
#include "platform/log/log.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace sra = session_root_adapter;

// A coroutine's parameters live as long as its frame; a refused offer's slot
// is freed before the refusal is returned.
template <typename Reservation>
void release(Reservation reservation) {
  (void)reservation;
}

// Negotiates, then leaves the session to the claim hand-off; the answer (or
// the negotiation's error) as the value of an ingress task.
template <typename Authz, typename Reservation>
rt::Task<std::expected<QuarantinedAnswer, std::string>> negotiate_then_hold(
    sra::RootsHandle roots, QuarantinedOfferOf<Authz, Reservation> o, std::shared_ptr<QuarantinedAdmission> admission) {
  const bool selected_source = has_selected_source_line(o.offer);
  NegotiationOptions options = std::move(o.negotiation);
  options.track_owner = roots;
  options.native = o.native;
  options.safari = o.safari;
  QuarantineStops stops{.roots_stop = roots.stop_signal(), .run_token = o.run_token, .deadline = o.deadline};
  auto negotiating = negotiate_in_quarantine(std::move(o.offer), std::move(options), std::move(stops));
  auto negotiated = co_await std::move(negotiating);
  if (!negotiated) {
    release(std::move(o.reservation));  // before the error reaches the edge
    co_return QuarantinedAnswer(std::unexpected(std::move(negotiated.error())));
  }
  std::string answer = negotiated->answer;
  roots.own_cleanup(claim_handoff(QuarantinedSessionOf<Authz, Reservation>{.negotiated = std::move(*negotiated),
                                                                           .authz = std::move(o.authz),
                                                                           .reservation = std::move(o.reservation),
                                                                           .roots = roots,
                                                                           .run_token = o.run_token,
                                                                           .deadline = o.deadline,
                                                                           .selected_source = selected_source,
                                                                           .device_access = o.device_access,
                                                                           .controls = std::move(o.controls)},
                                  std::move(admission)));
  TAVRIC_INFO("tavric_host::signaling", "Actor WebRTC answered — awaiting PoP claim", {"edge", o.edge});
  co_return QuarantinedAnswer(std::move(answer));
}

}  // namespace

template <typename Authz, typename Reservation>
rt::Task<QuarantinedAnswer> handle_actor_offer_quarantined(sra::RootsHandle accepted,
                                                           QuarantinedOfferOf<Authz, Reservation> offer,
                                                           std::shared_ptr<QuarantinedAdmission> admission) {
  if (auto refused = refuse_quarantined_offer(offer.offer, offer.native)) {
    release(std::move(offer.reservation));
    co_return std::unexpected(NegotiationError{.message = std::move(*refused), .refused_offer = true});
  }
  auto work = negotiate_then_hold(accepted, std::move(offer), std::move(admission));
  auto owned = accepted.own_ingress(std::move(work));
  auto done = co_await std::move(owned);
  if (!done) co_return std::unexpected(NegotiationError{.message = std::move(done.error())});
  co_return std::move(*done);
}

template rt::Task<QuarantinedAnswer> handle_actor_offer_quarantined(sra::RootsHandle, QuarantinedOffer,
                                                                    std::shared_ptr<QuarantinedAdmission>);
template rt::Task<QuarantinedAnswer> handle_actor_offer_quarantined(sra::RootsHandle, RelayedQuarantinedOffer,
                                                                    std::shared_ptr<QuarantinedAdmission>);

}  // namespace tavric_host::signaling
