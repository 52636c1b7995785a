// The in-place low-latency swap of the full-resolution session: the
// replacement travels from the capture loop through the lifecycle worker to
// the capture queue, which swaps it in at a boundary where the old session
// is not publishing, arms its structural key and hands the displaced
// session back to the worker for destruction.
#include <chrono>
#include <string_view>

#include "host/capture/capture_mac/display.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/knobs_file.h"
#include "host/capture/capture_mac/rate.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/policy/adaptive/forced_key.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

constexpr std::string_view kLlLog = "tavric_host::capture_mac::install";

using Encoder = encode_vt_mac::VtH264Encoder;
using install::LlInstallTrace;

}  // namespace

// The returned cell is how the caller learns the outcome: it reads LL_SWAP_PENDING until one of
// the exits here or in service_ll_install stores LL_SWAP_INSTALLED or LL_SWAP_NOT_INSTALLED.
// Ownership of the replacement and its lease moves in with the call, whatever the result.
std::shared_ptr<std::atomic<std::uint8_t>> ZcSink::schedule_ll_swap_install_leased(
    std::unique_ptr<Encoder> replacement, std::uint32_t target_bps, bool want_ll,
    std::shared_ptr<encoder_lifecycle::EncoderOutputLease> lease,
    std::optional<encoder_lifecycle::EncoderLifecyclePermit> permit, std::optional<install::LlCrossingDiag> diag) {
  auto cell = std::make_shared<std::atomic<std::uint8_t>>(install::LL_SWAP_PENDING);
  const std::uint64_t gen = built_gen;
  // Generation and epoch are sampled before the job is queued. If another swap moves the epoch
  // from 5 to 6 while this one travels, the ticket still expects 5 and service_ll_install refuses
  // it.
  const std::uint64_t expected_epoch = base_encoder.vt_epoch.load(std::memory_order_acquire);
  // A caller that already reserved the lifecycle slot passes its permit in; otherwise one is
  // reserved here without waiting.
  if (!permit) {
    if (auto reserved = output_proof->lifecycle.try_reserve()) permit.emplace(std::move(*reserved));
  }
  if (!permit) {
    // Another transaction holds the slot; the replacement goes with this
    // call, on the capture loop's thread.
    cell->store(install::LL_SWAP_NOT_INSTALLED, std::memory_order_release);
    return cell;
  }
  const auto trace = LlInstallTrace::begin(chain->sid(), gen, expected_epoch, want_ll);
  LlInstallTrace::event(trace, "worker-submit");
  // The job holds the sink only weakly, so a queued swap doesn't keep a dropped stream alive. The
  // lambda is mutable because the replacement and the lease are moved on into the ticket.
  std::move(*permit).run([weak = me, replacement = std::move(replacement), lease = std::move(lease), cell, gen,
                          expected_epoch, target_bps, want_ll, trace, diag]() mutable {
    LlInstallTrace::event(trace, "worker-start");
    // One channel per job: its sending end travels in the ticket, and the worker blocks on the
    // receiving end until a session comes back, either the displaced one or the refused
    // replacement.
    auto channel = std::make_shared<install::RetirementChannelOf<Encoder>>();
    {
      auto sink = weak.lock();
      if (!sink) {
        LlInstallTrace::event(trace, "source-gone-before-dispatch");
        // Destroyed before the result is stored, so whoever reads LL_SWAP_NOT_INSTALLED from this
        // path knows the replacement is already gone.
        replacement.reset();  // here, on the worker
        cell->store(install::LL_SWAP_NOT_INSTALLED, std::memory_order_release);
        return;
      }
      LlInstallTrace::event(trace, "queue-dispatch");
      // The ticket must be in pending_ll before the wake is scheduled, because service_ll_install
      // returns at once when it finds the slot empty.
      sink->installs.pending_ll->put(std::make_unique<install::LlSwapInstallCtx>(
          gen, std::move(replacement), std::move(lease), install::WorkerRetirementOf<Encoder>(channel), expected_epoch,
          target_bps, want_ll, trace, cell, diag));
      sink->installs.schedule_install_wake(install::InstallKind::Ll, false);
    }
    // The sink is released while the job waits: dropping it drops the
    // ticket, which hands the replacement back.
    auto returned = channel->receive();
    LlInstallTrace::event(trace, "retirement-received");
    returned.reset();  // completing and destroying a session is this worker's job alone
    LlInstallTrace::event(trace, "retirement-complete");
  });
  return cell;
}

