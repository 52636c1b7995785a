/*
 * Drives the bitrate prober with hand-picked times and sizes and checks when a probe cluster
 * becomes active, when its next probe is due, and how it ends. Times are passed in as arguments,
 * so borders can be tested to the microsecond without a clock. A cluster that completes, runs late
 * or is retired shows up as a row in the transition sink that the fixture installs, and the tests
 * read the reason, id and time from there. The last test exercises that sink by itself.
 */
#include "googcc/native/src/extra/modules/pacing/bitrate_prober.h"

#include <gtest/gtest.h>

#include <memory>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/extra/modules/pacing/probe_transition_sink.h"

namespace webrtc {
namespace {

// The defaults give round figures at 1 Mbps: 2 ms is 250 bytes per probe and 15 ms is 1,875 bytes
// per cluster, with at least five probes wanted.
ProbeClusterConfig Cluster(int id, Timestamp at, DataRate rate = DataRate::BitsPerSec(1'000'000)) {
  return {.at_time = at,
          .target_data_rate = rate,
          .target_duration = TimeDelta::Millis(15),
          .min_probe_delta = TimeDelta::Millis(2),
          .target_probe_count = 5,
          .id = id};
}

// Member order matters: `prober` is built from `*trials`, and `scope` takes the address of `sink`,
// so it comes last and is destroyed first.
struct ProberFixture {
  ProberFixture() : trials(*FieldTrials::Create("")), prober(*trials), scope(&sink) {}
  std::unique_ptr<FieldTrials> trials;
  BitrateProber prober;
  tavric_googcc::probe_transitions::Sink sink;
  tavric_googcc::probe_transitions::ScopedSink scope;
};

TEST(BitrateProberTest, RecommendedSizeAndActivationByMediaPacketSize) {
  ProberFixture f;
  const Timestamp now = Timestamp::Seconds(1);
  f.prober.CreateProbeCluster(Cluster(1, now));
  EXPECT_EQ(f.prober.RecommendedMinProbeSize(), DataSize::Bytes(250));  // 1 Mbps x 2 ms
  EXPECT_FALSE(f.prober.is_probing());
  EXPECT_EQ(f.prober.NextProbeTime(now), Timestamp::PlusInfinity());
  f.prober.OnIncomingPacket(DataSize::Bytes(199));
  EXPECT_FALSE(f.prober.is_probing());
  // The activating size is the smaller of 200 bytes and the recommended 250, which is why 199
  // bytes left the prober idle just above.
  f.prober.OnIncomingPacket(DataSize::Bytes(200));  // min(200, 250)
  EXPECT_TRUE(f.prober.is_probing());
  EXPECT_EQ(f.prober.NextProbeTime(now), Timestamp::MinusInfinity());  // at once
}

TEST(BitrateProberTest, NextProbeFollowsTheBytesSentAtTheClusterRateAndCompletes) {
  ProberFixture f;
  const Timestamp t = Timestamp::Seconds(1);
  f.prober.SetAllowProbeWithoutMediaPacket(true);
  f.prober.CreateProbeCluster(Cluster(1, t));
  ASSERT_TRUE(f.prober.is_probing());
  // min bytes = 1 Mbps x 15 ms = 1,875: five 1,200-byte probes are needed for the count.
  for (int i = 0; i < 4; ++i) {
    // 1,200 bytes are 9,600 bits, or 9.6 ms at 1 Mbps, so each send here falls exactly on its due
    // time and the cluster is never late.
    ASSERT_TRUE(f.prober.CurrentCluster(t + TimeDelta::Millis(9.6 * i)));
    f.prober.ProbeSent(t + TimeDelta::Millis(9.6 * i), DataSize::Bytes(1200));
  }
  // Four probes make 4,800 bytes, which take 38.4 ms at 1 Mbps. The schedule counts from the first
  // send, not from the last one.
  EXPECT_EQ(f.prober.NextProbeTime(t), t + TimeDelta::Micros(38'400));
  f.prober.ProbeSent(t + TimeDelta::Micros(38'400), DataSize::Bytes(1200));
  EXPECT_FALSE(f.prober.is_probing());  // complete
  ASSERT_EQ(f.sink.rows.size(), 1u);
  EXPECT_EQ(f.sink.rows[0].reason, "send-complete");
  // Both goals must be met: 1,875 bytes were passed at the second probe, yet the cluster stayed
  // active until the fifth.
  EXPECT_EQ(f.sink.rows[0].sent_probes, 5);
  EXPECT_EQ(f.sink.rows[0].sent_bytes, 6000);
  // The row holds the time a further probe would have been due: 6,000 bytes at 1 Mbps take 48 ms.
  EXPECT_EQ(f.sink.rows[0].next_probe_time_us, (t + TimeDelta::Millis(48)).us());
}

TEST(BitrateProberTest, AProbeMoreThanTenMillisecondsLateAbandonsTheCluster) {
  ProberFixture f;
  const Timestamp t = Timestamp::Seconds(1);
  f.prober.SetAllowProbeWithoutMediaPacket(true);
  f.prober.CreateProbeCluster(Cluster(1, t));
  f.prober.ProbeSent(t, DataSize::Bytes(1200));                         // next at t + 9.6 ms
  EXPECT_TRUE(f.prober.CurrentCluster(t + TimeDelta::Micros(19'600)));  // exactly 10 ms late
  // The limit is 9.6 ms plus 10 ms. One microsecond beyond it the query itself drops the cluster,
  // so asking for the current cluster changes state.
  EXPECT_FALSE(f.prober.CurrentCluster(t + TimeDelta::Micros(19'601)));
  EXPECT_FALSE(f.prober.is_probing());
  ASSERT_EQ(f.sink.rows.size(), 1u);
  EXPECT_EQ(f.sink.rows[0].reason, "late-abandon");
  EXPECT_EQ(f.sink.rows[0].time_us, (t + TimeDelta::Micros(19'601)).us());
}

TEST(BitrateProberTest, AfterALateClusterTheNextOneIsServed) {
  ProberFixture f;
  const Timestamp t = Timestamp::Seconds(1);
  f.prober.SetAllowProbeWithoutMediaPacket(true);
  f.prober.CreateProbeCluster(Cluster(1, t));
  f.prober.CreateProbeCluster(Cluster(2, t));
  f.prober.ProbeSent(t, DataSize::Bytes(1200));
  // Cluster 1 was due at 9.6 ms and is 20.4 ms late here. Cluster 2 has sent nothing, so it has no
  // schedule to be late for, and the same call returns it.
  const std::optional<PacedPacketInfo> next = f.prober.CurrentCluster(t + TimeDelta::Millis(30));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->probe_cluster_id, 2);
  EXPECT_EQ(next->probe_cluster_bytes_sent, 0);
  ASSERT_EQ(f.sink.rows.size(), 1u);
  EXPECT_EQ(f.sink.rows[0].cluster_id, 1);
  EXPECT_TRUE(f.prober.is_probing());
}

TEST(BitrateProberTest, ASeventhClusterRetiresTheOldestAndStaleOnesGoToo) {
  ProberFixture f;
  const Timestamp t = Timestamp::Seconds(10);
  for (int id = 1; id <= 6; ++id) f.prober.CreateProbeCluster(Cluster(id, t));
  EXPECT_TRUE(f.sink.rows.empty());
  // Six clusters fit without a row; the seventh pushes out the one that was created first.
  f.prober.CreateProbeCluster(Cluster(7, t));
  ASSERT_EQ(f.sink.rows.size(), 1u);
  EXPECT_EQ(f.sink.rows[0].reason, "retired-on-create");
  EXPECT_EQ(f.sink.rows[0].cluster_id, 1);
  EXPECT_EQ(f.sink.rows[0].time_us, t.us());
  EXPECT_FALSE(f.prober.HasProbeCluster(1));
  EXPECT_EQ(f.prober.cluster_count(), 6u);
  // Exactly 5 s later nothing is stale; a microsecond more retires all six.
  f.prober.CreateProbeCluster(Cluster(8, t + TimeDelta::Seconds(5)));
  EXPECT_EQ(f.prober.cluster_count(), 6u);  // one retired for room only
  f.prober.CreateProbeCluster(Cluster(9, t + TimeDelta::Seconds(5) + TimeDelta::Micros(1)));
  // Of the six clusters, five still date from t and are now over 5 s old, so they go; cluster 8 is
  // one microsecond old and stays beside the new one.
  EXPECT_EQ(f.prober.cluster_count(), 2u);
  EXPECT_TRUE(f.prober.HasProbeCluster(8));
  EXPECT_TRUE(f.prober.HasProbeCluster(9));
}

TEST(BitrateProberTest, RemovingTheFrontClusterResumesTheNext) {
  ProberFixture f;
  const Timestamp t = Timestamp::Seconds(1);
  f.prober.SetAllowProbeWithoutMediaPacket(true);
  f.prober.CreateProbeCluster(Cluster(1, t));
  f.prober.CreateProbeCluster(Cluster(2, t));
  f.prober.ProbeSent(t, DataSize::Bytes(1200));
  // An unknown id returns false and leaves the active cluster alone.
  EXPECT_FALSE(f.prober.RemoveProbeCluster(5));
  EXPECT_TRUE(f.prober.RemoveProbeCluster(1));
  EXPECT_EQ(f.prober.NextProbeTime(t), Timestamp::MinusInfinity());  // cluster 2 sent nothing yet
  EXPECT_EQ(f.prober.CurrentCluster(t)->probe_cluster_id, 2);
  EXPECT_TRUE(f.prober.RemoveProbeCluster(2));
  EXPECT_FALSE(f.prober.is_probing());
}

TEST(ProbeTransitionSinkTest, KeepsEightRowsAndCountsTheRestSaturating) {
  tavric_googcc::probe_transitions::Sink sink;
  for (int i = 0; i < 10; ++i) sink.Record({.reason = "late-abandon", .cluster_id = i});
  EXPECT_EQ(sink.rows.size(), 8u);
  // `total` counts the rows that were kept, so ten records give 8 here and 2 in `dropped`.
  EXPECT_EQ(sink.total, 8u);
  EXPECT_EQ(sink.dropped, 2u);
  // Starting at the largest 32-bit value shows that one more drop leaves the counter there instead
  // of wrapping to zero.
  sink.dropped = 0xFFFFFFFFu;
  sink.Record({});
  EXPECT_EQ(sink.dropped, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace webrtc
