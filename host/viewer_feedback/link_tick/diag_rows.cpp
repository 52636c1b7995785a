#include "host/viewer_feedback/link_tick/diag_rows.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "host/viewer_feedback/link_tick/tick_common.h"

namespace tavric_host::link_tick {
namespace {

void append_optional(std::string& out, const char* name, const std::optional<std::uint64_t>& value) {
  if (value) {
    fmt::format_to(std::back_inserter(out), ", {}: Some({})", name, *value);
  } else {
    fmt::format_to(std::back_inserter(out), ", {}: None", name);
  }
}

}  // namespace

std::string queue_text(const std::vector<SctpTickDiagnostic>& queues) {
  std::string out = "[";
  for (const auto& q : queues) {
    if (out.size() > 1) out += ", ";
    fmt::format_to(std::back_inserter(out),
                   "SctpTickDiagnostic {{ sid: {}, epoch: {}, physical_owner: {}, channel_id: {}, sampled_at_us: {}",
                   q.sid, q.epoch, q.physical_owner, q.channel_id, q.sampled_at_us);
    append_optional(out, "buffered_bytes", q.buffered_bytes);
    fmt::format_to(std::back_inserter(out), ", declared_lifetime_ms: {}", q.declared_lifetime_ms);
    append_optional(out, "fresh_delivery_bytesps", q.fresh_delivery_bytesps);
    append_optional(out, "estimated_drain_ms", q.estimated_drain_ms);
    append_optional(out, "inflight_bytes", q.inflight_bytes);
    append_optional(out, "inflight_age_ms", q.inflight_age_ms);
    append_optional(out, "t3_timeouts", q.t3_timeouts);
    append_optional(out, "fast_retrans", q.fast_retrans);
    append_optional(out, "cwnd_bytes", q.cwnd_bytes);
    append_optional(out, "ssthresh_bytes", q.ssthresh_bytes);
    append_optional(out, "rto_ms", q.rto_ms);
    out += " }";
  }
  out += "]";
  return out;
}

LocalQueueFields local_queue_fields(const std::optional<media_core::ladder::LocalQueuePressure>& local) noexcept {
  if (!local) return {};
  return {local->pending_ms, local->budget_ms, std::min(kLocalPendingBudgetCapMs, local->budget_ms)};
}

std::uint64_t chroma_kbps(bool chroma, std::uint32_t chroma_top_bps, std::uint32_t rung_bps,
                          std::uint32_t top_bps) noexcept {
  if (!chroma) return 0;
  return std::uint64_t{chroma_top_bps} * rung_bps / std::max<std::uint32_t>(top_bps, 1) / 1'000;
}

std::uint64_t pacer_age_ms(const PacerReading& reading, std::uint64_t now_us) noexcept {
  return now_us > reading.published_us ? (now_us - reading.published_us) / 1'000 : 0;
}

std::string kbps_list(const std::vector<media_core::ladder::RateSecond>& rates,
                      std::uint64_t media_core::ladder::RateSecond::*column) {
  std::string out = "[";
  for (const auto& r : rates) {
    if (out.size() > 1) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", sat_mul(r.*column, 8) / 1'000);
  }
  out += "]";
  return out;
}

std::vector<std::uint64_t> newest_av1_keys(const tier_select::Av1Ring& ring, std::uint64_t from_us) {
  std::vector<std::uint64_t> keys = ring.key_bytes_since(from_us, std::numeric_limits<std::size_t>::max());
  std::reverse(keys.begin(), keys.end());
  keys.resize(std::min<std::size_t>(keys.size(), 3));
  return keys;
}

}  // namespace tavric_host::link_tick
