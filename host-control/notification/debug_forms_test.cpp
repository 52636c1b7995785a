// Debug forms of every record in notification.h, value-initialised: the name
// and every field, in declaration order.
#include "host-control/notification/notification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-control/debug/print.h"
#include "host-control/debug/testing.h"

namespace tavric_host_control::notification {
namespace {

TEST(NotificationDebugFormTest, EveryRecordPrintsEachFieldOnceInOrder) {
  EXPECT_EQ(debug::testing::alternative_forms<BackendNotification>(),
            (std::vector<std::string>{
                "ChainPauseStateChanged { activity: Running }",
                "ChainKeyframeObserved { provenance: CaptureSourceGeneration(0) }",
                "ChainProducing",
                "ChainPausedProducing { secure_epoch: SecureEpoch(0) }",
                "PrimarySourceRegistered { actual: Display(0), label: \"\" }",
                "ChainTerminated { reason: CaptureFailed(\"\") }",
                "EgressLaneTerminated { reason: SourceClosed }",
                "TransportEnded",
                "SessionTaskExited",
                "NotificationSourceLost",
                "EgressObserverLost",
                "TransportObserverLost",
            }));
  EXPECT_EQ(debug::testing::alternative_forms<NotificationBinding>(),
            (std::vector<std::string>{
                "Chain { sid: StreamId(0), generation: Generation(0), lease: ChainLease(0) }",
                "Transport { session: SessionId(0) }",
                "EgressLane { session: SessionId(0), sid: StreamId(0), generation: Generation(0), lane_epoch: "
                "EgressLaneEpoch(0) }",
                "SessionTask { session: SessionId(0), task: SessionTaskLease(0) }",
            }));
  EXPECT_EQ(debug::to_string(BackendNotificationEnvelope{}),
            "BackendNotificationEnvelope { source: NotificationSourceId(0), sequence: NotificationSequence(0), "
            "binding: Chain { sid: StreamId(0), generation: Generation(0), lease: ChainLease(0) }, episode: None, "
            "event: ChainPauseStateChanged { activity: Running } }");
}

TEST(NotificationDebugFormTest, KindNamesAreTheRecordNames) {
  EXPECT_EQ(
      debug::testing::alternative_kinds<BackendNotification>([](const BackendNotification& v) { return kind_name(v); }),
      debug::testing::record_names(debug::testing::alternative_forms<BackendNotification>()));
}

}  // namespace
}  // namespace tavric_host_control::notification
