// The base-encode core of the zero-copy sink and the small accessors its
// other paths share, with LTR recovery: how a captured surface reaches the
// full-resolution VideoToolbox session.
#include <algorithm>
#include <chrono>

#include "host-control/command/command.h"
#include "host/capture/capture_mac/idle_refresh_tick.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/rate.h"
#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/capture/signpost/signpost.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/media/native_source_work/recovery_target.h"
#include "host/platform/logging/log_budget.h"
#include "host/policy/adaptive/decoded.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/admission/admission.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/key_budget/submissions.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "host/policy/native_policy/native_policy.h"
#include "media-core/frame/damage_mask.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

constexpr std::string_view kEncodeTarget = "tavric_host::capture_mac::zc_sink";

// Without a start time the result is 0, so stage timings read 0 for a frame that drew no timer
// rather than showing a bogus duration.
std::uint64_t us_since(std::optional<std::chrono::steady_clock::time_point> start) {
  if (!start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - *start).count());
}
// More masks in flight than this and the book is cleared: losing masks only
// makes the viewer repaint more.
constexpr std::size_t kMaskBookLimit = 64;
// Keys submitted this far after a warm start-up's first fid (wrapping) still
// belong to it.
constexpr std::uint32_t kWarmFidWindow = 1u << 31;

namespace env = platform::env;

// On when unset or exactly "1".
bool startup_au_cache_rule(const env::Value& value) {
  // Stricter than on_unless_zero below: a value such as "true" turns this switch off, while the
  // same text leaves the two idle switches on.
  const auto text = value.text();
  return !text.has_value() || *text == "1";
}
constinit env::Switch<bool> g_startup_au_cache("TAVRIC_NATIVE_STARTUP_AU_CACHE", startup_au_cache_rule);
// On unless exactly "0".
bool on_unless_zero(const env::Value& value) {
  const auto text = value.text();
  return !text.has_value() || *text != "0";
}
constinit env::Switch<bool> g_idle_refresh("TAVRIC_NATIVE_IDLE_REFRESH", on_unless_zero);
// Takes effect only together with g_idle_refresh: idle_average_rate leaves the session's average
// alone unless both switches are on.
constinit env::Switch<bool> g_idle_avg_rate("TAVRIC_NATIVE_IDLE_AVG_RATE", on_unless_zero);
// The soft average rate of an idle refresh or a refinement wake, and the
// least committed rate at which lowering to it is worth a role.
constexpr std::uint32_t kIdleAverageBps = 64'000;

// Takes refinement_mu itself, so call it without holding that lock. arm_refinement, which already
// holds it, clears the refinement directly instead.
void clear_refinement_state(encoder_lifecycle::BaseOutputProof& proof) {
  std::lock_guard lock(proof.refinement_mu);
  proof.refinement.clear();
}

// Turns the NO_FID sentinel into an empty optional, so the recovery gate never mistakes "no
// recovery yet" for a real frame id.
std::optional<std::uint32_t> some_fid(std::uint32_t fid) {
  return fid == NO_FID ? std::nullopt : std::optional<std::uint32_t>(fid);
}

}  // namespace

// A zero on either side means "no rate given", not "send nothing". For sid 0 with a ladder of
// 8,000,000 and a native target of 5,000,000 the result is 5,000,000. With a ladder of 0 it is
// still 5,000,000, and with a native target of 0 it is the ladder's figure. Any other sid gets the
// ladder alone.
std::uint32_t BaseEncoder::ordinary_target_bps() const {
  const std::uint32_t sid = shared_.chain->sid();
  const std::uint32_t ladder = shared_.chain->ladders().targets(sid).bps;
  if (sid != 0) return ladder;
  // The primary of a native consumer is encoded at the consumer's payload
  // rate (which follows its congestion controller), never above the ladder's.
  const auto native = shared_.chain->native_policy().primary_target();
  if (!native || native->second == 0) return ladder;
  return ladder == 0 ? native->second : std::min(ladder, native->second);
}

// Hands out the latest surface only when both its generation and its dimensions match the
// caller's, so a surface left from another build or size is refused. The lock is held from the
// check through the retain, so the entry cannot be swapped in between.
std::optional<pixels::RetainedPixelBuffer> BaseEncoder::retain_latest(std::uint64_t gen,
                                                                      std::pair<std::uint32_t, std::uint32_t> dims,
                                                                      std::uint64_t* captured_us) {
  const auto latest = ll_swap_latest.lock_or_panic("ll_swap_latest");
  if (!*latest || (*latest)->first.gen != gen || (*latest)->first.dims() != dims) return std::nullopt;
  // Written only on a match; after a nullopt result the caller's variable still holds whatever it
  // held before.
  if (captured_us != nullptr) *captured_us = (*latest)->second;
  return (*latest)->first.retain_av1_copy();
}

std::uint32_t BaseEncoder::encoder_allocation_bps() {
  // A native start-up's seed rate serves the build until the start-up's
  // reservation attaches (or ends); after that the ordinary target for good.
  const bool pending_on_entry = !startup_retired->load(std::memory_order_acquire);
  // Stays empty once the start-up is retired, and reservation stays 0, so startup_or_live_bps then
  // has only the ordinary target to choose.
  std::optional<std::uint32_t> seed;
  std::uint64_t reservation = 0;
  if (pending_on_entry) {
    std::optional<rate::StartupClaim> claim;
    if (startup_claim) {
      reservation = startup_claim->startup.reservation;
      claim = rate::StartupClaim{reservation, startup_claim->lease.is_live()};
    }
    seed = rate::native_startup_bps(claim, *shared_.chain, shared_.base_bitrate);
  }
  // Worked out even while a seed is pending, because startup_or_live_bps may find the seed no
  // longer applies and fall back to it within the same call.
  const std::uint32_t ordinary = ordinary_target_bps();
  const auto [bps, seeded] = rate::startup_or_live_bps(*startup_retired, seed, ordinary);
  // The exchange limits the "applied" line to once per encoder, however many frames are seeded.
  // The "retired" line depends on pending_on_entry, read before the choice was made, so a call
  // that began with the start-up already retired does not log it.
  if (seeded && !startup_logged.exchange(true, std::memory_order_relaxed)) {
    TAVRIC_INFO(kEncodeTarget, "native capture startup seed applied before policy attachment",
                {"sid", shared_.chain->sid()}, {"bitrate_bps", bps}, {"ceiling_bps", shared_.base_bitrate},
                {"reservation", reservation});
  } else if (pending_on_entry && !seeded) {
    TAVRIC_INFO(kEncodeTarget, "native capture startup seed retired; using attached or ordinary target",
                {"sid", shared_.chain->sid()});
  }
  return bps;
}

// Lays the hooks' primary pushback over the allocation. admit_base_frame starts from
// encoder_allocation_bps itself, so this reduction is not part of a frame's applied_target.
std::uint32_t BaseEncoder::encoder_target_bps() {
  return shared_.hooks->primary_pushback(shared_.chain->sid()).encoder_bps(encoder_allocation_bps());
}

