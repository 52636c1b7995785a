/*
 * Keeps the timing and size record of the unit being sent, plus a trace of a first key's packet
 * departures, and logs both. begin() replaces the unit's record and so comes before traced() and
 * departed(), which match the trace against it.
 */
#include "host/lanes/lane_pump/native_pump/unit_record.h"

#include <algorithm>
#include <string>

#include "platform/log/log.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
constexpr std::string_view kRecordTarget = "tavric_host::pump_b3::native_pump";
}  // namespace

UnitRecord::UnitRecord(platform::runtime::Instant anchor, std::uint32_t pid, std::optional<std::uint64_t> trace_pump)
    : wall_(anchor), pid_(pid), trace_pump_(trace_pump) {}

// A whole new record is assigned, so packet counts and pace or write times of the previous unit do
// not carry over. The encode time is counted back from the send start and stops at 0: a start of
// 5000 us with 7000 us resident gives 0, where the unsigned subtraction would wrap. A paced_rate
// of 250000 is logged as 2000 kbps, and a negative bucket as 0.
void UnitRecord::begin(const video_au::BaseAu& unit, platform::runtime::Instant start, const SendStart& at) {
  const std::uint64_t start_us = wall_.us_at(start);
  au_ = AuSendRecord{
      .fid = unit.fid,
      .src_gen = unit.src_gen,
      .key = unit.is_key(),
      .bytes = unit.data.size(),
      .capture_us = unit.ts_us,
      .encoded_us = start_us - std::min(start_us, at.resident_us),
      .send_start_us = start_us,
      .residence_ms = at.residence_ms,
      .paced_kbps = static_cast<std::uint64_t>(at.paced_rate * 8.0 / 1000.0),
      .bucket_bytes = static_cast<std::uint64_t>(std::max(0.0, at.bucket)),
  };
}

// Points into this object's own trace, so a later begin_first_key_trace() changes what the caller
// sees.
const FirstKeyWireTrace* UnitRecord::traced() const {
  if (!first_key_trace_ || !first_key_trace_->belongs_to(traced_identity(au_))) return nullptr;
  return &*first_key_trace_;
}

// The departure time is read here, so call this as soon as the packet is written.
void UnitRecord::departed(const platform::webrtc::rtp::Packet& packet) {
  if (first_key_trace_ && first_key_trace_->follows(traced_identity(au_), packet.header.ssrc)) {
    first_key_trace_->departed(packet, packet.marshal_size(), wall_.us_at(platform::runtime::now()));
  }
}

// Needs at least one packet and a trace_pump given at construction, as both are read untested.
void UnitRecord::begin_first_key_trace(const video_au::BaseAu& unit,
                                       const std::vector<platform::webrtc::rtp::Packet>& packets,
                                       const std::optional<native_rtp_feedback::RtxWriter>& rtx,
                                       std::uint32_t target_bps) {
  first_key_trace_ = FirstKeyWireTrace::begin(
      {.src_gen = unit.src_gen, .fid = unit.fid, .rtp_ts = packets.front().header.timestamp}, packets, rtx, target_bps);
  TAVRIC_INFO(kRecordTarget, "native first-key wire trace begin", {"pid", std::uint64_t{pid_}}, {"pump", *trace_pump_},
              {"packet_ssrc", std::uint64_t{packets.front().header.ssrc}},
              {"media_ssrc", std::uint64_t{first_key_trace_->ssrc()}}, {"src_gen", unit.src_gen},
              {"fid", std::uint64_t{unit.fid}}, {"rtp_ts", std::uint64_t{packets.front().header.timestamp}},
              {"first_seq", std::uint64_t{packets.front().header.sequence_number}},
              {"last_seq", std::uint64_t{packets.back().header.sequence_number}},
              {"packets", std::uint64_t{packets.size()}}, {"encoded_bytes", std::uint64_t{unit.data.size()}},
              {"target_bps", std::uint64_t{target_bps}});
}

// Logs the trace's own identity, not that of au_, so it stays right after begin() has moved to
// another unit. A trace must have been begun.
void UnitRecord::log_first_key_trace(std::string_view message) const {
  const auto& t = *first_key_trace_;
  const std::string departures = t.departures_text();
  TAVRIC_INFO(kRecordTarget, message, {"pid", std::uint64_t{pid_}}, {"pump", trace_pump_.value_or(0)},
              {"media_ssrc", std::uint64_t{t.ssrc()}}, {"src_gen", t.unit().src_gen},
              {"fid", std::uint64_t{t.unit().fid}}, {"rtp_ts", std::uint64_t{t.unit().rtp_ts}},
              {"departures", departures});
}

// Pace and write times are cut to whole milliseconds, so 1999 us shows as 1; write_max_us keeps
// the finer unit.
void UnitRecord::log_send(std::uint64_t au_write_ms) const {
  const AuSendRecord& r = au_;
  TAVRIC_INFO(kRecordTarget, "native RTP AU send", {"fid", std::uint64_t{r.fid}}, {"src_gen", r.src_gen},
              {"key", r.key}, {"bytes", r.bytes}, {"pkts", r.packets}, {"residence_ms", r.residence_ms},
              {"packetize_us", r.packetize_us}, {"pace_ms", r.pace_us / 1000}, {"write_ms", r.write_us / 1000},
              {"write_max_us", r.write_max_us}, {"paced_kbps", r.paced_kbps}, {"bucket_bytes", r.bucket_bytes},
              {"au_write_ms", au_write_ms}, {"rtp_ts", std::uint64_t{r.rtp_ts}}, {"capture_us", r.capture_us},
              {"encoded_us", r.encoded_us}, {"send_start_us", r.send_start_us}, {"send_end_us", r.send_end_us});
}

}  // namespace tavric_host::lane_pump::native_pump
