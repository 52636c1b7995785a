/*
 * Runs `request_actor_recovery_evidence` against a fake producer whose log records the prepare and
 * arm calls, so each case checks the returned answer together with what reached the producer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"

namespace tavric_host::feedback {
namespace {

TEST(ActorRecovery, PreparesLoudlyAttachesTheEvidenceAndArms) {
  // `arms` counts attempts: an arm the chain refuses still counts as one, while a failed
  // preparation leaves none.
  struct Case {
    std::string name;
    std::optional<KeyEvidence> evidence;
    std::size_t arms;
    bool can_prepare;
    bool arm_answer;
    bool expected;
  };
  const Case cases[] = {
      {"armed with evidence", KeyEvidence{41, 7}, 1, true, true, true},
      {"armed without evidence", std::nullopt, 1, true, true, true},
      {"the chain refuses the arm", KeyEvidence{41, 7}, 1, true, false, false},
      {"nothing to prepare: nothing armed", KeyEvidence{41, 7}, 0, false, true, false},
  };
  for (const auto& c : cases) {
    auto hub = SessionFeedback::create();
    testing::FakeKeyProducer producer;
    producer.can_prepare = c.can_prepare;
    producer.arm_answer = c.arm_answer;
    EXPECT_EQ(
        hub->actor_recovery().request_actor_recovery_evidence(3, producer, KeyframeReason::CarrierOutage, c.evidence),
        c.expected)
        << c.name;
    // The producer is asked once even when it has nothing to give, and the assertion protects the
    // indexing below.
    ASSERT_EQ(producer.log->prepared.size(), 1u) << c.name;
    EXPECT_EQ(producer.log->prepared[0].first, KeyframeReason::CarrierOutage) << c.name;
    EXPECT_TRUE(producer.log->prepared[0].second) << c.name;
    ASSERT_EQ(producer.log->armed.size(), c.arms) << c.name;
    // Without evidence the log must hold an empty optional, not a zeroed `KeyEvidence`.
    if (c.arms == 1) EXPECT_EQ(producer.log->armed[0], c.evidence) << c.name;
  }
}

}  // namespace
}  // namespace tavric_host::feedback
