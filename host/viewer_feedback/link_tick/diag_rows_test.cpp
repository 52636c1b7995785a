#include "host/viewer_feedback/link_tick/diag_rows.h"

#include <gtest/gtest.h>

namespace tavric_host::link_tick {
namespace {

TEST(DiagRows, QueuesLocalQueueChromaAndPacerAge) {
  EXPECT_EQ(queue_text({}), "[]");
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
  const auto long_lived =
      local_queue_fields(media_core::ladder::LocalQueuePressure{.pending_ms = 40, .budget_ms = 900});
  EXPECT_EQ(long_lived.pending_ms, 40U);
  EXPECT_EQ(long_lived.lifetime_ms, 900U);
  EXPECT_EQ(long_lived.budget_ms, 600U);
  EXPECT_EQ(local_queue_fields(media_core::ladder::LocalQueuePressure{.pending_ms = 1, .budget_ms = 250}).budget_ms,
            250U);

  EXPECT_EQ(chroma_kbps(false, 4'000'000, 6'000'000, 24'000'000), 0U);
  EXPECT_EQ(chroma_kbps(true, 4'000'000, 6'000'000, 24'000'000), 1'000U);
  EXPECT_EQ(chroma_kbps(true, 4'000'000, 6'000'000, 0), 24'000'000'000U);  // a top of 0 counts as 1

  EXPECT_EQ(pacer_age_ms(PacerReading{.published_us = 1'000'000}, 1'250'000), 250U);
  EXPECT_EQ(pacer_age_ms(PacerReading{.published_us = 2'000'000}, 1'250'000), 0U);  // stamped in the future
}

}  // namespace
}  // namespace tavric_host::link_tick
