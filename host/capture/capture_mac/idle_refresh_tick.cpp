#include "host/capture/capture_mac/idle_refresh_tick.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

#include "host/capture/capture_mac/decim_stash.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/native_policy/native_policy.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

namespace env = platform::env;

constexpr std::string_view kTarget = "tavric_host::capture_mac::zc_sink";
// At most one skip line a sink in this long.
constexpr std::uint64_t kSkipLogUs = 5'000'000;
// Every refinement tick fires this long after its due time.
constexpr std::uint64_t kRefinementSlackNs = 1'000'000;
// The soft average the encode path gives a low-rate idle refresh: a session
// committed at no more than this has no low-rate wake to settle.
constexpr std::uint32_t kIdleAverageBps = 64'000;

bool on_unless_zero(const env::Value& value) {
  const auto text = value.text();
  return !text.has_value() || *text != "0";
}
constinit env::Switch<bool> g_queue_guard("TAVRIC_SCK_IDLE_QUEUE_GUARD", on_unless_zero);
bool on_when_unset_or_one(const env::Value& value) {
  const auto text = value.text();
  return !text.has_value() || *text == "1";
}
constinit env::Switch<bool> g_deferred_refinement("TAVRIC_NATIVE_DEFERRED_REFINEMENT", on_when_unset_or_one);

bool chroma_active(const ZcSink& sink) {
  return sink.chroma_subscribers && sink.chroma_subscribers->receiver_count() > 0;
}

bool same_source(const ZcSink& sink) { return sink.chain->source() == sink.base_encoder.built_source; }

}  // namespace

bool sck_idle_queue_guard_on() { return g_queue_guard.get(); }
bool native_deferred_refinement_on() { return g_deferred_refinement.get(); }
namespace testing {
bool deferred_refinement_rule(const env::Value& value) { return on_when_unset_or_one(value); }
}  // namespace testing

std::optional<std::string_view> retained_audience_refusal_reason(const chain::CaptureChain& chain,
                                                                 adaptive::HevcRegistry& hevc) {
  if (chain.hints().av1_owns_wire()) return "av1";
  const auto codec = chain.native_policy().primary_codec();
  if (!codec) return "no_native_consumer";
  const bool wants_hevc = hevc.chain_wants_hevc(chain.sid());
  const bool matches = (*codec == native_policy::NativeCodec::H264 && !wants_hevc) ||
                       (*codec == native_policy::NativeCodec::Hevc && wants_hevc);
  if (!matches) return "codec_mismatch";
  return std::nullopt;
}

std::optional<std::string_view> IdleRefresh::idle_refresh_refusal() {
  if (!sink_.chain->is_primary()) return "secondary";
  if (!sink_.is_active_source() || !same_source(sink_)) return "retired_source";
  if (sink_.base_encoder.built_source.kind == chain::SourceSel::Kind::Window) return "window";
  if (sink_.chain->game_mode()) return "game";
  if (const auto reason = retained_audience_refusal_reason(*sink_.chain, *sink_.hevc)) return reason;
  if (chroma_active(sink_)) return "chroma_active";
  if (sink_.cadence.pending_ll_vt_key.lock_or_panic("pending_ll_vt_key")->has_value()) return "vt_key_pending";
  const auto active = sink_.active_vt_session();
  {
    const auto held = sink_.cadence.held.lock_or_panic("held");
    if (held->has_value()) {
      // A held frame of another session or epoch can be neither delivered
      // nor reported lost: it never clears by itself.
      if (!active || (*held)->vt_epoch != active->second || (*held)->session != active->first)
        return "held_stale_vt_session";
      return "held";
    }
  }
  if (sink_.cadence.decim.lock_or_panic("decim")->holds()) return "stash";
  if (sink_.hooks->idle_pli_waiting(sink_)) return "idle_pli_trial";
  if (sink_.chain->h264_target_dims(sink_.cap_dims.first, sink_.cap_dims.second, sink_.built_gen) != sink_.cap_dims)
    return "adaptive_scaled";
  if (!active) return "no_vt_session";
  return std::nullopt;
}

void IdleRefresh::log_idle_refresh_skip(std::string_view reason) {
  const std::uint64_t now = media_core::frame::wallclock_us();
  std::uint64_t last = skip_log_us.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kSkipLogUs) return;
  if (!skip_log_us.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  TAVRIC_INFO(kTarget, "native idle refresh skipped", {"stream", sink_.stream_id}, {"src_gen", sink_.built_gen},
              {"reason", std::string(reason)});
}

