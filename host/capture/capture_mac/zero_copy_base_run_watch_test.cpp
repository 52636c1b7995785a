// The capture run's watch: a stream gone silent with viewers watching is
// rebuilt at the threshold, a key request left waiting on a silent stream
// shortens the deadline, and a still screen keys a joining viewer from its
// newest image without hiding a stall.
#include "host/capture/capture_mac/zero_copy_base_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <thread>
#include <tuple>

#include "host-control/command/command.h"
#include "host/capture/capture_mac/av1.h"
#include "host/capture/capture_mac/diag.h"
#include "host/capture/capture_mac/display.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/testing/capture_run_fixture.h"
#include "host/capture/capture_mac/testing/step_timing.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/switches.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/mac/videotoolbox/session.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::capture_mac::zc_base_run {
namespace {

using capture_mac::testing::test_chains;

namespace sck = platform::mac::screencapturekit;
namespace cg = platform::mac::coregraphics;
namespace broadcast = platform::runtime::broadcast;
using namespace std::chrono_literals;
using testing::CaptureRunTest;
using testing::fresh_sid;
using testing::kBuilt;
using testing::kStalled;
using testing::line_with;
using testing::watch_eventually;

// A display stream that goes silent with viewers watching is rebuilt at the
// threshold ("1" reads as 2); the second rebuild in a row with no callback
// in between takes the one-shot process sample, and a stream that delivers
// is never touched.
TEST_F(CaptureRunTest, SilentDisplayStreamRebuildsAtTheThresholdAndSamplesTheSecondRebuild) {
  platform::env::ScopedVar dead("TAVRIC_SCK_DEAD_TICKS", "1");
  sampling_->set_program("/bin/true");
  start(test_chains()->chain(fresh_sid()), 1);
  ASSERT_EQ(timing_->parked(), TICK);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(frames(1).size(), 1u);
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
  }
  EXPECT_EQ(log_->count(kStalled), 0u);
  const std::uint64_t samples = sampling_->started();

  timing_->release();  // silent tick 1
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count(kStalled), 0u);
  timing_->release();  // silent tick 2: the threshold
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count(kStalled), 1u);
  EXPECT_EQ(log_->count(kBuilt), 2u);
  EXPECT_EQ(sampling_->started(), samples);
  const auto lines = log_->lines();
  const auto line = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find(kStalled) != std::string::npos; });
  ASSERT_NE(line, lines.end());
  EXPECT_NE(line->find("silent_rebuilds=1"), std::string::npos) << *line;
  EXPECT_NE(line->find("verdict="), std::string::npos) << *line;

  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  timing_->release();  // the rebuilt stream stays silent too
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count(kStalled), 2u);
  EXPECT_EQ(log_->count(kBuilt), 3u);
  EXPECT_EQ(sampling_->started(), samples + 1);

  // The stream that delivers goes on being watched and is left alone.
  const auto after = frames(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.front().is_key());
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count(kStalled), 2u);
}

// With nobody watching, silence is not a stall.
TEST_F(CaptureRunTest, SilenceWithoutSubscribersNeverRebuilds) {
  platform::env::ScopedVar dead("TAVRIC_SCK_DEAD_TICKS", "2");
  rx_.reset();
  rx2_.reset();
  start(test_chains()->chain(fresh_sid()), 1);
  ASSERT_EQ(timing_->parked(), TICK);
  for (int i = 0; i < 6; ++i) {
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
  }
  EXPECT_EQ(log_->count(kStalled), 0u);
  EXPECT_EQ(log_->count(kBuilt), 1u);
}

// The first tick of a session served again starts with one dead tick: a
// silent return reaches the threshold of 2 on that tick, where a fresh
// build needs two.
TEST_F(CaptureRunTest, FirstTickAfterIdleSeedsOneDeadTick) {
  platform::env::ScopedVar dead("TAVRIC_SCK_DEAD_TICKS", "2");
  start(test_chains()->chain(fresh_sid()), 1);
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(frames(1).size(), 1u);
  chain_->run_gate().set_idle(true);
  timing_->release();
  ASSERT_EQ(timing_->parked(), IDLE_POLL);
  chain_->run_gate().set_idle(false);
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count(kBuilt), 2u);
  timing_->release();  // the first serving tick, silent
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count(kStalled), 1u);
}

