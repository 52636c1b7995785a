#include "host/viewer_control/control_authority/actor_permissions.h"

namespace tavric_host::control::authority {

bool ActorPermissions::remote_live() const {
  return remote_ && remote_->authz && remote_->authz->principal_live(remote_->connection_id, remote_->generation);
}

bool ActorPermissions::console_only() const {
  return remote_ && remote_->authz && remote_->authz->device_access_host();
}

bool ActorPermissions::may_act(bool /*controller_required*/, std::uint64_t /*session_id*/) const {
  return set_.may_act && input_ && input_->admits_current();
}

bool ActorPermissions::may_dictate(bool /*controller_required*/, std::uint64_t /*session_id*/) const {
  return set_.may_act && input_ && input_->admits_text();
}

bool ActorPermissions::may_configure_media(bool /*controller_required*/, std::uint64_t /*session_id*/) const {
  return set_.may_act && handles_ && handles_->is_controller();
}

bool ActorPermissions::is_control_principal() const { return set_.may_enumerate_catalog && open(); }

bool ActorPermissions::may_receive_video() const {
  return set_.may_receive_media && open() && (!remote_ || remote_live());
}

bool ActorPermissions::may_receive_audio() const {
  if (console_only() || !open()) return false;
  if (!remote_) return set_.may_receive_media;
  return remote_->authz && remote_->authz->may_receive_audio(remote_->connection_id, remote_->generation);
}

}  // namespace tavric_host::control::authority
