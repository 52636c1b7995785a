// The body of one capture chain's capture thread: a recover loop that, on
// each pass, resolves the chain's current source, builds a VideoToolbox base
// encoder and a screen stream whose IOSurface-backed frames go straight to a
// fresh zero-copy sink on the capture queue "com.ilvex.tavric.sck.zc", starts
// the stream under an 8 s deadline, and then watches it every 500 ms. A
// watch that sees an error stop, a source switch or a settled window resize
// goes back to the top of the loop, and so does an idled chain, which then
// holds no stream and no encoder until it resumes; the run returns only when the chain is
// stopped, the primary's automatically chosen display is gone, or a
// secondary chain's window is gone. The frame id never restarts within a run.
// Once per run it starts the AV1 worker ("tavric-sck-zc-av1") and, given a
// chroma broadcast, the chroma worker ("tavric-sck-zc-chroma"); they outlive
// rebuilds and end once the chain is stopped.
//
//   std::thread([=] { zc_base_run::run_zerocopy_base(base_tx, std::nullopt, display, 8'000'000, 0, chain); });
//
// Waiting goes through `RunTiming` so tests can step the loop with a gate
// instead of sleeping. The AV1 worker encodes through the backend
// `av1_backend` makes; with none the AV1 rung turns unhealthy on its first
// frame. The run's sinks record into `tables`, the chain's tables its
// spawner keeps for the stream; a run handed none makes its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/capture/audio_source/audio_source.h"
#include "host/capture/capture_mac/av1.h"
#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/chroma_au.h"
#include "host/capture/capture_mac/diag.h"
#include "host/media/chain_api/chain_tables.h"
#include "host/media/video_au/base_au.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host_control::command {
struct OwnedNativeCaptureStartup;
}

namespace tavric_host::capture_mac::zc_base_run {

// The streams' rate: each is configured for at most one picture each
// 1/STREAM_FPS s, and its encoder is told to expect that rate.
inline constexpr std::uint32_t STREAM_FPS = 60;
inline constexpr std::chrono::milliseconds RETRY_SLEEP{2000};
inline constexpr std::chrono::milliseconds WINDOW_MISS_SLEEP{250};
inline constexpr std::chrono::milliseconds START_DEADLINE{8000};
inline constexpr std::chrono::milliseconds TICK{500};
// How often an idled chain looks for a session to come back (a resume wakes
// it at once).
inline constexpr std::chrono::milliseconds IDLE_POLL{250};
inline constexpr std::uint32_t WINDOW_MISS_LIMIT = 8;
// Start helpers left blocked in a start that never returned; beyond this many
// the run stops spawning new ones until some return.
inline constexpr std::uint32_t MAX_BLOCKED_STARTS = 4;

// One pending start of a stream, completed by its start helper.
class StartWait {
 public:
  struct Outcome {
    bool ok = false;
    std::int64_t code = 0;
    std::string text;
  };
  void complete(Outcome outcome);
  // The outcome, waiting at most `deadline`.
  std::optional<Outcome> wait_for(std::chrono::milliseconds deadline);
  std::optional<Outcome> peek();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Outcome> outcome_;
};

// How the run waits. The real one sleeps; tests gate each wait.
class RunTiming {
 public:
  virtual ~RunTiming() = default;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // One look of an idled chain for a session to come back: at most `d`. The
  // real one returns as soon as the chain resumes or stops.
  virtual void wait_idle(chain::CaptureChain& chain, std::chrono::milliseconds d) {
    (void)chain;
    sleep(d);
  }
  // A watchdog tick's wait of a window source: resize hints up to `d`.
  virtual std::optional<std::pair<std::uint32_t, chain::Dims>> wait_window_resize(chain::CaptureChain& chain,
                                                                                  std::chrono::milliseconds d) = 0;
  virtual std::optional<StartWait::Outcome> wait_start(StartWait& wait, std::chrono::milliseconds deadline) = 0;
  // Before the codec choice: the first viewer's capabilities, at most 500 ms.
  virtual void wait_first_caps(adaptive::HevcRegistry& hevc) = 0;
};

std::shared_ptr<RunTiming> real_timing();

// The tables of a run handed none (the reference capture): the chain's own
// books, the measurement pin of the environment, and a codec registry no
// session registers its viewer with, so the base codec is chosen at once.
std::shared_ptr<chain_api::ChainTables> own_run_tables();

// Two equal consecutive observations that differ from the built size settle a
// resize; no observation, or the built size, clears the candidate.
bool settled_window_resize(std::optional<chain::Dims>& candidate, chain::Dims built,
                           std::optional<chain::Dims> observed);

void run_zerocopy_base(const platform::runtime::broadcast::Sender<video_au::BaseAu>& base_tx,
                       std::optional<platform::runtime::broadcast::Sender<ChromaAu>> chroma_tx,
                       std::uint32_t display_id, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
                       const std::shared_ptr<chain::CaptureChain>& chain,
                       const std::shared_ptr<RunTiming>& timing = real_timing());
// The primary's start with a native start-up claim: only the first build
// takes it, and with configure-before-prepare on that build is prepared at
// the claim's seed rate until its reservation attaches.
void run_zerocopy_base(const platform::runtime::broadcast::Sender<video_au::BaseAu>& base_tx,
                       std::optional<platform::runtime::broadcast::Sender<ChromaAu>> chroma_tx,
                       std::uint32_t display_id, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
                       std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup> startup_claim,
                       const std::shared_ptr<chain::CaptureChain>& chain,
                       const std::shared_ptr<RunTiming>& timing = real_timing(),
                       const av1::BackendFactory& av1_backend = {},
                       std::shared_ptr<chain_api::ChainTables> tables = nullptr,
                       std::shared_ptr<diag::StallSampling> sampling = nullptr,
                       std::shared_ptr<audio_source::AudioBus> audio_bus = nullptr);

}  // namespace tavric_host::capture_mac::zc_base_run