// Gives the bitrate that the mode decision is based on. Stream id 0 asks the hooks, other ids read
// their ladder target, and a zero from either falls back to base_bitrate: target 0 with a base of
// 8,000,000 yields 8,000,000.
std::uint32_t SessionInstalls::ll_target_bps() const {
  const std::uint32_t sid = sink_.chain->sid();
  const std::uint32_t target =
      sid == 0 ? sink_.hooks->effective_target_bps(sid) : sink_.chain->ladders().targets(sid).bps;
  return target != 0 ? target : sink_.base_bitrate;
}

// Takes the ticket out of the slot and ends in one of three ways: refused, put back for a retry,
// or installed. The ticket stays whole until then, so a retry runs every check again against the
// state of that moment.
void SessionInstalls::service_ll_install(std::string_view consumer) {
  auto ticket = pending_ll->take();
  if (!ticket) return;
  // The flag lives in the ticket and survives being put back, so the first-pass trace events are
  // not repeated on every retry.
  const bool first = !std::exchange(ticket->entered, true);
  if (first) {
    LlInstallTrace::event(ticket->trace, "queue-entered");
    if (ticket->trace)
      TAVRIC_INFO(kLlLog, "BASE LL install consumer", {"id", static_cast<std::uint64_t>(ticket->trace->id)},
                  {"consumer", std::string(consumer)});
  }
  // Sends the unused replacement back to the waiting worker, which destroys it there rather than
  // on the capture queue, and then publishes the result. The ticket has no encoder afterwards, so
  // callers must return.
  const auto refuse = [&](std::uint8_t result) {
    ticket->retirement.finish(std::shared_ptr<Encoder>(std::move(ticket->replacement)));
    ticket->completed->store(result, std::memory_order_release);
  };
  // Read afresh instead of using the bitrate the swap was requested with: if the target has
  // crossed back over the threshold since then, the wanted mode no longer matches and the ticket
  // is refused below.
  const std::uint32_t target = ll_target_bps();
  if (!sink_.is_active_source() || sink_.built_gen != ticket->gen ||
      sink_.base_encoder.vt_epoch.load(std::memory_order_acquire) != ticket->expected_epoch ||
      rate::ll_for_bitrate_with(sink_.knobs ? sink_.knobs->u32("TAVRIC_VT_LL") : display::env_u32("TAVRIC_VT_LL"),
                                target) != ticket->want_ll) {
    LlInstallTrace::event(ticket->trace, "obsolete-or-source-gone");
    refuse(install::LL_SWAP_NOT_INSTALLED);
    return;
  }
  if (first) LlInstallTrace::event(ticket->trace, "mode-lock-begin");
  bool already = false;
  {
    // The block drops this guard before the same mutex is taken again for the swap. With no
    // encoder present, `already` stays false and the install goes ahead.
    const auto enc = sink_.base_encoder.enc->lock_or_panic("vt encoder mutex");
    already = *enc && (*enc)->is_low_latency() == ticket->want_ll;
  }
  if (first) LlInstallTrace::event(ticket->trace, "mode-lock-end");
  if (already) {
    // A warm attach installed this mode while the replacement waited; the
    // live session and its pending output proof stay.
    LlInstallTrace::event(ticket->trace, "already-installed");
    // The cell reports that the wanted mode is live, not that this replacement was used; the
    // replacement itself goes back to the worker.
    refuse(install::LL_SWAP_INSTALLED);
    return;
  }
  if (first) LlInstallTrace::event(ticket->trace, "output-lock-begin");
  // The copied pointer keeps the old lease, and the publish mutex inside it, alive after
  // fullres_output is overwritten during the swap.
  std::shared_ptr<encoder_lifecycle::EncoderOutputLease> old_lease =
      *sink_.base_encoder.fullres_output.lock_or_panic("fullres_output");
  if (first) LlInstallTrace::event(ticket->trace, "output-lock-end");
  // Never installed while the old session publishes a unit: try again 1 ms later.
  std::unique_lock<std::mutex> publishing;
  if (old_lease) {
    // Only tried, never waited for, so a slow publication cannot stall the capture queue.
    publishing = std::unique_lock(old_lease->publish, std::try_to_lock);
    if (!publishing.owns_lock()) {
      // Stops at the maximum instead of wrapping to 0, since a wrapped counter would reach 1 again
      // and repeat the trace event below.
      if (ticket->publish_retries < UINT32_MAX) ++ticket->publish_retries;
      if (ticket->publish_retries == 1) LlInstallTrace::event(ticket->trace, "publication-busy", 1);
      // The ticket goes back before the wake is scheduled, and must not be touched after the move.
      // The cell stays pending and the worker keeps waiting on its channel.
      pending_ll->put(std::move(ticket));
      schedule_install_wake(install::InstallKind::Ll, true);
      return;
    }
  }
  LlInstallTrace::event(ticket->trace, "publication-acquired");
  std::shared_ptr<Encoder> displaced;
  std::uintptr_t tag = 0;
  const bool scaling = sink_.base_encoder.last_scaling.load(std::memory_order_acquire);
  {
    // The same lock under which the encode path settles a frame's key: a
    // frame waiting for it submits to the replacement with the new key.
    auto enc = sink_.base_encoder.enc->lock_or_panic("vt encoder mutex");
    LlInstallTrace::event(ticket->trace, "swap-lock-acquired");
    // Cleared while the publish mutex is still held, so no publication under that mutex overlaps
    // the change of lease.
    if (old_lease) old_lease->active.store(false, std::memory_order_release);
    displaced = std::shared_ptr<Encoder>(std::exchange(*enc, std::move(ticket->replacement)));
    *sink_.base_encoder.fullres_output.lock_or_panic("fullres_output") = ticket->output;
    sink_.output_proof->track_lease(ticket->output);
    // `fid` holds the next id to be handed out, because submitters take theirs with fetch_add:
    // after frame 119 it reads 120. While frames are being scaled, the new output is not activated
    // here.
    if (!scaling) ticket->output->activate(sink_.fid->load(std::memory_order_relaxed));
    LlInstallTrace::event(ticket->trace, "output-installed");
    // Both key budgets are emptied under the encoder lock, so a frame waiting for that lock isn't
    // judged by submissions made to the displaced session. The book may be null.
    sink_.output_proof->with_key_budget([](key_budget::Submissions* book) {
      if (book) book->invalidate();
    });
    sink_.chain->keyframes().clear_key_budget();
    LlInstallTrace::event(ticket->trace, "budget-invalidated");
    ticket->retirement.finish(std::move(displaced));
    // Read under the lock, from the session just installed. Together with the new epoch it
    // identifies the one session that may settle a parked key.
    tag = *enc ? (*enc)->session_tag() : 0;
  }
  if (publishing.owns_lock()) publishing.unlock();
  LlInstallTrace::event(ticket->trace, "retirement-handed-off");

  // fetch_add returns the old value, so the +1 gives the epoch now in force: 5 becomes 6. This has
  // to precede the key staging below, because hold_submitted_origin accepts a parked key only if
  // both epoch and session match.
  const std::uint64_t epoch = sink_.base_encoder.vt_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
  {
    // Tokens collected before the swap are dropped, as is pending_rkey below, so neither carries
    // over to the replacement.
    std::lock_guard lock(*sink_.ltr_tokens_mu);
    sink_.ltr_tokens->clear();
  }
  sink_.pending_rkey->store(base_au_sink::NO_RKEY, std::memory_order_relaxed);
  // Sampled before any key is requested; stage_ll_swap_recovery_key compares it later to notice
  // that a key frame has been submitted in the meantime.
  const std::uint32_t prior = sink_.chain->last_kf_req_fid.load(std::memory_order_acquire);
  const bool parked = stage_ll_swap_vt_key(epoch, tag);
  if (rate::ll_swap_needs_chain_key(parked, scaling)) {
    chain::ForcedKeyRoute route(sink_.chain->handed().registry());
    adaptive::force_zc_keyframe_why("ll-threshold-crossing", adaptive::KfTarget::stream(sink_.chain->sid()), &route,
                                    sink_.chain->hints().forced_keys, sink_.geometry_band(), route.ring());
  }
  // A warm startup that can be rebased stages its own key image, so the general recovery key is
  // staged only when there is none.
  if (!rebase_warm_startup_after_vt_swap())
    stage_ll_swap_recovery_key(sink_.built_gen, sink_.base_encoder.vt_epoch.load(std::memory_order_acquire), prior);
  const install::LlCrossingDiag d = ticket->diag.value_or(install::LlCrossingDiag{});
  TAVRIC_INFO(kLlLog, "full-res base LL crossing — encoder swapped on SCK queue", {"kbps", target / 1000},
              {"ll", ticket->want_ll}, {"primary", d.primary_present}, {"closed", d.primary_closed},
              {"pumps", d.primary_pumps}, {"effective", d.effective}, {"base", d.base}, {"retired", d.retired},
              {"pending", d.pending ? std::to_string(*d.pending) : std::string("none")});
  LlInstallTrace::event(ticket->trace, "completed");
  // Stored last with release order, so a reader that acquires LL_SWAP_INSTALLED also sees the new
  // epoch and the key state set up above.
  ticket->completed->store(install::LL_SWAP_INSTALLED, std::memory_order_release);
}

