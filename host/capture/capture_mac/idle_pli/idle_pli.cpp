/*
 * Tries to answer a PLI on an idle picture with the next changed delta frame, and falls back to a
 * key when that trial fails. On the peer side try_hold stores the claim as Pending and
 * validate_pending moves it to Waiting. On the capture side before_submit starts the trial with a
 * submitted frame, and finish_trial judges it at its deadline or after an abort. The state variant
 * under state_mu owns the claim between these steps, and Processing stands in while a capture-side
 * function has taken it out. Nested locks are taken in the order idle_pli_owner, state_mu,
 * repeat_mu.
 */
#include "host/capture/capture_mac/idle_pli/idle_pli.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::idle_pli {
namespace {

constexpr std::string_view kTarget = "tavric_host::capture_mac::idle_pli";
// Every trial timer fires this long after the instant it was given.
constexpr std::uint64_t kTickSlackUs = 1'000;

std::uint64_t now_us(zc_sink::ZcSink& sink) { return sink.hooks->now_us(); }

bool held_empty(zc_sink::ZcSink& sink) { return !sink.cadence.held.lock_or_panic("held")->has_value(); }
bool stash_empty(zc_sink::ZcSink& sink) { return !sink.cadence.decim.lock_or_panic("decim")->holds(); }

// An absent idle anchor compares unequal to the stored one, so it counts as not fresh.
bool fresh_anchor(const WaitingView& view) {
  return view.presentation && view.presentation->idle_anchor() == view.anchor;
}

// The facts a pending claim is validated on, gathered with no lock held.
struct Facts {
  bool current = false;
  std::optional<IdleAnchor> anchor;
  std::optional<VtSession> vt_session;
  bool held_empty = false;
  bool stash_empty = false;
  bool sole_audience = false;
  bool pending_key = false;
  bool stopped = false;
  // The anchor, the chain and the sink must all agree on one source generation.
  bool source_matches = false;
  bool last_out_matches = false;
  bool av1 = false;
  bool primary = false;
};

// The facts come from separate calls and are not one snapshot. validate_pending therefore checks
// the token and the in-flight flag again under the locks before it acts on them.
Facts gather(zc_sink::ZcSink& sink, const ClaimView& view, const Presentation& presentation) {
  Facts f;
  const auto& chain = *sink.chain;
  f.current = view.current();
  f.anchor = presentation.idle_anchor();
  f.vt_session = sink.active_vt_session();
  f.held_empty = held_empty(sink);
  f.stash_empty = stash_empty(sink);
  f.sole_audience = chain.has_sole_base_subscriber();
  f.pending_key = chain.request_pending();
  f.stopped = chain.run_gate().should_stop();
  f.source_matches = f.anchor && f.anchor->src_gen == chain.generation() && f.anchor->src_gen == sink.built_gen;
  f.last_out_matches = f.anchor && sink.output_proof->out_fid() == f.anchor->fid;
  f.av1 = chain.hints().av1_owns_wire();
  f.primary = chain.is_primary();
  return f;
}

// The first reason a pending claim cannot start a trial; empty when it can.
std::string_view ineligible_reason(const Facts& f) {
  if (!f.current) return "claim-stale";
  // This check and the next one let validate_pending dereference the anchor and the session once
  // the reason is empty.
  if (!f.anchor) return "no-presented-anchor";
  if (!f.vt_session) return "no-vt-session";
  if (!f.sole_audience) return "audience";
  if (f.stopped) return "chain-stopped";
  if (!f.source_matches) return "source-generation";
  if (f.pending_key) return "key-pending";
  if (!f.last_out_matches) return "last-out-fid";
  if (!f.held_empty) return "held-frame";
  if (!f.stash_empty) return "stashed-frame";
  if (f.av1) return "codec";
  if (!f.primary) return "other";
  return {};
}

void log_ineligible(std::string_view reason, const Facts& f) {
  TAVRIC_INFO(kTarget, "native idle PLI delta trial ineligible; baseline key retained", {"reason", std::string(reason)},
              {"current", f.current}, {"anchor", f.anchor.has_value()}, {"vt_session", f.vt_session.has_value()},
              {"sole_audience", f.sole_audience}, {"pending_key", f.pending_key}, {"held_empty", f.held_empty},
              {"stash_empty", f.stash_empty}, {"source_matches", f.source_matches},
              {"last_out_matches", f.last_out_matches}, {"active_codec", f.av1 ? "av1" : "h26x"});
}

// The processing state still carries `token`: its abort; otherwise the check
// lost a race and counts as aborted.
bool racing_abort(const State& state, std::uint64_t token) {
  const auto* p = std::get_if<Processing>(&state);
  return p == nullptr || p->token != token || p->abort;
}

}  // namespace

