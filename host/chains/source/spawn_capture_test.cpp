#include "host/chains/source/spawn_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/capture/audio_source/audio_source.h"
#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/testing/step_timing.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/chains/chain_core/idle_follower.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/screencapturekit/stream.h"

namespace tavric_host::source {
namespace {

namespace cg = platform::mac::coregraphics;
namespace sck = platform::mac::screencapturekit;
namespace mpsc = platform::runtime::mpsc;
using capture_mac::testing::StepTiming;
using capture_mac::zc_base_run::IDLE_POLL;
using capture_mac::zc_base_run::TICK;
using namespace std::chrono_literals;

std::optional<std::uint32_t> set_display_of(mpsc::Receiver<input::ClientMessage>& rx) {
  auto msg = rx.try_recv();
  if (!msg) return std::nullopt;
  const auto* set = msg->get_if<input::ClientMessage::SetDisplay>();
  return set ? std::optional<std::uint32_t>(set->id) : std::nullopt;
}

// One start: the whole life of the capture in one test.
TEST(SpawnCaptureZeroCopy, StartsOnceAndHandsOutReceiversOnEveryCall) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  cg::testing::reset();
  sck::testing::reset();
  stream_mgr::testing::reset();
  cg::testing::add_display({.id = 3, .bounds = {0, 0, 320, 180}, .pixel_width = 320, .pixel_height = 180});
  cg::testing::add_display(
      {.id = 4, .bounds = {0, 0, 256, 144}, .pixel_width = 256, .pixel_height = 144, .main = true});

  ZeroCopyCapture capture;
  // Without Screen Recording permission nothing starts, and the next call tries again.
  cg::testing::set_screen_capture_access(false);
  auto refused = capture.spawn(2'000'000, 1'000'000, false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NO_DISPLAY_ERROR);
  EXPECT_EQ(capture.started_display(), std::nullopt);
  cg::testing::set_screen_capture_access(true);

  auto step = std::make_shared<StepTiming>();
  capture.set_run_timing(std::make_shared<capture_mac::testing::FinishOnDrop>(step));
  auto primary = capture.chains()->primary_chain();
  auto [in_tx, in_rx] = mpsc::channel<input::ClientMessage>(8);
  const auto keys_before = primary->hints().forced_keys.load();

  auto first = capture.spawn(2'000'000, 1'000'000, false, in_tx);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->chroma);
  EXPECT_EQ(capture.started_display(), 4u);  // the main display
  EXPECT_EQ(set_display_of(in_rx), 4u);
  EXPECT_EQ(primary->audience(), 1);
  EXPECT_EQ(step->parked(), TICK);  // the capture thread runs its stream

  // A later call asking for chroma still gets none: only the start decides.
  primary->set_source(capture_mac::chain::SourceSel::display(3));
  auto second = capture.spawn(9'000'000, 1'000'000, true, in_tx);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->chroma);
  EXPECT_EQ(set_display_of(in_rx), 4u);  // always the display of the first start
  EXPECT_EQ(primary->audience(), 2);
  auto third = capture.spawn(9'000'000, 1'000'000, true, std::nullopt);
  ASSERT_TRUE(third);
  EXPECT_EQ(set_display_of(in_rx), std::nullopt);  // no sink, no message
  EXPECT_EQ(primary->audience(), 2);
  // Each call asks for one "new-subscriber" key (plus the source switch's).
  EXPECT_EQ(log->count("force_zc_keyframe why=\"new-subscriber\""), 3u);
  EXPECT_GE(primary->hints().forced_keys.load(), keys_before + 4);

  step->release_until(TICK);  // rebuilt onto display 3
  for (int i = 0; i < 3; ++i) sck::testing::tick();
  if (const auto sink = primary->zc_sink()) (*sink->base_encoder.enc->lock_or_panic("vt encoder mutex"))->flush();
  // Receivers see only units sent after they subscribed, and all see the same.
  std::vector<std::uint32_t> a, b, c;
  while (auto au = first->base.try_recv()) a.push_back(au->fid);
  while (auto au = second->base.try_recv()) b.push_back(au->fid);
  while (auto au = third->base.try_recv()) c.push_back(au->fid);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(stream_mgr::get(stream_mgr::StreamId::PRIMARY)->source, stream_mgr::SourceSel::display(3));

  primary->request_stop();
  for (int i = 0; i < 64 && step->parked() != std::chrono::milliseconds(0); ++i) step->release();
  capture.wait_capture_ended();
  // Receivers handed out before stay open; a call after the run ended fails
  // plainly instead of handing out a receiver nothing will ever feed, and
  // queues no display switch nor counts an audience.
  const int audience = primary->audience();
  auto late = capture.spawn(1, 1, false, in_tx);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), CAPTURE_ENDED_ERROR);
  EXPECT_EQ(set_display_of(in_rx), std::nullopt);
  EXPECT_EQ(primary->audience(), audience);
  auto left = first->base.try_recv();
  while (left || left.error().is_lagged()) left = first->base.try_recv();
  EXPECT_FALSE(left.error().is_closed());
  EXPECT_EQ(capture.started_display(), 4u);  // the cell stays set
  sck::testing::reset();
  platform::log::testing::reset_global();
}

