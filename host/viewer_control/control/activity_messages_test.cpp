/*
 * Drives the activity handlers directly, without a message loop, a real dictation worker or an
 * injector. Time comes from clocks the tests set by hand, and the sink's answers are scripted, so
 * each limit is reached exactly. Results are read from the returned flow, the queue, the recorded
 * log or the shared time slot.
 */
#include "host/viewer_control/control/activity_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::control {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using input::ClientMessage;
using M = input::ClientMessage;

ClientMessage dictation_message(std::uint32_t id) {
  return ClientMessage(M::Dictation{.id = id, .action = dictation::Action::Audio, .pcm = "AAAA"});
}

TEST(ActivityMessages, TheNinthDictationCommandToAStalledWorkerEndsTheLoop) {
  auto [tx, rx] = rt::mpsc::channel<dictation::Command>(dictation::kCommandQueue);
  ActivityMessages activity({.dictation = tx});
  // The receiver stays open but unread, so these eight commands use up the queue's whole capacity.
  for (std::uint32_t i = 0; i < 8; ++i) {
    auto m = dictation_message(i);
    EXPECT_EQ(activity.dictation(m).kind(), Flow::Kind::wait) << i << ": queued, and a turn for the worker";
  }
  auto ninth = dictation_message(8);
  const Flow f = activity.dictation(ninth);
  ASSERT_EQ(f.kind(), Flow::Kind::end);
  EXPECT_EQ(f.error().text, "dictation queue full");
  // The overflow ends the loop but leaves the earlier commands readable in the queue.
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->pcm, "AAAA");
  EXPECT_EQ(first->action, dictation::Action::Audio);
}

TEST(ActivityMessages, XrLogWritesTwentyLinesAWindowCutToSize) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  rt::Instant now{};
  ActivityMessages activity({.clock = [&] { return now; }, .cid = 9});
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "é";  // two bytes a character
  // The calls are 20 ms apart, the last at 480 ms, so all 25 fall into one window and the final
  // five are dropped.
  for (int i = 0; i < 25; ++i) {
    now = rt::Instant{} + i * 20ms;
    (void)activity.xr_log(ClientMessage(M::XrLog{std::string(50, 'k'), long_text}));
  }
  EXPECT_EQ(log->count("xrlog"), 20U);
  // The cut counts characters, not bytes: 600 of the two-byte letters make 1200 bytes.
  const std::string expected = "xrlog cid=9 k=\"" + std::string(40, 'k') + "\" d=\"" + long_text.substr(0, 1200) + "\"";
  EXPECT_EQ(log->lines().front(), expected);
  // The window opened at 0 ms, so at 1200 ms its second has passed and the count starts again.
  now = rt::Instant{} + 1200ms;
  (void)activity.xr_log(ClientMessage(M::XrLog{"a", "b"}));
  EXPECT_EQ(log->count("xrlog"), 21U) << "a new window";
  platform::log::testing::reset_global();
}

// Gives back whatever outcome the test last set and discards the message.
class ScriptedSink final : public InputSink {
 public:
  EnqueueOutcome next = EnqueueOutcome::Queued;
  EnqueueOutcome send(input::ClientMessage) override { return next; }
  EnqueueOutcome send_batch(RoutedPointerBatch) override { return next; }
};

TEST(ActivityMessages, OnlyQueuedInputMovesTheLastInputTimeForward) {
  ScriptedSink sink;
  LastPointerTarget last;
  ForwardContext forward{.sink = &sink, .targets = nullptr, .last = last, .routed = false};
  std::atomic<std::uint64_t> last_input{100};
  // Starts below the stored 100, so a plain store would move the time backwards.
  std::uint64_t wall = 50;
  ActivityMessages activity({.input = &forward, .last_input_us = &last_input, .now_us = [&] { return wall; }});
  const auto key = [] { return ClientMessage(M::Key{30, 1}); };

  auto m = key();
  (void)activity.input(m);
  EXPECT_EQ(last_input.load(), 100U) << "never backwards";
  wall = 200;
  // The clock now reads 200, but a message the sink did not queue must leave the stored time
  // alone.
  sink.next = EnqueueOutcome::Coalesced;
  m = key();
  (void)activity.input(m);
  EXPECT_EQ(last_input.load(), 100U) << "not queued";
  sink.next = EnqueueOutcome::Queued;
  m = key();
  (void)activity.input(m);
  EXPECT_EQ(last_input.load(), 200U);
}

}  // namespace
}  // namespace tavric_host::control
