// What one peer connection may send and receive: codecs with their payload
// types and format lines, the RTCP feedback each codec takes, and the RTP
// header extensions per media kind. Each negotiation builds its own.
//
//   MediaEngine engine;
//   if (auto r = engine.register_default_codecs(); !r) return r.error();
//   engine.register_codec({.mime_type = "video/rtx", .clock_rate = 90000, .fmtp = "apt=102",
//                          .payload_type = 103}, MediaKind::video);
//   engine.register_feedback({"nack", ""}, MediaKind::video);     // to the video codecs registered so far
//   engine.register_header_extension(kTransportWideCcUri, MediaKind::video);
//
// The payload types are the engine's own; an answer uses the offer's
// numbers for the codecs that match (see answer.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/error.h"

namespace platform::webrtc::media {

enum class MediaKind : std::uint8_t { audio, video };
std::string_view to_string(MediaKind kind);

inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The send time as 24-bit 6.18 fixed-point seconds, what receivers without
// transport-wide feedback estimate bandwidth from (and answer with REMB).
inline constexpr std::string_view kAbsSendTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

struct Feedback {
  std::string type;       // "nack", "ccm", "transport-cc", "goog-remb"
  std::string parameter;  // "pli", "fir" or empty
  friend bool operator==(const Feedback&, const Feedback&) = default;
};

struct CodecParameters {
  std::string mime_type;  // "audio/opus", "video/H264", "video/rtx"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;  // the format line, empty when none
  std::vector<Feedback> feedback{};
  std::uint8_t payload_type = 0;
  friend bool operator==(const CodecParameters&, const CodecParameters&) = default;
};

enum class Direction : std::uint8_t { sendrecv, sendonly, recvonly, inactive };
std::string_view to_string(Direction direction);

struct HeaderExtension {
  std::string uri;
  Direction direction = Direction::sendrecv;  // sendrecv: all directions
  friend bool operator==(const HeaderExtension&, const HeaderExtension&) = default;
};

class MediaEngine {
 public:
  // Opus 111 ("minptime=10;useinbandfec=1"), G.722 9, PCMU 0, PCMA 8;
  // VP8 96, VP9 98 (profile 0) and 100 (profile 2), H.264 102, 127, 125,
  // 108 and 123, AV1 41 (profile 0), H.265 126, ULPFEC 124. Once only.
  Result<void> register_default_codecs();
  // Refused: an empty or kind-less MIME type, one of the other kind, no
  // clock rate, or a payload type the engine already gives another codec
  // (BUNDLE puts every section on one transport, so the numbers are shared).
  Result<void> register_codec(CodecParameters codec, MediaKind kind);
  // Appended to each codec of `kind` registered so far (not to later ones);
  // a codec that has it already is left alone.
  void register_feedback(const Feedback& feedback, MediaKind kind);
  // Refused: an empty URI, or one registered for the kind already.
  Result<void> register_header_extension(std::string uri, MediaKind kind, Direction direction = Direction::sendrecv);

  const std::vector<CodecParameters>& codecs(MediaKind kind) const {
    return kind == MediaKind::audio ? audio_ : video_;
  }
  const std::vector<HeaderExtension>& header_extensions(MediaKind kind) const {
    return kind == MediaKind::audio ? audio_extensions_ : video_extensions_;
  }
  const CodecParameters* find(MediaKind kind, std::uint8_t payload_type) const;

 private:
  bool defaults_ = false;
  std::vector<CodecParameters> audio_, video_;
  std::vector<HeaderExtension> audio_extensions_, video_extensions_;
};

// The lower-cased MIME type's subtype, "h264" for "video/H264".
std::string codec_name(std::string_view mime_type);
// The value of one "key=value" piece of a format line, keys case-insensitive.
std::optional<std::string_view> fmtp_parameter(std::string_view fmtp, std::string_view key);

// Whether an offered codec (as the offer's rtpmap and fmtp give it) is the
// engine's `ours`: MIME type (any case), clock rate and channels (audio; an
// absent count is 1), and for H.264 the packetization mode and the profile
// (the profile-level-id's first four hex digits: profile_idc and the
// constraint flags; the level may differ), for VP9 the profile-id, for AV1
// the profile (absent: 0). RTX and FEC match by MIME type and clock alone;
// whether an RTX fits is its apt's business.
bool codecs_match(const CodecParameters& offered, const CodecParameters& ours, MediaKind kind);

}  // namespace platform::webrtc::media
