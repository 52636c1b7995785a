// What the viewer of one session may do. The message loop, the push writer
// and the audio writer ask these at any time; each answer is one short
// lookup and never fails: a remote principal that is no longer live answers
// false for every right that needs it.
//
// Slots, in this order, are the same for both implementations, because the
// permissions are also held behind a shared type-erased handle:
//   console_only, may_act, may_configure_media, may_dictate,
//   is_control_principal, may_receive_video, may_receive_audio,
//   may_send_microphone, may_send_camera, is_remote, remote_binding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tavric_host::control::authority {

// The host's authorisation state as the permissions read it: the principal
// registry of remote sessions and whether the host grants device access.
class AuthzState {
 public:
  virtual ~AuthzState() = default;
  // The principal registry holds a live session for the binding.
  virtual bool principal_live(std::uint64_t connection_id, std::uint64_t generation) const = 0;
  // Live, the grant's mode ceiling allows control, and (controller not
  // required or the session is the controller).
  virtual bool may_control(std::uint64_t connection_id, std::uint64_t generation, bool controller_required,
                           bool is_controller) const = 0;
  // Live and the mode ceiling allows control.
  virtual bool may_claim_controller(std::uint64_t connection_id, std::uint64_t generation) const = 0;
  // Live and the grant carries the audio right.
  virtual bool may_receive_audio(std::uint64_t connection_id, std::uint64_t generation) const = 0;
  // The host carries a device-access hook (its remote viewers are console-only).
  virtual bool device_access_host() const = 0;
};

// A remote session's handle in the principal registry; the authorisation
// state is shared, never copied.
struct RemoteBinding {
  std::shared_ptr<const AuthzState> authz;
  std::uint64_t connection_id = 0;
  std::uint64_t generation = 0;
};

class SessionPermissions {
 public:
  virtual ~SessionPermissions() = default;
  virtual bool console_only() const = 0;
  virtual bool may_act(bool controller_required, std::uint64_t session_id) const = 0;
  virtual bool may_configure_media(bool controller_required, std::uint64_t session_id) const = 0;
  virtual bool may_dictate(bool controller_required, std::uint64_t session_id) const = 0;
  virtual bool is_control_principal() const = 0;
  virtual bool may_receive_video() const = 0;
  virtual bool may_receive_audio() const = 0;
  virtual bool may_send_microphone() const = 0;
  virtual bool may_send_camera() const = 0;
  virtual bool is_remote() const = 0;
  virtual std::optional<RemoteBinding> remote_binding() const = 0;
};

}  // namespace tavric_host::control::authority