// Only the exact text "1" turns a switch on; "true" or "01" leaves it off.
bool switch_on(const platform::env::Value& value) noexcept { return value.text() == "1"; }

Settings settings_from(const platform::env::Value& delta_trial, const platform::env::Value& repeat) noexcept {
  Settings s;
  s.delta_trial = switch_on(delta_trial);
  s.repeat = s.delta_trial && switch_on(repeat);
  return s;
}

// ---- repeat budget --------------------------------------------------------------------

bool IdlePliRepeat::take_rearm(const std::optional<IdleAnchor>& anchor, const std::optional<VtSession>& session,
                               bool hevc, std::uint64_t now) {
  // complete sets ready and a granted rearm spends it, so one recorded success allows at most one
  // more trial. The first trial is not a rearm, which is why a count equal to MAX_REARMS still
  // passes.
  if (!ready || successful_trials > MAX_REARMS) return false;
  if (!anchor || !last_start_anchor || last_start_anchor->src_gen != anchor->src_gen) return false;
  // Something newer than the last trial's starting picture must have been presented: after a start
  // at ordinal 5, an anchor at 5 is refused and one at 6 goes on to the next checks.
  if (anchor->ordinal <= last_start_anchor->ordinal) return false;
  if (!last_presented_success || last_presented_success->src_gen != anchor->src_gen ||
      anchor->ordinal < last_presented_success->ordinal) {
    return false;
  }
  if (last_vt_session != session || last_hevc != hevc) return false;
  // Testing for a clock before the completion time first keeps the unsigned subtraction from
  // wrapping to a huge elapsed time.
  if (!completed_at_us || now < *completed_at_us || now - *completed_at_us < COOLDOWN_US) return false;
  ready = false;
  return true;
}

void IdlePliRepeat::complete(const IdleAnchor& start, const std::optional<IdleAnchor>& latest, const VtSession& session,
                             bool hevc, std::uint64_t now) {
  // Returning here leaves ready false after a spent rearm, so a trial without a newer presented
  // anchor in the same generation earns no further one.
  if (!latest || latest->src_gen != start.src_gen || latest->ordinal <= start.ordinal) return;
  if (last_start_anchor && latest->ordinal <= last_start_anchor->ordinal) return;
  // Stops at 255, because wrapping to 0 would bring the count back under the rearm limit.
  if (successful_trials < std::numeric_limits<std::uint8_t>::max()) ++successful_trials;
  last_start_anchor = start;
  last_presented_success = latest;
  last_vt_session = session;
  last_hevc = hevc;
  completed_at_us = now;
  ready = true;
}

// ---- currency -------------------------------------------------------------------------

WaitingView view_of(const Waiting& w) {
  // Copies what the currency checks need, so they can run after state_mu is released. A claim
  // already moved out gives a null view, which current_for reports as not current.
  return {
      w.claim ? w.claim->view() : nullptr, w.presentation, w.anchor, w.gen, w.hevc, w.vt_session, w.key_out_at_anchor};
}

// Asks only whether source, codec and encoder session are those of the hold, without looking at
// the claim. The fallback paths need this narrower answer to tell whether their pixels may still
// be keyed. The pointer test rejects a sink that the chain no longer uses.
bool source_session_current(TrialPorts& ports, zc_sink::ZcSink& sink, const WaitingView& view) {
  const auto& chain = *sink.chain;
  return sink.built_gen == view.gen && chain.generation() == view.gen && ports.chain_hevc(chain.sid()) == view.hevc &&
         sink.active_vt_session() == view.vt_session && chain.zc_sink().get() == &sink;
}

