// The HEVC transition trace of one native pump: how access units leave the
// pump as RTP packets around each key, for an operator matching a viewer's
// broken picture against what was sent. Off unless
// `TAVRIC_HEVC_TRANSITION_TRACE` is exactly "1" (read once), and only on
// HEVC pumps. A traced unit logs "HEVC transition AU packetized" when its
// packets are ready and "HEVC transition AU send result" once its originals
// were written or withheld.
//
// A pump traces at most 16 keys, each with the 3 deltas that follow it, so a
// long session logs a bounded number of rows; each row's lists are capped
// too. Nothing here changes what is sent.
//
//   std::optional<HevcTransitionDiag> diag = HevcTransitionDiag::for_pump(codec, pump_id, pid);
//   if (diag && diag->select(unit.is_key())) diag->packetized(au, packets, target_bps);
//   ...
//   if (traced) diag->completed(au, rtp_ts, planned, written, withheld);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/hevc_transition_diag/shapes.h"
#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "platform/env/env.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::hevc_transition_diag {

// On only when set to exactly "1".
extern const platform::env::Switch<bool> kHevcTransitionTraceSwitch;
bool trace_switch_value(const platform::env::Value& value);

inline constexpr std::uint8_t kMaxTracedKeys = 16;
inline constexpr std::uint8_t kDeltasAfterKey = 3;
// Fragmentation-unit starts listed beyond the first four and last two packets.
inline constexpr std::size_t kMaxExtraFuStarts = 16;

// What a traced row says of its unit.
struct TracedAu {
  std::uint64_t src_gen = 0;
  std::uint32_t fid = 0;
  std::uint8_t kind = 0;
  std::uint64_t capture_us = 0;
  Bytes data;
};

// One packet of the wire shape: (index, sequence, timestamp, marker,
// payload length, payload shape).
struct ShapedPacket {
  std::size_t index = 0;
  std::uint16_t seq = 0;
  std::uint32_t rtp_ts = 0;
  bool marker = false;
  std::size_t payload_len = 0;
  std::string shape;
  friend bool operator==(const ShapedPacket&, const ShapedPacket&) = default;
};

struct WireShape {
  std::vector<ShapedPacket> packets;
  // Every fragmentation-unit packet with its S bit, listed or not.
  std::size_t fu_starts = 0;
};

// Packets 0 to 3, the last two and the first 16 other FU starts, each once,
// in order.
WireShape wire_shape(const std::vector<platform::webrtc::rtp::Packet>& packets);
// "[(0, 17, 9000, false, 24, NAL32:firstNone), ...]"
std::string wire_shape_text(const WireShape& shape);

class HevcTransitionDiag {
 public:
  HevcTransitionDiag(std::uint64_t pump, std::uint32_t pid) : pump_(pump), pid_(pid) {}
  // The pump's trace: none with the switch off or on another codec.
  static std::optional<HevcTransitionDiag> for_pump(native_payload::NativeCodec codec, std::uint64_t pump,
                                                    std::uint32_t pid);

  // Whether this unit is traced: a key resets the delta budget and, while
  // fewer than 16 keys were traced, is traced with the next 3 deltas.
  bool select(bool key);

  void packetized(const TracedAu& au, const std::vector<platform::webrtc::rtp::Packet>& packets,
                  std::uint32_t target_bps) const;
  void completed(const TracedAu& au, std::uint32_t rtp_ts, std::size_t planned, std::size_t written,
                 bool withheld) const;

  std::uint8_t key_window() const noexcept { return key_window_; }

 private:
  std::uint64_t pump_;
  std::uint32_t pid_;
  std::uint8_t key_window_ = 0;
  std::uint8_t delta_budget_ = 0;
};

}  // namespace tavric_host::lane_pump::hevc_transition_diag