bool IdleRefresh::refinement_source_eligible() {
  if (!native_deferred_refinement_on() || !native_idle_refresh_on() || !native_idle_average_on()) return false;
  if (!sink_.chain->is_primary() || !sink_.is_active_source() || !same_source(sink_)) return false;
  if (sink_.base_encoder.built_source.kind != chain::SourceSel::Kind::Display) return false;
  // The AV1 tier, a lost native consumer and a codec change all refuse.
  if (sink_.chain->game_mode() || retained_audience_refusal_reason(*sink_.chain, *sink_.hevc) || chroma_active(sink_))
    return false;
  if (sink_.cadence.pending_ll_vt_key.lock_or_panic("pending_ll_vt_key")->has_value()) return false;
  if (sink_.chain->request_pending() || sink_.hooks->idle_pli_waiting(sink_)) return false;
  return sink_.chain->h264_target_dims(sink_.cap_dims.first, sink_.cap_dims.second, sink_.built_gen) == sink_.cap_dims;
}

std::optional<std::pair<std::uintptr_t, std::uint64_t>> IdleRefresh::refinement_eligible() {
  if (!sink_.hooks->refinement_source_eligible(sink_)) return std::nullopt;
  return sink_.active_vt_session();
}

bool IdleRefresh::maybe_settle_real_wake(const pixels::RetainedPixelBuffer& image, std::uint64_t now_us) {
  const auto eligible = refinement_eligible();
  if (!eligible) return false;
  const encoder_lifecycle::RefinementIdentity identity{sink_.built_gen, eligible->second};
  if (sink_.base_encoder.applied_bitrate.load(std::memory_order_relaxed) <= kIdleAverageBps) return false;
  {
    const auto enc = sink_.base_encoder.enc->lock_or_panic("vt encoder mutex");
    if (!*enc || !(*enc)->is_low_latency()) return false;
  }
  if (sink_.chain->request_pending() || sink_.hooks->idle_pli_waiting(sink_)) return false;
  {
    // Only right after this build's own confirmed low-rate idle refresh.
    std::lock_guard lock(sink_.output_proof->refinement_mu);
    const auto& refinement = sink_.output_proof->refinement;
    if (refinement.window || refinement.last_idle != identity) return false;
  }
  // The parked image is plain new content: no epoch or session tag, so a
  // session replaced meanwhile still gets it rather than retiring it.
  auto parked = pixels::RetainedPixelBuffer::retain(image.as_ptr(), 0, sink_.built_gen);
  parked.sample_time = image.sample_time;
  std::pair<bool, std::uint64_t> settle;
  {
    auto stash = sink_.cadence.decim.lock_or_panic("decim");
    // Something else already owns the next slot.
    if (stash->holds() && !stash->wake_settle_active()) return false;
    settle = stash->put_wake_settle(std::move(parked), sink_.built_gen, now_us);
  }
  const auto [second, due_us] = settle;
  // The second image ships at once; the first at its bound, even when an
  // older (later) stash timer is armed: a duplicate flush is harmless.
  sink_.cadence.schedule_stash_flush(second ? now_us : due_us);
  TAVRIC_INFO(kTarget, "native first wake settled before VT submit", {"stream", sink_.stream_id},
              {"src_gen", sink_.built_gen}, {"second_tick", second}, {"due_us", due_us});
  return true;
}

void IdleRefresh::service_retained_native_recovery() {
  // Required recovery on a scaled session; the idle refresh proper serves
  // only the full-resolution one.
  if (!sink_.chain->is_primary() || !sink_.is_active_source() || !same_source(sink_) || sink_.chain->game_mode() ||
      sink_.chain->hints().av1_owns_wire())
    return;
  if (!sink_.chain->request_pending()) return;
  const auto owner = chain::recovery_owner(*sink_.chain);
  if (!owner || !owner->needs_capture()) return;
  if (sink_.cadence.held.lock_or_panic("held")->has_value()) return;
  if (sink_.cadence.decim.lock_or_panic("decim")->holds()) return;
  if (sink_.hooks->idle_pli_waiting(sink_)) return;
  if (sink_.cadence.pending_ll_vt_key.lock_or_panic("pending_ll_vt_key")->has_value()) return;
  const auto codec = sink_.chain->native_policy().primary_codec();
  if (!codec || (*codec != native_policy::NativeCodec::H264 && *codec != native_policy::NativeCodec::Hevc)) return;
  // `stage_scaled_replacement_key` stages nothing unless the chain encodes
  // at a reduced size.
  sink_.installs.stage_scaled_replacement_key(sink_.base_encoder.vt_epoch.load(std::memory_order_acquire));
}

