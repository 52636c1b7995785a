/*
 * Checks which parts an environment ends up with and how long it keeps them alive. Ownership is
 * observed through a trials class that bumps a counter in its destructor, while clock identity is
 * checked by address.
 */
#include "googcc/native/src/api/environment/environment_factory.h"

#include <gtest/gtest.h>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/api/rtc_event_log/bwe_events.h"
#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/api/task_queue/task_queue_factory.h"
#include "googcc/native/src/rtc_base/clock.h"

namespace webrtc {
namespace {

// Counts destructions so the test can see who owns what.
class TrackedTrials final : public FieldTrialsRegistry {
 public:
  explicit TrackedTrials(int* destroyed) : destroyed_(destroyed) {}
  ~TrackedTrials() override { ++*destroyed_; }
  // A copy shares the same counter, so its destruction would be counted too.
  std::unique_ptr<FieldTrialsView> CreateCopy() const override { return std::make_unique<TrackedTrials>(destroyed_); }

 private:
  std::string GetValue(std::string_view key) const override { return key == "K" ? "V" : ""; }
  int* destroyed_;
};

TEST(EnvironmentFactoryTest, DefaultsFillWhatIsMissing) {
  const Environment env = EnvironmentFactory().Create();
  // No trials were given, so this reads the process-wide string, which is expected to be unset.
  EXPECT_EQ(env.field_trials().Lookup("WebRTC-Bwe-LossBasedBweV2"), "");
  EXPECT_EQ(&env.clock(), Clock::GetRealTimeClock());
  // The default event log accepts and drops events.
  env.event_log().Log(std::make_unique<RtcEventAlrState>(true));
  EXPECT_FALSE(env.event_log().StartLogging(nullptr, 0));
  auto queue = env.task_queue_factory().CreateTaskQueue("googcc-test", TaskQueueFactory::Priority::kNormal);
  EXPECT_NE(queue, nullptr);
}

TEST(EnvironmentFactoryTest, OwnedTrialsLiveAsLongAsTheLastEnvironment) {
  int destroyed = 0;
  // The clock and the log are passed as plain pointers and are not owned. They are declared before
  // the environments, so they outlive them.
  SimulatedClock clock(Timestamp::Seconds(10));
  RtcEventLogNull log;
  std::optional<Environment> copy;
  {
    const Environment env = CreateEnvironment(std::make_unique<TrackedTrials>(&destroyed), &clock, &log);
    EXPECT_EQ(env.field_trials().Lookup("K"), "V");
    EXPECT_EQ(&env.clock(), &clock);
    EXPECT_EQ(&env.event_log(), &log);
    // The copy shares the ownership chain; when env goes at the end of the block, the trials must
    // survive.
    copy.emplace(env);
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(copy->clock().CurrentTime(), Timestamp::Seconds(10));
  copy.reset();
  // Exactly one destruction: the trials were moved into the environment, never duplicated, and
  // went with the last holder.
  EXPECT_EQ(destroyed, 1);
}

TEST(EnvironmentFactoryTest, NullObjectsAreIgnored) {
  EnvironmentFactory factory;
  // The typed nulls pick the overload; a bare nullptr would be ambiguous. This one takes the
  // owning path, the next the non-owning path.
  factory.Set(std::unique_ptr<const FieldTrialsView>());
  factory.Set(static_cast<Clock*>(nullptr));
  const Environment env = factory.Create();
  EXPECT_EQ(&env.clock(), Clock::GetRealTimeClock());
}

}  // namespace
}  // namespace webrtc
