// The pump's account of each written unit: the ladder as the target moves,
// the statistics, the slow-send trace (its record's), the per-second ingress
// residence report and the periodic summary.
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

void LocalPump::push_ladder(std::uint32_t bps) {
  if (deps_.ladder_tx) {
    push_native_ladder(*deps_.ladder_tx, deps_.packetization.codec, bps, deps_.ladder_facts);
  } else if (deps_.ladder_sink) {
    push_native_ladder(*deps_.ladder_sink, deps_.packetization.codec, bps, deps_.ladder_facts);
  }
}

// A written unit closes the first-key trace when it is the traced one;
// then the ladder, the statistics and the reports.
void LocalPump::record_au(std::uint64_t send_end_us, std::uint64_t au_write_ms) {
  if (record_.traced()) record_.log_first_key_trace("native first-key wire trace complete");
  const std::uint32_t live = deps_.target_bps();
  if (live != 0 && live != state_.last_pushed_bps && (deps_.ladder_tx || deps_.ladder_sink)) {
    state_.last_pushed_bps = live;
    push_ladder(live);
  }
  ++counters_.aus_sent;
  state_.aus_sent = counters_.aus_sent;
  record_.au().send_end_us = send_end_us;
  state_.au_aggregate.add(record_.au());
  if (au_trace_due(deps_.context.rtp_trace_threshold_ms, au_write_ms)) record_.log_send(au_write_ms);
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
