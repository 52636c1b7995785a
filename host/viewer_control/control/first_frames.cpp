#include "host/viewer_control/control/first_frames.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "host/viewer_control/control/control_frame.h"
#include "platform/log/log.h"

namespace tavric_host::control {

std::expected<FrameBuf, authority::ControlError> native_present_cap_frame(std::string_view capability_json) {
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(capability_json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected(authority::ControlError{"native presentation capability is not a JSON object"});
  }
  FrameBuf frame;
  if (!append_control_frame(frame, value.dump())) {
    return std::unexpected(authority::ControlError{"native presentation capability is too long for a frame"});
  }
  return frame;
}

std::vector<SessionFrame> session_first_frames(const FirstFrameSources& sources) {
  std::vector<SessionFrame> frames;
  if (sources.native_present_cap) {
    auto frame = native_present_cap_frame(*sources.native_present_cap);
    if (frame) {
      frames.push_back({SessionFrame::Frame{std::make_shared<const FrameBuf>(std::move(*frame))}});
    } else {
      TAVRIC_WARN("tavric_host::control", "native presentation capability not sent", {"error", frame.error().text});
    }
  }
  if (sources.control_principal) {
    frames.push_back({SessionFrame::ControlOnly{
        std::make_shared<const FrameBuf>(cam_caps_frame(sources.camera, sources.microphone))}});
  }
  return frames;
}

}  // namespace tavric_host::control
