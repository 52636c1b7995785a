// The permissions of an actor-mode session: the host-control actor's
// decision (`PermissionSet`), narrowed by the session's live input route, its
// ingress fence and, for a remote viewer, its grant in the principal registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/viewer_control/control_authority/permissions.h"

namespace tavric_host::control::authority {

// The session's installed input route.
class ActorInputHandle {
 public:
  virtual ~ActorInputHandle() = default;
  // The installed route still matches the current stamp.
  virtual bool admits_current() const = 0;
  virtual bool admits_text() const = 0;
};

// The session's host-control handles: its input apply guard and ingress fence.
class ActorSessionHandles {
 public:
  virtual ~ActorSessionHandles() = default;
  virtual bool is_controller() const = 0;
  // The session may still apply work.
  virtual bool is_open() const = 0;
};

// Decided by the host-control actor.
struct PermissionSet {
  bool may_receive_media = false;
  bool may_act = false;
  bool may_enumerate_catalog = false;
  bool may_claim_control = false;
};

class ActorPermissions final : public SessionPermissions {
 public:
  ActorPermissions(std::shared_ptr<const ActorInputHandle> input, std::shared_ptr<const ActorSessionHandles> handles,
                   std::optional<RemoteBinding> remote, PermissionSet set)
      : input_(std::move(input)), handles_(std::move(handles)), remote_(std::move(remote)), set_(set) {}

  bool console_only() const override;
  // The arguments are the reference mode's; the actor decided already.
  bool may_act(bool controller_required, std::uint64_t session_id) const override;
  bool may_configure_media(bool controller_required, std::uint64_t session_id) const override;
  bool may_dictate(bool controller_required, std::uint64_t session_id) const override;
  bool is_control_principal() const override;
  bool may_receive_video() const override;
  bool may_receive_audio() const override;
  bool may_send_microphone() const override { return may_receive_audio(); }
  bool may_send_camera() const override { return may_receive_audio(); }
  bool is_remote() const override { return remote_.has_value(); }
  std::optional<RemoteBinding> remote_binding() const override { return remote_; }

  const PermissionSet& set() const noexcept { return set_; }

 private:
  bool open() const { return handles_ && handles_->is_open(); }
  bool remote_live() const;

  std::shared_ptr<const ActorInputHandle> input_;
  std::shared_ptr<const ActorSessionHandles> handles_;
  std::optional<RemoteBinding> remote_;
  PermissionSet set_;
};

}  // namespace tavric_host::control::authority
