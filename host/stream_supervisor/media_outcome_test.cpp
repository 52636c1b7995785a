#include "host/stream_supervisor/media_outcome.h"

#include <gtest/gtest.h>

#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::stream_supervisor {
namespace {

using pump_b3::audio::AudioEnd;
using pump_b3::link_tick::EstimatorEnd;

class FoldTest : public ::testing::Test {
 public:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

std::string folded(const Result& r) { return r ? "ok" : r.error().text; }

TEST_F(FoldTest, OnlyAFailedLaneAPanicOrAWedgedTaskMakeTheAudioFailTheSession) {
  using O = ChildOutcome<AudioEnd>;
  struct Case {
    O outcome;
    std::string result;
    std::size_t info_lines;
  };
  const Case cases[] = {
      {O::not_run(), "ok", 0},
      {O::consumed(), "ok", 0},
      {O::cancelled(), "ok", 0},
      {O::completed(AudioEnd::source_closed()), "ok", 1},
      {O::completed(AudioEnd::not_served()), "ok", 1},
      {O::completed(AudioEnd::lane_failed("audio lane failed: reset")), "audio lane failed: reset", 0},
      {O::panicked("index out of range"), "the session's audio task did not complete normally: index out of range", 0},
      {O::wedged(),
       "the session's audio task did not stop within the teardown bound; its handle is parked for the "
       "post-carrier-close reap",
       0},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(folded(fold_audio_end(c.outcome)), c.result);
    EXPECT_EQ(log_->count("session audio singleton ended — video is unaffected"), c.info_lines) << c.result;
    TearDown();
  }
  SetUp();
  (void)fold_audio_end(O::completed(AudioEnd::not_served()));
  EXPECT_EQ(log_->lines(),
            std::vector<std::string>{"session audio singleton ended — video is unaffected end=\"NotServed\""});
}

TEST_F(FoldTest, TheEstimatorReapingTheSessionIsNoErrorAtTeardown) {
  using O = ChildOutcome<EstimatorEnd>;
  const std::pair<O, std::string> cases[] = {
      {O::not_run(), "ok"},
      {O::cancelled(), "ok"},
      {O::completed(EstimatorEnd{"link-dead"}), "ok"},
      {O::panicked("boom"),
       "the session's link estimator did not complete normally (boom) — the session can no longer measure its link "
       "or constrain any chain"},
      {O::wedged(),
       "the session's link estimator did not stop within the teardown bound; its handle is parked for the "
       "post-carrier-close reap"},
  };
  for (const auto& [outcome, result] : cases) EXPECT_EQ(folded(fold_estimator_end(outcome)), result);
  EXPECT_EQ(log_->count("the link estimator reaped this session (observed at teardown) why=\"link-dead\""), 1u);
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
