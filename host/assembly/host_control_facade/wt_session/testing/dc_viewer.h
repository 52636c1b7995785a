// A data-channel viewer's side of a session in tests: its link with the
// SCTP association up, as a negotiated peer connection hands it over, and a
// control frame as the viewer puts it on a channel.
//
//   auto link = testing::established_link();
//   const DcCarrier carrier = dcw::WebRtcCarrier::build(link, std::nullopt, false);
//   link->message(link->open("control"), testing::framed(R"({"t":"caps"})"));
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "platform/webrtc/sctp/association.h"

namespace tavric_host::host_control_facade::wt_session::testing {

inline std::shared_ptr<carrier_web_dc::testing::FakeLink> established_link() {
  auto link = std::make_shared<carrier_web_dc::testing::FakeLink>();
  link->association.emplace();
  link->association->state = platform::webrtc::sctp::AssociationState::established;
  return link;
}

// One control frame: the JSON's 4-byte big-endian length, then the JSON.
inline std::vector<std::uint8_t> framed(std::string_view json) {
  std::vector<std::uint8_t> frame;
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>((n >> shift) & 0xFF));
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

}  // namespace tavric_host::host_control_facade::wt_session::testing
