/*
 * Builds the microphone and camera set under shared ownership, so it lives until its last holder
 * lets go.
 */
#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"

#include <utility>

namespace tavric_host::host_control_facade::wt_session {

std::shared_ptr<VirtualDevices> make_virtual_devices(mic_sink::Sink::Options mic_options) {
  return std::make_shared<VirtualDevices>(std::move(mic_options));
}

}  // namespace tavric_host::host_control_facade::wt_session
