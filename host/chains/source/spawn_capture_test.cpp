#include "host/chains/source/spawn_capture.h"

#include <gtest/gtest.h>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/testing/step_timing.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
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
using capture_mac::zc_base_run::TICK;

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

}  // namespace
}  // namespace tavric_host::source
