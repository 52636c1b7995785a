#include "host/lanes/lane_pump/audio_ctrl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"

namespace tavric_host::lane_pump::audio {

struct AudioCtrlTestAccess {
  static void set_generation(AudioCtrl& ctrl, std::uint64_t g) { ctrl.generation_ = g; }
};

namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;
using BoolSwitch = platform::env::Switch<bool>;

class AudioCtrlTest : public ::testing::Test {
 public:
  Instant t_ = Instant{} + 100s;
  std::shared_ptr<AudioCtrl> ctrl_ = AudioCtrl::create([this] { return t_; });
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

struct Request {
  bool enabled;
  std::uint32_t kbps;
};

TEST_F(AudioCtrlTest, RequestsChangeTheSettingsOnlyWithAgreedBitrates) {
  struct Case {
    const char* name;
    std::vector<Request> before;
    Request request;
    AudioSettings after;
    bool copy_enabled;
    std::uint32_t copy_bitrate;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"no bitrate on a fresh control", {}, {true, 0}, {1, true, 96}, true, 96, false},
      {"100 kbps is not agreed", {}, {true, 100}, {1, true, 96}, true, 96, true},
      {"off with 100 kbps", {}, {false, 100}, {2, false, 96}, false, 96, true},
      {"64 while already off", {{false, 96}}, {false, 64}, {2, false, 64}, false, 64, false},
      {"48 while on at 96", {}, {true, 48}, {2, true, 48}, true, 48, false},
      {"128 back on", {{false, 96}}, {true, 128}, {3, true, 128}, true, 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctrl = AudioCtrl::create([this] { return t_; });
    EXPECT_EQ(ctrl->settings_snapshot(), (AudioSettings{1, true, 96}));
    for (const Request& r : c.before) ctrl->apply(r.enabled, r.kbps);
    const auto warnings = log_->count("audio: rejected non-agreed bitrate request");
    ctrl->apply(c.request.enabled, c.request.kbps);
    EXPECT_EQ(ctrl->settings_snapshot(), c.after);
    EXPECT_EQ(ctrl->agreed_audio(), (native_audio::AgreedAudio{c.after.revision, c.after.enabled, c.after.bitrate}))
        << "what a native session's negotiation reads";
    EXPECT_EQ(ctrl->revision_copy(), c.after.revision);
    EXPECT_EQ(ctrl->enabled_copy(), c.copy_enabled);
    EXPECT_EQ(ctrl->bitrate_copy(), c.copy_bitrate);
    EXPECT_EQ(log_->count("audio: rejected non-agreed bitrate request kbps=100") - warnings, c.warned ? 1U : 0U);
  }
}

TEST_F(AudioCtrlTest, TheHubRunsThePublishStepUnlessAudioStaysOff) {
  BoolSwitch::ScopedOverride observed(feedback::CAPACITY_SWITCHES.mixed_audio, true);
  const auto hub = feedback::SessionFeedback::create();
  ctrl_->bind_wt_capacity(hub);
  hub->audio_capacity().set_ctrl(ctrl_);
  struct Step {
    Request request;
    bool topology_moves;  // the hub saw a change
  };
  const std::vector<Step> steps = {
      {{true, 0}, false},     // unchanged while on: through the hub, changed = false
      {{true, 64}, true},     // changed
      {{false, 0}, true},     // off
      {{false, 128}, false},  // stays off: the hub is not called
  };
  for (const Step& s : steps) {
    const auto topology = hub->audio_capacity().topology_generation();
    ctrl_->apply(s.request.enabled, s.request.kbps);
    EXPECT_EQ(hub->audio_capacity().topology_generation() != topology, s.topology_moves) << s.request.kbps;
  }
  EXPECT_EQ(ctrl_->bitrate_copy(), 128U);
  EXPECT_TRUE(hub->audio_writer().wt_capacity_audio_quiet());  // off and nothing in flight
}

TEST_F(AudioCtrlTest, OnlyTheCurrentWritersReportsReachTheHub) {
  BoolSwitch::ScopedOverride single(feedback::CAPACITY_SWITCHES.wt_single_audio_forced, true);
  const auto hub = feedback::SessionFeedback::create();
  ctrl_->bind_wt_capacity(hub);
  std::optional<WtAudioWriterGuard> first(std::in_place, ctrl_, ctrl_->start_capacity_audio_writer());
  EXPECT_EQ(first->generation(), 1U);
  WtAudioWriterGuard second(ctrl_, ctrl_->start_capacity_audio_writer());
  EXPECT_EQ(second.generation(), 2U);
  ctrl_->ready_capacity_audio_writer(1);  // superseded
  first.reset();                          // superseded: nothing happens
  EXPECT_EQ(hub->audio_capacity().writer_generations(),
            std::make_pair(std::uint64_t{2}, std::optional<std::uint64_t>{}));
  ctrl_->ready_capacity_audio_writer(2);
  EXPECT_EQ(hub->audio_capacity().writer_generations(),
            std::make_pair(std::uint64_t{2}, std::optional<std::uint64_t>{2}));
  { WtAudioWriterGuard moved(std::move(second)); }
  EXPECT_EQ(hub->audio_capacity().writer_generations(),
            std::make_pair(std::uint64_t{2}, std::optional<std::uint64_t>{}));
}

TEST_F(AudioCtrlTest, GenerationsWrapToOne) {
  AudioCtrlTestAccess::set_generation(*ctrl_, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ctrl_->start_capacity_audio_writer(), 1U);
  EXPECT_EQ(ctrl_->start_capacity_audio_writer(), 2U);
}

TEST_F(AudioCtrlTest, ALateHubLearnsTheWriterAndTheFirstBindingStays) {
  BoolSwitch::ScopedOverride single(feedback::CAPACITY_SWITCHES.wt_single_audio_forced, true);
  WtAudioWriterGuard writer(ctrl_, ctrl_->start_capacity_audio_writer());
  ctrl_->ready_capacity_audio_writer(writer.generation());
  const auto hub = feedback::SessionFeedback::create();
  const auto other = feedback::SessionFeedback::create();
  ctrl_->bind_wt_capacity(hub);
  ctrl_->bind_wt_capacity(other);
  EXPECT_EQ(hub->audio_capacity().writer_generations(),
            std::make_pair(std::uint64_t{1}, std::optional<std::uint64_t>{1}));
  EXPECT_EQ(other->audio_capacity().writer_generations(),
            std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>{}));
}

TEST_F(AudioCtrlTest, WritesInFlightCountWithoutAHubAndOffersNeedOne) {
  {
    auto w = ctrl_->wt_audio_write();
    EXPECT_EQ(ctrl_->writes_in_flight(), 1);
    EXPECT_EQ(ctrl_->wt_audio_writes(), 1U);
    EXPECT_FALSE(ctrl_->begin_capacity_audio_offer(100).has_value());
  }
  EXPECT_EQ(ctrl_->writes_in_flight(), 0);
  const auto hub = feedback::SessionFeedback::create();
  ctrl_->bind_wt_capacity(hub);
  {
    auto offer = ctrl_->begin_capacity_audio_offer(100);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(hub->audio_capacity().offers_in_flight().load(), 1U);
    offer->complete(t_);
  }
  EXPECT_EQ(hub->audio_capacity().offers_in_flight().load(), 0U);
}

}  // namespace
}  // namespace tavric_host::lane_pump::audio
