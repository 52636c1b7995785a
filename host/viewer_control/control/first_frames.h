// The frames the control task queues first, right after the authority's
// own: the native presentation capability (only on the native RTP path)
// and the camera capabilities (only for a control principal, and written
// only while the session still is one).
//
//   ControlStart<...>& s = ...;
//   for (SessionFrame& f : session_first_frames({.native_present_cap = cap, .control_principal = true}))
//     s.first_frames.push_back(std::move(f));
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/viewer_control/control/push_frames.h"
#include "host/viewer_control/control/push_writer.h"

namespace tavric_host::control {

// One control frame of the capability message, compact JSON in the order
// the presentation wrote it. Text that is not one JSON object is refused.
std::expected<FrameBuf, authority::ControlError> native_present_cap_frame(std::string_view capability_json);

struct FirstFrameSources {
  // The native presentation's capability message; none without one.
  std::optional<std::string> native_present_cap;
  bool control_principal = false;
  CamDecodeSupport camera;
  // False when the host has no virtual microphone for viewers ("camcaps" then says so).
  bool microphone = true;
};

// In order: the presentation capability (a plain frame), the camera
// capabilities with whether the microphone is offered (for a control
// principal only). A capability that cannot be
// framed is left out and logged.
std::vector<SessionFrame> session_first_frames(const FirstFrameSources& sources);

}  // namespace tavric_host::control
