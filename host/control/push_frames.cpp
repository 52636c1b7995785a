#include "host/control/push_frames.h"

#include "host/control/control_frame.h"
#include "platform/runtime/panic.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "strict-json/write.h"

namespace tavric_host::control {
namespace {

void append_uint(std::string& out, std::uint64_t v) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Shortest form that reads back as the same float; a whole number keeps ".0".
void append_float_shortest(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::array<char, 48> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  const std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) {
    out += ".0";
  }
}

// Exactly four digits after the point.
void append_float_fixed4(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 4);
  out.append(buf.data(), res.ptr);
}

void append_rect_shortest(std::string& out, const Rect& r) {
  out += '[';
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    append_float_shortest(out, r[i]);
  }
  out += ']';
}

void append_rects_fixed4(std::string& out, const std::vector<Rect>& rects) {
  out += '[';
  for (std::size_t k = 0; k < rects.size(); ++k) {
    if (k != 0) {
      out += ',';
    }
    out += '[';
    for (std::size_t i = 0; i < rects[k].size(); ++i) {
      if (i != 0) {
        out += ',';
      }
      append_float_fixed4(out, rects[k][i]);
    }
    out += ']';
  }
  out += ']';
}

void append_source(std::string& out, const SourceRef& src) {
  out += R"({"kind":)";
  out += src.kind == SourceKind::window ? R"("window")" : R"("display")";
  out += R"(,"id":)";
  append_uint(out, src.id);
  out += '}';
}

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
  // The viewer's readers pin these bytes: \b and \f as \u00XX, DEL as itself.
  strict_json::write::append_string(
      out, text, {.escape_delete = false, .short_escapes = strict_json::write::ShortEscapes::line_and_tab});
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

FrameBuf role_frame(Role role, std::uint64_t generation) {
  std::string j = R"({"t":"role","role":)";
  j += role == Role::controller ? R"("controller")" : R"("rider")";
  j += R"(,"gen":)";
  append_uint(j, generation);
  j += '}';
  return frame_json(j);
}

FrameBuf ladder_frame(const LadderState& s, std::optional<FloorDims> floor) {
  const FloorDims dims = floor.value_or(FloorDims{});
  std::string j = R"({"t":"ladder","step":)";
  append_uint(j, s.step);
  j += R"(,"maxStep":)";
  append_uint(j, s.max_step);
  j += R"(,"rungKbps":)";
  append_uint(j, s.rung_kbps);
  j += R"(,"topKbps":)";
  append_uint(j, s.top_kbps);
  j += R"(,"codec":")";
  j += codec_name(s.codec);
  j += R"(","chroma":)";
  append_bool(j, s.chroma);
  j += R"(,"ceiling":)";
  append_uint(j, s.ceiling);
  j += R"(,"sharp":)";
  append_bool(j, s.sharp);
  j += R"(,"floorW":)";
  append_uint(j, dims.w);
  j += R"(,"floorH":)";
  append_uint(j, dims.h);
  j += R"(,"ecoDefault":)";
  append_bool(j, s.eco_default);
  j += R"(,"fpsCap":)";
  append_uint(j, s.fps_cap);
  j += '}';
  return frame_json(j);
}

FrameBuf rumble_frame(const RumbleMsg& msg) {
  std::string j = R"({"t":"rumble","i":)";
  append_uint(j, msg.i);
  j += R"(,"lo":)";
  append_uint(j, msg.lo);
  j += R"(,"hi":)";
  append_uint(j, msg.hi);
  j += '}';
  return frame_json(j);
}

FrameBuf textfocus_frame(const TextFocus& focus) {
  std::string j = R"({"t":"textfocus","active":)";
  append_bool(j, focus.active);
  j += R"(,"rects":)";
  append_rects_fixed4(j, focus.rects);
  j += R"(,"scroll":)";
  append_rects_fixed4(j, focus.scroll);
  if (focus.focused) {
    j += R"(,"focused":)";
    append_rect_shortest(j, *focus.focused);
  }
  if (focus.window) {
    j += R"(,"window":{"id":)";
    append_uint(j, focus.window->id);
    j += R"(,"rect":)";
    append_rect_shortest(j, focus.window->rect);
    j += '}';
  }
  j += '}';
  return frame_json(j);
}

FrameBuf serialize_sources(const CatalogSnapshot& snapshot) {
  std::string j = R"({"t":"sources","current":)";
  append_source(j, snapshot.current);
  j += '}';
  return frame_json(j);
}

FrameBuf workspace_frame(std::vector<WorkspaceRow> rows) {
  std::ranges::stable_sort(rows, {}, &WorkspaceRow::sid);
  std::string j = R"({"t":"workspace","streams":[)";
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const WorkspaceRow& r = rows[k];
    if (k != 0) {
      j += ',';
    }
    j += R"({"sid":)";
    append_uint(j, r.sid);
    j += R"(,"gen":)";
    append_uint(j, r.gen);
    j += R"(,"state":")";
    j += state_name(r.state);
    j += '"';
    if (r.state == StreamState::paused) {
      j += R"(,"reason":")";
      j += reason_name(r.reason);
      j += '"';
    }
    j += R"(,"kind":)";
    j += r.source.kind == SourceKind::window ? R"("window")" : R"("display")";
    j += R"(,"id":)";
    append_uint(j, r.source.id);
    j += R"(,"label":)";
    append_json_string(j, r.label);
    j += '}';
  }
  j += "]}";
  return frame_json(j);
}

FrameBuf cam_caps_frame(const CamDecodeSupport& support) {
  std::string j = R"({"t":"camcaps","codecs":[)";
  bool first = true;
  for (const auto& [on, name] : {std::pair{support.av01, "av01"}, {support.hvc1, "hvc1"}, {support.avc1, "avc1"}}) {
    if (!on) {
      continue;
    }
    if (!first) {
      j += ',';
    }
    first = false;
    j += '"';
    j += name;
    j += '"';
  }
  j += "]}";
  return frame_json(j);
}

FrameBuf cursor_frame(std::uint8_t shape) {
  std::string j = R"({"t":"cursor","shape":)";
  append_uint(j, shape);
  j += '}';
  return frame_json(j);
}

std::expected<FrameBuf, authority::ControlError> clipboard_frame(std::string_view text, std::uint64_t max_payload) {
  constexpr std::string_view kHead = R"({"t":"clipboard","text":)";
  // Escaping only grows the text: refuse before building what cannot be sent.
  if (auto fits = prefixed_length(std::uint64_t{text.size()} + kHead.size() + 3, max_payload); !fits) {
    return std::unexpected(fits.error());
  }
  std::string j(kHead);
  append_json_string(j, text);
  j += '}';
  return try_frame_json(j, max_payload);
}

FrameBuf auth_ok_frame() { return frame_json(R"({"t":"auth_ok"})"); }
FrameBuf typed_paste_frame() { return frame_json(R"({"t":"typed_paste"})"); }
FrameBuf logout_ok_frame() { return frame_json(R"({"t":"logout_ok"})"); }

}  // namespace tavric_host::control
