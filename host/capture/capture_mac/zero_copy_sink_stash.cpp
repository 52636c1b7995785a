// The sink's frames that did not go to the encoder when they arrived (the
// decimation stash) and the frame last submitted until its output confirms it
// (the held frame). Frames are dropped before quality is, never the final
// frame of a burst; a frame still inside the encoder is never sent twice.
//
// Everything here runs on the capture queue. Locks are taken one at a time
// (or `held` before `pending_ll_vt_key`, `decim` and `mask_by_fid`) and are
// released before encoding, scheduling a timer or registering a wake.
#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <string_view>
#include <variant>

#include "host/capture/capture_mac/chroma_settle.h"
#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

constexpr std::string_view kTarget = "tavric_host::capture_mac::zc_sink";
// Every stash timer fires this long after its due time.
constexpr std::uint64_t kFlushSlackNs = 1'000'000;
// How soon a stash an idle chain kept looks again.
constexpr std::uint64_t kIdleStashRetryUs = 50'000;

using cadence::saturating_add;
using cadence::saturating_sub;

void raise_submit_max(std::atomic<std::uint64_t>& v, std::uint64_t candidate) {
  std::uint64_t cur = v.load(std::memory_order_relaxed);
  while (cur < candidate && !v.compare_exchange_weak(cur, candidate, std::memory_order_relaxed)) {
  }
}

// Rounded up: a wait never ends before the instant it was told.
std::uint64_t until_us(std::chrono::steady_clock::time_point due) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(due - std::chrono::steady_clock::now());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0));
}

void clear_refinement(encoder_lifecycle::BaseOutputProof& proof) {
  std::lock_guard lock(proof.refinement_mu);
  proof.refinement.clear();
}

// The refinement window the stashed pixels were staged for is still open.
bool refinement_current(encoder_lifecycle::BaseOutputProof& proof, std::uint64_t token) {
  std::lock_guard lock(proof.refinement_mu);
  const auto& window = proof.refinement.window;
  return window && window->token == token && !window->pending && window->remaining > 0;
}

void stash_timer(const std::weak_ptr<ZcSink>& weak, std::uint64_t ticket) {
  auto sink = weak.lock();
  if (!sink) return;  // the stream dropped the sink: it never flushes
  auto guard = sink->capture_submit_guard();
  if (!sink->cadence.decim.lock_or_panic("decim")->accept_timer(ticket)) return;
  sink->hooks->idle_pli_resolve_pending(*sink);
  bool source_wait = false;
  {
    auto held = sink->cadence.held.lock_or_panic("held");
    source_wait = held->has_value() && (*held)->source_wait;
  }
  if (source_wait) sink->retry_held_frame();
  sink->flush_decim_stash();
}

// The recheck a control wake queues: only the newest registration's, once,
// and only while no real submission retired it.
void source_control_wake_trampoline(const std::weak_ptr<ZcSink>& weak, std::uint64_t revision) {
  auto sink = weak.lock();
  if (!sink) return;
  auto guard = sink->capture_submit_guard();
  {
    auto stash = sink->cadence.decim.lock_or_panic("decim");
    if (stash->control_revision != revision || !stash->control_wake) return;
    stash->control_wake.reset();
    stash->disarm();
  }
  if (!sink->is_active_source()) return;
  bool source_wait = false;
  {
    auto held = sink->cadence.held.lock_or_panic("held");
    if (held->has_value() && (*held)->source_wait) {
      (*held)->next_us = sink->hooks->now_us();
      source_wait = true;
    }
  }
  if (source_wait) sink->retry_held_frame();
  sink->flush_decim_stash();
}

}  // namespace

void ZcSink::record_submit(std::uint64_t duration_us) {
  diag->add_submit();
  auto& lat = *base_submit_lat;
  lat[0].fetch_add(duration_us, std::memory_order_relaxed);
  lat[1].fetch_add(1, std::memory_order_relaxed);
  raise_submit_max(lat[2], duration_us);
}

void ZcSink::note_damage(const platform::mac::corevideo::SampleBuffer& sample) {
  std::optional<std::span<const platform::mac::corevideo::DirtyRect>> rects;
  if (sample.dirty_rects) rects = std::span<const platform::mac::corevideo::DirtyRect>(*sample.dirty_rects);
  cadence.pending_damage.lock_or_panic("pending_damage")->note(rects, cap_dims.first, cap_dims.second);
}

