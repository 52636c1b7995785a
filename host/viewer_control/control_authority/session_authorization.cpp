/*
 * Answers a session's permission questions, splitting on whether it has a remote binding. A local
 * session passes everything except the controller rule in may_act; a remote one asks the shared
 * authorisation state on each call, so no answer is cached here.
 */
#include "host/viewer_control/control_authority/session_authorization.h"

namespace tavric_host::control {

bool SessionAuthorization::may_act(bool controller_required, std::uint64_t session_id) const {
  if (!remote_) return !controller_required || is_controller(session_id);
  // A binding without its authorisation state grants nothing.
  if (!remote_->authz) return false;
  // Controller status is passed along even when it is not required; without a registry it is
  // false.
  return remote_->authz->may_control(remote_->connection_id, remote_->generation, controller_required,
                                     is_controller(session_id));
}

bool SessionAuthorization::is_control_principal() const {
  if (!remote_) return true;
  return remote_->authz && remote_->authz->may_claim_controller(remote_->connection_id, remote_->generation);
}

bool SessionAuthorization::may_receive_video() const {
  if (!remote_) return true;
  return remote_->authz && remote_->authz->principal_live(remote_->connection_id, remote_->generation);
}

bool SessionAuthorization::may_receive_audio() const {
  if (!remote_) return true;
  return remote_->authz && remote_->authz->may_receive_audio(remote_->connection_id, remote_->generation);
}

}  // namespace tavric_host::control