// Names the session that serves the current target, paired with the path epoch. The answer is
// empty when that session does not exist, including when a scaled target is wanted and no scaled
// session is installed. Captured dimensions of zero count as full resolution.
std::optional<std::pair<std::uintptr_t, std::uint64_t>> ZcSink::active_vt_session() const {
  const auto epoch = base_encoder.vt_epoch.load(std::memory_order_acquire);
  const auto [w, h] = cap_dims;
  const auto target = chain->h264_target_dims(w, h, built_gen);
  // A scaled target is served by a scaled session only once one is installed.
  if (w != 0 && h != 0 && target != cap_dims) {
    const auto scaled = base_encoder.scaled_base.lock_or_panic("scaled_base");
    if (!*scaled) return std::nullopt;
    return std::pair{(*scaled)->enc->session_tag(), epoch};
  }
  const auto session = base_encoder.enc->lock_or_panic("vt encoder mutex");
  if (!*session) return std::nullopt;
  return std::pair{(*session)->session_tag(), epoch};
}

// Files the damage mask under the frame's fid. An idle refresh does not touch pending_damage, so
// damage gathered meanwhile stays there for the next real frame.
void ZcSink::record_frame_damage(std::uint32_t fid, bool idle_refresh) {
  std::optional<media_core::frame::DamageMask> mask;
  if (idle_refresh) {
    mask = media_core::frame::DamageMask{};  // an idle refresh carries an empty mask
  } else {
    const cadence::PendingDamage taken = cadence.pending_damage.lock_or_panic("pending_damage")->take();
    mask = taken.full ? media_core::frame::DamageMask::full(cap_dims.first, cap_dims.second)
                      : media_core::frame::DamageMask::from_rects(cap_dims.first, cap_dims.second, taken.rects);
  }
  std::lock_guard lock(*mask_by_fid_mu);
  // The size is tested before the insert, so the book can reach 65 entries. The call that finds 65
  // clears them and leaves only its own.
  if (mask_by_fid->size() > kMaskBookLimit) mask_by_fid->clear();
  (*mask_by_fid)[fid] = {std::move(mask), idle_refresh};
}

// Yields the recovery selection that travels with the submission, emptying the slot so it cannot
// be used twice. A frame can become a key after admission, through a path change, a lease's first
// key, the recovery gate or an owed key. Such a frame arrives with no selection and here joins a
// structural request of this build, if there is one. A frame that is not a key joins nothing.
std::optional<recovery_publication::Selection> ZcSink::native_recovery_selection(
    std::optional<recovery_publication::Selection>& slot, std::uint32_t frame_fid, bool key) {
  if (slot) return std::exchange(slot, std::nullopt);
  if (!key) return std::nullopt;
  auto* owner = dynamic_cast<chain_facts::RecoveryOwner*>(recovery_owner.get());
  if (!owner) return std::nullopt;
  auto joined = owner->join_structural_request(built_gen);
  if (!joined) return std::nullopt;
  return std::move(*joined).at_fid(frame_fid);
}

// Opens the admission record for one encode, under the session's tag and this build's generation.
// Both submit paths call it just before the session call and pass the ticket along; without an
// admission table the submission goes ahead with none.
std::optional<admission::Completion> ZcSink::admission_ticket(std::uintptr_t tag) {
  if (!tables || !tables->admission) return std::nullopt;
  return tables->admission->begin_encode(chain->sid(), tag, built_gen);
}

// An allocation of 0 is judged as base_bitrate, so an unset rate does not pick the latency mode by
// itself. Both the codec and the latency mode must match for the session to count as ready.
bool BaseEncoder::fullres_config_ready(const encode_vt_mac::VtH264Encoder& session, std::uint32_t allocation) const {
  // Judged against the allocation, never against a reduced recovery target.
  const std::uint32_t rate = allocation != 0 ? allocation : shared_.base_bitrate;
  return session.is_hevc() == shared_.hevc->chain_wants_hevc(shared_.chain->sid()) &&
         session.is_low_latency() == rate::ll_for_bitrate(rate);
}

// One frame on its way through the base-encode core: what the caller gave
// and what the steps before the session derive from it.
struct ZcSink::BaseFrame {
  platform::mac::corevideo::PixelBufferRef pb = nullptr;
  // Starts as the caller's wish and changes on the way: a key selection, a path flip, a lease's
  // first key and the recovery steps can raise it, and hold_submitted_origin's result replaces it
  // last. Code that acts on "this frame is a key" belongs after that hold.
  bool want_key = false;
  bool recover = false;
  std::uint32_t fid = 0;
  std::uint64_t now_us = 0;
  std::chrono::steady_clock::time_point sample_time;
  bool idle_refresh = false;
  // Needed on top of idle_refresh for the idle average rate; an idle refresh that is not fresh
  // does not qualify as an idle frame there.
  bool fresh_idle_refresh = false;
  std::optional<std::uint64_t> refinement_token;
  // A frame with a retry origin can neither open nor continue a refinement window, but unless it
  // is a key or a recovery it does not close one either.
  std::optional<std::uint32_t> retry_origin;
  // Read during admission to find the grant's rate, then moved into the session's submit call, so
  // it must not be read after that.
  std::vector<native_source_work::Encoding> source_work;
  std::optional<recovery_publication::Selection> selection;

  // The selection asks for a confirmed reference rather than a key. serve_recovery then uses
  // actor_reference_or_idr instead of the recovery gate.
  bool reference_request = false;
  // The selection needs the session configured as the allocation wants it.
  bool config_bound = false;
  // A seed reservation not yet attached: its key is cached.
  bool pre_attach_seed = false;
  // Zero means no warm start-up was in progress when the frame was admitted.
  std::uint64_t warm_reservation = 0;
  // Filled only while the warm reservation is attached. Empty never equals a rate, so tag_warm_key
  // refuses such frames without a separate test.
  std::optional<std::uint32_t> warm_budget;
  // The encoder's own share, kept apart from applied_target because configuration checks and the
  // cadence hint go by this value even when a grant lowers the rate.
  std::uint32_t allocation = 0;
  // The rate a grant binds this recovery frame to, if one does.
  std::optional<std::uint32_t> grant_target;
  // What the session is actually set to: the grant's rate when there is one, otherwise the
  // allocation. Zero leaves the session's rate as it is.
  std::uint32_t applied_target = 0;
  // The admission query that set this frame's interval (base-unit
  // diagnostics only).
  std::optional<base_au_diag::Query> diag_query;
  // The scaled path's stage timings (base-unit diagnostics, a bounded
  // number per process): since the timer started, when the session lock
  // was taken and when the session was configured.
  std::optional<std::chrono::steady_clock::time_point> stage_start;
  std::uint64_t locked_us = 0;
  std::uint64_t configured_us = 0;
};