// The order of the tests matters: the claim view and the presentation are checked for null before
// they are used. The answer can be outdated as soon as it returns, so callers check the state
// again under its lock.
bool current_for(const IdlePliSession& session, zc_sink::ZcSink& sink, const WaitingView& view) {
  const auto& chain = *sink.chain;
  return session.settings().delta_trial && !chain.game_mode() && view.claim && view.claim->current() &&
         view.presentation && view.presentation->available() && !chain.run_gate().should_stop() && chain.is_primary() &&
         !chain.hints().av1_owns_wire() && chain.has_sole_base_subscriber() &&
         source_session_current(session.ports(), sink, view);
}

// ---- the peer side --------------------------------------------------------------------

std::shared_ptr<IdlePliSession> IdlePliSession::make(Settings settings, std::shared_ptr<TrialPorts> ports) {
  return std::make_shared<IdlePliSession>(settings, std::move(ports));
}

IdlePliSession::IdlePliSession(Settings settings, std::shared_ptr<TrialPorts> ports)
    : settings_(settings), ports_(std::move(ports)) {}

std::string_view IdlePliSession::state_name() const {
  std::lock_guard lock(state_mu);
  // Indexed by the variant's alternative, so the names must stay in the order in which the state
  // type lists them.
  static constexpr std::array<std::string_view, 6> kNames{"unused", "pending",    "waiting",
                                                          "active", "processing", "used"};
  return kNames[state.index()];
}

IdlePliRepeat IdlePliSession::repeat_budget() const {
  std::lock_guard lock(repeat_mu);
  return repeat;
}

void IdlePliSession::schedule_urgent(zc_sink::ZcSink& sink) {
  // Several aborts share one queued tick until finish_trial clears the flag. The trial is finished
  // from the sink's queue, not on the thread that aborted it.
  if (urgent_tick_pending_.exchange(true, std::memory_order_acq_rel)) return;
  schedule_tick(sink, now_us(sink));
}

// Null means the waiting trial also covers this claim; otherwise the claim goes back to be keyed.
// The currency checks run without locks, so ownership, token and the in-flight flag are read
// afterwards under them, in case a capture path has taken the waiting claim in the meantime.
Claim IdlePliSession::hold_waiting(zc_sink::ZcSink& sink, Claim claim, std::uint64_t token,
                                   const WaitingView& waiting) {
  const bool claim_current = claim->view()->current();
  const bool session_current = current_for(*this, sink, waiting);
  const bool anchor_fresh = fresh_anchor(waiting);
  auto owner = sink.idle_pli_owner.lock_or_panic("idle_pli_owner");
  std::lock_guard st(state_mu);
  const auto* w = std::get_if<Waiting>(&state);
  const bool inflight = sink.capture_submit_inflight.load(std::memory_order_acquire);
  const bool owned = owner->lock().get() == this && w != nullptr && w->token == token;
  if (claim_current && session_current && anchor_fresh && !inflight && owned) {
    TAVRIC_DEBUG(kTarget, "native idle PLI retry coalesced with current waiting claim", {"fid", waiting.anchor.fid});
    return nullptr;
  }
  TAVRIC_INFO(kTarget, "native idle PLI retry not coalesced; key requested", {"fid", waiting.anchor.fid},
              {"claim_current", claim_current}, {"session_current", session_current}, {"anchor_fresh", anchor_fresh},
              {"submit_inflight", inflight}, {"owned", owned});
  return claim;
}

// Called under the owner and state locks, with what was read before them.
bool IdlePliSession::rearm_granted(zc_sink::ZcSink& sink, const RepeatInputs& in) {
  std::lock_guard lock(repeat_mu);
  const auto prior_start = repeat.last_start_anchor;
  const auto prior_success = repeat.last_presented_success;
  const auto& anchor = in.anchor;
  if (!repeat.take_rearm(anchor, in.session, in.hevc, now_us(sink))) return false;
  TAVRIC_INFO(kTarget, "native idle PLI bounded repeat rearmed",
              {"prior_start_ordinal", prior_start ? prior_start->ordinal : 0},
              {"prior_success_ordinal", prior_success ? prior_success->ordinal : 0},
              {"current_ordinal", anchor ? anchor->ordinal : 0},
              {"successful_trials", static_cast<unsigned>(repeat.successful_trials)});
  return true;
}

