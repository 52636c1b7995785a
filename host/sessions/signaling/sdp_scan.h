// Two read-only scanners over SDP text, line by line, without an SDP object
// model: which AV1 payload type (profile 0) a description settles on for its
// one live video section, and under which id the playout-delay header
// extension was negotiated for video. Both are pure; absent means "not
// usable", and the caller decides what that costs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavric_host::signaling {

struct Av1SdpMapping {
  std::uint8_t pt = 0;
  std::optional<std::uint8_t> rtx_pt{};
  bool nack = false;
  bool pli = false;
  bool twcc = false;
  friend bool operator==(const Av1SdpMapping&, const Av1SdpMapping&) = default;
};

// "Av1SdpMapping { pt: 45, rtx_pt: Some(46), nack: true, pli: true, twcc: false }"
std::string debug_text(const Av1SdpMapping& m);

// `sending`: the text is our own answer (the section must be one we send
// on); otherwise the viewer's offer (one the viewer receives on).
std::optional<Av1SdpMapping> av1_video_mapping(std::string_view sdp, bool sending);

// 1 to 14 when present.
std::optional<std::uint8_t> negotiated_playout_delay_ext(std::string_view sdp);

inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Shared with the native decisions: the text split at line feeds, a carriage
// return before the feed dropped; `trim` also strips white space.
std::vector<std::string_view> sdp_lines(std::string_view sdp, bool trim);
// A decimal 0 to 255 with at most one leading '+'.
std::optional<std::uint8_t> read_u8(std::string_view field);

// Whether an ICE candidate ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ host ...", with or without "a=") is a host
// candidate whose address a browser hid behind an mDNS name ("<uuid>.local").
// Chromium offers its host addresses that way by default; the agent cannot
// resolve them and refuses them, which costs nothing (the checks then meet
// the viewer as a peer-reflexive address).
bool mdns_host_candidate(std::string_view candidate);

}  // namespace tavric_host::signaling
