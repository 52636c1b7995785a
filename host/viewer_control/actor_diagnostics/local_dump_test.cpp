/*
 * Checks which switch values install the dump listener, and what a dump logs when the actor is
 * idle, when its request queue is full and after it has stopped. The switch test hands values
 * straight to the factory, so neither the process environment nor a real signal is involved. The
 * dump test swaps the process-wide log receiver for a recording one, takes its three dumps in a
 * fixed order and judges them only by the lines left in the log. Both run on virtual time.
 */
#include "host/viewer_control/actor_diagnostics/local_dump.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host-control/synthetic_world/clock.h"
#include "host-control/synthetic_world/synthetic.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::actor_diagnostics {
namespace {

namespace rt = platform::runtime;
namespace hc = tavric_host_control;
using tavric_host_control::synthetic_world::MonotonicClock;
using tavric_host_control::synthetic_world::SyntheticWorld;

TEST(LocalDumpSignalTest, OnlyExactlyOneInstallsTheListener) {
  // The rejected values are near misses: a leading zero, a trailing space and the word "true" must
  // all leave the listener off, without being an error.
  const std::pair<std::optional<std::string>, bool> cases[] = {{"1", true},     {std::nullopt, false}, {"", false},
                                                               {"true", false}, {"01", false},         {"1 ", false}};
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    for (const auto& [value, installed] : cases) {
      auto signal = LocalDumpSignal::from(platform::env::Value::of(value));
      EXPECT_TRUE(signal.has_value());
      if (signal) EXPECT_EQ(signal->installed(), installed) << value.value_or("<unset>");
    }
    co_return;
  }());
}

// Two requests may wait for the actor; a third at that moment is refused
// Busy at once instead of waiting. A running actor answers with its live
// document; once it has stopped, the document comes from its exit record.
TEST(LocalDumpTest, AFullObserveChannelIsRefusedBusyAndAStoppedActorStillAnswers) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info));
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto world = std::make_shared<SyntheticWorld>();
    auto actor = hc::actor_loop::spawn_host_actor(
        hc::model::host::BootFacts{std::nullopt, "Display 0", 1, false, std::nullopt},
        std::make_shared<MonotonicClock>(rt::now()), SyntheticWorld::host_ports(world));
    co_await dump_once(actor);

    std::vector<rt::oneshot::Receiver<hc::journal::dump::DumpDocument>> waiting;
    for (std::size_t i = 0; i < hc::actor_loop::kObserveChannel; ++i) {
      auto reply = rt::oneshot::channel<hc::journal::dump::DumpDocument>();
      waiting.emplace_back(std::move(reply.second));
      // Nothing in this loop awaits, so the actor gets no turn to take a request and the channel
      // is still full at the dump below.
      EXPECT_TRUE(actor.observe.try_send(hc::actor_loop::ObserveRequest{std::move(reply.first)}).has_value());
    }
    co_await dump_once(actor);
    // The requests went onto the channel directly, so the actor is woken by hand before their
    // answers are awaited.
    actor.wake->signal();
    for (auto& answer : waiting) (void)co_await answer;

    actor.lifecycle.request_shutdown();
    (void)co_await actor.wait();
    // Comes after wait() has returned, so this dump meets an actor that has already stopped.
    co_await dump_once(actor);
    (void)co_await actor.join();
  }());
  // The first and last of the three dumps; the middle one is the refusal counted next.
  EXPECT_EQ(log->count("Actor local state dump document="), 2U);
  EXPECT_EQ(log->count("Actor local state dump unavailable error=\"Actor dump refused: Busy\""), 1U);
  platform::log::testing::replace_global(nullptr, platform::log::Filter());
}

}  // namespace
}  // namespace tavric_host::actor_diagnostics