bool ZcSink::hold_submitted_origin(platform::mac::corevideo::PixelBufferRef pb, std::uint32_t frame_fid, bool key,
                                   std::uintptr_t session, bool idle_refresh,
                                   std::chrono::steady_clock::time_point sample_time) {
  const std::uint64_t epoch = base_encoder.vt_epoch.load(std::memory_order_acquire);
  const bool pli_key = hooks->idle_pli_key_for_vt_session(*this, frame_fid, session);
  const std::uint64_t now = hooks->now_us();
  auto held_guard = cadence.held.lock_or_panic("held");
  auto& previous = *held_guard;

  bool structural = false;
  {
    auto parked = cadence.pending_ll_vt_key.lock_or_panic("pending_ll_vt_key");
    if (*parked == std::make_pair(epoch, session)) {
      parked->reset();
      structural = true;
    }
  }
  const auto key_out = output_proof->key_fid();
  // A key owed by a replaced session is requested again from this one: the
  // old session's late output cannot answer a requirement rebased here.
  const bool inherited =
      previous && previous->session != session && cadence::key_outstanding(previous->key_from, key_out);
  bool inherit_swap = false;
  if (previous && previous->vt_swap_key && previous->vt_epoch == epoch &&
      cadence::key_outstanding(previous->key_from, key_out)) {
    if (previous->session != session) {
      // A scaled frame may supersede the held full-resolution one, but it
      // cannot discharge that session's structural debt.
      auto parked = cadence.pending_ll_vt_key.lock_or_panic("pending_ll_vt_key");
      if (!*parked) *parked = std::make_pair(previous->vt_epoch, previous->session);
    } else {
      inherit_swap = true;
    }
  }
  key = key || structural || pli_key || inherited;
  if (key && idle_refresh) {
    std::lock_guard lock(*mask_by_fid_mu);
    if (auto it = mask_by_fid->find(frame_fid); it != mask_by_fid->end()) it->second.second = false;
  }
  if (key) chain->last_kf_req_fid.store(frame_fid, std::memory_order_relaxed);
  const cadence::Held* same_session = previous && previous->session == session ? &*previous : nullptr;
  const auto key_from = cadence::held_key_from(same_session, key_out, frame_fid, key);

  auto rb = pixels::RetainedPixelBuffer::retain(pb, frame_fid, built_gen);
  rb.sample_time = sample_time;
  rb.idle_refresh = idle_refresh && !key;
  previous = cadence::Held{.rb = std::move(rb),
                           .session = session,
                           .key_from = key_from,
                           .vt_swap_key = structural || inherit_swap,
                           .vt_epoch = epoch,
                           .tries = 0,
                           .next_us = saturating_add(now, cadence::HELD_BACKOFF_US),
                           .source_wait = false};
  return key;
}