void IdleRefresh::settle_refinement_window() {
  // A window does not outlive the session, epoch or build it was opened on.
  const auto active = refinement_eligible();
  std::lock_guard lock(sink_.output_proof->refinement_mu);
  const auto& window = sink_.output_proof->refinement.window;
  if (!window) return;
  if (!active || active->first != window->session || active->second != window->identity.epoch ||
      window->identity.gen != sink_.built_gen)
    sink_.output_proof->refinement.clear();
}

void IdleRefresh::maybe_stage_idle_refresh() {
  if (!native_idle_refresh_on()) return;
  settle_refinement_window();
  if (const auto reason = idle_refresh_refusal()) {
    log_idle_refresh_skip(*reason);
    return;
  }
  // A pending request outranks the unchanged delta.
  if (sink_.chain->request_pending()) {
    stage_idle_required_key();
    return;
  }
  {
    // The refinement clock owns unchanged refreshes while its window is open.
    std::lock_guard lock(sink_.output_proof->refinement_mu);
    if (sink_.output_proof->refinement.window) return;
  }
  stage_unchanged_idle_delta();
}

void IdleRefresh::stage_idle_required_key() {
  {
    std::lock_guard lock(sink_.output_proof->refinement_mu);
    sink_.output_proof->refinement.clear();
  }
  const auto active = sink_.active_vt_session();
  if (!active) return;
  std::uint64_t captured_us = 0;
  auto copy = sink_.base_encoder.retain_latest(sink_.built_gen, sink_.cap_dims, &captured_us);
  if (!copy) {
    log_idle_refresh_skip("key_awaits_current_image");
    return;
  }
  copy->ll_swap_epoch = active->second;
  copy->idle_source_us = captured_us;
  copy->idle_vt_session = active->first;
  const auto due = sink_.cadence.stage_retained_key(std::move(*copy), sink_.built_gen, false);
  const std::uint64_t wall = media_core::frame::wallclock_us();
  TAVRIC_INFO(kTarget, "native idle required key staged from retained source image", {"src_gen", sink_.built_gen},
              {"stream", sink_.stream_id}, {"vt_epoch", active->second},
              {"vt_session", static_cast<std::uint64_t>(active->first)},
              {"source_age_ms", (wall > captured_us ? wall - captured_us : 0) / 1000},
              {"due_us", due ? std::to_string(*due) : std::string("none")});
}

void ZcSink::stage_pending_key_from_latest() {
  if (!chain->force_kf_pending() || chain->run_gate().should_idle() || chain->hints().av1_owns_wire() ||
      !is_active_source())
    return;
  if (cadence.held.lock_or_panic("held")->has_value() || cadence.decim.lock_or_panic("decim")->holds()) return;
  // A native audience of the primary has the retained idle path's own
  // required key, tagged for its session (`maybe_stage_idle_refresh`).
  if (native_idle_refresh_on() && chain->is_primary() && !retained_audience_refusal_reason(*chain, *hevc)) return;
  auto copy = base_encoder.retain_latest(built_gen, cap_dims);
  // Before the build's first image the first capture carries the key.
  if (!copy) return;
  // A replaced session retires the copy at the flush; the key stays armed.
  copy->ll_swap_epoch = base_encoder.vt_epoch.load(std::memory_order_acquire);
  // Marked before the flush takes the request, so the watch sees one or the other.
  chain->note_key_served_without_capture();
  (void)cadence.stage_retained_key(std::move(*copy), built_gen, false);
  TAVRIC_INFO(kTarget, "pending key staged from retained source image", {"stream", stream_id}, {"src_gen", built_gen});
}

