#include "host/assembly/host_stop/host_stop.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::host_stop {
namespace {

// The actor: its rows before and after the stop, and its reply (none: it could not be asked).
class ScriptedActor final : public ActorStopPort {
 public:
  std::vector<StreamRow> before;
  std::vector<StreamRow> after;
  std::optional<ActorStopReply> reply;
  int asked = 0;
  std::vector<StreamRow> rows() const override { return asked == 0 ? before : after; }
  std::optional<ActorStopReply> request_stop() override {
    ++asked;
    return reply;
  }
};

class HostStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : log_->events()) {
      if (e.level == platform::log::Level::warn) out.push_back(e.payload);
    }
    return out;
  }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::vector<StreamRow> rows_ = {{0, "Main"}, {3, "Left"}, {5, "Right"}};
};

TEST_F(HostStopTest, AClosedIngressStopsNothingAndNamesEveryExtraStream) {
  auto actor = std::make_shared<ScriptedActor>();
  actor->before = rows_;
  actor->after = rows_;
  HostStop stop({.actor_mode = true});
  ASSERT_TRUE(stop.install(actor));
  const StopOutcome outcome = stop.stop_extra_streams();
  EXPECT_EQ(outcome, (StopOutcome{.remaining = {"Left", "Right"}, .stopped = 0, .ok = false}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"actor Stop could not close every extra stream "
                                                 "remaining=\"[\\\"Left\\\", \\\"Right\\\"]\" stopped=0"});
  EXPECT_EQ(log_->count("host Stop ok=false stopped=0"), 1U);
}

TEST_F(HostStopTest, TheActorsReplyIsReportedByLabel) {
  struct Case {
    const char* name;
    std::vector<StreamRow> after;
    ActorStopReply reply;
    StopOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"only the primary left", {{0, "Main"}}, {2, {0}}, {.remaining = {}, .stopped = 2, .ok = true}},
      {"a stream that ended meanwhile keeps its earlier label",
       {{0, "Main"}},
       {1, {0, 5}},
       {.remaining = {"Right"}, .stopped = 1, .ok = false}},
      {"a label from after the stop wins",
       {{0, "Main"}, {5, "Right (moved)"}},
       {1, {5}},
       {.remaining = {"Right (moved)"}, .stopped = 1, .ok = false}},
      {"an id in neither list", {{0, "Main"}}, {2, {9}}, {.remaining = {"stream 9"}, .stopped = 2, .ok = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto actor = std::make_shared<ScriptedActor>();
    actor->before = rows_;
    actor->after = c.after;
    actor->reply = c.reply;
    HostStop stop({.actor_mode = true});
    ASSERT_TRUE(stop.install(actor));
    EXPECT_EQ(stop.stop_extra_streams(), c.outcome);
  }
}

TEST_F(HostStopTest, BeforeTheCapabilityTheActorModeIsNoSuccess) {
  HostStop stop({.actor_mode = true});
  EXPECT_EQ(stop.stop_extra_streams(), (StopOutcome{.remaining = {}, .stopped = 0, .ok = false}));
  EXPECT_EQ(log_->count("host Stop ok=false stopped=0 remaining=\"[]\""), 1U);
  EXPECT_TRUE(stop.extra_stream_labels().empty());
  auto first = std::make_shared<ScriptedActor>();
  EXPECT_TRUE(stop.install(first));
  EXPECT_FALSE(stop.install(std::make_shared<ScriptedActor>())) << "installed once";
}

TEST_F(HostStopTest, TheReferenceModeForwardsToTheStreamManager) {
  HostStop stop({.actor_mode = false,
                 .reference = {.stop_extra_streams = [] { return StopOutcome{.remaining = {}, .stopped = 3}; },
                               .extra_stream_labels = [] { return std::vector<std::string>{"Left"}; }}});
  EXPECT_EQ(stop.stop_extra_streams(), (StopOutcome{.remaining = {}, .stopped = 3, .ok = true}));
  EXPECT_EQ(stop.extra_stream_labels(), std::vector<std::string>{"Left"});
}

TEST(ActorLabels, StateFormsLeaveThePrimaryOut) {
  const std::vector<StreamRow> rows = {
      {0, "Main", StreamState::Starting},
      {1, "A", StreamState::Starting},
      {2, "B", StreamState::Running},
      {3, "C", StreamState::Paused, PauseReason::Minimized},
      {4, "D", StreamState::Paused, PauseReason::SecureDesktop},
      {5, "E", StreamState::NotResponding},
      {6, "F", StreamState::Stopping},
      {7, "G", StreamState::Paused, PauseReason::NotVisible},
      {8, "H", StreamState::Paused, PauseReason::CapturePaused},
  };
  EXPECT_EQ(actor_labels(rows),
            (std::vector<std::string>{"A (starting)", "B", "C (paused: minimized)", "D (paused: secure-desktop)",
                                      "E (not responding)", "F (stopping)", "G (paused: not-visible)",
                                      "H (paused: capture-paused)"}));
}

}  // namespace
}  // namespace tavric_host::host_stop