void ZcSink::retry_held_frame() {
  const std::uint64_t now = hooks->now_us();
  std::optional<Locked<std::optional<cadence::Held>>::Guard> held_guard;
  held_guard.emplace(cadence.held.lock_or_panic("held"));
  auto& slot = **held_guard;
  if (!slot) return;
  cadence::Held& h = *slot;
  const bool av1_healthy = chain->hints().av1_owns_wire() && chain->hints().av1_healthy.load(std::memory_order_relaxed);
  const auto key_out = output_proof->key_fid();
  const std::uint64_t epoch = base_encoder.vt_epoch.load(std::memory_order_acquire);

  // AV1 took the wire back before this epoch's structural key came out: the
  // debt goes back to VideoToolbox alone rather than to the shared key
  // request, which the next AV1 frame would consume.
  if (av1_healthy && h.vt_swap_key && h.rb.gen == chain->generation() && h.vt_epoch == epoch &&
      cadence::key_outstanding(h.key_from, key_out)) {
    *cadence.pending_ll_vt_key.lock_or_panic("pending_ll_vt_key") = std::make_pair(h.vt_epoch, h.session);
    slot.reset();
    return;
  }

  const bool current = h.rb.gen == chain->generation() && !av1_healthy;
  const bool lost = losses->lost(h.session, h.rb.fid);
  const std::uint64_t last = cadence.last_scaled_submit_us.load(std::memory_order_relaxed);
  const auto observation = hooks->observe_controls(chain->sid());
  const auto interval = cadence.submit_interval_us(false);
  const auto out = output_proof->out_fid();
  const bool newer_stashed = cadence.decim.lock_or_panic("decim")->holds();
  const auto action = cadence::held_frame_action(h, now, out, key_out, current, lost, newer_stashed,
                                                 saturating_sub(now, last), interval);

  const std::uint64_t slot_due = std::max(h.next_us, saturating_add(last, interval.value_or(0)));
  source_recorder::event(source_recorder::HELD_POLL, diag->recorder_source(), static_cast<std::uint64_t>(action.kind),
                         saturating_sub(slot_due, now), saturating_sub(now, last), interval.value_or(0));

  using Kind = cadence::HeldAction::Kind;
  switch (action.kind) {
    case Kind::Wait: {
      const bool delivered = out && cadence::fid_at_or_after(*out, h.rb.fid);
      // Never while it is merely inside the encoder: then its output is the
      // next opportunity, not a timer.
      if (h.source_wait && (lost || delivered)) {
        held_guard.reset();
        cadence.schedule_stash_flush(slot_due);
        cadence.register_control_wait(observation);
      }
      return;
    }
    case Kind::Done: slot.reset(); return;
    case Kind::Superseded:
      if (action.key) {
        if (h.vt_swap_key && h.vt_epoch == epoch) {
          *cadence.pending_ll_vt_key.lock_or_panic("pending_ll_vt_key") = std::make_pair(h.vt_epoch, h.session);
        } else {
          chain->arm_force_kf();
        }
      }
      slot.reset();
      return;
    case Kind::Resubmit: break;
  }

  const std::uint32_t new_fid = fid->fetch_add(1, std::memory_order_relaxed);
  SourceReservation reservation = reserve_source_work(action.key);
  if (const auto* deferred = std::get_if<native_source_admission::Deferred>(&reservation.decision)) {
    // The held frame keeps its key debt and refinement ownership; the fid
    // just taken is skipped.
    h.next_us = saturating_add(now, until_us(deferred->deferral.due));
    h.source_wait = true;
    const std::uint64_t due = h.next_us;
    held_guard.reset();
    cadence.schedule_stash_flush(due);
    cadence.register_source_wait(deferred->deferral);
    return;
  }
  cadence::Held taken = std::move(*slot);
  slot.reset();
  held_guard.reset();

  const bool key = chain->take_force_kf() || action.key;
  const auto tries = static_cast<std::uint8_t>(
      taken.tries == std::numeric_limits<std::uint8_t>::max() ? taken.tries : taken.tries + 1);
  const std::uint32_t old_fid = taken.rb.fid;
  {
    std::lock_guard lock(output_proof->refinement_mu);
    output_proof->refinement.remap_retry(old_fid, new_fid, key);
  }
  TAVRIC_INFO(kTarget, "frame lost by VT — resubmitted", {"fid", old_fid}, {"new_fid", new_fid}, {"key", key},
              {"tries", static_cast<unsigned>(tries)});
  std::vector<native_source_work::Encoding> work;
  if (auto* reserved = std::get_if<native_source_admission::Reserved>(&reservation.decision)) {
    work = std::move(reserved->work);
  }
  hooks->encode_base_frame_origin(*this, EncodeOrigin{.pixels = &taken.rb,
                                                      .want_key = key,
                                                      .recover = false,
                                                      .fid = new_fid,
                                                      .now_us = now,
                                                      .sample_time = taken.rb.sample_time,
                                                      .idle_refresh = taken.rb.idle_refresh && !key,
                                                      .fresh_idle_refresh = false,
                                                      .refinement_token = std::nullopt,
                                                      .retry_origin = old_fid,
                                                      .source_work = std::move(work),
                                                      .selection = std::move(reservation.selection)});
  settle_candidate_without_chroma(taken.rb, new_fid, taken.rb.gen);
  auto after = cadence.held.lock_or_panic("held");
  if (*after && (*after)->rb.fid == new_fid) {
    (*after)->tries = tries;
    (*after)->next_us = saturating_add(now, cadence::held_retry_backoff_us(tries));
  }
}

