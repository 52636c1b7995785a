// A bounded diagnostic of an AV1 pump's first key frames on the wire: for
// at most 16 key units within the pump's first 10 s (and at most 8,192
// packets in all), which sequence number carried which frame, so a viewer
// that never showed its first picture can be matched against what went
// out. On with `TAVRIC_NATIVE_RTP_TRACE_MS` (any value) outside game mode.
//
//   if (auto threshold = native_rtp_trace_threshold_ms(); threshold && av1 && !game) trace.emplace();
//   if (trace && trace->select(unit_facts, packets, now)) log "native AV1 cold key wire selected";
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/env/env.h"
#include "platform/runtime/clock.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_pacing {

// `TAVRIC_NATIVE_RTP_TRACE_MS`, read once: the threshold in milliseconds
// (`parse_rtp_trace_ms`), none when unset or unparsable.
extern const platform::env::Switch<std::optional<std::uint64_t>> kRtpTraceMs;
inline std::optional<std::uint64_t> native_rtp_trace_threshold_ms() { return kRtpTraceMs.get(); }

struct ColdTracedPacket {
  std::uint64_t src_gen = 0;
  std::uint32_t fid = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t ssrc = 0;
  friend bool operator==(const ColdTracedPacket&, const ColdTracedPacket&) = default;
};

struct ColdTraceUnit {
  bool key = false;
  std::uint64_t src_gen = 0;
  std::uint32_t fid = 0;
};

inline constexpr std::uint32_t kColdTraceKeys = 16;
inline constexpr std::size_t kColdTracePackets = 8192;
inline constexpr platform::runtime::Duration kColdTraceSpan = std::chrono::seconds(10);

class NativeAv1ColdWireTrace {
 public:
  // Whether this unit's packets are traced: a key with packets, within 10 s
  // of the first call, while fewer than 16 keys were traced and the map
  // stays within 8,192 packets (past either bound: a warning, not traced).
  bool select(const ColdTraceUnit& unit, const std::vector<platform::webrtc::rtp::Packet>& packets,
              platform::runtime::Instant now);

  std::uint32_t keys() const noexcept { return keys_; }
  const std::map<std::uint16_t, ColdTracedPacket>& packets() const noexcept { return packets_; }

 private:
  std::optional<platform::runtime::Instant> started_;
  std::uint32_t keys_ = 0;
  std::map<std::uint16_t, ColdTracedPacket> packets_;
};

}  // namespace tavric_host::lane_pump::native_pacing