// A claim handed back is left to the caller's ordinary key policy. For a claim that was passed in,
// null means that it was kept here, merged into a waiting one, or taken over by a capture path.
Claim IdlePliSession::try_hold(Claim claim, const std::shared_ptr<Presentation>& presentation) {
  if (!claim || !settings_.delta_trial || !claim->primary() || !presentation) return claim;
  const auto sink = ports_->primary_sink();
  if (!sink || sink->chain->game_mode()) return claim;
  RepeatInputs in;
  // Read before the owner and state locks are taken, since rearm_granted runs while both are held.
  if (settings_.repeat) {
    in.anchor = presentation->idle_anchor();
    if (in.anchor) in.session = sink->active_vt_session();
    in.hevc = ports_->chain_hevc(sink->chain->sid());
  }
  std::optional<std::pair<std::uint64_t, WaitingView>> coalesce;
  std::shared_ptr<zc_sink::ZcSink> urgent;
  std::uint64_t token = 0;
  std::shared_ptr<const ClaimView> view;
  {
    auto owner = sink->idle_pli_owner.lock_or_panic("idle_pli_owner");
    std::lock_guard st(state_mu);
    // Used alone does not show that a trial has succeeded before: validate_pending can put the
    // state back to Unused. Checking the count as well keeps a rejected claim from starting the
    // next trial without the repeat budget.
    bool needs_rearm = std::holds_alternative<Used>(state);
    {
      std::lock_guard rp(repeat_mu);
      needs_rearm = needs_rearm || repeat.successful_trials > 0;
    }
    if (std::holds_alternative<Pending>(state)) return claim;
    if (auto* w = std::get_if<Waiting>(&state)) {
      coalesce.emplace(w->token, view_of(*w));
    } else if (auto* a = std::get_if<Active>(&state)) {
      a->abort = true;  // a second PLI during a trial needs a key
      urgent = a->waiting.sink.lock();
      if (!urgent) return claim;
    } else if (auto* p = std::get_if<Processing>(&state)) {
      p->abort = true;
      return claim;
    } else if (std::holds_alternative<Used>(state) && !settings_.repeat) {
      return claim;
    }
    if (!coalesce && !urgent) {
      const auto live = owner->lock();
      // A live owner blocks the hold, except when it is this same session asking for a rearm.
      if (live && (!needs_rearm || live.get() != this)) return claim;
      if (sink->capture_submit_inflight.load(std::memory_order_acquire)) {
        // The baseline policy keys this PLI: no trial, so no trial line of its own.
        TAVRIC_DEBUG(kTarget, "native idle PLI claim handed back; a capture submission is in flight");
        return claim;
      }
      if (needs_rearm && !rearm_granted(*sink, in)) return claim;
      token = processing_token();
      // Taken before the claim is moved into Pending. State and owner are then published together,
      // so a capture that runs during validation can find the claim and resolve it.
      view = claim->view();
      state = Pending{token, std::move(claim), presentation, sink->me};
      *owner = weak_from_this();
    }
  }
  if (coalesce) return hold_waiting(*sink, std::move(claim), coalesce->first, coalesce->second);
  // Runs after the locks are released. The aborted trial is finished early instead of at its
  // deadline, and the new claim still goes back for a key.
  if (urgent) {
    schedule_urgent(*urgent);
    return claim;
  }
  return validate_pending(*sink, token, view, presentation);
}