// The rates a full-resolution submission rests on.
struct ZcSink::FullresRates {
  key_budget::SessionKey budget_key;
  // Read after apply_fullres_rate, so it is the new rate on success and the previous one when the
  // session refused the change.
  std::uint32_t committed = 0;
  // The session took the applied rate (or had it already).
  bool budget_proven = true;
  bool source_eligible = false;
};

// Runs one frame through admission, the choice of path and the encode, any of which may stop it. A
// stopped frame leaves last_base_fid, the last submit time and the decimation stash as they were,
// so an older stashed frame can still be sent.
void ZcSink::encode_base_frame_origin(platform::mac::corevideo::PixelBufferRef pb, bool want_key, bool recover,
                                      std::uint32_t fid, std::uint64_t now_us,
                                      std::chrono::steady_clock::time_point sample_time, bool idle_refresh,
                                      bool fresh_idle_refresh, std::optional<std::uint64_t> refinement_token,
                                      std::optional<std::uint32_t> retry_origin,
                                      std::vector<native_source_work::Encoding> source_work,
                                      std::optional<recovery_publication::Selection> selection) {
  BaseFrame f{.pb = pb,
              .want_key = want_key,
              .recover = recover,
              .fid = fid,
              .now_us = now_us,
              .sample_time = sample_time,
              .idle_refresh = idle_refresh,
              .fresh_idle_refresh = fresh_idle_refresh,
              .refinement_token = refinement_token,
              .retry_origin = retry_origin,
              .source_work = std::move(source_work),
              .selection = std::move(selection)};
  if (!admit_base_frame(f)) return;
  const auto scaling = choose_base_path(f);
  if (!scaling) return;
  // False means nothing was handed to the session. A failed scale or a failed submit still returns
  // true: that frame is held and marked lost, so it counts as the newest one and the bookkeeping
  // below must run.
  if (!(*scaling ? encode_scaled(f) : encode_fullres(f))) return;

  // After either outcome of the submit: chroma is owed until a hand-off
  // catches up, and this newer frame supersedes any stashed one.
  hooks->schedule_first_key_poll(*this);
  last_base_fid->store(fid, std::memory_order_relaxed);
  cadence.last_scaled_submit_us.store(hooks->now_us(), std::memory_order_relaxed);
  cadence.decim.lock_or_panic("decim")->clear();
}

bool ZcSink::admit_base_frame(BaseFrame& f) {
  // 1. A chain nobody watches keeps its stash. The key or recovery its caller
  // took for this frame goes back to the chain: an idle of a moment (a viewer
  // leaving in the same instant another joins) would otherwise swallow the
  // joining viewer's key, and on a still screen nothing asks for it again.
  if (chain->run_gate().should_idle()) {
    if (f.want_key) chain->arm_force_kf();
    if (f.recover) chain->request_recover();
    return false;
  }
  // 2. A retired build encodes nothing; its successor starts on a key.
  if (output_proof->callback_incarnation.load(std::memory_order_acquire) != built_incarnation ||
      chain->generation() != built_gen)
    return false;
  // Recorded after the two checks above, so frames stopped by the run gate or by a retired build
  // leave no begin event.
  source_recorder::event(source_recorder::ENCODE_BEGIN, diag->recorder_source(), f.fid, f.now_us, chain->sid(),
                         built_gen);

  // A recovery episode waiting for this generation rides this frame.
  auto& selection = f.selection;
  // A selection brought by the caller wins. Only a frame without one takes a waiting request from
  // the owner, so a request is not taken and then overwritten.
  if (!selection) {
    if (auto* owner = dynamic_cast<chain_facts::RecoveryOwner*>(recovery_owner.get())) {
      auto taken = owner->take_key_request(built_gen, false).second;
      if (taken) selection.emplace(std::move(*taken));
    }
  }
  // Binds the selection to this frame's id. at_fid consumes the old value, so the result has to be
  // put back into the optional.
  if (selection) selection.emplace(std::move(*selection).at_fid(f.fid));
  // A selection asks for one of two things: a reference selection switches on recover, and any
  // other kind switches on want_key. A wish the caller already had is kept in both cases.
  f.reference_request = selection && selection->is_reference_selection();
  f.want_key = f.want_key || (selection && !selection->is_reference_selection());
  f.recover = f.recover || f.reference_request;
  f.config_bound = selection && selection->requires_current_encoder_config();

  note_startup_keys(f);

  f.allocation = base_encoder.encoder_allocation_bps();
  // A recovery frame bound to a grant is submitted at the grant's rate, or
  // not at all: nothing below runs when the grant refuses it.
  std::optional<std::uint64_t> receipt;
  if (selection) {
    if (const auto native = selection->diagnostic_native_receipt()) receipt = native->serial();
  }
  // There are three outcomes: an error refuses the frame, an empty value means no grant binds it,
  // and a value is the grant's rate.
  const auto recovery_target =
      native_source_work::recovery_encoder_target(hooks->recovery_target_resolver(), f.source_work, receipt, f.now_us);
  if (!recovery_target) {
    TAVRIC_INFO(kEncodeTarget, "recovery frame refused before submit", {"fid", f.fid},
                {"why", recovery_target.error()});
    return false;
  }
  // With an allocation of 6,000,000 and a grant of 2,000,000, applied_target becomes 2,000,000
  // while allocation stays at 6,000,000. Without a grant both are 6,000,000.
  f.grant_target = *recovery_target;
  f.applied_target = recovery_target->value_or(f.allocation);
  return true;
}

void ZcSink::note_startup_keys(BaseFrame& f) {
  // Start-up keys: a seed reservation not yet attached wants its key cached;
  // an attached warm start-up records the keys submitted at its budget.
  if (g_startup_au_cache.get() && base_encoder.startup_claim) {
    // An unknown reservation gives an empty result, which counts as not pending, so its key is not
    // cached.
    const auto r = chain->native_policy().startup_reservation(base_encoder.startup_claim->startup.reservation);
    f.pre_attach_seed = r && !r->attached;
  }
  {
    // The scope ends before the policy is asked, so the start-up lock is not held across that
    // call. The copied reservation may be out of date by submit time, which is why tag_warm_key
    // compares it again under the lock.
    auto state = base_encoder.startup_au->lock_or_panic("startup_au");
    if (state->warm) f.warm_reservation = state->warm->reservation;
  }
  if (f.warm_reservation != 0) {
    if (const auto r = chain->native_policy().startup_reservation(f.warm_reservation); r && r->attached)
      f.warm_budget = r->budget_bps;
  }
}

