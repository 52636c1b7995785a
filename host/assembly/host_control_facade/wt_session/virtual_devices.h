// The host's virtual microphone and camera, built once by the composition
// and shared by every session it serves: a session's microphone datagrams
// go to the `Sink` through its own `SessionMicrophone`, "camcap" turns the
// one `CameraIntake` on and off, and the bulk lane's camera rows feed it.
//
//   auto devices = make_virtual_devices();
//   WtSessionOptions sessions{...};
//   sessions.devices = devices;
#pragma once

#include <memory>

#include "host/desktop/virtual_camera/cam_core.h"
#include "host/desktop/virtual_camera/cam_sink.h"
#include "host/desktop/virtual_camera/producer.h"
#include "host/desktop/virtual_mic/mic_sink.h"

namespace tavric_host::host_control_facade::wt_session {

// Members are destroyed in reverse: the intake before the decoder platform
// that feeds the producer.
struct VirtualDevices {
  explicit VirtualDevices(mic_sink::Sink::Options mic_options) : mic(std::move(mic_options)) {}
  VirtualDevices(const VirtualDevices&) = delete;
  VirtualDevices& operator=(const VirtualDevices&) = delete;

  mic_sink::Sink mic;
  cam_sink::producer::Producer producer{{}};
  cam_sink::Platform platform{producer};
  cam_core::CameraIntake camera{platform};
};

// The host's set: the output thread starting with the first capture, no driver installed without
// the digests recorded at build time.
std::shared_ptr<VirtualDevices> make_virtual_devices(mic_sink::Sink::Options mic_options = {});

}  // namespace tavric_host::host_control_facade::wt_session
