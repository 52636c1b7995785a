/*
 * Snapshots one unit's packets when the trace begins, then appends a record for each packet
 * reported as departed and renders those records as text. departed() does not check which unit or
 * stream a packet belongs to, so the caller asks follows() first.
 */
#include "host/lanes/lane_pump/native_pump/first_key_trace.h"

#include <string>

namespace tavric_host::lane_pump::native_pump {
namespace {
bool exactly_one(const platform::env::Value& v) { return v.text() == "1"; }
}  // namespace

constinit const platform::env::Switch<bool> kFirstKeyWireTraceSwitch("TAVRIC_NATIVE_FIRST_KEY_WIRE_TRACE", exactly_one);

// The codec is tested first, so for other codecs the switch is not even read.
bool first_key_wire_trace_on(native_payload::NativeCodec codec) {
  return codec == native_payload::NativeCodec::Hevc && kFirstKeyWireTraceSwitch.get();
}

FirstKeyWireTrace FirstKeyWireTrace::begin(const TracedUnit& unit,
                                           const std::vector<platform::webrtc::rtp::Packet>& packets,
                                           const std::optional<native_rtp_feedback::RtxWriter>& rtx,
                                           std::uint32_t target_bps) {
  FirstKeyWireTrace t;
  t.unit_ = unit;
  // The first packet's SSRC stands for the whole unit; an empty list gives 0 instead of calling
  // front() on an empty vector.
  t.ssrc_ = packets.empty() ? 0 : packets.front().header.ssrc;
  t.packets_ = packets.size();
  // The set sorts by value, so a unit running 65535, 0 lists 0 first; send order is kept only in
  // departures_.
  for (const auto& p : packets) t.seqs_.insert(p.header.sequence_number);
  t.departures_.reserve(packets.size());
  if (rtx) t.rtx_ssrc_ = rtx->ssrc;
  t.target_bps_ = target_bps;
  return t;
}

void FirstKeyWireTrace::departed(const platform::webrtc::rtp::Packet& packet, std::uint64_t bytes,
                                 std::uint64_t sent_us) {
  departures_.push_back({.bytes = bytes,
                         .seq = packet.header.sequence_number,
                         .marker = static_cast<std::uint8_t>(packet.header.marker ? 1 : 0),
                         .sent_us = sent_us});
}

std::string FirstKeyWireTrace::departures_text() const {
  std::string out;
  // Sequence 500, 1200 bytes, no marker, sent at 7 gives "500:1200:0:7".
  for (const auto& d : departures_) {
    if (!out.empty()) out += ',';
    out += std::to_string(d.seq) + ':' + std::to_string(d.bytes) + ':' + std::to_string(d.marker) + ':' +
           std::to_string(d.sent_us);
  }
  return out;
}

}  // namespace tavric_host::lane_pump::native_pump
