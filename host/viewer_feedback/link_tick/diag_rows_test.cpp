/*
 * Checks the helpers that turn link-tick figures into log text and numbers. The first test covers
 * the SCTP queue text, the local queue fields, the chroma rate and the age of a pacer reading. The
 * second covers the per-second rate lists and the choice of recent AV1 keys from a ring. The
 * expectations work on literal values, so no clock or session is needed.
 */
#include "host/viewer_feedback/link_tick/diag_rows.h"

#include <gtest/gtest.h>

namespace tavric_host::link_tick {
namespace {

TEST(DiagRows, QueuesLocalQueueChromaAndPacerAge) {
  EXPECT_EQ(queue_text({}), "[]");
  // Optionals left unset must print as None and set ones as Some, while the lifetime prints bare.
  SctpTickDiagnostic q{.sid = 1, .epoch = 2, .physical_owner = 3, .channel_id = 4, .sampled_at_us = 5};
  q.buffered_bytes = 6;
  q.declared_lifetime_ms = 7;
  EXPECT_EQ(queue_text({q}),
            "[SctpTickDiagnostic { sid: 1, epoch: 2, physical_owner: 3, channel_id: 4, sampled_at_us: 5, "
            "buffered_bytes: Some(6), declared_lifetime_ms: 7, fresh_delivery_bytesps: None, estimated_drain_ms: None, "
            "inflight_bytes: None, inflight_age_ms: None, t3_timeouts: None, fast_retrans: None, cwnd_bytes: None, "
            "ssthresh_bytes: None, rto_ms: None }]");

  const auto none = local_queue_fields(std::nullopt);
  EXPECT_FALSE(none.pending_ms || none.lifetime_ms || none.budget_ms);
  // One input budget feeds two outputs: 900 is reported whole as the lifetime but comes out as 600
  // for the budget, while the 250 below passes unchanged.
  const auto long_lived =
      local_queue_fields(media_core::ladder::LocalQueuePressure{.pending_ms = 40, .budget_ms = 900});
  EXPECT_EQ(long_lived.pending_ms, 40U);
  EXPECT_EQ(long_lived.lifetime_ms, 900U);
  EXPECT_EQ(long_lived.budget_ms, 600U);
  EXPECT_EQ(local_queue_fields(media_core::ladder::LocalQueuePressure{.pending_ms = 1, .budget_ms = 250}).budget_ms,
            250U);

  // The chroma top scales by rung over ladder top: 4,000,000 × 6,000,000 / 24,000,000 is 1,000,000
  // bit/s, or 1,000 kbit/s.
  EXPECT_EQ(chroma_kbps(false, 4'000'000, 6'000'000, 24'000'000), 0U);
  EXPECT_EQ(chroma_kbps(true, 4'000'000, 6'000'000, 24'000'000), 1'000U);
  EXPECT_EQ(chroma_kbps(true, 4'000'000, 6'000'000, 0), 24'000'000'000U);  // a top of 0 counts as 1

  EXPECT_EQ(pacer_age_ms(PacerReading{.published_us = 1'000'000}, 1'250'000), 250U);
  EXPECT_EQ(pacer_age_ms(PacerReading{.published_us = 2'000'000}, 1'250'000), 0U);  // stamped in the future
}

// The probe row's per-second columns and the tier-select row's AV1 keys:
// only keys (kinds 1 and 3) from the window's start, newest first, three at
// most.
TEST(DiagRows, RateColumnsAndTheNewestAv1Keys) {
  // Bytes in a second become kilobits: 3,000,000 × 8 / 1,000 is 24,000, and 125 bytes make exactly
  // 1.
  const std::vector<media_core::ladder::RateSecond> rates{{3'000'000, 2'000'000}, {125, 0}};
  EXPECT_EQ(kbps_list(rates, &media_core::ladder::RateSecond::offered_bytes), "[24000, 1]");
  EXPECT_EQ(kbps_list(rates, &media_core::ladder::RateSecond::delivered_bytes), "[16000, 0]");
  EXPECT_EQ(kbps_list({}, &media_core::ladder::RateSecond::offered_bytes), "[]");

  tier_select::Av1Ring ring;
  const std::pair<std::uint64_t, std::uint8_t> outputs[] = {
      {1, 1}, {10, 1}, {11, 0}, {12, 3}, {13, 2}, {14, 1}, {15, 1},
  };
  // The size grows by one per output, so each size names the output it came from.
  std::uint64_t bytes = 100;
  for (const auto& [at, kind] : outputs) ASSERT_TRUE(ring.push({.at_us = at, .bytes = bytes++, .kind = kind}));
  // Keys at 10, 12, 14 and 15 (bytes 101, 103, 105, 106); the one at 1 is
  // before the window.
  EXPECT_EQ(newest_av1_keys(ring, 10), (std::vector<std::uint64_t>{106, 105, 103}));
  EXPECT_EQ(newest_av1_keys(ring, 15), (std::vector<std::uint64_t>{106}));
  EXPECT_TRUE(newest_av1_keys(ring, 16).empty());
}

}  // namespace
}  // namespace tavric_host::link_tick