Claim IdlePliSession::validate_pending(zc_sink::ZcSink& sink, std::uint64_t token,
                                       const std::shared_ptr<const ClaimView>& view,
                                       const std::shared_ptr<Presentation>& presentation) {
  // Gathered with no lock held, so a capture path may consume the claim meanwhile. The token
  // comparison below detects that, even if another Pending has since been stored.
  const Facts f = gather(sink, *view, *presentation);
  const bool hevc = ports_->chain_hevc(sink.chain->sid());
  const auto key_out = sink.output_proof->key_fid();
  auto owner = sink.idle_pli_owner.lock_or_panic("idle_pli_owner");
  std::lock_guard st(state_mu);
  auto* pending = std::get_if<Pending>(&state);
  if (pending == nullptr || pending->token != token) return nullptr;                 // a capture path consumed it
  if (sink.capture_submit_inflight.load(std::memory_order_acquire)) return nullptr;  // that path resolves it
  const std::string_view reason = ineligible_reason(f);
  if (reason.empty()) {
    Waiting w{token,
              std::move(pending->claim),
              std::move(pending->presentation),
              *f.anchor,
              pending->sink,
              sink.built_gen,
              hevc,
              *f.vt_session,
              key_out};
    TAVRIC_INFO(kTarget, "native idle PLI delta trial waiting for changed content", {"fid", w.anchor.fid},
                {"src_gen", w.anchor.src_gen});
    state = std::move(w);
    return nullptr;
  }
  Claim back = std::move(pending->claim);
  // Unused and not Used: no trial was started, so a later claim may try again, subject to the
  // budget if there were earlier successes.
  state = Unused{};
  if (owner->lock().get() == this) owner->reset();
  log_ineligible(reason, f);
  return back;
}

// Ends the trial at whatever stage it has reached and disables repeats. Pending and Waiting claims
// are taken out and armed here. Active and Processing are only marked, because the function that
// finishes or currently holds the trial decides about its claim.
void IdlePliSession::abort_for_loss() {
  Claim to_arm;
  std::shared_ptr<zc_sink::ZcSink> urgent;
  {
    std::lock_guard st(state_mu);
    {
      std::lock_guard rp(repeat_mu);
      repeat.disable();
    }
    if (auto* p = std::get_if<Pending>(&state)) {
      to_arm = std::move(p->claim);
      state = Used{};
    } else if (auto* w = std::get_if<Waiting>(&state)) {
      to_arm = std::move(w->claim);
      state = Used{};
    } else if (auto* a = std::get_if<Active>(&state)) {
      a->abort = true;
      urgent = a->waiting.sink.lock();
    } else if (auto* pr = std::get_if<Processing>(&state)) {
      pr->abort = true;
    }
  }
  if (to_arm) (void)to_arm->arm();  // the ordinary key
  if (urgent) schedule_urgent(*urgent);
}

// ---- the capture side -----------------------------------------------------------------

std::shared_ptr<IdlePliSession> owner(zc_sink::ZcSink& sink) {
  return sink.idle_pli_owner.lock_or_panic("idle_pli_owner")->lock();
}

// A claim that is being processed counts as busy too. The lock is released on return, so the
// answer is only a snapshot.
bool busy(zc_sink::ZcSink& sink) {
  const auto s = owner(sink);
  if (!s) return false;
  std::lock_guard st(s->state_mu);
  return !std::holds_alternative<Unused>(s->state) && !std::holds_alternative<Used>(s->state);
}

bool waiting(zc_sink::ZcSink& sink) {
  const auto s = owner(sink);
  if (!s) return false;
  std::lock_guard st(s->state_mu);
  return std::holds_alternative<Waiting>(s->state);
}

// Touches only a Pending claim and leaves Waiting and Active to before_submit. Once the state is
// Used, a validation still under way finds no Pending and returns null, so the claim is not
// handled twice.
void resolve_pending(zc_sink::ZcSink& sink) {
  const auto s = owner(sink);
  if (!s) return;
  Claim claim;
  {
    std::lock_guard st(s->state_mu);
    auto* p = std::get_if<Pending>(&s->state);
    if (p == nullptr) return;
    claim = std::move(p->claim);
    s->state = Used{};
  }
  const bool armed = claim && claim->arm();
  TAVRIC_INFO(kTarget, "native idle PLI pending claim resolved before capture key check", {"armed", armed});
}

namespace {

// The copy is labelled with the fid and generation passed in, not those of the image, so that
// finish_trial can compare its generation with the one stored at the hold.
pixels::RetainedPixelBuffer retained_as(const pixels::RetainedPixelBuffer& image, std::uint32_t fid,
                                        std::uint64_t gen) {
  auto copy = image.retain_av1_copy();
  copy.fid = fid;
  copy.gen = gen;
  return copy;
}

}  // namespace

