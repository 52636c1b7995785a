/*
 * Decides which access units of an HEVC pump are traced and writes their two log rows. The caller
 * asks select() once per unit, in stream order, since it moves the key and delta counters;
 * packetized() and completed() then only read that state. For the first row, the unit's own bytes
 * give the NAL layout and the RTP packets give the wire shape, each flattened into bracketed text.
 */
#include "host/lanes/lane_pump/hevc_transition_diag/hevc_transition_diag.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "host/lanes/lane_pump/native_payload/hevc_payloader.h"
#include "platform/log/log.h"

namespace tavric_host::lane_pump::hevc_transition_diag {

namespace {

constexpr std::string_view kTraceTarget = "tavric_host::pump_b3::hevc_transition_diag";

// The third payload byte is the fragment header, whose top bit marks a start: 0x62 0x01 0x94 is
// type 49 with that bit set. The size test comes first because the later terms read up to p[2].
bool is_fu_start(Bytes p) {
  return p.size() > 2 && ((p[0] >> 1) & 0x3F) == native_payload::kHevcFu && (p[2] & 0x80) != 0;
}

std::string nals_text(const std::vector<NalEntry>& nals) {
  std::string out = "[";
  for (std::size_t i = 0; i < nals.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}({}, {}, {})", i == 0 ? "" : ", ", nals[i].length, nals[i].nal_type,
                   nals[i].first_slice);
  }
  return out + "]";
}

std::string params_text(const std::vector<ParamSet>& params) {
  std::string out = "[";
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The printed order is type, length, truncated, hex, which is not the order of the struct's
    // fields.
    fmt::format_to(std::back_inserter(out), "{}({}, {}, {}, {})", i == 0 ? "" : ", ", params[i].nal_type,
                   params[i].length, params[i].truncated, params[i].hex);
  }
  return out + "]";
}

}  // namespace

bool trace_switch_value(const platform::env::Value& value) {
  // Compares optionals, so a variable without text is simply unequal to "1".
  return value.text() == std::optional<std::string_view>("1");
}

// constinit rules out dynamic initialisation, so the switch can be used from other static
// initialisers.
constinit const platform::env::Switch<bool> kHevcTransitionTraceSwitch("TAVRIC_HEVC_TRANSITION_TRACE",
                                                                       trace_switch_value);

WireShape wire_shape(const std::vector<platform::webrtc::rtp::Packet>& packets) {
  WireShape out;
  const std::size_t n = packets.size();
  // An ordered set, so a packet chosen by several rules is listed once and the rows come out in
  // packet order.
  std::set<std::size_t> picked;
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i) picked.insert(i);
  // With fewer than two packets the loop starts at 0, because n - 2 would wrap around.
  for (std::size_t i = n >= 2 ? n - 2 : 0; i < n; ++i) picked.insert(i);
  std::size_t extra = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_fu_start(packets[i].payload_view())) continue;
    ++out.fu_starts;
    // A start that is already picked uses up one of the 16 too. With starts at 0, 2, 4 and so on,
    // the last one taken here is packet 30. The cap limits the list to 4 + 2 + 16 = 22 packets,
    // while fu_starts keeps counting.
    if (extra < kMaxExtraFuStarts) {
      picked.insert(i);
      ++extra;
    }
  }
  for (const std::size_t i : picked) {
    const auto& p = packets[i];
    out.packets.push_back({.index = i,
                           .seq = p.header.sequence_number,
                           .rtp_ts = p.header.timestamp,
                           .marker = p.header.marker,
                           .payload_len = p.payload_view().size(),
                           .shape = payload_shape(p.payload_view())});
  }
  return out;
}

std::string wire_shape_text(const WireShape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.packets.size(); ++i) {
    const auto& p = shape.packets[i];
    fmt::format_to(std::back_inserter(out), "{}({}, {}, {}, {}, {}, {})", i == 0 ? "" : ", ", p.index, p.seq, p.rtp_ts,
                   p.marker, p.payload_len, p.shape);
  }
  return out + "]";
}