// Returns true for the scaled path and false for full resolution. Empty means the frame must be
// dropped, because its selection needs the path that was requested and that path cannot be used
// yet.
std::optional<bool> ZcSink::choose_base_path(BaseFrame& f) {
  // A wanted scaled session is built off the queue; until one is installed
  // the full-resolution session keeps producing.
  installs.request_scaled_replacement(f.grant_target.has_value(), f.grant_target);
  const auto [cap_w, cap_h] = cap_dims;
  const bool scaling_requested =
      cap_w != 0 && cap_h != 0 && chain->h264_target_dims(cap_w, cap_h, built_gen) != cap_dims;
  // The result can differ from the request when no scaled session is installed or when an output
  // callback is publishing. In both cases no lease has changed hands, so dropping a bound frame
  // just below leaves the leases and last_scaling in step.
  const bool scaling = switch_base_path(scaling_requested, f.fid);
  // Readiness of a replacement never authorises a key on the old path.
  if (f.config_bound && scaling != scaling_requested) return std::nullopt;
  // The exchange stores this frame's path and compares it with the previous one in a single step,
  // so one change of path forces one key.
  const bool flip = base_encoder.last_scaling.exchange(scaling, std::memory_order_acq_rel) != scaling;
  // Refinement windows belong to the full-resolution path. A scaled frame, or a change in either
  // direction, ends any that is open.
  if (scaling || flip) clear_refinement_state(*output_proof);
  if (flip) {
    // The viewer re-initialises its decoder for the other stream's size.
    TAVRIC_INFO(kEncodeTarget, "force_zc_keyframe", {"scaling", scaling}, {"why", "scaled-fullres-transition"});
    f.want_key = true;
  }
  return scaling;
}

// Shared by both paths, and called after the rate is settled. A low-latency session gets the
// decimation interval for its allocation with pushback off, and any other session gets the planned
// interval. The line is logged only when the session reports a frame rate back.
void ZcSink::apply_cadence_hint(encode_vt_mac::VtH264Encoder& session, const BaseFrame& f, std::string_view path) {
  const std::uint64_t planned = cadence.intended_cadence_interval_us();
  const auto hint = session.is_low_latency() ? cadence.decimation_interval_with_control(
                                                   native_source_admission::pushback::Pushback::off(), f.allocation)
                                             : std::optional<std::uint64_t>(planned);
  if (const auto fps = session.apply_decimation_hint(hint)) {
    TAVRIC_INFO(kEncodeTarget, "VT decimation cadence hint (0 = cleared)", {"sid", chain->sid()}, {"fps", *fps},
                {"ll", session.is_low_latency()}, {"path", path});
  }
  rate::settle_base_max_qp(session, chain->sid(), path);
  session.log_output_row(chain->sid(), path, f.applied_target, planned);
}

// Acknowledgements go in first, so a reference the viewers have just confirmed can already count
// in the decision that follows. Either branch may raise f.want_key through its reference
// parameter.
void ZcSink::serve_recovery(encode_vt_mac::VtH264Encoder& session, BaseFrame& f) {
  base_encoder.drain_ltr_acks(session, f.now_us);
  // Must be tested before recover: admission also sets recover for a reference request, so the
  // other order would send it through the recovery gate.
  if (f.reference_request) {
    base_encoder.actor_reference_or_idr(session, f.fid, f.now_us, f.want_key);
  } else if (f.recover) {
    base_encoder.ltr_recover_or_idr(session, f.fid, f.now_us, f.want_key);
  }
}

// Holds the scaled_base lock from here through the submit, so the session cannot be replaced under
// the frame. False is returned only before the damage is taken.
bool ZcSink::encode_scaled(BaseFrame& f) {
  // At most 512 scaled submissions of the process are timed.
  f.stage_start = base_au_diag::stage_timer(logging::process_budget(logging::Budget::timed_scaled_submits));
  diag->set_op(diag::zc_op::SCALED_LOCK);
  auto scaled_guard = base_encoder.scaled_base.lock_or_panic("scaled_base mutex");
  f.locked_us = us_since(f.stage_start);
  install::ScaledBase* scaled = scaled_guard->get();
  // choose_base_path released the lock after looking, so the scaled session may have gone since
  // then and has to be checked again.
  if (!scaled) return false;
  encode_vt_mac::VtH264Encoder& session = *scaled->enc;
  if (f.config_bound) {
    // A bound frame needs the installed session to match the currently wanted size, codec and
    // latency mode; one mismatch drops it.
    const auto wanted = installs.scaled_config();
    if (!wanted || wanted->dims != scaled->dims || wanted->hevc != scaled->hevc || wanted->ll != scaled->ll)
      return false;
  }
  f.diag_query = base_au_diag::take_query(chain->sid());
  const std::uintptr_t tag = session.session_tag();
  f.want_key = f.want_key || scaled->output->force_once(f.fid, tag);

  // The path epoch is part of the key, so records made before a path switch do not match those
  // made after it, even for the same session tag.
  const key_budget::SessionKey budget_key{tag, base_encoder.vt_epoch.load(std::memory_order_acquire)};
  auto observed = chain->native_policy().applied_protection_allocations(f.applied_target);
  bool budget_proven = true;
  // The rate is touched only when it is non-zero and new. When the session refuses it, applied_br
  // keeps the old value, so a later frame with the same target tries again.
  if (f.applied_target != 0 && f.applied_target != scaled->applied_br) {
    if (session.set_bitrate(f.applied_target)) {
      scaled->applied_br = f.applied_target;
      output_proof->with_key_budget([&](key_budget::Submissions* book) {
        if (book) book->confirm_rate(budget_key);
      });
      rate::apply_base_max_qp(session, scaled->hevc, f.applied_target, base_bitrate);
    } else {
      budget_proven = false;
    }
  }
  // A bound selection may not go out at an unproven rate. An unbound frame still goes, but is
  // entered in the budget book with rate 0.
  if (f.config_bound && !budget_proven) return false;
  // This takes the pending damage, so it comes after the checks that can drop the frame; earlier,
  // a dropped frame would take the damage away from the next one.
  record_frame_damage(f.fid, f.idle_refresh);
  output_proof->with_key_budget([&](key_budget::Submissions* book) {
    if (book) book->record_protected(f.fid, budget_key, budget_proven ? scaled->applied_br : 0, std::move(observed));
  });
  apply_cadence_hint(session, f, "scaled");
  serve_recovery(session, f);
  // The codec the viewers' decoders are told the base is in.
  if (hevc) hevc->note_built(scaled->hevc);
  f.configured_us = us_since(f.stage_start);
  submit_scaled(f, *scaled, tag);
  return true;
}

