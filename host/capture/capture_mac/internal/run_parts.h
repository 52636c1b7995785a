// What the steps of one zero-copy capture run share: the run's parts, the
// source one build captures, what the build's session was made with, and the
// watchdog's state that outlives a rebuild.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "host/capture/audio_source/audio_source.h"
#include "host/capture/capture_mac/av1.h"
#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/capture/capture_mac/source_admission_ports.h"
#include "host/capture/capture_mac/zero_copy_base_run.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/media/video_au/base_au.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host::capture_mac::zc_base_run::internal {

inline constexpr std::string_view kRunTarget = "tavric_host::capture_mac::zc_base_run";
inline constexpr std::uint32_t kFps = STREAM_FPS;
inline constexpr std::int32_t kMaxKeyInterval = 6000;

// What a step of a build tells the run loop to do next.
enum class Next : std::uint8_t {
  go_on,    // the build goes on with its next step
  rebuild,  // back to the top of the loop (a wait, if any, is behind)
  stop,     // the run returns
};

// What every build of one run shares.
struct RunParts {
  const platform::runtime::broadcast::Sender<video_au::BaseAu>& base_tx;
  const std::shared_ptr<chain::CaptureChain>& chain;
  const std::shared_ptr<RunTiming>& timing;
  const av1::BackendFactory& av1_backend;
  zc_sink::Producer& producer;
  std::shared_ptr<platform::mac::dispatch::Queue> queue;
  std::shared_ptr<encoder_lifecycle::BaseOutputProof> proof;
  std::shared_ptr<std::atomic<bool>> errored;
  std::uint32_t sid = 0;
  std::uint32_t display_id = 0;
  std::uint32_t base_bitrate = 0;
  bool verify = true;
  // Native source admission for the run's primary frames, asked by every
  // build's sink (one per run, so its counters and denial limiter outlive a
  // rebuild).
  std::shared_ptr<source_admission_ports::ChainAdmissionPorts> source_admission;
  // The system-audio bus the stream's audio output publishes on.
  std::shared_ptr<audio_source::AudioBus> audio_bus;
};

// The captured source of one build: its filter and geometry.
struct Source {
  chain::SourceSel sel;
  std::optional<platform::mac::screencapturekit::ContentFilter> filter;
  chain::Dims coded{0, 0};
  std::optional<std::pair<chain::Dims, std::uint32_t>> logical;
  double window_scale = 1.0;
};

// Watchdog state that outlives a rebuild: consecutive stall rebuilds with no
// callback in between, and the latch of the short deadline, which must
// survive the rebuild it causes.
struct RunWatch {
  std::uint32_t silent_rebuilds = 0;
  bool short_deadline_fired = false;
};

// What one build's session was made with, and when.
struct Built {
  std::uint64_t gen = 0;
  std::uint64_t stream = 0;
  std::uint32_t codec_gen = 0;
  bool hevc = false;
  bool ll = false;
  std::chrono::steady_clock::time_point at;
};

// A window's coded size from its frame in points and the backing scale:
// each side rounded, at least 2, capped as a display's would be.
chain::Dims window_coded(double w, double h, double scale);

}  // namespace tavric_host::capture_mac::zc_base_run::internal