// The capture's stream puts the Mac's sound on the bus it was given, the one
// the host's viewer sessions hear.
TEST(SpawnCaptureZeroCopy, TheStreamsSoundGoesOnTheBusTheCaptureWasGiven) {
  cg::testing::reset();
  sck::testing::reset();
  stream_mgr::testing::reset();
  cg::testing::add_display(
      {.id = 4, .bounds = {0, 0, 256, 144}, .pixel_width = 256, .pixel_height = 144, .main = true});
  const auto bus = std::make_shared<audio_source::AudioBus>(audio_source::AUDIO_BUS_CAPACITY);
  auto heard = bus->subscribe();
  ZeroCopyCapture capture(nullptr, bus);
  auto step = std::make_shared<StepTiming>();
  capture.set_run_timing(std::make_shared<capture_mac::testing::FinishOnDrop>(step));
  auto media = capture.spawn(1'000'000, 0, false, std::nullopt);
  ASSERT_TRUE(media);
  ASSERT_EQ(step->parked(), TICK);  // the stream runs
  sck::testing::pump_audio(3);
  for (int i = 0; i < 3; ++i) {
    const auto chunk = heard.try_recv();
    ASSERT_TRUE(chunk) << i;
    EXPECT_EQ(chunk->channels, 2);
    EXPECT_EQ(chunk->samples->size(), 960u);
  }
  EXPECT_FALSE(heard.try_recv());

  capture.chains()->primary_chain()->request_stop();
  for (int i = 0; i < 64 && step->parked() != std::chrono::milliseconds(0); ++i) step->release();
  capture.wait_capture_ended();
  sck::testing::reset();
}

// What the idle test's viewers do at virtual instants of the idle watch,
// and what the watch's chain gate showed at each look.
struct IdleScript {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ZcReceivers> first;                 // held from the start, dropped at 2 s
  std::optional<ZcReceivers> during_linger;         // taken at 5 s, dropped at 6 s
  std::optional<ZcReceivers> after_idle;            // taken once the capture has idled
  std::vector<std::pair<std::int64_t, bool>> idle;  // (ms, idle) at each change
  bool capture_idled = false;                       // the capture run released its stream
  std::optional<bool> idle_after_subscribe;
};