// The unscaled source is what gets held, not the scaled picture, so a retry passes through the
// scaler again. The held frame and the loss mark use the same tag and fid.
void ZcSink::submit_scaled(BaseFrame& f, install::ScaledBase& scaled, std::uintptr_t tag) {
  encode_vt_mac::VtH264Encoder& session = *scaled.enc;
  const auto [cap_w, cap_h] = cap_dims;
  // Scaled on the GPU: the sharp downscaler when the session has one.
  std::optional<platform::mac::corevideo::PixelBufferHandle> sharp;
  // These two handles stay in scope until the function returns. scaled_pb below is a plain pointer
  // into whichever was filled, so shortening their life would leave the submit with a dead buffer.
  std::optional<encode_vt_mac::ScaledBuffer> soft;
  std::string scale_error;
  // The viewer's quality display shows whether the picture was scaled sharp.
  std::atomic<bool>& host_sharp = chain->hints().host_sharp;
  // When the sharp scaler exists but fails, the other scaler is not tried: the frame takes the
  // failure path and host_sharp keeps its last value.
  if (scaled.lanczos) {
    auto out = scaled.lanczos->scale(f.pb, cap_w, cap_h, scaled.dims.first, scaled.dims.second);
    if (out) {
      sharp.emplace(std::move(*out));
      host_sharp.store(true, std::memory_order_relaxed);
    } else {
      scale_error = out.error();
    }
  } else {
    host_sharp.store(false, std::memory_order_relaxed);
    auto out = scaled.scaler.scale(f.pb, scaled.dims.first, scaled.dims.second);
    if (out) {
      soft.emplace(std::move(*out));
    } else {
      scale_error = out.error().message;
    }
  }
  platform::mac::corevideo::PixelBufferRef scaled_pb = sharp ? sharp->get() : soft ? soft->as_ptr() : nullptr;
  if (scaled_pb == nullptr) {
    // Held and marked lost, so the held-frame retry sends it again.
    TAVRIC_WARN(kEncodeTarget, scaled.lanczos ? "Lanczos scale failed" : "VtPixelScaler scale failed",
                {"error", scale_error});
    (void)hold_submitted_origin(f.pb, f.fid, f.want_key, tag, f.idle_refresh, f.sample_time);
    // Comes after the hold, so the loss names a frame that is already there to be sent again.
    losses->note_lost(tag, f.fid);
    return;
  }
  // Drawn after scaling, so the strip is made at the output size and is not blurred by the scaler,
  // and the held source is not marked.
  pixels::burn_time_code_strip(scaled_pb, f.now_us);
  const std::uint64_t scaled_us = sharp ? us_since(f.stage_start) : 0;
  signpost::encode_begin(signpost::kEncodeIdBit | f.fid);
  // Holds the source before the submit, since output or a loss may follow at once. The returned
  // flag can add an owed key, so everything below uses the new value.
  f.want_key = hold_submitted_origin(f.pb, f.fid, f.want_key, tag, f.idle_refresh, f.sample_time);
  diag->set_op(diag::zc_op::SCALED_SUBMIT);
  pixels::measure_sample_pb(scaled_pb, f.fid, f.now_us, tables ? tables->measure.get() : nullptr);
  source_recorder::event(source_recorder::VT_SUBMIT, diag->recorder_source(), f.fid, f.now_us, chain->sid(), built_gen);
  if (tables && tables->diag)
    tables->diag->submit(chain->sid(), f.fid, static_cast<std::int64_t>(f.now_us), session.applied_expected_fps(),
                         f.diag_query);
  if (f.want_key) chain->last_kf_req_fid.store(f.fid, std::memory_order_relaxed);
  // Must follow the hold, because only then is it settled whether the frame is a key and may join
  // a structural request.
  auto for_submit = native_recovery_selection(f.selection, f.fid, f.want_key);
  auto ticket = admission_ticket(tag);
  // Times the session call alone; scaling and drawing the strip are already done and are not
  // counted.
  const auto started = std::chrono::steady_clock::now();
  auto submitted = session.submit_with_sample_time(scaled_pb, static_cast<std::int64_t>(f.now_us), f.fid, f.want_key,
                                                   std::move(for_submit), std::move(f.source_work), ticket,
                                                   f.sample_time, hooks->recovery_target_resolver());
  const auto took_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  // The frame was held above, so marking it lost is enough for the retry path to pick it up.
  if (!submitted) {
    losses->note_lost(tag, f.fid);
    TAVRIC_WARN(kEncodeTarget, "scaled base submit failed", {"error", submitted.error().message});
  }
  record_submit(took_us);
  if (f.stage_start && scaled.lanczos) {
    TAVRIC_INFO(kEncodeTarget, "BASE scaled cumulative stage diag", {"sid", chain->sid()}, {"fid", f.fid},
                {"pts_us", f.now_us}, {"locked_us", f.locked_us}, {"configured_us", f.configured_us},
                {"scaled_us", scaled_us}, {"submitted_us", us_since(f.stage_start)});
  }
}

// Keeps the encoder lock through the submit. The order matters: configuration and rate are proven
// first, then damage, recovery and the hold settle whether this is a key, and only then are
// refinement and the idle rate decided.
bool ZcSink::encode_fullres(BaseFrame& f) {
  diag->set_op(diag::zc_op::FULL_LOCK);
  auto session_guard = base_encoder.enc->lock_or_panic("vt encoder mutex");
  encode_vt_mac::VtH264Encoder* session = session_guard->get();
  if (!session) return false;
  // Readiness of a replacement never authorises a key on the old configuration.
  if (f.config_bound && !base_encoder.fullres_config_ready(*session, f.allocation)) return false;
  f.diag_query = base_au_diag::take_query(chain->sid());
  const std::uintptr_t tag = session->session_tag();

  // Copies the lease and lets its lock go at the end of the statement, so that lock is not held
  // while the lease is asked for its key.
  const auto lease = *base_encoder.fullres_output.lock_or_panic("fullres_output");
  const bool first_key = lease && lease->force_once(f.fid, tag);
  f.want_key = rate::fullres_key_after_encoder_lock(*chain, f.want_key) || first_key;

  const key_budget::SessionKey budget_key{tag, base_encoder.vt_epoch.load(std::memory_order_acquire)};
  auto observed = chain->native_policy().applied_protection_allocations(f.applied_target);
  // Comes before committed is read below, so the rates handed on reflect what the session
  // accepted.
  const bool budget_proven = apply_fullres_rate(*session, f.applied_target, budget_key);
  if (f.config_bound && !budget_proven) return false;

  record_frame_damage(f.fid, f.idle_refresh);
  apply_cadence_hint(*session, f, "full-res");
  serve_recovery(*session, f);

  // Held until its output confirms it; an owed key rides this submission.
  signpost::encode_begin(signpost::kEncodeIdBit | f.fid);
  f.want_key = hold_submitted_origin(f.pb, f.fid, f.want_key, tag, f.idle_refresh, f.sample_time);

  const FullresRates rates{.budget_key = budget_key,
                           .committed = base_encoder.applied_bitrate.load(std::memory_order_relaxed),
                           .budget_proven = budget_proven,
                           .source_eligible = hooks->refinement_source_eligible(*this)};
  // Needs the final want_key, since a key is never eligible, and must precede idle_average_rate,
  // which lowers the rate for a wake role.
  const auto role = arm_refinement(f, *session, tag, rates);
  // Empty means the session could not return to its committed rate. The frame is by then held,
  // entered at rate 0 and marked lost, so it must not be submitted here.
  const auto effective = idle_average_rate(f, *session, tag, rates, role, observed);
  if (!effective) return false;
  // Enters the rate this submission really goes out at: 64,000 for an idle average, the committed
  // rate otherwise, or 0 when that rate is unproven.
  output_proof->with_key_budget([&](key_budget::Submissions* book) {
    if (book) book->record_protected(f.fid, budget_key, *effective, std::move(observed));
  });
  submit_fullres(f, *session, tag, budget_key.epoch, role);
  return true;
}