void IdleRefresh::stage_unchanged_idle_delta() {
  // Only a session whose current key the viewers hold can take a delta.
  const auto last_key = sink_.chain->keyframes().last_keyframe();
  const bool key_current = sink_.output_proof->key_fid().has_value() && last_key &&
                           last_key->src_gen == sink_.built_gen && last_key->codec &&
                           (last_key->codec->starts_with("hvc1") || last_key->codec->starts_with("avc1"));
  if (!key_current) {
    log_idle_refresh_skip("no_current_key_output");
    return;
  }
  const std::uint64_t last = sink_.cadence.last_scaled_submit_us.load(std::memory_order_relaxed);
  bool damage = false;
  {
    const auto pending = sink_.cadence.pending_damage.lock_or_panic("pending_damage");
    damage = pending->full || !pending->rects.empty();
  }
  if (last == 0 || damage) {
    log_idle_refresh_skip("no_submit_or_pending_damage");
    return;
  }
  const auto active = sink_.active_vt_session();
  if (!active) return;
  const auto observation = sink_.hooks->observe_controls(sink_.chain->sid());
  const auto interval = sink_.cadence.submit_interval_us(false);
  const std::uint64_t now = sink_.hooks->now_us();
  const bool due = now >= last && now - last >= std::max(IDLE_QUIET_US, interval.value_or(0));
  std::optional<pixels::RetainedPixelBuffer> copy;
  std::uint64_t captured_us = 0;
  if (due) copy = sink_.base_encoder.retain_latest(sink_.built_gen, sink_.cap_dims, &captured_us);
  if (!copy) {
    // Not yet due is silent.
    if (due) log_idle_refresh_skip("no_current_retained_image");
    return;
  }
  copy->ll_swap_epoch = active->second;
  copy->idle_refresh = true;
  copy->idle_source_us = captured_us;
  copy->idle_vt_session = active->first;
  // An armed timer comes back for the copy by itself.
  if (!sink_.cadence.decim.lock_or_panic("decim")->put(std::move(*copy), sink_.built_gen)) return;
  sink_.cadence.schedule_stash_flush(now);
  sink_.cadence.register_control_wait(observation);
  TAVRIC_INFO(kTarget, "native idle refresh staged", {"src_gen", sink_.built_gen}, {"stream", sink_.stream_id},
              {"vt_epoch", active->second});
}

bool IdleRefresh::idle_refresh_current(const pixels::RetainedPixelBuffer& pixels) {
  if (!pixels.idle_refresh || !native_idle_refresh_on()) return false;
  if (!sink_.is_active_source() || !same_source(sink_) || pixels.gen != sink_.built_gen) return false;
  if (sink_.chain->game_mode() || chroma_active(sink_) || sink_.chain->request_pending()) return false;
  // The AV1 tier, a lost native consumer and a codec change all refuse.
  if (retained_audience_refusal_reason(*sink_.chain, *sink_.hevc)) return false;
  if (sink_.cadence.pending_ll_vt_key.lock_or_panic("pending_ll_vt_key")->has_value()) return false;
  if (sink_.cadence.held.lock_or_panic("held")->has_value()) return false;
  if (sink_.hooks->idle_pli_waiting(sink_)) return false;
  const auto active = sink_.active_vt_session();
  if (!active || !pixels.ll_swap_epoch || *pixels.ll_swap_epoch != active->second ||
      pixels.idle_vt_session != active->first)
    return false;
  return still_newest(pixels);
}

bool IdleRefresh::idle_required_key_current(const pixels::RetainedPixelBuffer& pixels) {
  if (pixels.idle_refresh || !pixels.idle_source_us || !native_idle_refresh_on()) return false;
  if (!sink_.is_active_source() || !same_source(sink_) || pixels.gen != sink_.built_gen ||
      !sink_.chain->request_pending())
    return false;
  if (sink_.chain->game_mode() || chroma_active(sink_) || retained_audience_refusal_reason(*sink_.chain, *sink_.hevc))
    return false;
  if (sink_.cadence.pending_ll_vt_key.lock_or_panic("pending_ll_vt_key")->has_value()) return false;
  if (sink_.cadence.held.lock_or_panic("held")->has_value()) return false;
  if (sink_.hooks->idle_pli_waiting(sink_)) return false;
  const auto active = sink_.active_vt_session();
  if (!active || pixels.ll_swap_epoch != active->second || pixels.idle_vt_session != active->first) return false;
  if (pixels.dims() != sink_.cap_dims ||
      sink_.chain->h264_target_dims(sink_.cap_dims.first, sink_.cap_dims.second, sink_.built_gen) != sink_.cap_dims)
    return false;
  // A newer source image supersedes the copy; the request stays armed for it.
  return still_newest(pixels);
}

bool IdleRefresh::still_newest(const pixels::RetainedPixelBuffer& pixels) {
  if (!pixels.idle_source_us) return false;
  const auto latest = sink_.base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest");
  return *latest && (*latest)->first.as_ptr() == pixels.as_ptr() && (*latest)->first.gen == pixels.gen &&
         (*latest)->second == *pixels.idle_source_us;
}