// A capture nobody watches idles once no receiver has been held for the
// linger, and not before; a receiver taken during the linger keeps it
// capturing and starts the linger over when it goes; a receiver after the
// idle resumes the capture at once, and the first unit it gets is the
// rebuilt stream's key.
TEST(SpawnCaptureZeroCopy, IdlesWithNoReceiverForTheLingerAndResumesOnAKeyForTheNext) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  cg::testing::reset();
  sck::testing::reset();
  stream_mgr::testing::reset();
  cg::testing::add_display(
      {.id = 4, .bounds = {0, 0, 256, 144}, .pixel_width = 256, .pixel_height = 144, .main = true});

  ZeroCopyCapture capture;
  auto step = std::make_shared<StepTiming>();
  capture.set_run_timing(std::make_shared<capture_mac::testing::FinishOnDrop>(step));
  auto clock = std::make_shared<chain_core::testing::VirtualClock>();
  capture.set_watch_clock(clock);
  auto primary = capture.chains()->primary_chain();
  auto script = std::make_shared<IdleScript>();
  clock->set_hook([&capture, primary, script](std::chrono::milliseconds at) {
    const std::int64_t t = at.count();
    std::unique_lock lock(script->mu);
    const bool idle = primary->run_gate().should_idle();
    if (script->idle.empty() || script->idle.back().second != idle) script->idle.emplace_back(t, idle);
    if (t >= 2000) script->first.reset();
    if (t >= 5000 && t < 6000 && !script->during_linger) {
      auto rx = capture.spawn(1'000'000, 0, false, std::nullopt);
      if (rx) script->during_linger.emplace(std::move(*rx));
    }
    if (t >= 6000) script->during_linger.reset();
    if (script->capture_idled && !script->after_idle) {
      auto rx = capture.spawn(1'000'000, 0, false, std::nullopt);
      if (rx) script->after_idle.emplace(std::move(*rx));
      script->idle_after_subscribe = primary->run_gate().should_idle();
    }
    script->cv.notify_all();
    lock.unlock();
    // Past the script, virtual time need not race the test thread.
    if (t > 60'000) std::this_thread::sleep_for(1ms);
  });
  {
    // The watch starts with the capture; no virtual time passes until the
    // first receiver is held and the capture runs its stream.
    chain_core::testing::VirtualClock::Frozen frozen(*clock);
    auto first = capture.spawn(1'000'000, 0, false, std::nullopt);
    ASSERT_TRUE(first);
    {
      std::lock_guard lock(script->mu);
      script->first.emplace(std::move(*first));
    }
    EXPECT_EQ(step->parked(), TICK);
  }

  {
    std::unique_lock lock(script->mu);
    ASSERT_TRUE(script->cv.wait_for(lock, 30s, [&] { return script->idle.size() >= 2; })) << "the capture never idled";
  }
  // The idle reaches the capture run at its next watchdog tick: stream and
  // encoder released, nothing captured.
  step->release();
  EXPECT_EQ(step->parked(), IDLE_POLL);
  EXPECT_EQ(log->count("capture idled — stream and encoder released"), 1u);
  EXPECT_EQ(sck::testing::running_streams(), 0u);
  {
    std::unique_lock lock(script->mu);
    script->capture_idled = true;
    ASSERT_TRUE(script->cv.wait_for(lock, 30s, [&] { return script->idle_after_subscribe.has_value(); }));
    ASSERT_TRUE(script->after_idle);
    EXPECT_FALSE(*script->idle_after_subscribe) << "the new receiver left the capture idle";
  }
  step->release_until(TICK);
  EXPECT_EQ(log->count("capture resumed — rebuilding the stream"), 1u);
  EXPECT_EQ(sck::testing::running_streams(), 1u);
  for (int i = 0; i < 3; ++i) sck::testing::tick();
  if (const auto sink = primary->zc_sink()) (*sink->base_encoder.enc->lock_or_panic("vt encoder mutex"))->flush();
  std::vector<video_au::BaseAu> units;
  {
    std::lock_guard lock(script->mu);
    while (auto au = script->after_idle->base.try_recv()) units.push_back(std::move(*au));
  }
  ASSERT_FALSE(units.empty());
  EXPECT_TRUE(units.front().is_key());

  primary->request_stop();
  for (int i = 0; i < 64 && step->parked() != 0ms; ++i) step->release();
  capture.wait_capture_ended();
  clock->set_hook(nullptr);
  EXPECT_FALSE(primary->run_gate().should_idle());

  // Idle only once the receiver taken during the linger had been gone for
  // the whole linger (6 s + 5 s), seen at the look after; never before.
  const std::int64_t linger = std::chrono::milliseconds(chain_core::IDLE_LINGER).count();
  const std::int64_t poll = chain_core::IDLE_WATCH_POLL.count();
  std::lock_guard lock(script->mu);
  ASSERT_GE(script->idle.size(), 2u);
  EXPECT_FALSE(script->idle[0].second);
  EXPECT_TRUE(script->idle[1].second);
  EXPECT_GT(script->idle[1].first, 6000 + linger);
  EXPECT_LE(script->idle[1].first, 6000 + linger + 2 * poll);
  ASSERT_EQ(script->idle.size(), 3u) << "the capture idled again under its new receiver";
  EXPECT_FALSE(script->idle[2].second);
  sck::testing::reset();
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::source
