// The permissions of a reference-mode session: everything is allowed to a
// local viewer (subject to the controller rule), and a remote viewer's rights
// come from its live grant in the principal registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/viewer_control/control_authority/permissions.h"

namespace tavric_host::control {

// Which session is the controller, as the session registry knows it.
class ControllerRegistry {
 public:
  virtual ~ControllerRegistry() = default;
  virtual bool is_controller(std::uint64_t session_id) const = 0;
};

class SessionAuthorization final : public authority::SessionPermissions {
 public:
  SessionAuthorization(std::optional<authority::RemoteBinding> remote,
                       std::shared_ptr<const ControllerRegistry> registry)
      : remote_(std::move(remote)), registry_(std::move(registry)) {}

  bool console_only() const override { return false; }
  bool may_act(bool controller_required, std::uint64_t session_id) const override;
  bool may_configure_media(bool controller_required, std::uint64_t session_id) const override {
    return may_act(controller_required, session_id);
  }
  bool may_dictate(bool controller_required, std::uint64_t session_id) const override {
    return may_act(controller_required, session_id);
  }
  bool is_control_principal() const override;
  bool may_receive_video() const override;
  bool may_receive_audio() const override;
  bool may_send_microphone() const override { return may_receive_audio(); }
  bool may_send_camera() const override { return may_receive_audio(); }
  bool is_remote() const override { return remote_.has_value(); }
  std::optional<authority::RemoteBinding> remote_binding() const override { return remote_; }

 private:
  bool is_controller(std::uint64_t session_id) const { return registry_ && registry_->is_controller(session_id); }

  std::optional<authority::RemoteBinding> remote_;
  std::shared_ptr<const ControllerRegistry> registry_;
};

}  // namespace tavric_host::control
