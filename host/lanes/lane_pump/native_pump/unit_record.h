// The native pump's account of the unit it is sending: the unit's send
// record (`AuSendRecord`, stamped on the pump's wall clock) and, on a pump
// that keeps one, the first-key wire trace of its first key unit. The pump
// begins the record as a unit's send starts, adds each original's pacing
// and write time, and logs the record of a unit whose writes were slow.
//
//   UnitRecord record(rt::now(), pid, ctx.wire_trace_pump);
//   record.begin(unit, start, {.resident_us = ..., .residence_ms = ..., .paced_rate = ..., .bucket = ...});
//   record.departed(packet);                       // a traced key's packet adds a departure
//   if (record.traced()) record.log_first_key_trace("native first-key wire trace complete");
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "host/lanes/lane_pump/native_pump/au_send_record.h"
#include "host/lanes/lane_pump/native_pump/first_key_trace.h"
#include "host/media/video_au/base_au.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_pump {

// The first-key trace's view of a send record.
inline TracedUnit traced_identity(const AuSendRecord& r) {
  return {.src_gen = r.src_gen, .fid = r.fid, .rtp_ts = r.rtp_ts};
}

class UnitRecord {
 public:
  // What the pump knows at a unit's send start besides the unit.
  struct SendStart {
    // Wall-clock µs the unit left the ingress, and how long it waited there.
    std::uint64_t resident_us = 0;
    std::uint64_t residence_ms = 0;
    // The paced rate in bytes/s and the bucket's level in bytes.
    double paced_rate = 0;
    double bucket = 0;
  };

  // `trace_pump`: the pump's number in the first-key trace; none on a pump
  // that keeps no trace.
  UnitRecord(platform::runtime::Instant anchor, std::uint32_t pid, std::optional<std::uint64_t> trace_pump);

  // The send record of `unit`: its identity, residence, stamps, paced rate
  // and bucket level at `start`.
  void begin(const video_au::BaseAu& unit, platform::runtime::Instant start, const SendStart& at);
  AuSendRecord& au() noexcept { return au_; }
  const AuSendRecord& au() const noexcept { return au_; }
  std::uint64_t us_at(platform::runtime::Instant at) const { return wall_.us_at(at); }

  // Whether `unit` is the one to trace: a key with packets, on a pump that
  // keeps a trace and has not traced a key yet.
  bool first_key_wanted(const video_au::BaseAu& unit, const std::vector<platform::webrtc::rtp::Packet>& packets) const {
    return trace_pump_ && !first_key_trace_ && !packets.empty() && unit.is_key();
  }
  // Starts the trace of a unit `first_key_wanted` picked and logs its beginning.
  void begin_first_key_trace(const video_au::BaseAu& unit, const std::vector<platform::webrtc::rtp::Packet>& packets,
                             const std::optional<native_rtp_feedback::RtxWriter>& rtx, std::uint32_t target_bps);
  // The trace, when the unit being sent is the traced one.
  const FirstKeyWireTrace* traced() const;
  // A written packet of the traced unit on its stream adds a departure.
  void departed(const platform::webrtc::rtp::Packet& packet);
  void log_first_key_trace(std::string_view message) const;
  const std::optional<FirstKeyWireTrace>& first_key_trace() const noexcept { return first_key_trace_; }

  // The slow-send line of the unit being sent.
  void log_send(std::uint64_t au_write_ms) const;

 private:
  WallStamps wall_;
  std::uint32_t pid_;
  std::optional<std::uint64_t> trace_pump_;
  AuSendRecord au_{};
  std::optional<FirstKeyWireTrace> first_key_trace_;
};

}  // namespace tavric_host::lane_pump::native_pump