void ZcSink::flush_decim_stash() {
  // A chain nobody watches encodes nothing, so a frame shipped now would be
  // refused after its key request was taken: a still screen's joining viewer
  // would never get its key. The stash keeps the frame and the requests stay
  // armed; it looks again shortly, and ships once a session is served again.
  if (chain->run_gate().should_idle()) {
    if (cadence.decim.lock_or_panic("decim")->holds())
      cadence.schedule_stash_flush(hooks->now_us() + kIdleStashRetryUs);
    return;
  }
  const bool request = chain->request_pending() || hooks->idle_pli_waiting(*this);
  const auto observation = hooks->observe_controls(chain->sid());
  const auto interval = cadence.submit_interval_us(request);
  const std::uint64_t now = hooks->now_us();
  cadence::StashAction<pixels::RetainedPixelBuffer> action;
  {
    auto stash = cadence.decim.lock_or_panic("decim");
    if (request) stash->cancel_wake_settle();  // a pending key never waits for a second image
    action = stash->poll(now, cadence.last_scaled_submit_us.load(std::memory_order_relaxed), interval,
                         chain->generation(), chain->hints().av1_owns_wire());
  }
  const auto* waiting = std::get_if<cadence::StashWait>(&action);
  source_recorder::event(source_recorder::STASH_POLL, diag->recorder_source(),
                         std::holds_alternative<cadence::StashNothing>(action)   ? 0
                         : std::holds_alternative<cadence::StashDiscard>(action) ? 1
                         : waiting != nullptr                                    ? 2
                                                                                 : 3,
                         waiting != nullptr ? saturating_sub(waiting->due_us, now) : 0, interval.value_or(0),
                         request ? 1 : 0);

  if (std::holds_alternative<cadence::StashNothing>(action)) return;
  if (std::holds_alternative<cadence::StashDiscard>(action)) {
    // A tagged successor dropped by a generation or codec change must not
    // keep suppressing ordinary idle work.
    clear_refinement(*output_proof);
    if (vt_trace()) {
      TAVRIC_INFO(kTarget, "zc stash discarded", {"chain_gen", chain->generation()},
                  {"codec", static_cast<unsigned>(chain->hints().active_codec.load(std::memory_order_relaxed))});
    }
    return;
  }
  if (waiting != nullptr) {
    const bool schedule = cadence.decim.lock_or_panic("decim")->arm();
    if (schedule) cadence.schedule_stash_flush(waiting->due_us);
    cadence.register_control_wait(observation);
    return;
  }

  pixels::RetainedPixelBuffer rb = std::move(std::get<cadence::StashShip<pixels::RetainedPixelBuffer>>(action).item);
  const auto token = rb.refinement_token;
  if (token && !refinement_current(*output_proof, *token)) {
    TAVRIC_INFO(kTarget, "native deferred refinement stash retired", {"token", *token});
    return;
  }
  if (rb.idle_refresh && !hooks->idle_refresh_current(*this, rb)) {
    if (token) clear_refinement(*output_proof);
    TAVRIC_INFO(kTarget, "native idle refresh retired before submit");
    return;
  }
  if (rb.idle_source_us && !rb.idle_refresh && !hooks->idle_required_key_current(*this, rb)) {
    TAVRIC_INFO(kTarget, "native idle required key retired before submit");
    return;
  }
  if (rb.ll_swap_epoch && (!is_active_source() || chain->game_mode() ||
                           base_encoder.vt_epoch.load(std::memory_order_acquire) != *rb.ll_swap_epoch)) {
    // The pixels belonged to an old session or source; the key request stays
    // armed for current content.
    if (token) clear_refinement(*output_proof);
    TAVRIC_INFO(kTarget, "structural recovery stash retired before submit", {"staged_epoch", *rb.ll_swap_epoch});
    return;
  }
  if (rb.startup_handoff &&
      !hooks->startup_handoff_current(*this, rb.gen, rb.startup_handoff->first, rb.startup_handoff->second)) {
    TAVRIC_INFO(kTarget, "native startup key stash retired before submit",
                {"startup_handoff", rb.startup_handoff->first});
    return;
  }
  if (rb.warm_startup_token && !hooks->warm_startup_token_current(*this, *rb.warm_startup_token)) {
    TAVRIC_INFO(kTarget, "warm native startup stash retired before submit", {"token", *rb.warm_startup_token});
    return;
  }

  // A copy of pixels that were captured (and most likely sent) before is a
  // new picture: it is stamped now, so the native track's media clock moves
  // on past the unit it repeats instead of refusing it as going backwards.
  if (rb.reencodes_captured()) rb.sample_time = std::max(rb.sample_time, std::chrono::steady_clock::now());

  SourceReservation reservation = reserve_source_work(chain->request_pending());
  if (const auto* deferred = std::get_if<native_source_admission::Deferred>(&reservation.decision)) {
    cadence.defer_source_pixels(std::move(rb), deferred->deferral);
    return;
  }
  std::vector<native_source_work::Encoding> work;
  if (auto* reserved = std::get_if<native_source_admission::Reserved>(&reservation.decision)) {
    work = std::move(reserved->work);
  }

  const std::uint32_t new_fid = fid->fetch_add(1, std::memory_order_relaxed);
  if (vt_trace()) TAVRIC_INFO(kTarget, "zc stash flushed", {"fid", new_fid});
  // A request that waited for this slot, or that the held frame handed over,
  // rides this frame.
  bool key = chain->take_force_kf();
  const bool recover = chain->take_recover();
  key = hooks->idle_pli_before_submit(*this, rb, new_fid, key, recover) || key;
  const std::uint64_t gen = rb.gen;
  hooks->encode_base_frame_origin(*this, EncodeOrigin{.pixels = &rb,
                                                      .want_key = key,
                                                      .recover = recover,
                                                      .fid = new_fid,
                                                      .now_us = hooks->now_us(),
                                                      .sample_time = rb.sample_time,
                                                      .idle_refresh = rb.idle_refresh && !key && !recover,
                                                      .fresh_idle_refresh = rb.idle_refresh && !token,
                                                      .refinement_token = token,
                                                      .retry_origin = std::nullopt,
                                                      .source_work = std::move(work),
                                                      .selection = std::move(reservation.selection)});
  settle_candidate_without_chroma(rb, new_fid, gen);
}

