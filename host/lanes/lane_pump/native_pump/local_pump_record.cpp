// The pump's account of each written unit: its send record, the ladder as
// the target moves, the slow-send trace, the per-second ingress residence
// report and the periodic summary.
#include <algorithm>
#include <chrono>
#include <string>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
constexpr std::string_view kRecordTarget = "tavric_host::pump_b3::native_pump";
constexpr rt::Duration kResidenceWindow = std::chrono::seconds(1);
}  // namespace

void LocalPump::begin_record(const video_au::BaseAu& unit, rt::Instant start) {
  const std::uint64_t start_us = wall_.us_at(start);
  const std::uint64_t resident_us = ingress_.last_dequeued_us();
  au_ = AuSendRecord{
      .fid = unit.fid,
      .src_gen = unit.src_gen,
      .key = unit.is_key(),
      .bytes = unit.data.size(),
      .capture_us = unit.ts_us,
      .encoded_us = start_us - std::min(start_us, resident_us),
      .send_start_us = start_us,
      .residence_ms = ingress_.last_dequeued_ms(),
      .paced_kbps = static_cast<std::uint64_t>(paced_rate() * 8.0 / 1000.0),
      .bucket_bytes = static_cast<std::uint64_t>(std::max(0.0, pacer_.tokens())),
  };
}

const FirstKeyWireTrace* LocalPump::traced_unit() const {
  if (!first_key_trace_ || !first_key_trace_->belongs_to(traced_identity(au_))) return nullptr;
  return &*first_key_trace_;
}

void LocalPump::begin_first_key_trace(const video_au::BaseAu& unit,
                                      const std::vector<platform::webrtc::rtp::Packet>& packets) {
  const std::optional<native_rtp_feedback::RtxWriter> rtx = deps_.rtx ? deps_.rtx->get() : std::nullopt;
  const std::uint32_t target = deps_.target_bps ? deps_.target_bps() : 0;
  first_key_trace_ = FirstKeyWireTrace::begin(
      {.src_gen = unit.src_gen, .fid = unit.fid, .rtp_ts = packets.front().header.timestamp}, packets, rtx, target);
  TAVRIC_INFO(kRecordTarget, "native first-key wire trace begin", {"pid", std::uint64_t{deps_.pid}},
              {"pump", *deps_.context.wire_trace_pump}, {"packet_ssrc", std::uint64_t{packets.front().header.ssrc}},
              {"media_ssrc", std::uint64_t{first_key_trace_->ssrc()}}, {"src_gen", unit.src_gen},
              {"fid", std::uint64_t{unit.fid}}, {"rtp_ts", std::uint64_t{packets.front().header.timestamp}},
              {"first_seq", std::uint64_t{packets.front().header.sequence_number}},
              {"last_seq", std::uint64_t{packets.back().header.sequence_number}},
              {"packets", std::uint64_t{packets.size()}}, {"encoded_bytes", std::uint64_t{unit.data.size()}},
              {"target_bps", std::uint64_t{target}});
}

void LocalPump::log_first_key_trace(std::string_view message) const {
  const auto& t = *first_key_trace_;
  const std::string departures = t.departures_text();
  TAVRIC_INFO(kRecordTarget, message, {"pid", std::uint64_t{deps_.pid}},
              {"pump", deps_.context.wire_trace_pump.value_or(0)}, {"media_ssrc", std::uint64_t{t.ssrc()}},
              {"src_gen", t.unit().src_gen}, {"fid", std::uint64_t{t.unit().fid}},
              {"rtp_ts", std::uint64_t{t.unit().rtp_ts}}, {"departures", departures});
}