// True means that a held claim was just armed and this submission should carry the key. A Pending
// claim is resolved at once, a Waiting one may start its trial with this frame, and an Active one
// records the frame as a successor.
bool before_submit(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& image, std::uint32_t fid,
                   bool external_key, bool recover) {
  const auto s = owner(sink);
  if (!s) return false;
  std::uint64_t token = 0;
  std::variant<std::monostate, Waiting, Active> taken;
  {
    std::lock_guard st(s->state_mu);
    if (auto* p = std::get_if<Pending>(&s->state)) {
      Claim claim = std::move(p->claim);
      s->state = Used{};
      if (external_key) return false;  // that key answers the PLI
      const bool armed = claim && claim->arm();
      TAVRIC_INFO(kTarget, "native idle PLI pending claim resolved by capture", {"fid", fid}, {"armed", armed},
                  {"recover", recover});
      return armed;
    }
    token = s->processing_token();
    if (auto* w = std::get_if<Waiting>(&s->state)) {
      taken = std::move(*w);
    } else if (auto* a = std::get_if<Active>(&s->state)) {
      taken = std::move(*a);
    } else {
      return false;
    }
    // Holds the place while the facts are read without the lock. A PLI or a loss arriving in that
    // gap marks this entry, and racing_abort finds the mark by its token.
    s->state = Processing{token, false};
  }
  const Waiting& w =
      std::holds_alternative<Waiting>(taken) ? std::get<Waiting>(taken) : std::get<Active>(taken).waiting;
  const WaitingView view = view_of(w);
  const bool current = current_for(*s, sink, view);
  const bool held_is_empty = held_empty(sink);
  const bool request = sink.chain->request_pending();
  const bool anchor_fresh = fresh_anchor(view);
  const bool out_at_anchor = sink.output_proof->out_fid() == view.anchor.fid;
  std::optional<std::uint64_t> schedule_at;
  Claim fallback;
  {
    std::lock_guard st(s->state_mu);
    const bool racing = racing_abort(s->state, token);
    const bool clean = current && !external_key && !recover && !racing && !request;
    if (auto* tw = std::get_if<Waiting>(&taken)) {
      // The trial must build directly on the presented picture: the anchor is still the newest
      // presented one, the last output is that same fid, and no frame is held.
      if (clean && anchor_fresh && held_is_empty && out_at_anchor) {
        const std::uint64_t src_gen = tw->anchor.src_gen;
        schedule_at = now_us(sink) + TRIAL_DEADLINE_US;
        s->state = Active{std::move(*tw), retained_as(image, fid, sink.built_gen), fid, {}, false, *schedule_at, false};
        TAVRIC_INFO(kTarget, "native idle PLI changed-delta trial submitted", {"fid", fid}, {"src_gen", src_gen});
      }
    } else if (auto* ta = std::get_if<Active>(&taken)) {
      if (clean && !ta->abort) {
        // Beyond the limit the fid is not recorded, and judge then accepts nothing but the trial
        // frame itself.
        if (ta->successors.size() < MAX_SUCCESSORS) {
          ta->successors.push_back(fid);
        } else {
          ta->successors_overflow = true;
        }
        // The newest image replaces the retained one, so a later fallback keys current content.
        ta->latest = retained_as(image, fid, sink.built_gen);
        ta->abort = false;
        s->state = std::move(*ta);
        return false;
      }
    }
    if (!schedule_at) {
      // The trial neither started nor went on. The claim still sits in taken, because neither
      // branch moved it, and is taken out here to be armed after the lock is released.
      s->state = Used{};
      Waiting& part =
          std::holds_alternative<Waiting>(taken) ? std::get<Waiting>(taken) : std::get<Active>(taken).waiting;
      fallback = std::move(part.claim);
    }
  }
  if (schedule_at) {
    schedule_tick(sink, *schedule_at);
    return false;
  }
  if (external_key || !fallback || !fallback->view()->current()) return false;
  // With a changed source or encoder session the claim is still armed, but false is returned, so
  // this frame is not keyed on its behalf.
  const bool same_source = source_session_current(s->ports(), sink, view);
  if (!fallback->arm()) return false;
  TAVRIC_INFO(kTarget, "native idle PLI trial fell back on capture submission", {"fid", fid});
  return same_source;
}

