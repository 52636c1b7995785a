#include "host/desktop/virtual_camera/cam_core.h"

#include <algorithm>
#include <utility>

#include "host/desktop/virtual_camera/annexb.h"
#include "platform/log/log.h"

namespace tavric_host::cam_core {

namespace {

constexpr std::string_view kTarget = "tavric_host::cam_core";
constexpr std::uint64_t kFrameLogEvery = 60;

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (static_cast<unsigned>(b[at + 1]) << 8U));
}

// The tag's bytes as text, invalid UTF-8 bytes replaced, trailing NULs cut.
std::string codec_tag(std::span<const std::uint8_t> tag) {
  std::string out;
  for (const std::uint8_t c : tag) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

bool once(std::atomic<bool>& flag) { return !flag.exchange(true, std::memory_order_acq_rel); }

}  // namespace

std::vector<std::string> DecodeCaps::advertised() const {
  std::vector<std::string> out;
  if (av1) out.emplace_back("av01");
  if (hevc) out.emplace_back("hvc1");
  if (h264) out.emplace_back("avc1");
  return out;
}

bool description_is_well_formed(std::string_view codec, std::span<const std::uint8_t> description) {
  if (description.empty()) return true;
  if (codec == "avc1") return annexb::avcc_to_annexb(description).has_value();
  if (codec == "hvc1" || codec == "hev1") return annexb::hvcc_to_annexb(description).has_value();
  if (codec == "av01") return description.size() >= 4 && description[0] == 0x81;
  return false;
}

std::optional<CameraConfig> CameraIntake::check_config(std::span<const std::uint8_t> m) {
  if (m.size() < CONFIG_HEADER) {
    if (once(warned_size_)) {
      TAVRIC_WARN(kTarget, "camera passthrough: truncated config header — rejecting (logged once)",
                  {"record_len", m.size()}, {"minimum_len", CONFIG_HEADER});
    }
    return std::nullopt;
  }
  const std::size_t n = le16(m, 10);
  if (m.size() != CONFIG_HEADER + n) {
    if (once(warned_size_)) {
      TAVRIC_WARN(kTarget, "camera passthrough: malformed config length — rejecting (logged once)",
                  {"declared_desc_len", n}, {"record_len", m.size()}, {"expected_len", CONFIG_HEADER + n});
    }
    return std::nullopt;
  }
  CameraConfig c{.codec = codec_tag(m.subspan(2, 4)), .w = le16(m, 6), .h = le16(m, 8), .description = {}};
  if (c.w < 1 || c.w > MAX_W || c.h < 1 || c.h > MAX_H) {
    if (once(warned_dims_)) {
      TAVRIC_WARN(kTarget, "camera passthrough: invalid config dimensions — rejecting (logged once)", {"w", c.w},
                  {"h", c.h}, {"max_w", MAX_W}, {"max_h", MAX_H});
    }
    return std::nullopt;
  }
  const auto advertised = platform_.decode_caps().advertised();
  if (std::ranges::find(advertised, c.codec) == advertised.end()) {
    if (once(warned_codec_)) {
      TAVRIC_WARN(kTarget, "camera passthrough: config codec not in advertised set — rejecting (logged once)",
                  {"codec", std::string_view(c.codec)});
    }
    return std::nullopt;
  }
  const auto description = m.subspan(CONFIG_HEADER);
  if (!description_is_well_formed(c.codec, description)) {
    if (once(warned_description_)) {
      TAVRIC_WARN(kTarget, "camera passthrough: malformed decoder description — rejecting (logged once)",
                  {"codec", std::string_view(c.codec)}, {"desc_len", description.size()});
    }
    return std::nullopt;
  }
  c.description.assign(description.begin(), description.end());
  return c;
}

void CameraIntake::on_camera_config(std::span<const std::uint8_t> message) {
  if (message.empty() || message[0] != CONFIG_MARKER) return;
  auto config = check_config(message);
  if (!config) return;
  {
    auto s = state_.lock_or_panic("cam state");
    if (s->configured && s->codec == config->codec && s->w == config->w && s->h == config->h &&
        s->description == config->description) {
      return;
    }
  }
  const bool decoder_ok = platform_.configure(*config);
  // The previous decoder would be fed frames of another stream.
  if (!decoder_ok) platform_.teardown_decoder();
  auto s = state_.lock_or_panic("cam state");
  *s = CamState{.description = std::move(config->description),
                .codec = config->codec,
                .frames = 0,
                .keyframes = 0,
                .w = config->w,
                .h = config->h,
                .configured = true};
  TAVRIC_INFO(kTarget, "camera passthrough: config received (2c) — decoder built (2d)",
              {"codec", std::string_view(config->codec)}, {"w", config->w}, {"h", config->h},
              {"desc_len", s->description.size()}, {"decoder_ok", decoder_ok});
}

void CameraIntake::on_camera_frame(std::span<const std::uint8_t> message) {
  if (message.size() < FRAME_HEADER || message[0] != FRAME_MARKER) return;
  const bool key = (message[1] & 1U) != 0;
  if (!enabled()) return;
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::string codec;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  {
    auto s = state_.lock_or_panic("cam state");
    if (!s->configured) return;
    frames = ++s->frames;
    if (key) ++s->keyframes;
    keyframes = s->keyframes;
    codec = s->codec.value_or("");
    w = s->w;
    h = s->h;
  }
  const auto payload = message.subspan(FRAME_HEADER);
  platform_.decode_frame(payload);
  if (frames != 1 && frames % kFrameLogEvery != 0) return;
  TAVRIC_INFO(kTarget, "camera passthrough: frame received + decoded (2d)", {"frames", frames},
              {"keyframes", keyframes}, {"key", key}, {"payload", payload.size()}, {"codec", std::string_view(codec)},
              {"w", w}, {"h", h}, {"snapshots", platform_.snapshots()});
}

void CameraIntake::end_camera() {
  enabled_.store(false, std::memory_order_release);
  platform_.teardown_decoder();
  platform_.teardown_producer();
  *state_.lock_or_panic("cam state") = CamState{};
  TAVRIC_INFO(kTarget, "camera passthrough: capture ended — decoder torn down");
}

DecodeCaps CameraIntake::log_decode_caps() {
  const DecodeCaps caps = platform_.decode_caps();
  if (once(caps_logged_)) {
    std::string list;
    for (const std::string& c : caps.advertised()) list += (list.empty() ? "" : ",") + c;
    TAVRIC_INFO(kTarget, "camera passthrough: host HW-decode caps", {"av1", caps.av1}, {"hevc", caps.hevc},
                {"h264", caps.h264}, {"advertised", std::string_view(list)});
  }
  return caps;
}

CamState CameraIntake::state() { return *state_.lock_or_panic("cam state"); }

bool route_camera_message(std::span<const std::uint8_t> message, bool may_send_camera, CameraIntake& intake) {
  if (message.empty() || (message[0] != FRAME_MARKER && message[0] != CONFIG_MARKER)) return false;
  if (!may_send_camera) {
    TAVRIC_DEBUG(kTarget, "bulk lane: camera message without the camera right — dropped", {"kind", message[0]});
    return true;
  }
  if (message[0] == FRAME_MARKER) {
    intake.on_camera_frame(message);
  } else {
    intake.on_camera_config(message);
  }
  return true;
}

}  // namespace tavric_host::cam_core
