// What the link tick's diagnostic rows are made of beyond the pass's own
// numbers: each data-channel lane queue as sampled at the pass, the local
// queue the ladder weighed, the data-channel pacer's published statistics
// and the chroma lane's share of the published rate.
//
//   queue_text(queues)                 // "[]", or "[SctpTickDiagnostic { sid: 0, ... }]"
//   local_queue_fields(local).budget_ms   // min(600, the declared lifetime)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/policy/tier_select/av1_ring.h"
#include "media-core/ladder/ladder.h"

namespace tavric_host::link_tick {

// One data-channel lane queue at the pass time.
struct SctpTickDiagnostic {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint64_t physical_owner = 0;
  std::uint16_t channel_id = 0;
  std::uint64_t sampled_at_us = 0;
  std::optional<std::uint64_t> buffered_bytes;
  std::uint64_t declared_lifetime_ms = 0;
  std::optional<std::uint64_t> fresh_delivery_bytesps;
  std::optional<std::uint64_t> estimated_drain_ms;
  std::optional<std::uint64_t> inflight_bytes;
  std::optional<std::uint64_t> inflight_age_ms;
  std::optional<std::uint64_t> t3_timeouts;
  std::optional<std::uint64_t> fast_retrans;
  std::optional<std::uint64_t> cwnd_bytes;
  std::optional<std::uint64_t> ssthresh_bytes;
  std::optional<std::uint64_t> rto_ms;
  bool operator==(const SctpTickDiagnostic&) const = default;
};

// The list in debug form, fields by name in declaration order.
std::string queue_text(const std::vector<SctpTickDiagnostic>& queues);

// The "ladder" row's local-queue fields: none when no queue was measured.
struct LocalQueueFields {
  std::optional<std::uint64_t> pending_ms;
  std::optional<std::uint64_t> lifetime_ms;
  std::optional<std::uint64_t> budget_ms;
};
inline constexpr std::uint64_t kLocalPendingBudgetCapMs = 600;
// The sampled queue's budget is its declared lifetime.
LocalQueueFields local_queue_fields(const std::optional<media_core::ladder::LocalQueuePressure>& local) noexcept;

// The chroma lane's rate in kbit/s: the chroma top scaled by the published
// rung over the top rung (a top of 0 counts as 1), 0 while chroma does not run.
std::uint64_t chroma_kbps(bool chroma, std::uint32_t chroma_top_bps, std::uint32_t rung_bps,
                          std::uint32_t top_bps) noexcept;

// The data-channel pacer's statistics as it last published them.
struct PacerReading {
  std::uint64_t rate_kbps = 0;
  std::uint64_t slept_ms = 0;
  std::uint64_t bucket_bytes = 0;
  std::uint64_t paced_kb = 0;
  std::uint64_t published_us = 0;  // wall clock
};
// Since the pacer published; 0 when its stamp is in the future.
std::uint64_t pacer_age_ms(const PacerReading& reading, std::uint64_t now_us) noexcept;

// One column of the window's seconds in kbit/s, as a list: "[24000, 23500]".
std::string kbps_list(const std::vector<media_core::ladder::RateSecond>& rates,
                      std::uint64_t media_core::ladder::RateSecond::*column);

// The sizes of the AV1 key frames encoded from `from_us` on, newest first,
// at most three (the "tier select" row's av1_key_1..3_bytes).
std::vector<std::uint64_t> newest_av1_keys(const tier_select::Av1Ring& ring, std::uint64_t from_us);

}  // namespace tavric_host::link_tick
