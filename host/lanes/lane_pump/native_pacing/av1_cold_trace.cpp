#include "host/lanes/lane_pump/native_pacing/av1_cold_trace.h"

#include <string>

#include "host/lanes/lane_pump/native_pacing/rtp_pacer.h"
#include "platform/log/log.h"

namespace tavric_host::lane_pump::native_pacing {
namespace {

std::optional<std::uint64_t> trace_ms(const platform::env::Value& v) {
  const auto text = v.text();
  if (!text) return std::nullopt;
  return parse_rtp_trace_ms(*text);
}

}  // namespace

constinit const platform::env::Switch<std::optional<std::uint64_t>> kRtpTraceMs("TAVRIC_NATIVE_RTP_TRACE_MS", trace_ms);

bool NativeAv1ColdWireTrace::select(const ColdTraceUnit& unit,
                                    const std::vector<platform::webrtc::rtp::Packet>& packets,
                                    platform::runtime::Instant now) {
  if (packets.empty() || !unit.key) return false;
  if (!started_) started_ = now;
  if (now - *started_ > kColdTraceSpan) return false;
  if (keys_ >= kColdTraceKeys || packets_.size() + packets.size() > kColdTracePackets) {
    TAVRIC_WARN("tavric_host::pump_b3::native_pacing",
                "native AV1 cold key wire join invalid: diagnostic bound exceeded", {"fid", std::uint64_t{unit.fid}},
                {"keys", std::uint64_t{keys_}}, {"packets", std::uint64_t{packets_.size()}});
    return false;
  }
  ++keys_;
  for (const auto& p : packets) {
    packets_.insert_or_assign(
        p.header.sequence_number,
        ColdTracedPacket{
            .src_gen = unit.src_gen, .fid = unit.fid, .rtp_timestamp = p.header.timestamp, .ssrc = p.header.ssrc});
  }
  return true;
}

}  // namespace tavric_host::lane_pump::native_pacing
