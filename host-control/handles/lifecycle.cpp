#include "host-control/handles/lifecycle.h"

#include "host-control/fault/fault.h"

namespace tavric_host_control::handles {

EndResult SessionLifecycleHandle::end(model::session::SessionEndCause cause) && {
  fence_->revoke();
  OfferResult offered = cell_->offer(cause);
  EndResult result{offered.outcome, std::nullopt};
  if (offered.handed_back) {
    auto* own = std::get_if<model::session::SessionEndCause>(&*offered.handed_back);
    if (own == nullptr) {
      fault::unreachable("offer returns custody of the offered cause, which end owns");
    }
    result.handed_back = *own;
  }
  return result;
}

RevocationOutcome SessionRevocationHandle::revoke_authorization(ids::AuthorizationRevision next_revision,
                                                                model::session::AuthorizationEndReason reason) const {
  if (fence_->authorization_incarnation() != incarnation_ || fence_->authorization_revision() != revision_) {
    return RevocationOutcome::NotDelivered;
  }
  fence_->revoke();
  switch (cell_->offer(AuthorizationRevocation{incarnation_, revision_, next_revision, reason}).outcome) {
    case OfferOutcome::Stored: return RevocationOutcome::FirstCause;
    case OfferOutcome::Queued: return RevocationOutcome::HeldBehindEarlier;
    case OfferOutcome::Dropped:
    case OfferOutcome::Closed: return RevocationOutcome::NotDelivered;
  }
  return RevocationOutcome::NotDelivered;
}

}  // namespace tavric_host_control::handles