std::optional<HevcTransitionDiag> HevcTransitionDiag::for_pump(native_payload::NativeCodec codec, std::uint64_t pump,
                                                               std::uint32_t pid) {
  // The codec is tested first, so pumps of other codecs never consult the switch.
  if (codec != native_payload::NativeCodec::Hevc || !kHevcTransitionTraceSwitch.get()) return std::nullopt;
  return HevcTransitionDiag(pump, pid);
}

bool HevcTransitionDiag::select(bool key) {
  if (key) {
    // Cleared before the cap is tested, so a key past the sixteenth also ends the deltas of the
    // key before it.
    delta_budget_ = 0;
    if (key_window_ >= kMaxTracedKeys) return false;
    ++key_window_;
    delta_budget_ = kDeltasAfterKey;
    return true;
  }
  // The budget starts at zero, so deltas that arrive before the first key are not traced.
  if (delta_budget_ == 0) return false;
  --delta_budget_;
  return true;
}

void HevcTransitionDiag::packetized(const TracedAu& au, const std::vector<platform::webrtc::rtp::Packet>& packets,
                                    std::uint32_t target_bps) const {
  const UnitLayout layout = unit_layout(au.data);
  const WireShape shape = wire_shape(packets);
  const std::string nals = nals_text(layout.nals);
  const std::string params = params_text(layout.params);
  const std::string wire = wire_shape_text(shape);
  // "None" keeps a unit without packets apart from a real timestamp of 0. The sequence fields fall
  // back to 0 instead, so read them together with packet_count.
  const std::string rtp_ts = packets.empty() ? std::string("None") : std::to_string(packets.front().header.timestamp);
  TAVRIC_INFO(kTraceTarget, "HEVC transition AU packetized", {"pid", std::uint64_t{pid_}}, {"pump", pump_},
              {"key_window", std::uint64_t{key_window_}}, {"src_gen", au.src_gen}, {"fid", std::uint64_t{au.fid}},
              {"kind", std::uint64_t{au.kind}}, {"capture_us", au.capture_us},
              {"encoded_bytes", std::uint64_t{au.data.size()}}, {"target_bps", std::uint64_t{target_bps}},
              {"rtp_ts", rtp_ts},
              {"first_seq", std::uint64_t{packets.empty() ? 0U : packets.front().header.sequence_number}},
              {"last_seq", std::uint64_t{packets.empty() ? 0U : packets.back().header.sequence_number}},
              {"packet_count", std::uint64_t{packets.size()}}, {"nal_count", std::uint64_t{layout.nal_count}},
              {"layout_truncated", layout.layout_truncated}, {"nals", nals},
              {"slice_count", std::uint64_t{layout.slice_count}}, {"slice_flags", layout.slice_flags},
              {"slice_flags_truncated", layout.slice_flags_truncated}, {"param_hash", layout.param_hash},
              {"params", params}, {"fu_starts", std::uint64_t{shape.fu_starts}}, {"wire_shape", wire});
}

// This row repeats pid, pump, src_gen, fid and rtp_ts, so it can be matched with the packetized
// row of the same unit.
void HevcTransitionDiag::completed(const TracedAu& au, std::uint32_t rtp_ts, std::size_t planned, std::size_t written,
                                   bool withheld) const {
  TAVRIC_INFO(kTraceTarget, "HEVC transition AU send result", {"pid", std::uint64_t{pid_}}, {"pump", pump_},
              {"src_gen", au.src_gen}, {"fid", std::uint64_t{au.fid}}, {"kind", std::uint64_t{au.kind}},
              {"rtp_ts", std::uint64_t{rtp_ts}}, {"planned", std::uint64_t{planned}},
              {"written", std::uint64_t{written}}, {"withheld", withheld});
}

}  // namespace tavric_host::lane_pump::hevc_transition_diag
