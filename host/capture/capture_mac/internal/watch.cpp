/*
 * Watches one built stream, tick by tick, until it has to be rebuilt or the run must stop. Each
 * tick first handles stop, idle, codec and geometry changes, and only then compares the callback
 * count with the previous tick's to judge a stall. State local to the loop dies with the build,
 * while the stall history in `RunWatch` is carried into the next one. The order matters: the codec
 * revision is settled before the low-latency crossing compares it, and the stall latches are
 * refreshed before the stall rule reads them.
 */
#include "host/capture/capture_mac/internal/watch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "host/capture/capture_mac/chroma_settle.h"
#include "host/capture/capture_mac/diag.h"
#include "host/capture/capture_mac/display.h"
#include "host/capture/capture_mac/idle_refresh_tick.h"
#include "host/capture/capture_mac/internal/crossing.h"
#include "host/capture/capture_mac/internal/health.h"
#include "host/capture/capture_mac/rate.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/native_policy/native_policy.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::zc_base_run::internal {
namespace {

// A captured window's resize the chain acknowledged, to a size other than
// the build's.
bool acknowledged_window_resize(const RunParts& run, const Source& src, std::uint64_t built_gen) {
  const auto& chain = run.chain;
  // This wait takes the place of the sleep a display's tick has, so an acknowledged resize can be
  // acted on without a separate poll.
  const auto hint = run.timing->wait_window_resize(*chain, TICK);
  // The chain may have been stopped, idled or moved to another source during the wait. Returning
  // false then leaves the decision to the loop's own checks, which follow directly.
  if (!hint || hint->first != src.sel.id || hint->second.first == 0 || hint->second.second == 0 ||
      chain->run_gate().should_stop() || chain->run_gate().should_idle() || chain->generation() != built_gen)
    return false;
  // Sizes are compared in coded pixels, so a change lost in rounding or capping causes no rebuild:
  // at scale 2, 800.1 points still gives 1600 pixels, the same as 800.
  const auto actual = window_coded(hint->second.first, hint->second.second, src.window_scale);
  if (actual == src.coded) return false;
  const std::string actual_text = std::to_string(actual.first) + "x" + std::to_string(actual.second);
  TAVRIC_INFO(kRunTarget, "acknowledged window resize — rebuilding capture geometry", {"sid", run.sid},
              {"actual", actual_text});
  return true;
}

// A captured window whose observed size held for two ticks.
bool settled_window_size(const RunParts& run, const Source& src, std::optional<chain::Dims>& resize_candidate,
                         const display::WindowObservation& obs) {
  std::optional<chain::Dims> observed;
  // An absent window or an unusable rectangle must stay empty here, because `window_coded` would
  // turn it into a small but valid-looking size.
  if (obs.kind == display::WindowObservation::Kind::Present && std::isfinite(obs.rect.w) && std::isfinite(obs.rect.h) &&
      obs.rect.w > 0 && obs.rect.h > 0)
    observed = window_coded(obs.rect.w, obs.rect.h, src.window_scale);
  // The dereferences below rely on this returning true only when `observed` holds a size. The
  // candidate lives in the caller, so it carries over from one tick to the next.
  if (!settled_window_resize(resize_candidate, src.coded, observed)) return false;
  const std::string new_size = std::to_string(observed->first) + "x" + std::to_string(observed->second);
  TAVRIC_INFO(kRunTarget, "SCK window size settled — rebuilding capture geometry", {"sid", run.sid},
              {"old_w", src.coded.first}, {"old_h", src.coded.second}, {"new_size", new_size});
  return true;
}

// The zero-callback stall rule of one tick; true: rebuild.
bool stalled(const RunParts& run, const zc_sink::ZcSink& sink, bool window, bool window_visible, std::size_t subs,
             std::uint32_t dead_ticks, std::uint32_t threshold, RunWatch& rw) {
  const auto snap = run.producer.diag->snapshot();
  const std::uint64_t stream_callbacks = sink.callback.callbacks->load(std::memory_order_relaxed);
  // A key served from a retained image still counts: the capture owes it.
  const bool request = run.chain->capture_request_pending();
  bool rebuild = false;
  bool on_demand = false;
  if (window) {
    // A static window goes quiet legitimately, so the ordinary rule does not
    // apply; but a visible window that delivered before and now leaves a
    // key or recovery request unserved is a stream only this tick can see
    // stalled: it gets the short deadline, once per pending request.
    on_demand = request;
    // Equal entered and exited counts mean that no callback is still running; one stuck inside the
    // sink is not taken for a silent stream here.
    rebuild = window_visible && subs > 0 && request && !rw.short_deadline_fired && stream_callbacks >= 1 &&
              snap.entered <= snap.exited && dead_ticks >= diag::SHORT_DEADLINE_TICKS;
  } else {
    diag::ZeroCallbackTick t;
    t.is_display = true;
    t.subscribers = subs;
    t.dead_ticks = dead_ticks;
    t.threshold = threshold;
    t.request_pending = request;
    t.short_deadline_latch = rw.short_deadline_fired;
    t.stream_callbacks = stream_callbacks;
    t.entered = snap.entered;
    t.exited = snap.exited;
    t.heartbeat_age_ms = snap.heartbeat_age_ms;
    t.heartbeat_current_epoch = run.producer.diag->heartbeat_current_epoch();
    // Which audiences the retained idle path serves: only a refused one's
    // pending request is evidence for the short deadline.
    const auto& chain = *run.chain;
    const bool retained_path = zc_sink::sck_idle_queue_guard_on() && zc_sink::native_idle_refresh_on() &&
                               chain.is_primary() && !chain.game_mode();
    // Off the retained path `idle_refusal` stays unset, so a pending request there is not marked
    // as on demand.
    if (retained_path) {
      t.idle_refusal = zc_sink::retained_audience_refusal_reason(chain, *run.producer.hevc);
      const auto codec = chain.native_policy().primary_codec();
      t.responsive_idle_allowed =
          codec == native_policy::NativeCodec::H264 || codec == native_policy::NativeCodec::Hevc;
    }
    on_demand = request && t.idle_refusal && *t.idle_refusal != "av1";
    rebuild = diag::zc_zero_callback_rebuild(t);
  }
  if (!rebuild) return false;
  // The latch is set before the rebuild and outlives it, so the same unanswered request cannot
  // trigger the short deadline again on the new stream.
  if (on_demand) rw.short_deadline_fired = true;
  ++rw.silent_rebuilds;
  TAVRIC_WARN(kRunTarget, "SCK(zc) stream stalled (zero callbacks) — rebuilding",
              {"subscribers", static_cast<std::uint64_t>(subs)}, {"dead_ticks", dead_ticks}, {"stream", snap.stream},
              {"entered", snap.entered}, {"exited", snap.exited}, {"op", snap.step}, {"op_age_ms", snap.step_age_ms},
              {"hb_age_ms", snap.heartbeat_age_ms}, {"submits", snap.submits}, {"silent_rebuilds", rw.silent_rebuilds},
              {"verdict", diag::zc_stall_verdict(snap.entered, snap.exited, snap.heartbeat_age_ms)},
              {"on_demand", on_demand});
  // Two in a row means the previous rebuild brought no callback either, so a diagnostic sample is
  // taken from the second one on.
  if (rw.silent_rebuilds >= 2) run.producer.diag->sample_once();
  return true;
}

}  // namespace

