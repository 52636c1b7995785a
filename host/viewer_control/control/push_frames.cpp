#include "host/viewer_control/control/push_frames.h"

#include "host/viewer_control/control/control_frame.h"
#include "platform/runtime/panic.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "strict-json/write.h"

namespace tavric_host::control {
namespace {

// Named apart from the push writer, which shares unity batches with this file.
using JsonWriter = strict_json::write::Writer;

// The viewer's readers pin these bytes: \b and \f as \u00XX, DEL as itself.
constexpr strict_json::write::StringStyle kPushStrings{.escape_delete = false,
                                                       .short_escapes = strict_json::write::ShortEscapes::line_and_tab};

// A frame's object, opened with its "t" member.
JsonWriter open_frame(std::string_view type) {
  JsonWriter out(kPushStrings);
  out.begin_object().key("t").string(type);
  return out;
}

FrameBuf close_frame(JsonWriter& out) {
  out.end_object();
  return frame_json(out.text());
}

// Shortest form that reads back as the same float; a whole number keeps ".0".
void write_float_shortest(JsonWriter& out, float v) {
  if (!std::isfinite(v)) {
    out.null();
    return;
  }
  std::array<char, 48> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  std::string text(buf.data(), res.ptr);
  if (text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  out.raw(text);
}

// Exactly four digits after the point.
void write_float_fixed4(JsonWriter& out, float v) {
  if (!std::isfinite(v)) {
    out.null();
    return;
  }
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 4);
  out.raw(std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())));
}

void write_rect_shortest(JsonWriter& out, const Rect& r) {
  out.begin_array();
  for (const float v : r) write_float_shortest(out, v);
  out.end_array();
}

void write_rects_fixed4(JsonWriter& out, const std::vector<Rect>& rects) {
  out.begin_array();
  for (const Rect& r : rects) {
    out.begin_array();
    for (const float v : r) write_float_fixed4(out, v);
    out.end_array();
  }
  out.end_array();
}

std::string_view kind_name(SourceKind kind) { return kind == SourceKind::window ? "window" : "display"; }

std::string_view state_name(StreamState s) {
  switch (s) {
    case StreamState::starting: return "starting";
    case StreamState::active: return "active";
    case StreamState::failed: return "failed";
    case StreamState::paused: return "paused";
    case StreamState::stopping: return "stopping";
  }
  return "starting";
}

std::string_view reason_name(PauseReason r) {
  switch (r) {
    case PauseReason::minimized: return "minimized";
    case PauseReason::not_visible: return "not-visible";
    case PauseReason::secure_desktop: return "secure-desktop";
    case PauseReason::capture_paused: return "capture-paused";
  }
  return "minimized";
}

std::string_view codec_name(LadderCodec c) {
  switch (c) {
    case LadderCodec::hevc: return "h265";
    case LadderCodec::av1: return "av1";
    case LadderCodec::h264: return "h264";
  }
  return "h264";
}

}  // namespace

std::expected<FrameBuf, authority::ControlError> try_frame_json(std::string_view json, std::uint64_t max_payload) {
  const auto length = prefixed_length(json.size(), max_payload);
  if (!length) return std::unexpected(length.error());
  FrameBuf out(json.size() + 4);
  const std::uint32_t n = *length;
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(json.begin(), json.end(), out.begin() + 4);
  return out;
}

FrameBuf frame_json(std::string_view json) {
  auto framed = try_frame_json(json);
  if (!framed) platform::runtime::panic("a push frame's JSON is longer than its length prefix can carry");
  return std::move(*framed);
}

std::string_view frame_body(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4) {
    return {};
  }
  return {reinterpret_cast<const char*>(frame.data() + 4), frame.size() - 4};
}

