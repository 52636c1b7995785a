#include "host/chains/source/spawn_capture.h"

#include <condition_variable>
#include <mutex>

#include "host/capture/audio_source/audio_source.h"
#include "host/capture/capture_mac/av1_svt_backend.h"
#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/display.h"
#include "host/chains/chain_core/idle_follower.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/tier_select/av1_ring.h"
#include "platform/runtime/thread.h"

namespace tavric_host::source {
namespace {

namespace broadcast = platform::runtime::broadcast;

struct ZcBroadcast {
  broadcast::Sender<video_au::BaseAu> base;
  std::optional<broadcast::Sender<capture_mac::ChromaAu>> chroma;
  std::uint32_t display_id = 0;
};

// Set by a thread of the capture when it returns; nothing restarts it.
struct RunEnded {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  void mark() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  bool get() {
    std::lock_guard lock(mu);
    return ended;
  }
};

}  // namespace

// The broadcast is set at most once and never cleared: its senders keep the
// channels open.
struct ZeroCopyCapture::State {
  std::mutex start;
  std::atomic<const ZcBroadcast*> value{nullptr};
  std::unique_ptr<const ZcBroadcast> broadcast;  // set once under `start`
  std::shared_ptr<capture_mac::zc_base_run::RunTiming> timing;
  RunEnded run_ended;
  // Set when the idle watch has returned (after the run, or on a stop).
  RunEnded watch_ended;
  // The clock the idle watch looks on.
  std::shared_ptr<chain_core::WatchClock> watch_clock;
  // The ring the capture run's AV1 worker records its units in: no session
  // of a host reads this capture, so the ring is its own.
  std::shared_ptr<tier_select::Av1Ring> av1_ring = std::make_shared<tier_select::Av1Ring>();
  // The bus the stream's system audio goes onto (none: the run's own).
  std::shared_ptr<audio_source::AudioBus> audio_bus;
  // The workspace generation the primary chain's fact sink republishes.
  std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace;
  // The table the primary chain's fact sink is installed in: no host hands
  // this capture one, so the table is its own.
  std::shared_ptr<chain_facts::SinkTable> fact_sinks = std::make_shared<chain_facts::SinkTable>();
  // The capture chains the run captures on, likewise its own.
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains = capture_mac::chain::ChainRegistry::make();
};

ZeroCopyCapture::ZeroCopyCapture(std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace,
                                 std::shared_ptr<audio_source::AudioBus> audio_bus)
    : state_(std::make_shared<State>()) {
  state_->audio_bus = std::move(audio_bus);
  state_->workspace = workspace ? std::move(workspace) : std::make_shared<workspace_gen::WorkspaceGeneration>();
}

std::expected<ZcReceivers, std::string> ZeroCopyCapture::spawn(std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
                                                               bool chroma, std::optional<InputSink> input) {
  State& c = *state_;
  const ZcBroadcast* zc = c.value.load(std::memory_order_acquire);
  if (!zc) {
    // The emptiness check and the whole start are one critical section: a
    // second caller waits and then only subscribes.
    std::lock_guard lock(c.start);
    zc = c.value.load(std::memory_order_acquire);
    if (!zc) {
      const auto display = capture_mac::display::resolve_display_id();
      if (!display) return std::unexpected(std::string(NO_DISPLAY_ERROR));
      auto [base_tx, base_rx] = broadcast::channel<video_au::BaseAu>(ZC_BASE_CAPACITY);
      std::optional<broadcast::Sender<capture_mac::ChromaAu>> chroma_tx;
      if (chroma) chroma_tx.emplace(broadcast::channel<capture_mac::ChromaAu>(ZC_CHROMA_CAPACITY).first);
      const auto primary = c.chains->primary_chain();
      primary->hand_fact_sinks(c.fact_sinks);
      c.fact_sinks->install(0, std::make_shared<chain_facts::Reference>(0, c.workspace));
      auto timing = c.timing ? std::exchange(c.timing, nullptr) : capture_mac::zc_base_run::real_timing();
      platform::runtime::Thread<void> capture(
          "tavric-sck-zc-capture",
          [base_tx, chroma_tx, d = *display, base_bitrate, chroma_bitrate, timing, primary, state = state_] {
            // The AV1 rung encodes with SVT-AV1 and records in the run's AV1
            // ring.
            capture_mac::zc_base_run::run_zerocopy_base(
                base_tx, chroma_tx, d, base_bitrate, chroma_bitrate, nullptr, primary, timing,
                capture_mac::av1::svt_backend_factory(state->av1_ring), nullptr, nullptr, state->audio_bus);
            state->run_ended.mark();
          });
      if (!capture.joinable()) platform::runtime::panic("spawn sck zero-copy capture thread");
      start_idle_watch(base_tx, primary);
      c.broadcast =
          std::make_unique<const ZcBroadcast>(ZcBroadcast{std::move(base_tx), std::move(chroma_tx), *display});
      zc = c.broadcast.get();
      c.value.store(zc, std::memory_order_release);
    }
  }
  // Receivers of a run that has returned would wait for ever on a stream
  // nothing feeds; the caller hears so instead.
  if (c.run_ended.get()) return std::unexpected(std::string(CAPTURE_ENDED_ERROR));
  ZcReceivers out{zc->base.subscribe(), std::nullopt};
  if (zc->chroma) out.chroma.emplace(zc->chroma->subscribe());
  const auto primary = c.chains->primary_chain();
  // A capture idled for want of viewers resumes with this subscription, not
  // at the idle watch's next look; its rebuilt stream starts on a key. The
  // watch then sees the viewer and keeps its own account of the idle.
  primary->run_gate().set_idle(false);
  if (input) (void)input->try_send(input::ClientMessage(input::ClientMessage::SetDisplay{zc->display_id}));
  c.chains->note_real_base_subscriber(0);
  capture_mac::chain::ForcedKeyRoute route(c.chains);
  adaptive::force_zc_keyframe_why("new-subscriber", adaptive::KfTarget::stream(0), &route, primary->hints().forced_keys,
                                  nullptr, route.ring());
  return out;
}

// The receivers the base broadcast counts are the sessions' own: the channel's
// first receiver is dropped with the start. The watch ends with the run or a
// stop of the primary chain, giving back an idle it set.
void ZeroCopyCapture::start_idle_watch(const platform::runtime::broadcast::Sender<video_au::BaseAu>& base,
                                       const std::shared_ptr<capture_mac::chain::CaptureChain>& primary) {
  auto clock = state_->watch_clock ? state_->watch_clock : chain_core::real_clock();
  platform::runtime::Thread<void> watch("tavric-zc-idle", [base, primary, clock, state = state_] {
    {
      chain_core::IdleFollower idle(primary, primary->sid(), clock);
      while (!state->run_ended.get() && !primary->run_gate().should_stop()) {
        idle.follow(base.receiver_count());
        clock->sleep(chain_core::IDLE_WATCH_POLL);
      }
    }
    state->watch_ended.mark();
  });
  if (!watch.joinable()) platform::runtime::panic("spawn sck zero-copy idle watch thread");
}

const std::shared_ptr<capture_mac::chain::ChainRegistry>& ZeroCopyCapture::chains() const { return state_->chains; }

void ZeroCopyCapture::set_run_timing(std::shared_ptr<capture_mac::zc_base_run::RunTiming> timing) {
  std::lock_guard lock(state_->start);
  state_->timing = std::move(timing);
}

void ZeroCopyCapture::set_watch_clock(std::shared_ptr<chain_core::WatchClock> clock) {
  std::lock_guard lock(state_->start);
  state_->watch_clock = std::move(clock);
}

void ZeroCopyCapture::wait_capture_ended() {
  for (RunEnded* ended : {&state_->run_ended, &state_->watch_ended}) {
    std::unique_lock lock(ended->mu);
    ended->cv.wait(lock, [&] { return ended->ended; });
  }
}

std::optional<std::uint32_t> ZeroCopyCapture::started_display() const {
  const ZcBroadcast* zc = state_->value.load(std::memory_order_acquire);
  return zc ? std::optional<std::uint32_t>(zc->display_id) : std::nullopt;
}

}  // namespace tavric_host::source