bool ZcSink::apply_fullres_rate(encode_vt_mac::VtH264Encoder& session, std::uint32_t target,
                                const key_budget::SessionKey& budget_key) {
  // Nothing to change counts as proven: a target of 0 means no rate was asked for, and an equal
  // one is already in force.
  if (target == 0 || target == base_encoder.applied_bitrate.load(std::memory_order_relaxed)) return true;
  if (auto set = session.set_bitrate(target); set) {
    // Stored only on success. After a refusal the old figure remains, so the next frame with this
    // target tries the session again.
    base_encoder.applied_bitrate.store(target, std::memory_order_relaxed);
    output_proof->with_key_budget([&](key_budget::Submissions* book) {
      if (book) book->confirm_rate(budget_key);
    });
    TAVRIC_INFO(kEncodeTarget, "VT base bitrate set (ladder)", {"sid", chain->sid()}, {"bitrate_kbps", target / 1000});
    rate::apply_base_max_qp(session, session.is_hevc(), target, base_bitrate);
    return true;
  } else {
    TAVRIC_WARN(kEncodeTarget, "VT set_bitrate failed", {"error", set.error().message}, {"target", target});
    return false;
  }
}

std::optional<encoder_lifecycle::RefinementRole> ZcSink::arm_refinement(const BaseFrame& f,
                                                                        const encode_vt_mac::VtH264Encoder& session,
                                                                        std::uintptr_t tag, const FullresRates& rates) {
  // Deferred refinement: a plain low-latency frame at the committed rate
  // may open (wake) or continue (successor) a refinement window.
  const encoder_lifecycle::RefinementIdentity identity{built_gen, rates.budget_key.epoch};
  // Requiring applied_target to equal committed also rules out a refused change: if a step from
  // 4,000,000 to 2,000,000 fails, committed stays 4,000,000, the two differ and no window opens.
  const bool eligible = rates.source_eligible && session.is_low_latency() && f.applied_target == rates.committed &&
                        rates.committed > kIdleAverageBps && !f.want_key && !f.recover && !f.retry_origin;
  std::optional<encoder_lifecycle::RefinementRole> role;
  std::lock_guard lock(output_proof->refinement_mu);
  auto& refinement = output_proof->refinement;
  if (eligible) {
    std::optional<std::pair<std::uint64_t, encoder_lifecycle::RefinementRole>> armed;
    // A token continues exactly the window it names. Without one, an ordinary frame continues an
    // open window or opens a new one with a wake, and an idle refresh gets no role.
    if (f.refinement_token) {
      armed = refinement.arm_successor(identity, tag, f.fid, f.refinement_token, false);
    } else if (!f.idle_refresh) {
      armed = refinement.window ? refinement.arm_successor(identity, tag, f.fid, std::nullopt, true)
                                : refinement.arm_wake(identity, tag, f.fid);
    }
    if (armed) role = armed->second;
  } else if (f.want_key || f.recover || (!f.idle_refresh && !f.retry_origin)) {
    // Reached by keys, recoveries and ordinary frames that were not eligible: new content or a
    // fresh reference makes the open window pointless. A plain idle refresh or retry that is not
    // eligible leaves the window open.
    refinement.clear();
  }
  return role;
}

std::optional<std::uint32_t> ZcSink::idle_average_rate(const BaseFrame& f, encode_vt_mac::VtH264Encoder& session,
                                                       std::uintptr_t tag, const FullresRates& rates,
                                                       std::optional<encoder_lifecycle::RefinementRole> role,
                                                       std::vector<native_policy::ProtectionAllocation>& observed) {
  // What this submission's key (if it becomes one) may claim about its rate:
  // nothing when the rate is unproven.
  const std::uint32_t committed = rates.committed;
  std::uint32_t effective = rates.budget_proven ? committed : 0;
  // With a switch off, or a session that is not low-latency, the average is neither lowered nor
  // restored and the committed rate stands.
  if (!(g_idle_refresh.get() && g_idle_avg_rate.get() && session.is_low_latency())) return effective;
  const bool idle_frame = f.fresh_idle_refresh && f.idle_refresh && !f.want_key && !f.recover && !chain->game_mode() &&
                          chain->is_primary() && is_active_source() && chain->source() == base_encoder.built_source &&
                          !chain->hints().av1_owns_wire() && f.applied_target == committed &&
                          committed > kIdleAverageBps;
  // Both ways in need applied_target to equal a committed rate above 64,000, so lowering is always
  // a real reduction and follows a rate the session accepted.
  if (idle_frame || role == encoder_lifecycle::RefinementRole::Wake) {
    if (auto set = session.set_idle_average(kIdleAverageBps); set) {
      // Only a fresh idle refresh without a role leaves the low-idle mark; a frame with a role is
      // already tracked by its window.
      if (f.fresh_idle_refresh && !role && rates.source_eligible) {
        std::lock_guard lock(output_proof->refinement_mu);
        output_proof->refinement.mark_low_idle(encoder_lifecycle::RefinementIdentity{built_gen, rates.budget_key.epoch},
                                               f.fid);
      }
      TAVRIC_INFO(kEncodeTarget, "VT native idle average applied", {"fid", f.fid}, {"sid", chain->sid()},
                  {"idle_bps", kIdleAverageBps}, {"committed_bps", committed}, {"role", role ? "wake" : "idle"});
      return kIdleAverageBps;
    } else {
      // A refused average drops the window and carries on to the restore below, so the frame can
      // still go out at the committed rate.
      clear_refinement_state(*output_proof);
      TAVRIC_WARN(kEncodeTarget, "VT native idle average rejected; restoring committed rate", {"fid", f.fid},
                  {"error", set.error().message});
    }
  }
  // Every frame not sent at the idle average passes here while the feature is on. Without it, a
  // lowered average from an earlier idle frame would carry over into moving content and starve it.
  if (auto restored = session.restore_idle_average(committed); restored) {
    // A restore that had nothing to undo proves no rate by itself.
    if (rates.budget_proven) {
      effective = committed;
      output_proof->with_key_budget([&](key_budget::Submissions* book) {
        if (book) book->confirm_rate(rates.budget_key);
      });
    }
    return effective;
  } else {
    // Never submitted at an unproven transient rate: the held frame stays
    // for the loss-retry path.
    clear_refinement_state(*output_proof);
    TAVRIC_WARN(kEncodeTarget, "VT native idle average restore failed; deferring held frame", {"fid", f.fid},
                {"committed_bps", committed}, {"error", restored.error().message});
    // observed is moved away here, which is fine because the caller returns on the empty result
    // without reading it again.
    output_proof->with_key_budget([&](key_budget::Submissions* book) {
      if (book) book->record_protected(f.fid, rates.budget_key, 0, std::move(observed));
    });
    losses->note_lost(tag, f.fid);
    return std::nullopt;
  }
}