void append_json_string(std::string& out, std::string_view text) {
  strict_json::write::append_string(out, text, kPushStrings);
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

FrameBuf role_frame(Role role, std::uint64_t generation) {
  JsonWriter out = open_frame("role");
  out.key("role").string(role == Role::controller ? "controller" : "rider");
  out.key("gen").number(generation);
  return close_frame(out);
}

FrameBuf ladder_frame(const LadderState& s, std::optional<FloorDims> floor) {
  const FloorDims dims = floor.value_or(FloorDims{});
  JsonWriter out = open_frame("ladder");
  out.key("step").number(s.step);
  out.key("maxStep").number(s.max_step);
  out.key("rungKbps").number(s.rung_kbps);
  out.key("topKbps").number(s.top_kbps);
  out.key("codec").string(codec_name(s.codec));
  out.key("chroma").boolean(s.chroma);
  out.key("ceiling").number(s.ceiling);
  out.key("sharp").boolean(s.sharp);
  out.key("floorW").number(dims.w);
  out.key("floorH").number(dims.h);
  out.key("ecoDefault").boolean(s.eco_default);
  out.key("fpsCap").number(s.fps_cap);
  return close_frame(out);
}

FrameBuf rumble_frame(const RumbleMsg& msg) {
  JsonWriter out = open_frame("rumble");
  out.key("i").number(unsigned{msg.i});
  out.key("lo").number(msg.lo);
  out.key("hi").number(msg.hi);
  return close_frame(out);
}

FrameBuf textfocus_frame(const TextFocus& focus) {
  JsonWriter out = open_frame("textfocus");
  out.key("active").boolean(focus.active);
  out.key("rects");
  write_rects_fixed4(out, focus.rects);
  out.key("scroll");
  write_rects_fixed4(out, focus.scroll);
  if (focus.focused) {
    out.key("focused");
    write_rect_shortest(out, *focus.focused);
  }
  if (focus.window) {
    out.key("window").begin_object();
    out.key("id").number(focus.window->id);
    out.key("rect");
    write_rect_shortest(out, focus.window->rect);
    out.end_object();
  }
  return close_frame(out);
}

FrameBuf serialize_sources(const CatalogSnapshot& snapshot) {
  JsonWriter out = open_frame("sources");
  out.key("current").begin_object();
  out.key("kind").string(kind_name(snapshot.current.kind));
  out.key("id").number(snapshot.current.id);
  out.end_object();
  return close_frame(out);
}

FrameBuf workspace_frame(std::vector<WorkspaceRow> rows) {
  std::ranges::stable_sort(rows, {}, &WorkspaceRow::sid);
  JsonWriter out = open_frame("workspace");
  out.key("streams").begin_array();
  for (const WorkspaceRow& r : rows) {
    out.begin_object();
    out.key("sid").number(r.sid);
    out.key("gen").number(r.gen);
    out.key("state").string(state_name(r.state));
    if (r.state == StreamState::paused) {
      out.key("reason").string(reason_name(r.reason));
    }
    out.key("kind").string(kind_name(r.source.kind));
    out.key("id").number(r.source.id);
    out.key("label").string(r.label);
    out.end_object();
  }
  out.end_array();
  return close_frame(out);
}

FrameBuf cam_caps_frame(const CamDecodeSupport& support, bool microphone) {
  JsonWriter out = open_frame("camcaps");
  out.key("codecs").begin_array();
  for (const auto& [on, name] : {std::pair{support.av01, "av01"}, {support.hvc1, "hvc1"}, {support.avc1, "avc1"}}) {
    if (on) out.string(name);
  }
  out.end_array();
  if (!microphone) out.key("mic").boolean(false);
  return close_frame(out);
}

FrameBuf cursor_frame(std::uint8_t shape) {
  JsonWriter out = open_frame("cursor");
  out.key("shape").number(unsigned{shape});
  return close_frame(out);
}

std::expected<FrameBuf, authority::ControlError> clipboard_frame(std::string_view text, std::uint64_t max_payload) {
  // {"t":"clipboard","text":"…"}: escaping only grows the text, so refuse
  // before building what cannot be sent.
  constexpr std::uint64_t kFrame = std::string_view(R"({"t":"clipboard","text":""})").size();
  if (auto fits = prefixed_length(std::uint64_t{text.size()} + kFrame, max_payload); !fits) {
    return std::unexpected(fits.error());
  }
  JsonWriter out = open_frame("clipboard");
  out.key("text").string(text);
  out.end_object();
  return try_frame_json(out.text(), max_payload);
}

FrameBuf auth_ok_frame() {
  JsonWriter out = open_frame("auth_ok");
  return close_frame(out);
}
FrameBuf typed_paste_frame() {
  JsonWriter out = open_frame("typed_paste");
  return close_frame(out);
}
FrameBuf logout_ok_frame() {
  JsonWriter out = open_frame("logout_ok");
  return close_frame(out);
}

}  // namespace tavric_host::control