// The primary's audience the retained idle path cannot serve (no native
// consumer): its pending key request on a silent display is evidence, so the
// stream is rebuilt on the second silent tick, once for that request, long
// before the ordinary threshold.
TEST_F(CaptureRunTest, APendingKeyOfARefusedAudienceRebuildsOnTheShortDeadline) {
  ASSERT_NO_FATAL_FAILURE(start_primary_asking_a_key());
  timing_->release();  // silent tick 1
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count(kStalled), 0u);
  timing_->release();  // silent tick 2: the short deadline
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(log_->count(kStalled), 1u);
  EXPECT_NE(line_with(*log_, kStalled).find("on_demand=true"), std::string::npos) << line_with(*log_, kStalled);
  EXPECT_EQ(log_->count(kBuilt), 2u);
  // The rebuilt stream's next tick queues an idle-refresh tick for its sink;
  // once the capture queue has run it, the refusal is on record.
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  const auto sink = chain_->zc_sink();
  ASSERT_TRUE(sink);
  platform::mac::dispatch::testing::drain(*sink->queue);
  const auto lines = log_->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("native idle refresh skipped") && l.find("reason=\"no_native_consumer\"") != l.npos;
  }));
}

// What the encoder gave out since the last call, once the capture queue ran
// what was waiting on it.
std::vector<video_au::BaseAu> settled_units(const chain::CaptureChain& chain,
                                            broadcast::Receiver<video_au::BaseAu>& rx) {
  if (const auto sink = chain.zc_sink()) {
    platform::mac::dispatch::testing::drain(*sink->queue);
    auto enc = sink->base_encoder.enc->lock_or_panic("vt encoder mutex");
    if (*enc) (*enc)->flush();
  }
  std::vector<video_au::BaseAu> out;
  while (auto au = rx.try_recv()) out.push_back(std::move(*au));
  return out;
}

// A viewer joining a running chain whose screen stays still (no capture
// callback at all) is keyed from the newest image the stream delivered,
// without waiting for a rebuild; each join costs one key and nothing follows
// it while the screen stays still.
TEST_F(CaptureRunTest, AJoinOnAStillScreenGetsOneKeyFromTheNewestImage) {
  start(test_chains()->chain(fresh_sid()), 1);
  ASSERT_EQ(timing_->parked(), TICK);
  const auto first = frames(2);
  ASSERT_EQ(first.size(), 2u);
  std::uint32_t last_fid = first.back().fid;
  for (int join = 0; join < 2; ++join) {
    SCOPED_TRACE(join);
    auto joiner = tx_->subscribe();
    chain_->arm_force_kf();  // what the lane gate asks for a joining viewer
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
    std::vector<video_au::BaseAu> got;
    ASSERT_TRUE(watch_eventually([&] {
      for (auto& au : settled_units(*chain_, joiner)) got.push_back(std::move(au));
      return !got.empty();
    }));
    for (int i = 0; i < 3; ++i) {
      timing_->release();
      ASSERT_EQ(timing_->parked(), TICK);
      for (auto& au : settled_units(*chain_, joiner)) got.push_back(std::move(au));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got.front().is_key());
    EXPECT_GT(got.front().fid, last_fid);
    EXPECT_EQ(got.front().src_gen, first.front().src_gen);
    last_fid = got.front().fid;
  }
  EXPECT_EQ(log_->count("pending key staged from retained source image"), 2u);
  EXPECT_EQ(log_->count(kBuilt), 1u);
  EXPECT_EQ(log_->count(kStalled), 0u);
}

