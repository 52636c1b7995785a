// A reference session's camera on the host's virtual camera: its "camcap"
// turns the host's one camera intake on and off (on only while the session
// may act and send its camera; the viewer that turned it on may always turn
// it off, even after losing control, so the Mac's applications do not keep
// its last picture), its bulk lane's camera rows feed the intake, and a
// control principal is told first which codecs the intake decodes and
// whether the host takes its microphone ("camcaps" with "mic": whether a
// virtual microphone would reach the Mac's applications). A session that ends
// with its camera on ends it.
//
//   auto camera = std::make_shared<SessionCamera>(devices);
//   camera->bind(wiring.permissions);                 // once the session's rights are known
//   for (auto& f : camera->first_frames()) (void)outbox.try_send(std::move(f));
//   camera->on_camcap(message);                        // the loop's "camcap"
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::reference_host {

class SessionCamera {
 public:
  // None: the host has no virtual devices; every "camcap" is refused and
  // nothing is offered.
  explicit SessionCamera(std::shared_ptr<host_control_facade::wt_session::VirtualDevices> devices)
      : devices_(std::move(devices)) {}
  SessionCamera(const SessionCamera&) = delete;
  SessionCamera& operator=(const SessionCamera&) = delete;
  ~SessionCamera();

  // The session's rights, once it has them; before, "camcap" on is refused.
  void bind(std::shared_ptr<const control::authority::SessionPermissions> permissions);
  // The frames the session sends first: "camcaps" for a control principal,
  // none otherwise or without devices.
  std::vector<control::SessionFrame> first_frames();
  void on_camcap(const input::ClientMessage::CameraCapture& camera);

  // What the bulk lane's camera rows reach; none without devices.
  const std::shared_ptr<host_control_facade::wt_session::VirtualDevices>& devices() const noexcept { return devices_; }

 private:
  std::shared_ptr<host_control_facade::wt_session::VirtualDevices> devices_;
  std::mutex mu_;
  std::shared_ptr<const control::authority::SessionPermissions> permissions_;
  // This session's "camcap" turned the camera on and no "camcap" off ended it since.
  bool on_ = false;
};

}  // namespace tavric_host::reference_host