// `built` is a private copy, updated as the codec revision and mode change, whereas `rw` is shared
// with later builds. The caller passes `resumed` when the session comes back from idle, which
// makes the first tick start from fresh stall evidence.
Next watch_stream(const RunParts& run, const Source& src, const std::shared_ptr<zc_sink::ZcSink>& sink, Built built,
                  RunWatch& rw, bool resumed) {
  const auto& chain = run.chain;
  zc_sink::Producer& producer = run.producer;
  std::optional<chain::Dims> resize_candidate;
  // The callback counter belongs to this build's sink and is counted from zero, so callbacks that
  // came before the first tick still show up in it. The produced counter belongs to the run's
  // producer and spans builds, so it needs a baseline.
  std::uint64_t last_cb = 0, last_prod = producer.base_produced->load();
  Health health;
  health.checked = producer.verify_checked->load(std::memory_order_relaxed);
  health.spurious = producer.verify_spurious->load(std::memory_order_relaxed);
  std::uint32_t dead_ticks = 0;
  // Ten ticks unless the environment says otherwise, and never below 2: a setting of 0 or 1 is
  // raised to 2.
  const std::uint32_t threshold = std::max<std::uint32_t>(display::env_u32("TAVRIC_SCK_DEAD_TICKS").value_or(10), 2);
  diag::ResumeSlate slate;
  if (resumed) slate.mark_idle();
  Crossing crossing;
  const bool window = src.sel.kind == chain::SourceSel::Kind::Window;
  for (;;) {
    if (window) {
      if (acknowledged_window_resize(run, src, built.gen)) return Next::rebuild;
    } else {
      run.timing->sleep(TICK);
    }
    if (chain->run_gate().should_stop()) {
      TAVRIC_INFO(kRunTarget, "capture chain stopping on request", {"sid", run.sid});
      return Next::stop;
    }
    if (chain->run_gate().should_idle()) return Next::rebuild;
    // The first tick of a session served again: stall evidence from before
    // the idle gap says nothing about it; the seed keeps the short deadline
    // available without reaching the ordinary threshold by itself.
    if (slate.returned()) {
      // If no callback arrives before the count further down, that same tick raises this to
      // exactly `SHORT_DEADLINE_TICKS`. Both baselines move too, so work done before the return is
      // not credited to this tick.
      dead_ticks = diag::SHORT_DEADLINE_TICKS - 1;
      last_cb = sink->callback.callbacks->load(std::memory_order_relaxed);
      last_prod = producer.base_produced->load(std::memory_order_relaxed);
      producer.diag->begin_serving_episode();
    }
    if (chain->game_mode() && rate::ll_swap_recovery_key_enabled() && chain->zc_sink() == sink) {
      sink->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest")->reset();
    }
    const std::uint32_t codec_gen = run.producer.hevc->chain_codec_gen(run.sid);
    const bool wants_hevc = run.producer.hevc->chain_wants_hevc(run.sid);
    // An empty result needs no action, true means the format changed and the session must go, and
    // false means only the revision moved.
    if (const auto format_changed = rate::codec_revision_rebuild(built.codec_gen, codec_gen, built.hevc, wants_hevc)) {
      if (*format_changed) {
        TAVRIC_INFO(kRunTarget, "base codec renegotiated — rebuilding encoder", {"now_wants_hevc", wants_hevc});
        return Next::rebuild;
      }
      // The crossing drops a finished replacement whose revision differs from the chain's, so a
      // stale value here would keep the low-latency swap from ever being installed.
      built.codec_gen = codec_gen;
      TAVRIC_INFO(kRunTarget, "base codec revision changed without format change — keeping encoder",
                  {"hevc", built.hevc});
    }
    if (cross_ll_threshold(run, sink, built, crossing, src.coded) == CrossingStep::rebuild) return Next::rebuild;
    // Upgraded in a statement of its own: the callback takes the same slot.
    if (const auto current = chain->zc_sink()) current->installs.refresh_idle_scaled_mode();
    if (run.errored->load()) {
      TAVRIC_WARN(kRunTarget, "SCK(zc) error stop — rebuilding stream");
      return Next::rebuild;
    }
    if (chain->generation() != built.gen) {
      TAVRIC_INFO(kRunTarget, "SCK(zc) source change — rebuilding stream");
      return Next::rebuild;
    }
    bool window_visible = false;
    if (window) {
      const auto obs = display::window_observe_direct(src.sel.id);
      window_visible = obs.kind == display::WindowObservation::Kind::Present;
      if (settled_window_size(run, src, resize_candidate, obs)) return Next::rebuild;
    }
    // The settle's timer normally lands it; this is the backstop.
    if (producer.chroma_settle) producer.chroma_settle->service(chain->generation(), media_core::frame::wallclock_us());
    const std::uint64_t cb_total = sink->callback.callbacks->load(std::memory_order_relaxed);
    const std::uint64_t prod_total = producer.base_produced->load(std::memory_order_relaxed);
    const std::uint64_t cb = cb_total - last_cb;
    health.callbacks += cb;
    health.produced += prod_total - last_prod;
    last_cb = cb_total;
    last_prod = prod_total;
    const std::size_t subs = run.base_tx.receiver_count();
    producer.diag->heartbeat(*run.queue);
    // A still screen has no callbacks to carry the sink's maintenance.
    if (zc_sink::native_idle_refresh_on() && chain->zc_sink() == sink) sink->schedule_idle_refresh_tick();
    // Any callback breaks the run of silent rebuilds. The short deadline is rearmed only when no
    // request is pending, so a callback alone does not rearm it.
    if (cb > 0) rw.silent_rebuilds = 0;
    if (!chain->capture_request_pending()) rw.short_deadline_fired = false;
    // Silence counts only while someone is subscribed. One callback, or a tick with no
    // subscribers, clears the count, so the threshold measures consecutive quiet ticks.
    if (subs > 0 && cb == 0) {
      if (dead_ticks < UINT32_MAX) ++dead_ticks;
      if (stalled(run, *sink, window, window_visible, subs, dead_ticks, threshold, rw)) return Next::rebuild;
    } else {
      dead_ticks = 0;
    }
    // With `kHealthEvery` at 4, every fourth tick that gets this far logs and resets the count. A
    // tick that ends in a rebuild returns earlier and logs no health line.
    if (++health.ticks >= kHealthEvery) health.log(producer, subs, built.stream);
  }
}

}  // namespace tavric_host::capture_mac::zc_base_run::internal