void note_unsent(zc_sink::ZcSink& sink, const pixels::RetainedPixelBuffer& image) {
  const auto s = owner(sink);
  if (!s) return;
  std::lock_guard st(s->state_mu);
  if (auto* a = std::get_if<Active>(&s->state)) {
    // The largest fid marks an image that was not submitted. It becomes the fallback picture but
    // is not added to the successors, as it has no output that could be presented.
    a->latest = retained_as(image, std::numeric_limits<std::uint32_t>::max(), sink.built_gen);
  }
}

bool key_for_vt_session(zc_sink::ZcSink& sink, std::uint32_t fid, std::uintptr_t session) {
  const auto s = owner(sink);
  if (!s) return false;
  const VtSession now{session, sink.base_encoder.vt_epoch.load(std::memory_order_acquire)};
  {
    std::lock_guard st(s->state_mu);
    auto* a = std::get_if<Active>(&s->state);
    // Concerns only the trial frame. Session and epoch are compared as a pair, so an equal session
    // value under a new epoch still counts as a replacement.
    if (a == nullptr || a->trial_fid != fid || a->waiting.vt_session == now) return false;
    // Discards the claim without arming it; the returned true is what asks for the key.
    s->state = Used{};
  }
  TAVRIC_INFO(kTarget, "native idle PLI trial canceled by VT session replacement; forcing key", {"fid", fid});
  return true;
}

void schedule_tick(zc_sink::ZcSink& sink, std::uint64_t when_us) {
  const std::uint64_t now = now_us(sink);
  // An instant already past waits for the slack alone. At 7,000, a target of 107,000 gives 101,000
  // us and a target of 5,000 gives 1,000 us.
  const std::uint64_t wait_us = (when_us > now ? when_us - now : 0) + kTickSlackUs;
  // The tick carries no token. If it outlives its trial, finish_trial finds no Active state, or
  // queues a newer trial's tick again for its own deadline.
  sink.queue->after(std::chrono::microseconds(static_cast<std::int64_t>(wait_us)), [weak = sink.me] {
    if (const auto live = weak.lock()) finish_trial(*live);
  });
}

namespace {

// The verdict of a finished trial, reached with no lock held.
struct Verdict {
  bool exact = false;
  std::optional<std::uint32_t> successor;
};

Verdict judge(IdlePliSession& s, zc_sink::ZcSink& sink, const Active& a, bool current, bool racing) {
  Verdict v;
  const auto& chain = *sink.chain;
  const bool clean = current && !a.abort && !racing && chain.has_sole_base_subscriber() && !chain.request_pending();
  const auto& w = a.waiting;
  v.exact = clean && w.presentation->presented(w.gen, a.trial_fid);
  if (v.exact || !clean || a.successors_overflow) return v;  // overflow fails closed
  // A key that came out since the hold could itself explain a presented successor, so the
  // successor would prove nothing about the deltas.
  if (sink.output_proof->key_fid() != w.key_out_at_anchor) return v;
  // A successor counts only when the encoder lost the trial frame. If trial 40 was lost and 41 was
  // presented, 41 settles it; if 40 came out but was not presented, the trial has failed.
  if (!s.ports().encoder_lost(w.vt_session, a.trial_fid)) return v;
  v.successor = w.presentation->presented_successor(w.anchor, a.trial_fid, a.successors);
  return v;
}

// With repeat on: the anchor that proves the success, when the producer has
// moved on by nothing but this session's deltas.
std::optional<IdleAnchor> success_anchor(zc_sink::ZcSink& sink, const Waiting& w) {
  // An empty result does not turn the success into a failure; it only makes complete record
  // nothing, so no repeat is earned.
  const auto anchor = w.presentation->idle_anchor();
  if (!anchor || sink.output_proof->out_fid() != anchor->fid) return std::nullopt;
  if (sink.output_proof->key_fid() != w.key_out_at_anchor || sink.active_vt_session() != w.vt_session) {
    return std::nullopt;
  }
  return anchor;
}

// The trial failed: arm the claim and key the newest retained image, unless
// the source or encoder it was captured under is gone.
void fall_back(IdlePliSession& s, zc_sink::ZcSink& sink, Active& a, bool aborted) {
  Claim& claim = a.waiting.claim;
  if (!claim || !claim->view()->current()) return;
  const bool pixels_current = source_session_current(s.ports(), sink, view_of(a.waiting));
  // arm runs first on purpose of order: the key request stands even when the retained pixels are
  // outdated, and only their stashing is skipped.
  if (!claim->arm() || !pixels_current) return;
  const auto interval = sink.cadence.submit_interval_us(true);
  const std::uint64_t now = now_us(sink);
  std::optional<std::uint64_t> due;
  // Kept at their capture time, pixels whose own unit already went out would
  // not be after that unit, and the native track's clock would refuse the key.
  a.latest.trial_fallback = true;
  {
    auto stash = sink.cadence.decim.lock_or_panic("decim");
    due = cadence::stage_requested_key(*stash, std::move(a.latest), sink.built_gen, now,
                                       sink.cadence.last_scaled_submit_us.load(std::memory_order_relaxed), interval);
  }
  // No due time means that no flush is scheduled here. The stash lock has been released by this
  // point.
  if (due) sink.cadence.schedule_stash_flush(*due);
  sink.cadence.register_control_wait(sink.hooks->observe_controls(sink.chain->sid()));
  TAVRIC_INFO(kTarget, "native idle PLI delta trial fallback key armed and latest pixels stashed",
              {"trial_fid", a.trial_fid}, {"aborted", aborted}, {"due_us", due ? std::to_string(*due) : "none"});
}

}  // namespace