void ZcSink::submit_fullres(BaseFrame& f, encode_vt_mac::VtH264Encoder& session, std::uintptr_t tag,
                            std::uint64_t epoch, std::optional<encoder_lifecycle::RefinementRole> role) {
  const std::uint32_t fid = f.fid;
  diag->set_op(diag::zc_op::FULL_SUBMIT);
  // There is no scaled copy on this path, so the strip is drawn into the captured buffer itself,
  // which is also the one being held.
  pixels::burn_time_code_strip(f.pb, f.now_us);
  pixels::measure_sample_pb(f.pb, fid, f.now_us, tables ? tables->measure.get() : nullptr);
  source_recorder::event(source_recorder::VT_SUBMIT, diag->recorder_source(), fid, f.now_us, chain->sid(), built_gen);
  if (f.want_key) chain->last_kf_req_fid.store(fid, std::memory_order_relaxed);
  // Done before the submit, because VideoToolbox may deliver the output before the call returns
  // and the pending entry has to be there by then. A failed submit takes it out again.
  const bool warm_tagged = tag_warm_key(f, epoch);
  if (f.want_key && f.pre_attach_seed) {
    // Notes the key that is to be cached for the start-up. Without a capture time there is nothing
    // to date it by, so no entry is made.
    auto state = base_encoder.startup_au->lock_or_panic("startup_au");
    if (state->captured_at)
      state->pending = warm_startup::NativeStartupAuMeta{fid, state->ordinal, *state->captured_at, epoch};
  }
  if (tables && tables->diag)
    tables->diag->submit(chain->sid(), f.fid, static_cast<std::int64_t>(f.now_us), session.applied_expected_fps(),
                         f.diag_query);
  auto for_submit = native_recovery_selection(f.selection, fid, f.want_key);
  auto ticket = admission_ticket(tag);
  const auto started = std::chrono::steady_clock::now();
  auto submitted = session.submit_with_sample_time(f.pb, static_cast<std::int64_t>(f.now_us), fid, f.want_key,
                                                   std::move(for_submit), std::move(f.source_work), ticket,
                                                   f.sample_time, hooks->recovery_target_resolver());
  const auto took_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  // A frame holding a refinement role keeps its window, since the held copy will be sent again;
  // without a role the refinement state is cleared.
  if (!submitted) {
    // The held frame goes again through the loss-retry path; start-up
    // bookkeeping never waits for a unit that will not come.
    if (!role) clear_refinement_state(*output_proof);
    losses->note_lost(tag, fid);
    TAVRIC_WARN(kEncodeTarget, "VideoToolbox submit failed", {"error", submitted.error().message});
    // Undoes only what this frame added. The fid comparison keeps a pending entry that belongs to
    // another key.
    auto state = base_encoder.startup_au->lock_or_panic("startup_au");
    if (warm_tagged && state->warm) std::erase(state->warm->pending_fids, fid);
    if (state->pending && state->pending->fid == fid) state->pending.reset();
  }
  record_submit(took_us);
}

// Records a key for the warm start-up only if it goes out at exactly the attached budget and the
// session has really taken that rate. The return value lets submit_fullres withdraw the entry
// after a failure.
bool ZcSink::tag_warm_key(const BaseFrame& f, std::uint64_t epoch) {
  const std::uint32_t target = f.applied_target;
  if (!(f.want_key && target != 0 && f.warm_budget == target &&
        target == base_encoder.applied_bitrate.load(std::memory_order_relaxed)))
    return false;
  auto state = base_encoder.startup_au->lock_or_panic("startup_au");
  // The subtraction wraps, so the window works across the end of the id range. With min_fid
  // 4294967290, fid 5 is 11 steps on and belongs; with min_fid 103, fid 100 gives 4294967293,
  // which is past the window, so it is refused.
  auto& warm = state->warm;
  if (!(warm && warm->vt_epoch == epoch && warm->reservation == f.warm_reservation &&
        f.fid - warm->min_fid < kWarmFidWindow))
    return false;
  warm->budget_bps = target;
  // Drops the oldest entry once the list is full, so the newest keys are the ones remembered.
  if (warm->pending_fids.size() >= warm_startup::WARM_FIDS_MAX) warm->pending_fids.erase(warm->pending_fids.begin());
  warm->pending_fids.push_back(f.fid);
  TAVRIC_INFO(kEncodeTarget, "warm native key submitted at attached budget", {"fid", f.fid}, {"token", warm->token},
              {"budget_bps", target});
  return true;
}

// Moves the output lease from one path to the other and returns the path this frame must use,
// which can be the old one.
bool ZcSink::switch_base_path(bool scaling_requested, std::uint32_t frame_fid) {
  const bool previous = base_encoder.last_scaling.load(std::memory_order_acquire);
  const auto full_lease = *base_encoder.fullres_output.lock_or_panic("fullres_output");
  auto scaled = base_encoder.scaled_base.lock_or_panic("scaled_base");
  // Falls back to full resolution when no scaled session is installed, whatever was requested.
  const bool scaling = scaling_requested && *scaled != nullptr;
  // With no change, or with one of the two leases absent, there is nothing to hand over, so the
  // path is returned without starting a new epoch.
  if (scaling == previous || !*scaled || !full_lease) return scaling;
  // An output callback publishing on either lease is never waited for: the
  // frame stays on its path and the next one switches.
  std::unique_lock full_publishing(full_lease->publish, std::try_to_lock);
  // Both locks are tried without waiting and are kept until the function returns. No callback can
  // therefore publish between one lease being switched off and the other on.
  std::unique_lock scaled_publishing((*scaled)->output->publish, std::try_to_lock);
  if (!full_publishing.owns_lock() || !scaled_publishing.owns_lock()) return previous;
  const auto& leaving = scaling ? full_lease : (*scaled)->output;
  const auto& entering = scaling ? (*scaled)->output : full_lease;
  // The old lease is closed before the new one opens, so the two are never active together. The
  // new one is activated from this frame's fid, the first to travel on it.
  leaving->active.store(false, std::memory_order_release);
  entering->activate(frame_fid);
  (void)restart_path_epoch();
  return scaling;
}

// Drops what was known about the encoder state of the path being left, and returns the new epoch:
// fetch_add gives the old value, so 7 is stored as 8 and 8 is returned.
std::uint64_t ZcSink::restart_path_epoch() {
  output_proof->with_key_budget([](key_budget::Submissions* book) {
    if (book) book->invalidate();
  });
  chain->keyframes().clear_key_budget();
  {
    std::lock_guard lock(*ltr_tokens_mu);
    // The tokens name pictures held by the session being left; acknowledging them to the other
    // session would point it at references it does not have.
    ltr_tokens->clear();
  }
  // A recovery still in flight on the old path must not make the gate treat the first one on the
  // new path as already served.
  pending_rkey->store(base_au_sink::NO_RKEY, std::memory_order_relaxed);
  return base_encoder.vt_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
}