void IdleRefresh::schedule_refinement_tick(std::uint64_t token, std::uint64_t turn, std::uint64_t due_us) {
  const std::uint64_t now = sink_.hooks->now_us();
  const std::uint64_t wait_us = due_us > now ? due_us - now : 0;
  constexpr auto kMaxNs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t wait_ns =
      wait_us > (kMaxNs - kRefinementSlackNs) / 1000 ? kMaxNs : wait_us * 1000 + kRefinementSlackNs;
  sink_.queue->after(std::chrono::nanoseconds(static_cast<std::int64_t>(wait_ns)), [weak = sink_.me, token, turn] {
    const auto live = weak.lock();
    if (!live) return;
    live->idle_maintenance();
    auto guard = live->capture_submit_guard();
    live->idle.maybe_stage_refinement(token, turn);
  });
}

void IdleRefresh::maybe_stage_refinement(std::uint64_t token, std::uint64_t turn) {
  encoder_lifecycle::RefinementWindow window;
  {
    std::lock_guard lock(sink_.output_proof->refinement_mu);
    const auto& open = sink_.output_proof->refinement.window;
    // A stale or duplicate tick ends here.
    if (!open || open->token != token || open->turn != turn || open->pending || open->remaining == 0) return;
    window = *open;
  }
  const std::uint64_t now = sink_.hooks->now_us();
  if (now < window.due_us) {
    schedule_refinement_tick(token, turn, window.due_us);
    return;
  }
  const auto clear = [this] {
    std::lock_guard lock(sink_.output_proof->refinement_mu);
    sink_.output_proof->refinement.clear();
  };
  const auto eligible = refinement_eligible();
  if (!eligible || eligible->first != window.session || eligible->second != window.identity.epoch ||
      window.identity.gen != sink_.built_gen) {
    clear();
    return;
  }
  // Real content, recovery or an outstanding output owns the next slot (and
  // may satisfy this successor instead): look again later.
  bool busy =
      sink_.cadence.held.lock_or_panic("held")->has_value() || sink_.cadence.decim.lock_or_panic("decim")->holds();
  if (!busy) {
    const auto pending = sink_.cadence.pending_damage.lock_or_panic("pending_damage");
    busy = pending->full || !pending->rects.empty();
  }
  if (busy) {
    schedule_refinement_tick(token, turn, now + encoder_lifecycle::DeferredRefinement::SPACING_US);
    return;
  }
  std::uint64_t captured_us = 0;
  auto copy = sink_.base_encoder.retain_latest(sink_.built_gen, sink_.cap_dims, &captured_us);
  if (!copy) {
    clear();
    return;
  }
  copy->idle_source_us = captured_us;
  copy->ll_swap_epoch = window.identity.epoch;
  copy->idle_refresh = true;
  copy->idle_vt_session = window.session;
  copy->refinement_token = token;
  if (!sink_.cadence.decim.lock_or_panic("decim")->put(std::move(*copy), sink_.built_gen)) return;
  sink_.cadence.schedule_stash_flush(now);
  TAVRIC_INFO(kTarget, "native deferred refinement staged", {"stream", sink_.stream_id}, {"src_gen", sink_.built_gen},
              {"token", token}, {"turn", turn}, {"remaining", static_cast<unsigned>(window.remaining)});
}

std::function<void(encoder_lifecycle::RefinementTick)> refinement_tick_scheduler(
    std::weak_ptr<ZcSink> sink, std::shared_ptr<platform::mac::dispatch::Queue> queue) {
  // Output sinks run on the encoder's thread: the tick is scheduled from the
  // capture queue, where the sink may be upgraded (and dropped) safely.
  return [sink = std::move(sink), queue = std::move(queue)](encoder_lifecycle::RefinementTick tick) {
    queue->async([sink, tick] {
      if (const auto live = sink.lock()) live->idle.schedule_refinement_tick(tick.token, tick.turn, tick.due_us);
    });
  };
}

void queue_idle_refresh_tick(ZcSink& sink) {
  if (sink.idle.tick_pending.exchange(true, std::memory_order_acq_rel)) return;
  sink.queue->async([weak = sink.me] {
    const auto live = weak.lock();
    if (!live) return;
    // Cleared before the work: a request arriving meanwhile queues the next tick.
    live->idle.tick_pending.store(false, std::memory_order_release);
    // A held final frame, a stash and a pending install come first.
    live->idle_maintenance();
    auto guard = live->capture_submit_guard();
    live->idle.service_retained_native_recovery();
    live->idle.maybe_stage_idle_refresh();
  });
}

}  // namespace tavric_host::capture_mac::zc_sink