// Decides who owes the new session's first key. True means the debt is parked for exactly this
// epoch and session, and hold_submitted_origin collects it at the matching submit; false leaves it
// to the shared chain request.
bool SessionInstalls::stage_ll_swap_vt_key(std::uint64_t epoch, std::uintptr_t session) {
  auto parked = sink_.cadence.pending_ll_vt_key.lock_or_panic("pending_ll_vt_key");
  // A shared request would be consumed by the next healthy AV1 frame, while
  // the new session may be needed at once should AV1 turn unhealthy.
  if (sink_.chain->hints().av1_owns_wire() && !sink_.chain->game_mode()) {
    *parked = std::pair{epoch, session};
    return true;
  }
  // A leftover pair from an earlier epoch could never match again, yet it would keep
  // hold_submitted_origin from parking a newer debt, which it does only into an empty slot.
  parked->reset();
  return false;
}

// Re-encodes the retained image as the key, so a still screen need not wait for its next capture.
// Each early return leaves the pending key request armed for a later frame.
void SessionInstalls::stage_ll_swap_recovery_key(std::uint64_t gen, std::uint64_t epoch,
                                                 std::uint32_t prior_kf_req_fid) {
  // The image is usable only at native size: a 2560x1440 capture with a 1920x1080 target is
  // skipped. A changed last_kf_req_fid means a key has already been submitted since the swap.
  if (!rate::ll_swap_recovery_key_enabled() || sink_.chain->game_mode() || !sink_.is_active_source() ||
      sink_.built_gen != gen || sink_.base_encoder.vt_epoch.load(std::memory_order_acquire) != epoch ||
      sink_.chain->hints().av1_owns_wire() || !sink_.chain->request_pending() ||
      sink_.chain->last_kf_req_fid.load(std::memory_order_acquire) != prior_kf_req_fid ||
      sink_.base_encoder.last_scaling.load(std::memory_order_acquire) ||
      sink_.chain->h264_target_dims(sink_.cap_dims.first, sink_.cap_dims.second, sink_.built_gen) != sink_.cap_dims)
    return;
  std::uint64_t captured_us = 0;
  auto latest = sink_.base_encoder.retain_latest(gen, sink_.cap_dims, &captured_us);
  if (!latest) {
    TAVRIC_INFO(kLlLog, "LL swap recovery key awaits current source image", {"gen", gen});
    return;
  }
  const auto observation = sink_.hooks->observe_controls(sink_.chain->sid());
  const auto interval = sink_.cadence.submit_interval_us(true);
  const std::uint64_t now = sink_.hooks->now_us();
  std::optional<std::uint64_t> due;
  {
    // One lock covers both the check and the staging, so no capture can slip in between. It must
    // be released before schedule_stash_flush and register_control_wait, which lock `decim`
    // themselves.
    auto stash = sink_.cadence.decim.lock_or_panic("decim");
    if (stash->holds()) {
      // A newer real capture is due through the same timer; the structural
      // key stays armed for it.
      TAVRIC_INFO(kLlLog, "LL swap recovery key rides newer stashed image", {"gen", gen});
      return;
    }
    // flush_decim_stash compares this tag with the live epoch and drops the image if another swap
    // has happened by then.
    latest->ll_swap_epoch = epoch;
    due = cadence::stage_requested_key(*stash, std::move(*latest), gen, now,
                                       sink_.cadence.last_scaled_submit_us.load(std::memory_order_relaxed), interval);
  }
  if (due) sink_.cadence.schedule_stash_flush(*due);
  sink_.cadence.register_control_wait(observation);
  const std::uint64_t wall = media_core::frame::wallclock_us();
  TAVRIC_INFO(kLlLog, "LL swap recovery key staged from retained source image", {"gen", gen},
              {"source_age_ms", (wall > captured_us ? wall - captured_us : 0) / 1000},
              {"due_us", due ? std::to_string(*due) : std::string("none")});
}