void ZcSink::settle_candidate_without_chroma(const pixels::RetainedPixelBuffer& pixels, std::uint32_t frame_fid,
                                             std::uint64_t gen) {
  if (chain->hints().av1_owns_wire() || !chroma_in) return;
  if (chroma_settle) {
    chroma_settle->base_advanced_without_chroma(pixels, frame_fid, gen, hooks->now_us());
    return;
  }
  hooks->base_advanced_without_chroma(*this, pixels, frame_fid, gen, hooks->now_us());
}

void SubmitCadence::schedule_stash_flush(std::uint64_t due_us) {
  const std::uint64_t ticket = decim.lock_or_panic("decim")->schedule_ticket();
  const std::uint64_t wait_us = saturating_sub(due_us, shared_.hooks->now_us());
  constexpr auto kMaxNs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t wait_ns = wait_us > (kMaxNs - kFlushSlackNs) / 1000 ? kMaxNs : wait_us * 1000 + kFlushSlackNs;
  shared_.queue->after(std::chrono::nanoseconds(static_cast<std::int64_t>(wait_ns)),
                       [weak = shared_.me, ticket] { stash_timer(weak, ticket); });
}

std::optional<std::uint64_t> SubmitCadence::stage_retained_key(pixels::RetainedPixelBuffer image, std::uint64_t gen,
                                                               bool replace) {
  const auto observation = shared_.hooks->observe_controls(shared_.chain->sid());
  const auto interval = submit_interval_us(true);
  const std::uint64_t now = shared_.hooks->now_us();
  std::optional<std::uint64_t> due;
  {
    auto stash = decim.lock_or_panic("decim");
    if (replace) stash->clear();
    due = cadence::stage_requested_key(*stash, std::move(image), gen, now,
                                       last_scaled_submit_us.load(std::memory_order_relaxed), interval);
  }
  if (due) schedule_stash_flush(*due);
  register_control_wait(observation);
  return due;
}

void SubmitCadence::register_control_wait(const native_source_admission::ControlObservation& observation) {
  if (observation.is_empty()) return;
  native_source_admission::ControlWake wake;
  {
    auto stash = decim.lock_or_panic("decim");
    if (stash->control_revision == std::numeric_limits<std::uint64_t>::max()) {
      platform::runtime::panic("capture control revision exhausted");
    }
    const std::uint64_t revision = ++stash->control_revision;
    // Effective once; it only queues the wake, never runs capture work.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    // It never holds the sink: a publisher's thread must not be where a
    // dropped sink ends.
    wake = std::make_shared<const std::function<void()>>([weak = shared_.me, q = shared_.queue, revision, fired] {
      if (fired->exchange(true)) return;
      if (weak.expired()) return;  // dropped: nothing to recheck
      q->async([weak, revision] { source_control_wake_trampoline(weak, revision); });
    });
    stash->control_wake = wake;
  }
  observation.register_wake(wake);
}

void SubmitCadence::defer_source_pixels(pixels::RetainedPixelBuffer pixels,
                                        const native_source_admission::Deferral& deferral) {
  const std::uint64_t due = saturating_add(shared_.hooks->now_us(), until_us(deferral.due));
  const std::uint64_t gen = pixels.gen;
  const bool schedule = decim.lock_or_panic("decim")->put(std::move(pixels), gen);
  if (schedule) schedule_stash_flush(due);
  register_source_wait(deferral);
}

SourceReservation ZcSink::reserve_source_work(bool structural) {
  SourceReservation reservation = hooks->reserve_source_work(*this, structural);
  const auto* deferred = std::get_if<native_source_admission::Deferred>(&reservation.decision);
  if (deferred && source_recorder::enabled()) {
    source_recorder::event(source_recorder::SOURCE_DEFER, stream_id, until_us(deferred->deferral.due), built_gen,
                           structural ? 1 : 0, 0);
  }
  return reservation;
}

void SubmitCadence::register_source_wait(const native_source_admission::Deferral& deferral) {
  register_control_wait(deferral.controls);
}

}  // namespace tavric_host::capture_mac::zc_sink
