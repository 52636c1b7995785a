// The first key of an HEVC pump on the wire, for matching a viewer that
// never showed its first picture against what left the host. On with
// `TAVRIC_NATIVE_FIRST_KEY_WIRE_TRACE` = "1"; one trace a pump, taken of
// its first key unit with packets. Each written packet of that unit adds a
// departure (written bytes, sequence number, marker, wall-clock µs); the
// pump logs the trace when the unit begins, when it was written whole
// ("native first-key wire trace complete") and when it was withheld.
//
//   if (ctx.wire_trace_pump && !trace && key && !packets.empty())
//     trace = FirstKeyWireTrace::begin({.src_gen = g, .fid = f, ...}, packets, rtx_slot.get(), target);
//   if (trace && trace->follows(unit)) trace->departed(packet, wire, sent_us);
//   if (trace && trace->belongs_to(unit)) log(..., {"departures", trace->departures_text()});
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "platform/env/env.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_pump {

// "1" turns the trace on; anything else, or unset, leaves it off.
extern const platform::env::Switch<bool> kFirstKeyWireTraceSwitch;
// Only HEVC pumps keep the trace.
bool first_key_wire_trace_on(native_payload::NativeCodec codec);

struct WireDeparture {
  std::uint64_t bytes = 0;
  std::uint16_t seq = 0;
  std::uint8_t marker = 0;
  std::uint64_t sent_us = 0;
  friend bool operator==(const WireDeparture&, const WireDeparture&) = default;
};

// The traced unit's identity.
struct TracedUnit {
  std::uint64_t src_gen = 0;
  std::uint32_t fid = 0;
  std::uint32_t rtp_ts = 0;
};

class FirstKeyWireTrace {
 public:
  // A trace of `packets` (not empty), with the session's RTX binding as it
  // stands and the live target rate.
  static FirstKeyWireTrace begin(const TracedUnit& unit, const std::vector<platform::webrtc::rtp::Packet>& packets,
                                 const std::optional<native_rtp_feedback::RtxWriter>& rtx, std::uint32_t target_bps);

  // The same unit: source generation, frame id and RTP timestamp.
  bool belongs_to(const TracedUnit& unit) const {
    return unit.src_gen == unit_.src_gen && unit.fid == unit_.fid && unit.rtp_ts == unit_.rtp_ts;
  }
  // The same unit on the same stream: its packets add departures.
  bool follows(const TracedUnit& unit, std::uint32_t ssrc) const { return belongs_to(unit) && ssrc == ssrc_; }
  // A written packet of the traced unit.
  void departed(const platform::webrtc::rtp::Packet& packet, std::uint64_t bytes, std::uint64_t sent_us);

  const TracedUnit& unit() const { return unit_; }
  std::uint32_t ssrc() const { return ssrc_; }
  std::size_t packets() const { return packets_; }
  const std::set<std::uint16_t>& sequence_numbers() const { return seqs_; }
  const std::vector<WireDeparture>& departures() const { return departures_; }
  bool rtx_bound() const { return rtx_ssrc_.has_value(); }
  std::optional<std::uint32_t> rtx_ssrc() const { return rtx_ssrc_; }
  std::uint32_t target_bps() const { return target_bps_; }
  // "seq:bytes:marker:sent_us" for each departure, comma-separated, in
  // the order they left.
  std::string departures_text() const;

 private:
  TracedUnit unit_;
  std::uint32_t ssrc_ = 0;
  std::size_t packets_ = 0;
  std::set<std::uint16_t> seqs_;
  std::vector<WireDeparture> departures_;
  std::optional<std::uint32_t> rtx_ssrc_;
  std::uint32_t target_bps_ = 0;
};

}  // namespace tavric_host::lane_pump::native_pump