// Moves a warm startup in progress onto the new session. True means it now carries the key, even
// if no image is available yet; false lets the caller stage the ordinary recovery key.
bool SessionInstalls::rebase_warm_startup_after_vt_swap() {
  // Works on a copy so that the hooks and the policy are called without the startup_au lock. Each
  // later lock therefore compares the token again before it writes.
  std::optional<warm_startup::WarmStartupState> slot;
  {
    const auto state = sink_.base_encoder.startup_au->lock_or_panic("startup_au");
    slot = state->warm;
  }
  if (!slot) return false;
  if (!sink_.hooks->warm_startup_owner_current(sink_, slot->view, slot->reservation, slot->codec)) {
    auto state = sink_.base_encoder.startup_au->lock_or_panic("startup_au");
    // Clears only the startup that was examined; one with a different token, put in place
    // meanwhile, is kept.
    if (state->warm && state->warm->token == slot->token) state->warm.reset();
    return false;
  }
  const auto reservation = sink_.chain->native_policy().startup_reservation(slot->reservation);
  if (!reservation || !reservation->attached) return false;
  const std::uint64_t epoch = sink_.base_encoder.vt_epoch.load(std::memory_order_acquire);
  {
    auto state = sink_.base_encoder.startup_au->lock_or_panic("startup_au");
    if (!state->warm || state->warm->token != slot->token) return false;
    // The token stays: the proof now matches outputs of the new session.
    state->warm->vt_epoch = epoch;
    // Set to the next id to be handed out. The ids pending and completed under the old session are
    // forgotten with it, so earlier frames don't count towards the rebased startup.
    state->warm->min_fid = sink_.fid->load(std::memory_order_relaxed);
    state->warm->budget_bps = reservation->budget_bps;
    state->warm->pending_fids.clear();
    state->warm->completed_fids.clear();
  }
  std::uint64_t captured_us = 0;
  auto latest = sink_.base_encoder.retain_latest(sink_.built_gen, sink_.cap_dims, &captured_us);
  if (!latest) {
    // The armed key request rides the next source image.
    TAVRIC_INFO(kLlLog, "warm native startup awaits image after VT swap", {"reservation", slot->reservation});
    return true;
  }
  // Both tags are checked again in flush_decim_stash, which retires the image if either the epoch
  // or the startup token is no longer current.
  latest->ll_swap_epoch = epoch;
  latest->warm_startup_token = slot->token;
  // The retained image is the newest callback image: nothing newer is lost.
  (void)sink_.cadence.stage_retained_key(std::move(*latest), sink_.built_gen, true);
  const std::uint64_t wall = media_core::frame::wallclock_us();
  TAVRIC_INFO(kLlLog, "warm native startup rebased on replacement VT session", {"reservation", slot->reservation},
              {"epoch", epoch}, {"budget_bps", reservation->budget_bps},
              {"source_age_ms", (wall > captured_us ? wall - captured_us : 0) / 1000});
  return true;
}

}  // namespace tavric_host::capture_mac::zc_sink