// Passes to the encoder the long-term reference tokens that the viewers have confirmed.
// serve_recovery calls it on both paths, even when the frame needs no recovery.
void BaseEncoder::drain_ltr_acks(encode_vt_mac::VtH264Encoder& session, std::uint64_t now_us) {
  if (!session.ltr_enabled()) return;
  // Per chain: these tokens name pictures of this chain's encoder only.
  const auto minimum = shared_.decoded->minimum(shared_.chain->sid(), false);
  if (!minimum) return;
  std::lock_guard lock(*shared_.ltr_tokens_mu);
  std::vector<std::int64_t> acked;
  std::uint32_t reference_fid = 0;
  std::vector<std::pair<std::int64_t, std::uint32_t>> kept;
  // With tokens for fids 10, 12 and 15 and a minimum of 12, the tokens of 10 and 12 are
  // acknowledged, reference_fid becomes 12, and the token of 15 waits for a later call.
  for (const auto& [token, fid] : *shared_.ltr_tokens) {
    if (fid <= *minimum) {
      acked.push_back(token);
      reference_fid = std::max(reference_fid, fid);
    } else {
      kept.emplace_back(token, fid);
    }
  }
  // Returning here leaves the shared list as it was; it is replaced only when something was
  // confirmed.
  if (acked.empty()) return;
  *shared_.ltr_tokens = std::move(kept);
  TAVRIC_INFO(kEncodeTarget, "LTR tokens ACKed to encoder", {"n", static_cast<std::uint64_t>(acked.size())},
              {"min_fid", *minimum});
  // The recovery gate receives this time as the age of the last acknowledgement.
  last_ack_at_us.store(now_us, std::memory_order_relaxed);
  session.queue_confirmed_ack_tokens(acked, reference_fid);
  // The owner learns of the confirmed reference, unless native policy owns
  // the primary chain's codec.
  if (shared_.chain->is_primary() && shared_.chain->native_policy().primary_codec().has_value()) return;
  auto* owner = dynamic_cast<chain_facts::RecoveryOwner*>(shared_.recovery_owner.get());
  if (!owner || !owner->managed()) return;
  if (const auto confirmed = session.confirmed_reference())
    owner->reference_fact(shared_.built_gen, confirmed->first, confirmed->second, now_us);
}

// The gate decides between three outcomes: raise want_key, do nothing because a recovery is
// already under way, or queue a refresh from a long-term reference. The frame is submitted in all
// three cases.
void BaseEncoder::ltr_recover_or_idr(encode_vt_mac::VtH264Encoder& session, std::uint32_t fid, std::uint64_t now_us,
                                     bool& want_key) {
  const std::uint32_t last = last_recovery_fid.load(std::memory_order_relaxed);
  const adaptive::RecoveryGateInput in{session.ltr_enabled(), last_ack_at_us.load(std::memory_order_relaxed),
                                       some_fid(last), last_recovery_at_us.load(std::memory_order_relaxed),
                                       shared_.pending_rkey->load(std::memory_order_relaxed) != base_au_sink::NO_RKEY};
  const auto decision = shared_.decoded->recovery_gate(shared_.chain->sid(), now_us, in);
  if (const auto* idr = std::get_if<adaptive::PreferIdr>(&decision)) {
    TAVRIC_INFO(kEncodeTarget, "recovery: prefer IDR", {"why", idr->reason});
    want_key = true;
    return;
  }
  if (std::holds_alternative<adaptive::Coalesced>(decision)) {
    TAVRIC_DEBUG(kEncodeTarget, "recovery coalesced (one in flight)", {"fid", fid}, {"lrf", last});
    return;
  }
  // Last of the three alternatives; std::get throws if another kind of decision is ever added
  // without a branch above.
  const auto& refresh = std::get<adaptive::LtrRefresh>(decision);
  session.queue_ltr_refresh();
  // Marks this frame as the recovery in flight. The next call reports that to the gate, along with
  // the fid and time stored below.
  shared_.pending_rkey->store(fid, std::memory_order_relaxed);
  last_recovery_fid.store(fid, std::memory_order_relaxed);
  last_recovery_at_us.store(now_us, std::memory_order_relaxed);
  std::uint64_t unacked = 0;
  {
    std::lock_guard lock(*shared_.ltr_tokens_mu);
    unacked = shared_.ltr_tokens->size();
  }
  // The log shows -1 when there is no decoded minimum, which keeps it apart from a real fid of 0.
  const std::int64_t min_dfid = refresh.decoded_minimum ? static_cast<std::int64_t>(*refresh.decoded_minimum) : -1;
  TAVRIC_INFO(kEncodeTarget, "recovery via LTR refresh", {"fid", fid}, {"unacked_tokens", unacked},
              {"acked_sent", session.acked_token_count()}, {"min_dfid", min_dfid});
}

// Serves a reference request. The refresh is queued only for an HEVC session with long-term
// references on, a reference the viewers have confirmed, and a chain that is not a native primary.
// If one of these is missing the frame becomes a key, so the request never goes unanswered.
void BaseEncoder::actor_reference_or_idr(encode_vt_mac::VtH264Encoder& session, std::uint32_t fid, std::uint64_t now_us,
                                         bool& want_key) {
  // A key already restores the picture, so no refresh is queued beside it.
  if (want_key) return;
  const auto decoded = shared_.decoded->minimum(shared_.chain->sid(), true);
  const bool confirmed = decoded && session.reference_confirmed_by(*decoded);
  const bool native_primary = shared_.chain->is_primary() && shared_.chain->native_policy().primary_codec().has_value();
  if (session.is_hevc() && session.ltr_enabled() && confirmed && !native_primary) {
    session.queue_ltr_refresh();
    last_recovery_fid.store(fid, std::memory_order_relaxed);
    last_recovery_at_us.store(now_us, std::memory_order_relaxed);
    return;
  }
  want_key = true;
}

bool native_idle_refresh_on() { return g_idle_refresh.get(); }
bool native_idle_average_on() { return g_idle_avg_rate.get(); }

// The guard is held across the whole sequence, so no capture submission can slip in between the
// steps. The install goes first so that the retry and the flush work with whatever it leaves in
// place, and the lost held frame is tried before the stashed one.
void ZcSink::idle_maintenance() {
  // A still screen's callbacks are the flush clock: a pending install, the
  // idle trial's claim, a lost held frame, then the stashed frame.
  auto guard = capture_submit_guard();
  hooks->service_pending_install(*this, "idle-callback");
  hooks->idle_pli_resolve_pending(*this);
  retry_held_frame();
  flush_decim_stash();
  stage_pending_key_from_latest();
}

}  // namespace tavric_host::capture_mac::zc_sink