void finish_trial(zc_sink::ZcSink& sink) {
  const auto s = owner(sink);
  if (!s) return;
  // Cleared before the state is read, so an abort that arrives after the read can queue a tick of
  // its own.
  s->clear_urgent();
  std::uint64_t token = 0;
  std::optional<Active> taken;
  {
    std::lock_guard st(s->state_mu);
    auto* a = std::get_if<Active>(&s->state);
    if (a == nullptr) return;
    // An abort ends the trial ahead of its deadline. Any other early tick is queued again, for
    // example one left over from an earlier abort.
    if (!a->abort && now_us(sink) < a->deadline_us) {
      schedule_tick(sink, a->deadline_us);  // only queues: no lock of ours is taken
      return;
    }
    token = s->processing_token();
    taken.emplace(std::move(*a));
    s->state = Processing{token, false};
  }
  Active& a = *taken;
  // The retained image must also belong to the generation of the hold, not only the sink and the
  // chain.
  const bool current = a.latest.gen == a.waiting.gen && current_for(*s, sink, view_of(a.waiting));
  const bool repeat_on = s->settings().repeat;
  bool racing = false;
  {
    std::lock_guard st(s->state_mu);
    racing = racing_abort(s->state, token);
    // With repeat off the state closes here, and an abort after this point no longer affects the
    // verdict. With repeat on it stays Processing, so that an abort during the judging can still
    // be seen.
    if (!repeat_on) s->state = Used{};
  }
  const Verdict v = judge(*s, sink, a, current, racing);
  bool late_abort = false;
  if (repeat_on) {
    const bool succeeded = v.exact || v.successor.has_value();
    const auto latest = succeeded ? success_anchor(sink, a.waiting) : std::nullopt;
    std::lock_guard st(s->state_mu);
    // An abort noticed only now outweighs a good verdict: the success is not recorded, and both
    // early returns below are skipped in favour of the fallback.
    late_abort = racing_abort(s->state, token);
    s->state = Used{};
    if (!late_abort && succeeded) {
      std::lock_guard rp(s->repeat_mu);
      s->repeat.complete(a.waiting.anchor, latest, a.waiting.vt_session, a.waiting.hevc, now_us(sink));
    }
  }
  if (!late_abort && v.exact) {
    TAVRIC_INFO(kTarget, "native idle PLI delta presented; no key needed", {"fid", a.trial_fid});
    return;
  }
  if (!late_abort && v.successor) {
    TAVRIC_INFO(kTarget, "native idle PLI dropped trial superseded by presented same-session delta",
                {"trial_fid", a.trial_fid}, {"fid", *v.successor});
    return;
  }
  fall_back(*s, sink, a, a.abort || racing || late_abort);
}

}  // namespace tavric_host::capture_mac::idle_pli