// A written unit closes the first-key trace when it is the traced one;
// then the ladder, the statistics and the reports.
void LocalPump::record_au(std::uint64_t send_end_us, std::uint64_t au_write_ms) {
  if (traced_unit()) log_first_key_trace("native first-key wire trace complete");
  const std::uint32_t live = deps_.target_bps();
  if (live != 0 && live != state_.last_pushed_bps && deps_.ladder_tx) {
    state_.last_pushed_bps = live;
    push_native_ladder(*deps_.ladder_tx, deps_.packetization.codec, live, deps_.ladder_facts);
  }
  ++counters_.aus_sent;
  state_.aus_sent = counters_.aus_sent;
  au_.send_end_us = send_end_us;
  state_.au_aggregate.add(au_);
  if (au_trace_due(deps_.context.rtp_trace_threshold_ms, au_write_ms)) log_au_send(au_write_ms);
  if (rt::now() - state_.ingress_window_start >= kResidenceWindow) log_ingress_residence(live);
  if (summary_due(counters_.aus_sent)) {
    const auto& repairs = repair_->counters();
    TAVRIC_INFO(kRecordTarget, "native RTP video pump (paced)", {"sent", counters_.aus_sent},
                {"kbps", std::uint64_t{live / 1000}}, {"paced_ms", pacer_.waited_us() / 1000},
                {"resent", repairs.resent}, {"resend_miss", repairs.resend_miss}, {"resend_dup", repairs.resend_dup},
                {"nack_awaited", repairs.awaited});
    pacer_.reset_waited();
  }
}

void LocalPump::log_au_send(std::uint64_t au_write_ms) const {
  const AuSendRecord& r = au_;
  TAVRIC_INFO(kRecordTarget, "native RTP AU send", {"fid", std::uint64_t{r.fid}}, {"src_gen", r.src_gen},
              {"key", r.key}, {"bytes", r.bytes}, {"pkts", r.packets}, {"residence_ms", r.residence_ms},
              {"packetize_us", r.packetize_us}, {"pace_ms", r.pace_us / 1000}, {"write_ms", r.write_us / 1000},
              {"write_max_us", r.write_max_us}, {"paced_kbps", r.paced_kbps}, {"bucket_bytes", r.bucket_bytes},
              {"au_write_ms", au_write_ms}, {"rtp_ts", std::uint64_t{r.rtp_ts}}, {"capture_us", r.capture_us},
              {"encoded_us", r.encoded_us}, {"send_start_us", r.send_start_us}, {"send_end_us", r.send_end_us});
}

void LocalPump::log_ingress_residence(std::uint32_t live) {
  const auto seen = ingress_.take_observation();
  auto& agg = state_.au_aggregate;
  const AuSendRecord slow = agg.slowest.value_or(AuSendRecord{});
  TAVRIC_INFO(kRecordTarget, "native RTP ingress residence", {"expected_src_gen", deps_.context.expected_src_gen},
              {"queued_frames", std::uint64_t{seen.queued_frames}}, {"queued_bytes", seen.queued_bytes},
              {"oldest_queued_ms", seen.oldest_queued_ms}, {"max_dequeued_ms", seen.max_dequeued_ms},
              {"max_au_write_ms", slow.send_ms()}, {"max_pace_ms", agg.max_pace_ms}, {"max_write_ms", agg.max_write_ms},
              {"slow_fid", std::uint64_t{slow.fid}}, {"slow_key", slow.key}, {"slow_bytes", slow.bytes},
              {"slow_pkts", slow.packets}, {"slow_residence_ms", slow.residence_ms},
              {"slow_pace_ms", slow.pace_us / 1000}, {"slow_write_ms", slow.write_us / 1000},
              {"slow_write_max_us", slow.write_max_us}, {"slow_paced_kbps", slow.paced_kbps},
              {"slow_bucket_bytes", slow.bucket_bytes}, {"kbps", std::uint64_t{live / 1000}},
              {"sent", counters_.aus_sent}, {"resent", repair_->counters().resent});
  agg.clear_window();
  state_.ingress_window_start = rt::now();
}

}  // namespace tavric_host::lane_pump::native_pump
