// A session description (RFC 8866) read into its session lines, session
// attributes and media sections, every line kept in order so a description
// writes back as it came (with CRLF line ends).
//
//   auto offer = SessionDescription::parse(text);   // a clear text for what is wrong
//   for (const auto& m : offer->media)
//     if (auto mid = m.attribute("mid")) ...;
//   for (auto v : m.attributes_named("rtpmap")) auto map = parse_rtpmap(v);
//   std::string answer = description.to_string();
//
// Only the form is checked here (line syntax, the v= line first, o=, s= and
// m= lines that read); what the negotiation needs of an offer (ICE
// credentials, fingerprints, mids) is its own check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/error.h"

namespace platform::webrtc::sdp {

// Descriptions larger than this are refused before they are read. A
// browser's offer is a few kilobytes; the bound is the signalling endpoint's
// body limit, so every offer it takes in is read here too.
inline constexpr std::size_t kMaxDescriptionSize = 262'144;

struct Attribute {
  std::string name;
  std::optional<std::string> value;  // absent for a flag ("a=rtcp-mux")
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// A line other than a=, v= and m=: its type letter and value.
struct Line {
  char type = 0;
  std::string value;
  friend bool operator==(const Line&, const Line&) = default;
};

struct MediaDescription {
  std::string media;       // "audio", "video", "application"
  std::uint16_t port = 0;  // 0: rejected
  std::optional<std::uint16_t> port_count{};
  std::string proto;                   // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::vector<std::string> formats{};  // payload types, or "webrtc-datachannel"
  std::vector<Line> lines{};           // i=, c=, b=, k= of the section
  std::vector<Attribute> attributes{};

  // The first attribute of that name: its value, or "" for a flag.
  std::optional<std::string_view> attribute(std::string_view name) const;
  std::vector<std::string_view> attributes_named(std::string_view name) const;
  bool has_attribute(std::string_view name) const { return attribute(name).has_value(); }
  friend bool operator==(const MediaDescription&, const MediaDescription&) = default;
};

struct SessionDescription {
  std::string origin = "- 0 0 IN IP4 127.0.0.1";  // the o= value
  std::string session_name = "-";                 // the s= value
  std::vector<Line> lines{};                      // the other session lines, t= among them
  std::vector<Attribute> attributes{};
  std::vector<MediaDescription> media{};

  std::optional<std::string_view> attribute(std::string_view name) const;
  std::vector<std::string_view> attributes_named(std::string_view name) const;

  static Result<SessionDescription> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// "a=rtpmap:111 opus/48000/2"
struct RtpMap {
  std::uint8_t payload_type = 0;
  std::string encoding;  // as written: "opus", "H264", "rtx"
  std::uint32_t clock_rate = 0;
  std::optional<std::uint32_t> channels{};
  friend bool operator==(const RtpMap&, const RtpMap&) = default;
};
Result<RtpMap> parse_rtpmap(std::string_view value);

// "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1": the payload
// type and the parameter text as written.
struct Fmtp {
  std::uint8_t payload_type = 0;
  std::string parameters;
  // The value of one "key=value" parameter, keys compared case-insensitively.
  std::optional<std::string_view> parameter(std::string_view key) const;
  friend bool operator==(const Fmtp&, const Fmtp&) = default;
};
Result<Fmtp> parse_fmtp(std::string_view value);

// "a=rtcp-fb:102 nack pli", "a=rtcp-fb:* transport-cc"
struct RtcpFeedback {
  std::string payload_type;  // a number or "*"
  std::string type;          // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;     // "pli", "fir" or empty
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};
Result<RtcpFeedback> parse_rtcp_feedback(std::string_view value);

// "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
struct ExtMap {
  std::uint16_t id = 0;   // 1..14 one-byte, up to 255 two-byte (RFC 8285)
  std::string direction;  // "sendrecv", ... or empty
  std::string uri;
  std::string attributes;  // what follows the URI, or empty
  friend bool operator==(const ExtMap&, const ExtMap&) = default;
};
Result<ExtMap> parse_extmap(std::string_view value);

// The largest message the peer takes on the data channels of an
// m=application section, from its "a=max-message-size:<bytes>" (RFC 8841
// §6): the attribute absent means 65,536, and 0 means no limit (none).
// A value that is not a decimal number of bytes is refused with a text.
inline constexpr std::uint64_t kDefaultMaxMessageSize = 65536;
Result<std::optional<std::uint64_t>> max_message_size(const MediaDescription& section);

}  // namespace platform::webrtc::sdp
