#include "platform/webrtc/media/media_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace platform::webrtc::media {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequal(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

std::string_view parameter_or(std::string_view fmtp, std::string_view key, std::string_view fallback) {
  auto v = fmtp_parameter(fmtp, key);
  return v ? *v : fallback;
}

}  // namespace

std::string_view to_string(MediaKind kind) { return kind == MediaKind::audio ? "audio" : "video"; }

std::string_view to_string(Direction direction) {
  switch (direction) {
    case Direction::sendrecv: return "sendrecv";
    case Direction::sendonly: return "sendonly";
    case Direction::recvonly: return "recvonly";
    case Direction::inactive: return "inactive";
  }
  return "inactive";
}

std::string codec_name(std::string_view mime_type) {
  auto slash = mime_type.find('/');
  return lower(slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1));
}

std::optional<std::string_view> fmtp_parameter(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    auto end = fmtp.find(';');
    std::string_view piece = trim(fmtp.substr(0, end));
    fmtp = end == std::string_view::npos ? std::string_view{} : fmtp.substr(end + 1);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && iequal(trim(piece.substr(0, eq)), key)) return trim(piece.substr(eq + 1));
  }
  return std::nullopt;
}

bool codecs_match(const CodecParameters& offered, const CodecParameters& ours, MediaKind kind) {
  if (!iequal(offered.mime_type, ours.mime_type) || offered.clock_rate != ours.clock_rate) return false;
  if (kind == MediaKind::audio) {
    auto channels = [](std::uint16_t n) { return n == 0 ? 1 : n; };
    if (channels(offered.channels) != channels(ours.channels)) return false;
  }
  std::string name = codec_name(ours.mime_type);
  if (name == "h264") {
    if (parameter_or(offered.fmtp, "packetization-mode", "0") != parameter_or(ours.fmtp, "packetization-mode", "0"))
      return false;
    // RFC 6184 §8.1: absent, Baseline at level 1.
    std::string a = lower(parameter_or(offered.fmtp, "profile-level-id", "42000a"));
    std::string b = lower(parameter_or(ours.fmtp, "profile-level-id", "42000a"));
    return a.size() == 6 && b.size() == 6 && a.substr(0, 4) == b.substr(0, 4);
  }
  if (name == "vp9") return parameter_or(offered.fmtp, "profile-id", "0") == parameter_or(ours.fmtp, "profile-id", "0");
  if (name == "av1") return parameter_or(offered.fmtp, "profile", "0") == parameter_or(ours.fmtp, "profile", "0");
  if (name == "h265")
    return parameter_or(offered.fmtp, "profile-id", "1") == parameter_or(ours.fmtp, "profile-id", "1");
  return true;
}

Result<void> MediaEngine::register_default_codecs() {
  if (defaults_) return fail(ErrorCode::invalid_input, "The default codecs are registered already.");
  struct Row {
    const char* mime;
    const char* fmtp;
    std::uint32_t clock;
    std::uint16_t channels;
    MediaKind kind;
    std::uint8_t pt;
  };
  static constexpr Row kRows[] = {
      {"audio/opus", "minptime=10;useinbandfec=1", 48000, 2, MediaKind::audio, 111},
      {"audio/G722", "", 8000, 0, MediaKind::audio, 9},
      {"audio/PCMU", "", 8000, 0, MediaKind::audio, 0},
      {"audio/PCMA", "", 8000, 0, MediaKind::audio, 8},
      {"video/VP8", "", 90000, 0, MediaKind::video, 96},
      {"video/VP9", "profile-id=0", 90000, 0, MediaKind::video, 98},
      {"video/VP9", "profile-id=2", 90000, 0, MediaKind::video, 100},
      {"video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 90000, 0,
       MediaKind::video, 102},
      {"video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", 90000, 0,
       MediaKind::video, 127},
      {"video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 90000, 0,
       MediaKind::video, 125},
      {"video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", 90000, 0,
       MediaKind::video, 108},
      {"video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", 90000, 0,
       MediaKind::video, 123},
      {"video/AV1", "level-idx=5;profile=0;tier=0", 90000, 0, MediaKind::video, 41},
      {"video/H265", "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST", 90000, 0, MediaKind::video, 126},
      {"video/ulpfec", "", 90000, 0, MediaKind::video, 124},
  };
  for (const Row& r : kRows) {
    auto ok = register_codec(
        {.mime_type = r.mime, .clock_rate = r.clock, .channels = r.channels, .fmtp = r.fmtp, .payload_type = r.pt},
        r.kind);
    if (!ok) return ok;
  }
  defaults_ = true;
  return {};
}

Result<void> MediaEngine::register_codec(CodecParameters codec, MediaKind kind) {
  auto slash = codec.mime_type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == codec.mime_type.size())
    return fail(ErrorCode::invalid_input, fmt::format("The MIME type '{}' is not kind/name.", codec.mime_type));
  if (!iequal(std::string_view(codec.mime_type).substr(0, slash), to_string(kind)))
    return fail(ErrorCode::invalid_input,
                fmt::format("The codec {} cannot be registered as {}.", codec.mime_type, to_string(kind)));
  if (codec.clock_rate == 0)
    return fail(ErrorCode::invalid_input, fmt::format("The codec {} has no clock rate.", codec.mime_type));
  if (codec.payload_type > 127)
    return fail(ErrorCode::invalid_input, fmt::format("The payload type {} is over 127.", codec.payload_type));
  auto& list = kind == MediaKind::audio ? audio_ : video_;
  for (auto* other : {&audio_, &video_}) {
    for (auto& c : *other) {
      if (c.payload_type != codec.payload_type) continue;
      // The same codec registered again at its number takes the new format
      // line and feedback (the H.265 of the native path over the default).
      if (other == &list && iequal(c.mime_type, codec.mime_type) && c.clock_rate == codec.clock_rate) {
        c = std::move(codec);
        return {};
      }
      return fail(ErrorCode::invalid_input,
                  fmt::format("The payload type {} is already registered for {}.", codec.payload_type, c.mime_type));
    }
  }
  list.push_back(std::move(codec));
  return {};
}

void MediaEngine::register_feedback(const Feedback& feedback, MediaKind kind) {
  for (auto& c : kind == MediaKind::audio ? audio_ : video_)
    if (std::find(c.feedback.begin(), c.feedback.end(), feedback) == c.feedback.end()) c.feedback.push_back(feedback);
}

Result<void> MediaEngine::register_header_extension(std::string uri, MediaKind kind, Direction direction) {
  if (uri.empty()) return fail(ErrorCode::invalid_input, "A header extension needs a URI.");
  auto& list = kind == MediaKind::audio ? audio_extensions_ : video_extensions_;
  for (const auto& e : list)
    if (e.uri == uri)
      return fail(ErrorCode::invalid_input,
                  fmt::format("The header extension {} is already registered for {}.", uri, to_string(kind)));
  list.push_back({std::move(uri), direction});
  return {};
}

const CodecParameters* MediaEngine::find(MediaKind kind, std::uint8_t payload_type) const {
  for (const auto& c : codecs(kind))
    if (c.payload_type == payload_type) return &c;
  return nullptr;
}

}  // namespace platform::webrtc::media
