// Frames the host pushes to the viewer on the control channel. Every builder
// answers one whole frame: a 4-byte big-endian length, then compact JSON whose
// members keep the order of its template, "t" first.
//
//   FrameBuf f = role_frame(Role::controller, 3);
//   // f = 00 00 00 2d {"t":"role","role":"controller","gen":3}
//
// Values that would not be valid JSON as they stand are made safe: a
// non-finite rectangle coordinate is written as null, and text that is not
// valid UTF-8 has each bad byte replaced by U+FFFD.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/viewer_control/control_authority/flow.h"

namespace tavric_host::control {

// One finished frame, length prefix included.
using FrameBuf = std::vector<std::uint8_t>;

// Frames `json` (length prefix, then the text), or the error for JSON longer
// than `max_payload` (the 4-byte prefix's limit unless a test lowers it).
std::expected<FrameBuf, authority::ControlError> try_frame_json(
    std::string_view json, std::uint64_t max_payload = std::numeric_limits<std::uint32_t>::max());
// The same for the host's own bounded frames; JSON the prefix cannot carry
// is a fault of the builder.
FrameBuf frame_json(std::string_view json);
// The JSON text behind a frame's prefix (empty for a frame shorter than 4 bytes).
std::string_view frame_body(std::span<const std::uint8_t> frame);

// Appends `text` to `out` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

enum class Role : std::uint8_t { controller, rider };

enum class LadderCodec : std::uint8_t { h264, hevc, av1 };

// The session's ladder watch value, as the ladder frame shows it.
struct LadderState {
  std::uint64_t step = 0;
  std::uint64_t max_step = 0;
  std::uint64_t ceiling = 0;
  std::uint32_t rung_kbps = 0;
  std::uint32_t top_kbps = 0;
  std::uint32_t fps_cap = 0;
  LadderCodec codec = LadderCodec::h264;
  bool chroma = false;
  bool sharp = false;
  bool eco_default = false;
  // A software producer runs in a container (the lanes cap its rate).
  bool software_in_container = false;
};

// Floor target size of the primary desktop capture chain; absent without one.
struct FloorDims {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

struct RumbleMsg {
  std::uint16_t lo = 0;
  std::uint16_t hi = 0;
  std::uint8_t i = 0;
};

// Four coordinates in stored order; their meaning is the publisher's.
using Rect = std::array<float, 4>;

struct TextFocusWindow {
  Rect rect{};
  std::uint32_t id = 0;
};

struct TextFocus {
  std::vector<Rect> rects;
  std::vector<Rect> scroll;
  std::optional<TextFocusWindow> window;
  std::optional<Rect> focused;
  bool active = false;
};

enum class SourceKind : std::uint8_t { display, window };

struct SourceRef {
  SourceKind kind = SourceKind::display;
  std::uint64_t id = 0;
};

// A catalog snapshot: the current source (its catalog entries are not sent).
struct CatalogSnapshot {
  SourceRef current;
};

enum class StreamState : std::uint8_t { starting, active, failed, paused, stopping };
// `capture_paused` is the actor's alone (its workspace rows).
enum class PauseReason : std::uint8_t { minimized, not_visible, secure_desktop, capture_paused };

// One row of the stream registry as the workspace frame shows it.
struct WorkspaceRow {
  std::uint32_t sid = 0;
  std::uint32_t gen = 0;
  StreamState state = StreamState::starting;
  PauseReason reason = PauseReason::minimized;  // read only for a paused row
  SourceRef source;
  std::string label;
};

// Which camera codecs the platform decodes in hardware.
struct CamDecodeSupport {
  bool av01 = false;
  bool hvc1 = false;
  bool avc1 = false;
};

FrameBuf role_frame(Role role, std::uint64_t generation);
FrameBuf ladder_frame(const LadderState& state, std::optional<FloorDims> floor);
FrameBuf rumble_frame(const RumbleMsg& msg);
FrameBuf textfocus_frame(const TextFocus& focus);
FrameBuf serialize_sources(const CatalogSnapshot& snapshot);
// Rows in any order: the frame lists them by ascending stream id.
FrameBuf workspace_frame(std::vector<WorkspaceRow> rows);
// {"t":"camcaps","codecs":[...]}, and "mic":false after the codecs when the
// host has no virtual microphone for viewers (left out when it has one).
FrameBuf cam_caps_frame(const CamDecodeSupport& support, bool microphone = true);
// {"t":"cursor","shape":<code>}
FrameBuf cursor_frame(std::uint8_t shape);
// {"t":"clipboard","text":<text>}: any text the 4-byte length prefix can
// carry; longer text is refused (it would wrap the prefix and break the
// viewer's framing). `max_payload` lowers the limit for tests.
std::expected<FrameBuf, authority::ControlError> clipboard_frame(
    std::string_view text, std::uint64_t max_payload = std::numeric_limits<std::uint32_t>::max());
FrameBuf auth_ok_frame();
FrameBuf typed_paste_frame();
FrameBuf logout_ok_frame();

}  // namespace tavric_host::control
