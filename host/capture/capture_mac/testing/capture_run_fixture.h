// The capture run's test fixture: a scripted screen of two displays, the run
// on a thread of its own whose waits park until the test releases them, and
// the broadcast its units go out on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <thread>
#include <tuple>

#include "host-control/command/command.h"
#include "host/capture/capture_mac/av1.h"
#include "host/capture/capture_mac/chain_tables.h"
#include "host/capture/capture_mac/diag.h"
#include "host/capture/capture_mac/display.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/testing/step_timing.h"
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

namespace tavric_host::capture_mac::testing {

namespace sck = platform::mac::screencapturekit;
namespace cg = platform::mac::coregraphics;
namespace broadcast = platform::runtime::broadcast;
// Chains live for the process: every test takes ids nobody used before.
inline std::uint32_t fresh_sid() {
  static std::atomic<std::uint32_t> next{7000};
  return next.fetch_add(1);
}

class CaptureRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cg::testing::reset();
    sck::testing::reset();
    stream_mgr::testing::reset();
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    cg::testing::add_display({.id = 1, .bounds = {0, 0, 320, 180}, .pixel_width = 320, .pixel_height = 180});
    cg::testing::add_display({.id = 2, .bounds = {320, 0, 256, 144}, .pixel_width = 256, .pixel_height = 144});
    auto [tx, rx] = broadcast::channel<video_au::BaseAu>(256);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
    rx2_.emplace(tx_->subscribe());
  }
  void TearDown() override {
    if (run_.joinable()) {
      chain_->request_stop();
      for (int i = 0; i < 64 && !finished_.load(); ++i) timing_->release();
      run_.join();
    }
    sck::testing::reset();
    cg::testing::reset();
    platform::log::testing::reset_global();
  }

  void start(std::shared_ptr<chain::CaptureChain> chain, std::uint32_t display = 1,
             const std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup>& claim = nullptr,
             av1::BackendFactory av1_backend = {}) {
    chain_ = std::move(chain);
    // The run's tables, made whole as a run given none makes its own, with
    // the fixture's HEVC registry and chroma offers.
    auto tables = make_chain_tables();
    tables->hevc = hevc_;
    tables->chroma_offers = offers_;
    run_ = std::thread([this, display, claim, av1_backend = std::move(av1_backend), tables = std::move(tables)] {
      zc_base_run::run_zerocopy_base(*tx_, chroma_tx_, display, 2'000'000, 1'000'000, claim, chain_, timing_,
                                     av1_backend, tables, sampling_);
      finished_ = true;
      timing_->finish();
    });
  }

  // The primary chain (whose audience the retained idle path refuses without a
  // native consumer) past the tick that counted its first two frames, then
  // asked for a key, as the lane gate asks for a joining viewer.
  void start_primary_asking_a_key() {
    start(std::make_shared<chain::CaptureChain>(0), 1);
    ASSERT_EQ(timing_->parked(), zc_base_run::TICK);
    ASSERT_EQ(frames(2).size(), 2u);
    timing_->release();  // the tick that counts them
    ASSERT_EQ(timing_->parked(), zc_base_run::TICK);
    chain_->arm_force_kf();
  }

  // Frames through the stream, then every output of the current encoder.
  // Each frame is encoded before the next tick, as at a real frame rate: the
  // screen drops a frame while its whole queue is still held downstream.
  std::vector<video_au::BaseAu> frames(int n) {
    for (int i = 0; i < n; ++i) {
      sck::testing::tick();
      if (const auto sink = chain_->zc_sink()) {
        auto enc = sink->base_encoder.enc->lock_or_panic("vt encoder mutex");
        if (*enc) (*enc)->flush();
      }
    }
    std::vector<video_au::BaseAu> out;
    while (auto au = rx_->try_recv()) out.push_back(std::move(*au));
    while (auto au = rx2_->try_recv()) second_.push_back(std::move(*au));
    return out;
  }

  std::shared_ptr<StepTiming> timing_ = std::make_shared<StepTiming>();
  // The run's stall sampling.
  std::shared_ptr<diag::StallSampling> sampling_ = std::make_shared<diag::StallSampling>();
  // The HEVC viewers and codec decision the run follows.
  std::shared_ptr<adaptive::HevcRegistry> hevc_ =
      std::make_shared<adaptive::HevcRegistry>(adaptive::hevc_enabled(), nullptr);
  // The host's chroma offers the run's tables carry.
  std::shared_ptr<adaptive::ChromaOfferRegistry> offers_ = std::make_shared<adaptive::ChromaOfferRegistry>();
  std::shared_ptr<chain::CaptureChain> chain_;
  std::optional<broadcast::Sender<video_au::BaseAu>> tx_;
  std::optional<broadcast::Sender<ChromaAu>> chroma_tx_;
  std::optional<broadcast::Receiver<video_au::BaseAu>> rx_;
  std::optional<broadcast::Receiver<video_au::BaseAu>> rx2_;
  std::vector<video_au::BaseAu> second_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::thread run_;
  std::atomic<bool> finished_{false};
};

inline std::string line_with(const platform::log::testing::RecordingReceiver& log, std::string_view text) {
  const auto lines = log.lines();
  const auto it = std::find_if(lines.rbegin(), lines.rend(), [&](const auto& l) { return l.find(text) != l.npos; });
  return it == lines.rend() ? std::string() : *it;
}

inline bool watch_eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

inline constexpr std::string_view kStalled = "SCK(zc) stream stalled (zero callbacks) — rebuilding";
inline constexpr std::string_view kBuilt = "SCK(zc) stream built";

}  // namespace tavric_host::capture_mac::testing
