/*
 * Gates one session's use of the host's shared camera intake by that session's permissions, and
 * remembers whether this session switched it on. Until bind supplies the permissions, first_frames
 * returns nothing and a request to switch on is refused. The methods share the permissions and on_
 * under mu_; the destructor reads on_ without it, as nobody else may use the object by then.
 */
#include "host/assembly/reference_host/session_camera.h"

#include <utility>

#include "host/desktop/cam_extension/cam_extension.h"
#include "host/viewer_control/control/first_frames.h"
#include "platform/log/log.h"

namespace tavric_host::reference_host {

namespace {
constexpr std::string_view kTarget = "tavric_host::reference_host";
}  // namespace

SessionCamera::~SessionCamera() {
  if (devices_ && on_) devices_->camera.end_camera();
}

void SessionCamera::bind(std::shared_ptr<const control::authority::SessionPermissions> permissions) {
  std::lock_guard lock(mu_);
  permissions_ = std::move(permissions);
}

std::vector<control::SessionFrame> SessionCamera::first_frames() {
  std::shared_ptr<const control::authority::SessionPermissions> permissions;
  {
    // Only the pointer is copied under the lock, so the device queries and the log below run
    // without mu_, and the permissions stay alive if bind replaces them meanwhile.
    std::lock_guard lock(mu_);
    permissions = permissions_;
  }
  if (!devices_ || !permissions || !permissions->is_control_principal()) return {};
  const cam_core::DecodeCaps caps = devices_->camera.log_decode_caps();
  const bool microphone = devices_->mic.microphone_offered();
  if (!microphone) {
    TAVRIC_INFO(kTarget, "virtual mic: no device or driver for a viewer's microphone; not offered to the viewer");
  }
  return control::session_first_frames({.control_principal = true,
                                        .camera = {.av01 = caps.av1, .hvc1 = caps.hevc, .avc1 = caps.h264},
                                        .microphone = microphone});
}

void SessionCamera::on_camcap(const input::ClientMessage::CameraCapture& camera) {
  std::lock_guard lock(mu_);
  // With on_ true and the rights since lost, an off gives ends_own true and passes, while another
  // on gives false for both tests and is refused with on_ unchanged.
  const bool ends_own = !camera.on && on_;
  const bool permitted = devices_ && permissions_ && permissions_->may_act(false, 0) && permissions_->may_send_camera();
  if (!ends_own && !permitted) {
    TAVRIC_DEBUG(kTarget, "control: camera capture refused (not permitted)", {"on", camera.on});
    return;
  }
  TAVRIC_INFO(kTarget, "control: camera capture", {"on", camera.on}, {"codec", camera.codec});
  if (camera.on) {
    // Set before the intake is enabled, so the destructor still ends the camera if a later step
    // throws.
    on_ = true;
    devices_->camera.enable();
    // The extension that shows the camera to the Mac's applications is activated on the first camera.
    cam_extension::ensure_camera_extension_activated();
  } else if (devices_) {
    on_ = false;
    devices_->camera.end_camera();
  }
}

}  // namespace tavric_host::reference_host
