#include "host/lanes/stream_supervisor/unsupervised_finish.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/lanes/stream_supervisor/testing/stubborn_child.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using lane_pump::audio::AudioEnd;
using link_tick::EstimatorEnd;

rt::Task<AudioEnd> audio_now(AudioEnd end) { co_return end; }

TEST(UnsupervisedFinishTest, ThePumpsErrorThenTheChildrensThenALateLatchedFailureDecide) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
    const char* name;
    bool pump_fails;
    bool wedged_estimator;
    std::optional<AudioEnd> audio;
    std::optional<std::string> latched;
    std::optional<std::string> error;  // a prefix of the session's error; none: success
    std::size_t parked;
    rt::Duration took;
  };
  const std::string kLate = "a transport-class lane failure was latched but lost the terminal race: ";
  const Case cases[] = {
      {"nothing wrong, no children", false, false, std::nullopt, std::nullopt, std::nullopt, 0, 0s},
      {"a latched failure after a clean pump", false, false, AudioEnd::source_closed(), "lane reset",
       kLate + "video lane failed: lane reset", 0, 0s},
      {"the pump's error wins", true, true, AudioEnd::lane_failed("audio lane broke"), "lane reset", "pump broke", 1,
       2s},
      {"a wedged estimator is parked and fails the session", false, true, std::nullopt, std::nullopt, "", 1, 2s},
      {"a failed audio lane", false, false, AudioEnd::lane_failed("audio lane broke"), "lane reset", "audio lane broke",
       0, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case* c) -> rt::Task<void> {
      LaneReaper reaper;
      lane_pump::lane_gate::LaneFailure failure;
      if (c->latched) failure.fail("video", *c->latched);
      std::optional<ChildHandle<EstimatorEnd>> estimator;
      if (c->wedged_estimator) {
        estimator = ChildHandle<EstimatorEnd>(std::make_shared<testing::StubbornChild<EstimatorEnd>>(2));
      }
      std::optional<ChildHandle<AudioEnd>> audio;
      if (c->audio) audio = ChildHandle<AudioEnd>(rt::spawn(audio_now(*c->audio)));
      co_await rt::sleep(1ms);  // the audio child has finished
      Result pump = c->pump_fails ? Result(fail("pump broke")) : Result{};
      const rt::Instant start = rt::now();
      auto finishing =
          finish_unsupervised_pump(std::move(pump), std::move(estimator), std::move(audio), failure, reaper);
      const Result r = co_await std::move(finishing);
      EXPECT_EQ(rt::now() - start, c->took);
      EXPECT_EQ(reaper.parked_len(), c->parked);
      EXPECT_EQ(r.has_value(), !c->error.has_value());
      if (!r && c->error) EXPECT_TRUE(r.error().text.starts_with(*c->error)) << r.error().text;
    }(&c));
    EXPECT_EQ(log->count("unsupervised pump children joined"), 1u);
    platform::log::testing::reset_global();
  }
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