// A key served from the retained image leaves the stall evidence in place:
// the refused audience's silent stream is still rebuilt on the short
// deadline, as if the request were still waiting for a capture.
TEST_F(CaptureRunTest, AKeyServedFromTheRetainedImageKeepsTheShortDeadline) {
  ASSERT_NO_FATAL_FAILURE(start_primary_asking_a_key());
  timing_->release();  // silent tick 1: the viewer is keyed from the newest image
  ASSERT_EQ(timing_->parked(), TICK);
  std::vector<video_au::BaseAu> got;
  ASSERT_TRUE(watch_eventually([&] {
    for (auto& au : settled_units(*chain_, *rx_)) got.push_back(std::move(au));
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.front().is_key());
  EXPECT_FALSE(chain_->force_kf_pending());
  EXPECT_TRUE(chain_->capture_request_pending());
  timing_->release();  // silent tick 2: the short deadline
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(log_->count(kStalled), 1u);
  EXPECT_NE(line_with(*log_, kStalled).find("on_demand=true"), std::string::npos) << line_with(*log_, kStalled);
  EXPECT_EQ(log_->count(kBuilt), 2u);
  // The rebuilt stream's first capture settles the debt; once for the request.
  frames(1);
  EXPECT_FALSE(chain_->capture_request_pending());
  for (int i = 0; i < 3; ++i) {
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
  }
  EXPECT_EQ(log_->count(kStalled), 1u);
}

// With a native H.264 consumer the retained idle path serves the primary: a
// key request on a still display is answered from the newest retained image
// by the idle-refresh tick (a key unit with no new capture), and the quiet
// stream is never rebuilt however long it stays silent.
TEST_F(CaptureRunTest, AStillPrimaryAnswersAKeyFromItsRetainedImageWithoutARebuild) {
  auto policy = std::make_shared<native_policy::testing::FakeNativePolicy>();
  policy->codec = native_policy::NativeCodec::H264;
  start(std::make_shared<chain::CaptureChain>(0, chain::ChainOptions{.native_policy = native_policy::Policy(policy)}),
        1);
  ASSERT_EQ(timing_->parked(), TICK);
  const auto first = frames(2);
  ASSERT_EQ(first.size(), 2u);
  chain_->arm_force_kf();
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  std::optional<video_au::BaseAu> key;
  ASSERT_TRUE(watch_eventually([&] {
    if (const auto sink = chain_->zc_sink()) {
      auto enc = sink->base_encoder.enc->lock_or_panic("vt encoder mutex");
      if (*enc) (*enc)->flush();
    }
    while (auto au = rx_->try_recv()) {
      if (au->is_key()) key = std::move(*au);
    }
    return key.has_value();
  }));
  EXPECT_GT(key->fid, first.back().fid);
  EXPECT_FALSE(chain_->request_pending());
  EXPECT_EQ(log_->count("native idle required key staged from retained source image"), 1u);
  for (int i = 0; i < 12; ++i) {
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
  }
  EXPECT_EQ(log_->count(kStalled), 0u);
  EXPECT_EQ(log_->count(kBuilt), 1u);
}

// Every serving tick queues one idle-refresh tick on the capture queue; a
// queue still busy with the last one gets no second, and the tick clears the
// mark when it runs.
TEST_F(CaptureRunTest, ServingTicksQueueOneIdleRefreshTickAtATime) {
  start(test_chains()->chain(fresh_sid()), 1);
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(frames(1).size(), 1u);
  const auto sink = chain_->zc_sink();
  ASSERT_TRUE(sink);
  EXPECT_FALSE(sink->idle.tick_pending.load());
  auto held = platform::mac::dispatch::testing::block(*sink->queue);
  held.wait_entered();
  for (int i = 0; i < 3; ++i) {
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
    EXPECT_TRUE(sink->idle.tick_pending.load()) << i;
  }
  held.release();
  platform::mac::dispatch::testing::drain(*sink->queue);
  EXPECT_FALSE(sink->idle.tick_pending.load());
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  platform::mac::dispatch::testing::drain(*sink->queue);
  EXPECT_FALSE(sink->idle.tick_pending.load()) << "the next tick ran as well";
  EXPECT_EQ(log_->count(kBuilt), 1u);
}

// Window sources: a quiet window is healthy, so silence alone never
// rebuilds it; a visible window that leaves a key request unserved gets the
// short deadline, once per request.
TEST_F(CaptureRunTest, SilentVisibleWindowWithAPendingKeyRebuildsOncePerRequest) {
  const auto w = cg::testing::add_window({.owner_pid = 9, .owner_name = "Editor", .bounds = {10, 10, 200, 100}});
  auto chain = test_chains()->chain(fresh_sid());
  chain->init_source(chain::SourceSel::window(w));
  start(chain, 1);
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(frames(2).size(), 2u);
  for (int i = 0; i < 12; ++i) {
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
  }
  EXPECT_EQ(log_->count(kStalled), 0u);

  // The window has been silent for longer than the short deadline: the
  // first tick that sees the request rebuilds.
  chain_->arm_force_kf();
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count(kStalled), 1u);
  EXPECT_EQ(log_->count(kBuilt), 2u);
  // The same request still pending: the rebuilt stream is not rebuilt again.
  for (int i = 0; i < 6; ++i) {
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
  }
  EXPECT_EQ(log_->count(kStalled), 1u);
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_base_run
