/*
 * Runs the control loop that turns what a viewer's link delivers into the bit rate, codec tier and
 * chroma permission of a session. A coroutine waits for timers, recovery requests, capacity
 * evidence and changes of lanes, and calls one Tick object that holds the state between passes. A
 * full pass measures the lanes, steps the ladder controller, publishes the result and polls the
 * watchdogs; a capacity pass between full ones only judges a running probe. Recovery requests may
 * cut the rate outside the passes. The loop ends with a reason when a source-plan walk or a
 * watchdog gives one. A session with a selected native policy runs that policy instead.
 */
#include "host/viewer_feedback/link_tick/link_estimator.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "host/encode/av1_worker/output_fence.h"
#include "host/viewer_feedback/link_tick/diag_rows.h"
#include "host/viewer_feedback/link_tick/native_runner.h"
#include "host/viewer_feedback/link_tick/start_rung.h"
#include "host/viewer_feedback/link_tick/tick_common.h"
#include "host/viewer_feedback/link_tick/watchdogs.h"
#include "media-core/ladder/controller.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

// An optional figure in debug form: "Some(5)" or "None".
std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

namespace rt = platform::runtime;
using media_core::ladder::LadderController;
using media_core::ladder::StartupFirstProbe;

// Paces the full passes. With two warm-up passes the start rung is held at 5 s and 10 s, and the
// pass at 15 s is the first to step the ladder, unless another wake or an early end of warm-up
// comes first.
constexpr std::chrono::seconds kSlowTick{5};
// Paces the capacity passes, and is waited for only while a probe switch is on.
constexpr std::chrono::milliseconds kFastTick{200};
constexpr std::uint32_t kWarmupPasses = 2;

// An unset or unknown value falls through to SkipHold, so a misspelt setting selects the default
// without an error.
StartupFirstProbe first_probe_switch() {
  const auto v = platform::env::read("TAVRIC_DC_STARTUP_FIRST_PROBE");
  if (v.text() == "ordinary") return StartupFirstProbe::Ordinary;
  if (v.text() == "target-top") return StartupFirstProbe::TargetTop;
  return StartupFirstProbe::SkipHold;
}

std::string_view first_probe_name(StartupFirstProbe p) {
  switch (p) {
    case StartupFirstProbe::Ordinary: return "ordinary";
    case StartupFirstProbe::TargetTop: return "target-top";
    case StartupFirstProbe::SkipHold: break;
  }
  return "skip-hold";
}

// The state of one session's loop. The coroutine calls its methods one after another, so the plain
// members need no lock; what others read goes through the book, the shared permit and the two
// atomics.
class Tick {
 public:
  // Members are built in the order of their declaration, whatever the order here. The controller
  // reads promotion_enabled_ and bootstrap_index_, dogs_ reads painted_ and select_ reads book_,
  // so those must stay declared earlier.
  Tick(std::shared_ptr<TickBook> book, TickShared shared, std::uint32_t top_bps,
       std::shared_ptr<std::atomic<bool>> reaped, std::shared_ptr<std::atomic<std::uint32_t>> painted)
      : book_(std::move(book)),
        shared_(std::move(shared)),
        top_bps_(top_bps),
        promotion_enabled_(startup_promotion_enabled()),
        first_probe_(first_probe_switch()),
        bootstrap_index_(bootstrap_index(media_core::ladder::build_ladder(top_bps), bootstrap_megabits())),
        controller_(media_core::ladder::LadderConfig{}, top_bps,
                    session_start_index(top_bps, promotion_enabled_, bootstrap_index_)),
        reaped_(std::move(reaped)),
        painted_(std::move(painted)),
        dogs_(painted_->load()),
        select_(book_->session().key_ledger, book_->av1_ring(), book_->key_saver_rates()) {
    gate_.state = kGateOpen;  // not gating until promotion arms
  }

  void start(std::uint64_t now_us) {
    // Gives the first full pass a previous window end, in whole seconds like the windows
    // themselves.
    last_full_end_ = now_us / 1'000'000;
    // A session whose recovery keys may be cut publishes its tier from the start.
    const bool owned = book_->dc_session() && platform::env::read("TAVRIC_DC_RECOVERY_BUDGET").text() == "1";
    // Here an unset variable counts as on and only "0" turns the cut off, while the data-channel
    // budget above needs an explicit "1".
    const bool cut = !book_->dc_session() && platform::env::read("TAVRIC_WT_CUT_BEFORE_KEY").text() != "0" &&
                     book_->software_producer();
    if (owned || cut) seed_tier(book_->session().game_mode_on());
    // From now on the chains' frame pacing may follow the published rates.
    book_->note_rate_evidence();
    // Publishes the start rung at once, so the encoders have a rate before the first pass some
    // seconds later.
    publish(controller_.budget_bps(), true, now_us);
    book_->write_ladder_state({controller_.step(), controller_.last_index(), controller_.budget_bps() / 1'000,
                               top_bps_ / 1'000, std::nullopt, false});
  }

  // Start-up promotion arms once a data-channel probe is possible.
  void arm_promotion_lazily() {
    // Arms at most once and only while warm-up lasts: a capability that appears after warm-up must
    // not pull a session that is already measured back to the bootstrap rung.
    if (!promotion_enabled_ || armed_ || warmup_ == 0 || !book_->capabilities().dc_probe_capable()) return;
    controller_.arm_startup(std::min(bootstrap_index_, controller_.last_index()), first_probe_);
    armed_ = true;
    // Chroma is withdrawn together with the rate: the permit is cleared and a fresh gate has to
    // open before a full pass may grant it again.
    shared_.chroma_permit->store(false);
    gate_ = ChromaGate::make();
    gate_open_ = false;
    // The lower rung is published now, since the next pass could be seconds away.
    const std::uint64_t now = book_->wall_now_us();
    publish(controller_.budget_bps(), true, now);
    TAVRIC_INFO(kLogTarget, "DC startup promotion: lazily armed — controller demoted to the bootstrap rung",
                {"bootstrap_kbps", controller_.budget_bps() / 1'000}, {"first_probe", first_probe_name(first_probe_)},
                {"warmup", warmup_});
  }

  // Every request taken is armed or dropped, never kept.
  void take_requests() {
    for (auto& request : book_->take_recovery_requests()) {
      // A request that is no longer current is dropped without being armed.
      if (!request->current()) continue;
      if (book_->dc_session() && platform::env::read("TAVRIC_DC_RECOVERY_BUDGET").text() == "1") {
        // The budget runs before the arm, so a cut is in force when the key is asked for. The
        // request is armed even if no cut was made.
        owned_budget(*request);
        request->arm();
      } else if (const auto discard = request->discard(); discard && !book_->dc_session()) {
        cut_before_key(*request, *discard);
      } else {
        request->arm();
      }
    }
  }

  // The withheld owned cuts whose lane has been handed a new key since.
  void run_due_reruns() {
    // The map is emptied first, so that entries which must keep waiting can be put back while the
    // old ones are walked.
    auto due = std::move(reruns_);
    reruns_.clear();
    for (auto& [sid, rerun] : due) {
      if (!rerun.request->current()) continue;
      const auto mark = book_->key_hand_mark(sid, rerun.request->epoch());
      // An equal mark means that no new key was handed since the cut was parked, so the same
      // inputs are not tried again.
      if (mark == rerun.mark) {
        reruns_.emplace(sid, std::move(rerun));
        continue;
      }
      const std::uint64_t now = book_->wall_now_us();
      const auto decision =
          recovery_cut_decision(book_->owned_inputs(), owned_claim(*rerun.request, now), rerun.request->epoch(), now);
      if (!decision) {
        // Still withheld, so the entry now waits for the key after this one.
        rerun.mark = mark;
        reruns_.emplace(sid, std::move(rerun));
        continue;
      }
      // The entry is gone after this attempt, whether or not it led to a cut. The request was
      // already armed when it was parked, so nothing is armed here.
      owned_cut(*rerun.request, *decision, now, "owned DC recovery budget cut re-run after key hand");
    }
  }

  void rederive_lanes() {
    const std::uint64_t now = book_->wall_now_us();
    const PassEstimate est = book_->assemble(now, false);
    // While the capacity lanes probe, media gets the committed budget; otherwise the target, which
    // may include the probe that is running.
    const bool topology = book_->capacity_topology_active(switches_, trial_running(), book_->session().game_mode_on());
    const std::uint32_t rate = topology ? controller_.budget_bps() : controller_.target_bps();
    publish(rate, true, est.evidence_us.value_or(book_->allocator_created_us()));
    TAVRIC_INFO(kLogTarget, "lane set changed — allocation rederived", {"lanes", book_->live_lanes().size()},
                {"rung_kbps", rate / 1'000});
  }

  // One full pass (or a capacity pass); a reason when the session is reaped.
  std::optional<std::string_view> signal_pass(bool capacity) {
    const bool hidden = book_->hidden();
    // A hidden session counts as having no measured lane, without asking the book.
    const auto measured = hidden ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{} : book_->measured_lanes();
    if (measured.empty()) {
      unmeasurable(hidden);
      return std::nullopt;
    }
    // A measurable lane ends the silent streak, so a later loss of all lanes is reported anew.
    hidden_reported_ = false;
    unmeasured_passes_ = 0;
    const bool game = book_->session().game_mode_on();
    // Capacity passes do not run during warm-up: the controller has not yet stepped on a full
    // measurement, so a running probe is withdrawn rather than judged.
    if (capacity && (warmup_ != 0 || !book_->capacity_event_allowed(switches_, trial_running(), game))) {
      withdraw_and_clear("capacity_event_ineligible");
      return std::nullopt;
    }
    // When warm-up ends early because of overload, warm_up returns false and this same pass goes
    // on to step the ladder.
    if (!capacity && warmup_ != 0 && warm_up()) return std::nullopt;

    const std::uint64_t now = book_->wall_now_us();
    const PassEstimate est = book_->assemble(now, !capacity);
    // Comes before the ladder steps, so a raise from the first key is already in the budget that
    // the rest of the pass works with.
    check_promotion(est);
    const PassWindow window = pass_window(now, capacity, last_full_end_);
    // Moved by full passes only: capacity passes in between must not shorten the span that the
    // next full pass measures.
    if (!capacity) last_full_end_ = window.to;
    const auto rates = book_->rate_seconds(window.from, window.to);
    if (!capacity) book_->log_custody(window, game);

    const bool topology = book_->capacity_topology_active(switches_, trial_running(), game);
    if (capacity && !topology) withdraw_and_clear("capacity_topology_inactive");
    // Tells whether there is enough demand to start or judge a probe; it uses the budget after a
    // possible promotion.
    const bool ready =
        demand_ready(switches_, book_->demand_flags(), rates, est.signal.undelivered_ms, controller_.budget_bps(), now);

    // The order of the conditions matters, since select_tier changes the controller and the log.
    // It runs on desktop full passes alone, and before the ladder step, which then works with the
    // new tier.
    const bool tier_changed = !capacity && !game && select_tier(window, now);

    // Taken before the controller moves, so that withdraw can compare and name the trial that this
    // step ended. Tier changes above have already reported theirs.
    const bool was_running = trial_running();
    const std::uint64_t was_id = trial_id();
    media_core::ladder::LadderDecision step;
    media_core::ladder::ProbeEvent event = media_core::ladder::ProbeNone{};
    // Cleared on each pass, so that the rows do not show the pressure of an earlier one.
    local_.reset();
    // Whether the lanes a running probe started on have reached its targets.
    const bool at_target = probed_lanes_at_target(
        probe_snapshot_, [this](std::uint32_t sid) { return book_->chain_targets(sid); }, controller_.tier());
    if (topology && capacity) {
      // Asks about the running trial's receipt; without a trial there is no id to ask about.
      const bool pending = book_->capacity_receipt_pending(was_running ? std::optional(was_id) : std::nullopt);
      if (!book_->capacity_outcome_available()) {
        // The units the last finished probe found missing: a late receipt
        // no longer lifts its block once the tick has given the outcome up.
        book_->probe_budget().set_missing_units(std::nullopt);
        withdraw_and_clear("capacity_outcome_unavailable");
        return std::nullopt;
      }
      // Taking the outcomes hands them to this poll, and the early return above leaves them
      // untouched.
      const auto outcomes = book_->take_capacity_outcomes();
      std::tie(step, event) = controller_.poll_capacity(
          elapsed_us(), est.signal, ready, !book_->probe_budget().wt_capacity_blocked(), pending, outcomes);
    } else if (topology) {
      // On a full pass in this topology the media measurement may move the rung or tier, but no
      // probe event comes back, so event stays ProbeNone.
      step = controller_.tick_desktop_capacity_media(est.signal, rates);
    } else {
      if (!capacity) withdraw(was_running, was_id, "capacity_topology_inactive");
      if (!capacity) controller_.set_capacity_probe(std::nullopt);
      if (game) {
        step = controller_.tick(est.signal);
      } else {
        // The worst of the lanes' queues is weighed here, so one blocked lane is enough to be seen
        // by the controller.
        if (!capacity) local_ = book_->local_queues().worst_pressure();
        std::tie(step, event) = controller_.tick_desktop_with_local_queue(est.signal, rates, at_target, local_);
      }
    }
    if (topology) {
      // A changed rung or codec explains the end of a trial on a full pass; on a capacity pass the
      // reason is the controller's own decision.
      const char* reason = step.rung_changed && !capacity    ? "media_rung_change"
                           : step.codec_changed && !capacity ? "media_codec_change"
                                                             : "controller_decision";
      withdraw(was_running, was_id, reason);
    }
    const auto& probe = controller_.probe();
    // The clamp keeps a probe whose rung lies beyond the ladder inside the table; 0 stands for no
    // probe.
    const std::uint32_t probe_bps = probe ? controller_.rungs()[std::min(probe->rung, controller_.last_index())] : 0;
    book_->capacity_plan().set_plan(
        capacity_plan(topology, probe, probe_bps, est.signal.feedback_age_us, est.signal.undelivered_ms));

    // Confirmed and partial are the two events that settle what a probe proved, so they are the
    // ones a capacity pass may publish.
    const bool judged = std::holds_alternative<media_core::ladder::ProbeConfirmed>(event) ||
                        std::holds_alternative<media_core::ladder::ProbePartial>(event);
    const bool any_event = !std::holds_alternative<media_core::ladder::ProbeNone>(event);
    if (any_event && (!capacity || judged)) {
      // A probe started on a full pass remembers the lanes it must reach.
      if (!capacity && std::holds_alternative<media_core::ladder::ProbeStarted>(event)) {
        probe_snapshot_ = book_->probed_lanes();
      } else {
        // Any other event ends the need for the start-of-probe lane list, so it is dropped.
        probe_snapshot_.reset();
      }
    }
    if (!capacity || judged) {
      // While the capacity lanes probe, their trains test the probe's rate:
      // the media keeps the committed rate until a window proves more (a
      // probe's rung published here would hold the encoder above the link
      // until the next full pass, whatever the window then showed).
      if (topology) step.bps = controller_.budget_bps();
      if (any_event) {
        TAVRIC_INFO(kLogTarget, "ladder probe", {"probe", media_core::ladder::probe_event_text(event)},
                    {"committed_kbps", controller_.budget_bps() / 1'000}, {"target_kbps", step.bps / 1'000},
                    {"offered_kbps", kbps_list(rates, &media_core::ladder::RateSecond::offered_bytes)},
                    {"delivered_kbps", kbps_list(rates, &media_core::ladder::RateSecond::delivered_bytes)},
                    {"excess_ms", est.signal.undelivered_ms}, {"at_target", at_target});
      }
      // Two conditions permit chroma: the rate condition here and the gate evaluated below. The
      // state row shows the first alone, while the permit needs both.
      const bool rate_ok = chroma_rate_condition(book_->producer_chroma444(), step.tier, step.bps, false);
      // Set before the publish below, so the allocation is made for the tier this rate was chosen
      // for.
      book_->set_allocator_tier(step.tier);
      tier_seeded_ = true;
      evaluate_chroma_gate(gate_, gate_open_, book_->gate_sample(), now);
      shared_.chroma_permit->exchange(rate_ok && gate_open_);
      publish(step.bps, publication_live(est.ack_age_ms, est.signal_flag),
              est.evidence_us.value_or(book_->allocator_created_us()));
      // After the publish, so that the reconciliation sees the new tier together with its rate.
      if (tier_changed) book_->reconcile_tier(now);
      book_->write_ladder_state(
          {controller_.step(), controller_.last_index(), step.bps / 1'000, top_bps_ / 1'000, step.tier, rate_ok});
      ladder_rows(step, est, rates, window, rate_ok, capacity, game, now);
    } else if (any_event) {
      // An unjudged capacity event is logged and nothing is published; the last rate stays in
      // force.
      TAVRIC_INFO(kLogTarget, "WT capacity event", {"probe", media_core::ladder::probe_event_text(event)},
                  {"committed_kbps", controller_.budget_bps() / 1'000},
                  {"target_kbps", controller_.target_bps() / 1'000});
    }
    // The watchdogs are polled by full passes alone, so the number of capacity wakes does not
    // change how often they look.
    if (capacity) return std::nullopt;
    return dogs_.poll({est.painted_age_us, est.signal.undelivered_ms}, est.rfid, *painted_, *reaped_);
  }

  bool probing() const noexcept { return switches_.any(); }

 private:
  // Every rate of the tick leaves through here, and each publication is followed by a budget
  // reconciliation at the current time.
  void publish(std::uint32_t rate_bps, bool live, std::uint64_t evidence_us) {
    book_->publish(rate_bps, live, evidence_us);
    book_->reconcile_budget(book_->wall_now_us());
  }

  // A withheld cut, kept with a shared handle to its request and the key mark that tells when a
  // retry makes sense.
  struct Rerun {
    std::unique_ptr<TickRecovery> request;
    std::optional<KeyHandMark> mark;  // at parking time; none without a ledger
  };

  OwnedCutClaim owned_claim(const TickRecovery& request, std::uint64_t now) const {
    return {request.sid(), request.ready_to_arm(now), request.source_generation(), request.freshness()};
  }

  void owned_budget(TickRecovery& request) {
    // During warm-up only a request with a leading part may cut; others return here and are armed
    // by the caller.
    if (warmup_ != 0 && !request.leading_part()) return;
    const std::uint32_t sid = request.sid();
    const std::uint32_t epoch = request.epoch();
    const std::uint64_t now = book_->wall_now_us();
    const auto decision = recovery_cut_decision(book_->owned_inputs(), owned_claim(request, now), epoch, now);
    if (!decision) {
      // A budget that is switched off will not change with the next key, so it is neither logged
      // nor parked.
      if (decision.error() == "disabled") return;
      TAVRIC_INFO(kLogTarget, "owned DC recovery budget cut withheld", {"sid", sid}, {"epoch", epoch}, {"now_us", now},
                  {"reason", decision.error()});
      // One entry per sid: a newer withheld request replaces the older one.
      reruns_.insert_or_assign(sid, Rerun{request.share(), book_->key_hand_mark(sid, epoch)});
      return;
    }
    // A cut that was made settles the lane, so an older parked attempt must not cut a second time.
    if (owned_cut(request, *decision, now, "owned DC recovery budget cut before key arm")) reruns_.erase(sid);
  }

  // Cuts to the rung the lanes' total carries; false when no cut was made.
  bool owned_cut(const TickRecovery& request, std::uint64_t total, std::uint64_t now, std::string_view message) {
    const std::uint32_t previous = controller_.budget_bps();
    // Turns the demonstrated total into a rung at or below the delivery share; without a suitable
    // rung nothing is changed.
    const auto target =
        owned_cut_target(controller_.rungs(), controller_.step(), previous, total, controller_.config().delivery_pct);
    // These checks change nothing and come first, so a refused request does not use up the
    // delivered key consumed below.
    if (!target || !request.ready_to_arm(now) || !book_->budget_eligible(request.sid(), now)) return false;
    const auto generation = request.source_generation().value_or(0);
    // A delivered key may justify one cut: when it cannot be consumed, the cut is given up before
    // the controller is touched.
    if (const auto fresh = request.freshness();
        fresh && !book_->consume_delivered_key(request.sid(), request.epoch(), *fresh, generation, now)) {
      return false;
    }
    // Read before the cut, because the cut may end the trial that finish_cut has to report.
    const bool was_running = trial_running();
    const std::uint64_t was_id = trial_id();
    if (!controller_.recovery_cut(*target)) return false;
    (void)finish_cut(now, was_running, was_id, false);
    TAVRIC_INFO(kLogTarget, message, {"sid", request.sid()}, {"epoch", request.epoch()}, {"source_gen", generation},
                {"previous_bps", previous}, {"budget_bps", controller_.target_bps()}, {"anchored_rate_bytesps", total});
    return true;
  }

  void seed_tier(bool game) {
    // Game mode publishes no tier, while a desktop session takes the controller's.
    book_->set_allocator_tier(game ? std::nullopt : std::optional(controller_.tier()));
    tier_seeded_ = true;
  }

  // Ends in one of three ways: withheld, where the key is armed without a cut; dropped, where
  // neither happens; or committed, where the rate is lowered first and the key armed after it, so
  // that the key is made at the lower rate.
  void cut_before_key(TickRecovery& request, const DiscardEvidence& discard) {
    const std::uint32_t sid = request.sid();
    const std::uint32_t epoch = request.epoch();
    const std::uint64_t now = book_->wall_now_us();
    const PassEstimate est = book_->assemble(now, false);
    // The producer may have become a software one after start, so the tier is seeded here if that
    // has not been done.
    if (!tier_seeded_ && platform::env::read("TAVRIC_WT_CUT_BEFORE_KEY").text() != "0" && book_->software_producer() &&
        !book_->session().game_mode_on()) {
      seed_tier(false);
      publish(controller_.budget_bps(), true, est.evidence_us.value_or(book_->allocator_created_us()));
    }
    const bool eligible = platform::env::read("TAVRIC_WT_CUT_BEFORE_KEY").text() != "0" && request.ready_to_arm(now) &&
                          book_->budget_eligible(sid, now) && book_->software_producer();
    if (!eligible) {
      withheld(sid, epoch, "ineligible");
      request.arm();
      return;
    }
    // Without the lane's ledger there is nothing to judge, so the request ends here unarmed.
    const auto records = book_->discard_records(sid, epoch);
    if (!records) {
      TAVRIC_INFO(kLogTarget, "WT cut before key dropped — no cut, no arm", {"sid", sid}, {"epoch", epoch},
                  {"reason", "lane-ledger-unavailable"});
      return;
    }
    // A window of the capacity kind does not use or move last_full_end_, so the next full pass
    // still measures its whole span.
    const PassWindow window = pass_window(now, true, 0);
    DiscardCutInputs in;
    in.lane = *records;
    in.evidence = discard;
    in.epoch = epoch;
    in.claim_current = request.current();
    // The generation is read once and used for the key size as well, so both describe the same
    // producer.
    in.producer_gen = book_->producer_generation(sid);
    in.estimate = book_->key_size_estimate(sid, in.producer_gen);
    in.link = est.signal;
    in.warmup_view = warmup_snapshot(est);
    in.rate_seconds = book_->rate_seconds(window.from, window.to);
    in.path = book_->quic_path_reading(3'000'000);
    in.rungs = controller_.rungs();
    in.share_percent = controller_.config().delivery_pct;
    in.current_index = controller_.step();
    in.last_index = controller_.last_index();
    in.current_bps = controller_.budget_bps();
    in.warmup_gate = warmup_ != 0;
    in.now_us = now;
    const DiscardCutVerdict verdict = discard_cut_verdict(in);
    // A hold costs only the cut: the viewer still gets its key at the present rate.
    if (const auto* hold = std::get_if<DiscardWithhold>(&verdict)) {
      withheld(sid, epoch, hold->reason);
      request.arm();
      return;
    }
    if (const auto* drop = std::get_if<DiscardDrop>(&verdict)) {
      TAVRIC_INFO(kLogTarget, "WT cut before key dropped — no cut, no arm", {"sid", sid}, {"epoch", epoch},
                  {"reason", drop->reason});
      return;
    }
    const auto& cut = std::get<DiscardCut>(verdict);
    // Committing comes before the controller changes. If the delivered key has moved on, the
    // request ends with the rung and the trial as they were.
    if (!book_->commit_discard_cut(sid, epoch, discard, now)) {
      TAVRIC_INFO(kLogTarget, "WT cut before key dropped — the delivered key moved at commit", {"sid", sid},
                  {"epoch", epoch});
      return;
    }
    const std::uint32_t previous = controller_.budget_bps();
    const bool was_running = trial_running();
    const std::uint64_t was_id = trial_id();
    // Only the primary chain's cut is rate-only: its AV1 frame rate holds.
    if (controller_.recovery_cut(cut.target)) {
      // A revision is attached only when the rate-only publication gave a plan generation; the
      // request must carry it before it is armed below.
      if (const auto generation = finish_cut(now, was_running, was_id, sid == 0)) {
        request.attach_plan_revision(*generation);
      }
    }
    // A verdict without a path reading logs zeros in the path columns.
    const quic_path::PathReading path = cut.path.value_or(quic_path::PathReading{});
    TAVRIC_INFO(kLogTarget, "WT recovery cut before key arm", {"sid", sid}, {"epoch", epoch},
                {"source_gen", discard.source_gen}, {"previous_bps", previous},
                {"budget_bps", controller_.target_bps()}, {"step", controller_.step()},
                {"jump_rate_bytesps", cut.demonstrated}, {"estimate_bytes", cut.estimate_bytes},
                {"path_congested", path.congestion_events != 0}, {"path_lost", path.lost_packets},
                {"path_congestion_events", path.congestion_events}, {"path_max_rtt_us", path.max_rtt_us},
                {"path_min_rtt_us", path.min_rtt_us}, {"path_span_us", path.span_us},
                {"undelivered_bytes", est.signal.undelivered_bytes}, {"warmup", warmup_});
    // Reached even if the controller refused the cut: the committed request still asks for its
    // key.
    request.arm();
  }

  // After a cut: the trial it ended is reported and the lanes' capacity plan
  // emptied; a first-key promotion still pending is spent (no raise may undo
  // the cut); a chroma gate under promotion closes again; the new rung is
  // published at once. A rate-only cut changes the encoders' bit rate and
  // leaves the AV1 frame rate to the encoder plan's cut phase; its plan
  // generation is returned when the publication opened or joined one.
  std::optional<std::uint64_t> finish_cut(std::uint64_t now, bool trial_was_running, std::uint64_t trial_was,
                                          bool rate_only) {
    // Opened before the publish below and finished after it, so the new rate falls inside the
    // rate-only phase.
    const auto begun = rate_only ? book_->begin_rate_only_cut(now) : std::nullopt;
    log_capacity_trial_withdrawal(trial_was_running, trial_was, trial_running(), trial_id(), false,
                                  "owned_recovery_cut");
    // The lanes must stop sending probe trains for a trial that the cut has ended.
    book_->capacity_plan().set_plan(std::nullopt);
    const PassEstimate est = book_->assemble(now, false);
    if (controller_.startup_armed().has_value() && !controller_.first_key_promoted()) {
      // A rate of 0 uses up the one promotion without offering anything to raise to.
      controller_.promote_first_key(0);
    }
    if (armed_) {
      // Chroma proves itself again from the frames seen so far.
      gate_ = ChromaGate::make();
      // The floor moves up to the frames already counted, so frames from before the cut cannot
      // open the new gate.
      gate_.baseline_floor = std::max(gate_.baseline_floor, est.frames);
      gate_open_ = false;
      shared_.chroma_permit->store(false);
    }
    publish(controller_.target_bps(), true, est.evidence_us.value_or(book_->allocator_created_us()));
    return begun ? book_->finish_rate_only_cut(*begun) : std::nullopt;
  }

  void withheld(std::uint32_t sid, std::uint32_t epoch, std::string_view reason) {
    TAVRIC_INFO(kLogTarget, "WT cut before key withheld — armed ordinarily", {"sid", sid}, {"epoch", epoch},
                {"reason", reason}, {"warmup", warmup_});
  }

  void unmeasurable(bool hidden) {
    const auto live = book_->live_lanes();
    // Said from the second pass in a row without a measurable lane: a session
    // that ends withholds its lanes for the one pass before the tick stops.
    if (unmeasured_passes_ < 2) ++unmeasured_passes_;
    if (!hidden_reported_ && !live.empty() && unmeasured_passes_ >= 2) {
      // A page the person hid or closed is nothing to act on; lanes withheld
      // from measurement on a visible page are.
      constexpr std::string_view kUnmeasurable =
          "ladder: no measurable lane — session hidden or every live lane is admission-withheld";
      // Asked again because the caller treats a hidden session as having no measured lane, while
      // the row should show the real number.
      const std::size_t visible = book_->measured_lanes().size();
      if (hidden) {
        TAVRIC_INFO(kLogTarget, kUnmeasurable, {"hidden", hidden}, {"live_lanes", live.size()},
                    {"visible_lanes", visible});
      } else {
        TAVRIC_WARN(kLogTarget, kUnmeasurable, {"hidden", hidden}, {"live_lanes", live.size()},
                    {"visible_lanes", visible});
      }
      hidden_reported_ = true;
    }
    // Done on each such pass, logged or not: a probe cannot be judged without a measurable lane,
    // and evidence frozen for a cut would be out of date when lanes return.
    withdraw_and_clear("hidden_or_no_measured_lanes");
    book_->discard_frozen_cut_evidence();
  }

  void ladder_rows(const media_core::ladder::LadderDecision& step, const PassEstimate& est,
                   const std::vector<media_core::ladder::RateSecond>& rates, const PassWindow& window, bool chroma,
                   bool capacity, bool game, std::uint64_t now) {
    std::uint64_t offered = 0;
    std::uint64_t delivered = 0;
    for (const auto& r : rates) {
      offered = sat_add(offered, r.offered_bytes);
      delivered = sat_add(delivered, r.delivered_bytes);
    }
    // Bytes per second; the row turns it into kilobits, so 250,000 reads as 2,000.
    const std::uint64_t rate = est.signal.delivery_bytes_per_s;
    const LocalQueueFields local = local_queue_fields(capacity ? std::nullopt : local_);
    TAVRIC_INFO(kLogTarget, "ladder", {"step", controller_.step()}, {"rung_kbps", step.bps / 1'000}, {"chroma", chroma},
                {"chroma_kbps", chroma_kbps(chroma, book_->chroma_top_bps(), step.bps, top_bps_)},
                {"rate_kbps", sat_mul(rate, 8) / 1'000}, {"undeliv_kb", est.signal.undelivered_bytes / 1'024},
                {"undeliv_ms", est.signal.undelivered_ms}, {"sctp_queues", queue_text(book_->sctp_queues(now))},
                {"local_pending_ms", optional_text(local.pending_ms)},
                {"declared_lifetime_ms", optional_text(local.lifetime_ms)},
                {"local_pending_budget_ms", optional_text(local.budget_ms)}, {"painted_ms", est.painted_age_us / 1'000},
                {"enc_frames", book_->encoded_frames(window)}, {"rfid", est.rfid},
                {"tier", media_core::ladder::tier_name(select_.tier())}, {"offered_bytes", offered},
                {"delivered_bytes", delivered}, {"offered_kb", offered / 1'024}, {"delivered_kb", delivered / 1'024},
                {"undeliv_bytes", est.signal.undelivered_bytes}, {"window_s", window.to - window.from},
                {"window_from_sec", window.from}, {"window_to_sec", window.to}, {"signal_at_us", now}, {"game", game},
                {"capacity_event", capacity});
    // The budget and pacer rows describe a full pass, so the fast capacity passes do not repeat
    // them.
    if (capacity) return;
    const std::uint64_t submit_us = book_->encode_submit_us();
    TAVRIC_INFO(kLogTarget, "budget", {"limiter", budget_limiter(est.ack_age_ms, submit_us)},
                {"link_hdr_pct", link_headroom_pct(rate, step.bps)}, {"undeliv_ms", est.signal.undelivered_ms},
                {"deliv_kbps", sat_mul(rate, 8) / 1'000}, {"rung_kbps", step.bps / 1'000},
                {"submit_ms", static_cast<double>(submit_us) / 1'000.0},
                {"enc_ms", static_cast<double>(book_->encode_latency_us()) / 1'000.0});
    if (const auto pacer = book_->dc_pacer()) {
      TAVRIC_INFO(kLogTarget, "dc pacer", {"rate_kbps", pacer->rate_kbps}, {"slept_ms", pacer->slept_ms},
                  {"bucket_bytes", pacer->bucket_bytes}, {"paced_kb", pacer->paced_kb},
                  {"age_ms", pacer_age_ms(*pacer, now)});
    }
  }

  // The selector's event with what it saw; a figure this host does not
  // measure is written as None.
  void tier_select_row(const tier_select::Event& event, const tier_select::TierInput& in,
                       std::uint64_t window_from_us) {
    const auto& armed = select_.armed();
    const auto& trial = select_.trial();
    // A running trial's key size goes before that of an armed state, and None means that neither
    // has one.
    const std::optional<std::uint64_t> hevc_key =
        trial ? trial->hevc_key_bytes : (armed ? armed->hevc_key_bytes : std::nullopt);
    // The AV1 keys of the window, newest first, while the selector holds AV1
    // state (its tier or a trial of it).
    std::vector<std::uint64_t> av1_keys;
    if (select_.tier() == media_core::ladder::Tier::Av1 || trial) {
      av1_keys = newest_av1_keys(book_->av1_ring(), window_from_us);
    }
    const auto av1_key = [&av1_keys](std::size_t i) {
      // With fewer than three keys in the window the remaining columns read None.
      return optional_text(i < av1_keys.size() ? std::optional(av1_keys[i]) : std::nullopt);
    };
    // A missing frame count or an empty window gives 0 instead of a division by zero; 150 frames
    // in 5 s give 30.
    const double decoded_fps =
        in.decoded_frames && in.window_secs > 0 ? static_cast<double>(*in.decoded_frames) / in.window_secs : 0.0;
    const char* mode = !select_.mode()                                  ? "None"
                       : *select_.mode() == tier_select::Mode::KeySaver ? "KeySaver"
                                                                        : "Triage";
    const char* trigger = !armed ? "None" : armed->trigger == tier_select::Trigger::KeyCost ? "KeyCost" : "Cadence";
    TAVRIC_INFO(kLogTarget, "tier select", {"event", tier_select::event_text(event)},
                {"tier", media_core::ladder::tier_name(select_.tier())}, {"trial", trial.has_value()},
                {"degraded", select_.degraded()}, {"budget_kbps", in.budget_bps / 1'000}, {"mode", mode},
                {"armed", armed.has_value()}, {"trigger", trigger}, {"running", in.hold},
                {"delivered_fps", in.main_fps}, {"decoded_fps", decoded_fps}, {"decoded_age_ms", "None"},
                {"age_ms", in.age_ms}, {"backlog_ms", in.backlog_ms}, {"main_limited", in.main_limited_secs},
                {"main_shed", in.main_shed_secs}, {"main_secs", in.main_secs}, {"main_fps", in.main_fps},
                {"main_floor_fps", in.main_floor_fps ? fmt::format("{}", *in.main_floor_fps) : std::string("None")},
                {"av1_sub", in.av1_sub}, {"av1_emit", in.av1_emit}, {"av1_deltas", in.av1_deltas},
                {"av1_rb", in.av1_rb}, {"av1_qp50", in.av1_qp50}, {"av1_enc_ms", in.av1_enc_ms},
                {"av1_fps", in.av1_fps}, {"hevc_key_bytes", optional_text(hevc_key)}, {"av1_key_1_bytes", av1_key(0)},
                {"av1_key_2_bytes", av1_key(1)}, {"av1_key_3_bytes", av1_key(2)}, {"w_key_med_ms", in.key_med_ms},
                {"r_key", in.key_share}, {"keys_30s", in.keys_30s}, {"key_loop_30s", in.key_loop_30s});
  }

  // True when the selector's tier changed in this pass.
  bool select_tier(const PassWindow& window, std::uint64_t now) {
    // Kept so that the result tells whether the tier moved, whichever event was logged.
    const media_core::ladder::Tier before = select_.tier();
    const tier_select::TierInput input = book_->tier_input(window, controller_.budget_bps(), trial_running(), now);
    if (const auto event = select_.tick(input)) {
      av1_worker::note_tier_select_event(book_->av1_fence(), *event, now);
      // The window starts in whole seconds while the ring is stamped in microseconds, hence the
      // factor of a million.
      tier_select_row(*event, input, sat_mul(window.from, 1'000'000));
    }
    // The selector decides and the controller follows. A probe measured on the old tier is ended
    // before the change, since its result would not speak for the new one.
    if (select_.tier() != controller_.tier()) {
      const bool was_running = trial_running();
      const std::uint64_t was_id = trial_id();
      controller_.set_capacity_probe(std::nullopt);
      withdraw(was_running, was_id, "tier_change");
      controller_.set_tier(select_.tier());
    }
    // Read again, because the tier change above may already have ended and reported the trial; the
    // old values would report it twice.
    const bool was_running = trial_running();
    const std::uint64_t was_id = trial_id();
    if (select_.trial()) controller_.set_capacity_probe(std::nullopt);
    // Set on each call, so the hold is also lifted on the first pass after the tier trial ends.
    controller_.set_probe_hold(select_.trial().has_value());
    withdraw(was_running, was_id, "tier_trial_hold");
    return select_.tier() != before;
  }

  // Both a probe and a trial count as running, so a withdrawal is noticed whichever of them has
  // ended.
  bool trial_running() const noexcept { return controller_.probe().has_value() || controller_.trial().has_value(); }
  std::uint64_t trial_id() const noexcept {
    return controller_.probe() ? controller_.probe()->id : controller_.last_trial_id();
  }
  std::uint64_t elapsed_us() const {
    // Time since this object was made, on the runtime's clock, so a step of the wall clock does
    // not move the capacity poll.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - started_).count());
  }
  void withdraw(bool was_running, std::uint64_t was_id, std::string_view reason) {
    // Compares the caller's earlier reading with the state now, so the controller must have
    // changed before this is called.
    log_capacity_trial_withdrawal(was_running, was_id, trial_running(), trial_id(), false, reason);
  }
  // Ends a running probe and empties the lanes' capacity plan.
  void withdraw_and_clear(std::string_view reason) {
    // Saved before the probe is cleared, for the comparison in withdraw.
    const bool was_running = trial_running();
    const std::uint64_t was_id = trial_id();
    controller_.set_capacity_probe(std::nullopt);
    withdraw(was_running, was_id, reason);
    book_->capacity_plan().set_plan(std::nullopt);
  }

  // True when warm-up ends the pass.
  bool warm_up() {
    const std::uint64_t now = book_->wall_now_us();
    const PassEstimate est = book_->assemble(now, false);
    if (check_promotion(est)) {
      // A first key's signal ends warm-up whether or not it raised the rate. The pass stops here,
      // and the next one is the first to measure.
      warmup_ = 0;
      return true;
    }
    const std::uint32_t rung = controller_.budget_bps();
    const adaptive::WarmupSnapshot view = warmup_snapshot(est);
    // Heavy overload at the start rung must not wait for the remaining warm-up passes, so the
    // caller steps the ladder at once.
    if (adaptive::warmup_escape(view, rung)) {
      TAVRIC_WARN(kLogTarget, "cold-start overload — leaving warm-up early", {"excess_ms", est.signal.undelivered_ms},
                  {"deliv_kbps", sat_mul(view.delivered, 8) / 1'000}, {"rung_kbps", rung / 1'000});
      warmup_ = 0;
      return false;
    }
    // The start rung is published again on a counted pass, which refreshes its evidence time
    // without changing the rate.
    --warmup_;
    publish(rung, true, est.evidence_us.value_or(book_->allocator_created_us()));
    TAVRIC_INFO(kLogTarget, "ladder warm-up (holding startup rung)", {"warmup", warmup_}, {"rfid", est.rfid},
                {"excess_ms", est.signal.undelivered_ms});
    return true;
  }

  // The first key's end-to-end rate, once, while promotion is pending; true
  // when a signal was there.
  bool check_promotion(const PassEstimate& est) {
    // Before arming, and after the one promotion is spent, no ledger is read.
    if (!controller_.startup_armed().has_value() || controller_.first_key_promoted()) return false;
    const auto signal = book_->promotion_signal();
    if (!signal) return false;
    // The jump can only raise. A rate that is 0 or too low spends it all the same, so a later key
    // is not tried.
    if (const auto raised = controller_.promote_first_key(signal->e2e_rate)) {
      TAVRIC_INFO(kLogTarget, "DC startup promotion: raise-only jump applied", {"new_kbps", *raised / 1'000},
                  {"e2e_rate_bytesps", signal->e2e_rate}, {"damaged", signal->damaged}, {"src_gen", signal->source_gen},
                  {"key_bytes", signal->key_bytes}, {"key_fid", signal->key_fid});
      publish(*raised, true, est.evidence_us.value_or(book_->allocator_created_us()));
    } else {
      TAVRIC_INFO(kLogTarget, "DC startup promotion: jump spent without a raise",
                  {"e2e_rate_bytesps", signal->e2e_rate}, {"damaged", signal->damaged}, {"src_gen", signal->source_gen},
                  {"key_bytes", signal->key_bytes}, {"key_fid", signal->key_fid});
    }
    return true;
  }

  std::shared_ptr<TickBook> book_;
  TickShared shared_;
  std::uint32_t top_bps_;
  // The local queue the pass's step weighed (desktop full passes).
  std::optional<media_core::ladder::LocalQueuePressure> local_;
  bool tier_seeded_ = false;
  // Read once when the tick is made; a later change of the environment does not reach a running
  // session.
  ProbeSwitches switches_ = ProbeSwitches::read();
  rt::Instant started_ = rt::now();
  bool promotion_enabled_;
  StartupFirstProbe first_probe_;
  std::size_t bootstrap_index_;
  // Holds the committed rung and any running probe: budget_bps is the committed rate, target_bps
  // the one aimed at.
  LadderController controller_;
  std::shared_ptr<std::atomic<bool>> reaped_;
  std::shared_ptr<std::atomic<std::uint32_t>> painted_;
  SessionWatchdogs dogs_;
  // Chooses the tier; the controller keeps a copy, which select_tier brings into line.
  tier_select::TierSelect select_;
  ChromaGate gate_;
  // Starts open so that a session without promotion is not held back; arming closes it.
  bool gate_open_ = true;
  bool armed_ = false;
  bool hidden_reported_ = false;
  // Passes in a row without a measurable lane (counted to 2).
  std::uint8_t unmeasured_passes_ = 0;
  std::uint32_t warmup_ = kWarmupPasses;
  std::map<std::uint32_t, Rerun> reruns_;
  // The lanes present when a probe started on a full pass, used to tell whether they reached its
  // targets; empty without such a probe.
  std::optional<std::vector<ProbedLane>> probe_snapshot_;
  std::uint64_t last_full_end_ = 0;
};

// One source-plan walk, when the session has a data-channel service.
rt::Task<std::optional<std::string_view>> walk_source_plans(TickBook& book) {
  DcSourcePlanBook* plans = book.dc_source_plan();
  // A session without the service has nothing to walk and so no reason to end.
  if (plans == nullptr) co_return std::nullopt;
  co_return co_await service_dc_source_plan(*plans, plans->session_identity());
}

// Owns the Tick for the life of the session. Each round walks the source plans, tries to arm
// promotion, waits for one wake and handles it; the wake decides between a short action and a
// pass.
rt::Task<EstimatorEnd> run_link_signal_tick(std::shared_ptr<TickBook> book, TickShared shared, std::uint32_t top_bps,
                                            std::shared_ptr<rt::Notify> kick, std::shared_ptr<std::atomic<bool>> reaped,
                                            std::shared_ptr<std::atomic<std::uint32_t>> painted) {
  Tick tick(book, std::move(shared), top_bps, reaped, std::move(painted));
  tick.start(book->wall_now_us());
  rt::Interval slow = rt::interval(kSlowTick);
  // Taking the immediate tick here puts the first full pass one period after the start.
  co_await slow.tick();  // the first tick is immediate
  rt::Interval fast = rt::interval(kFastTick);
  co_await fast.tick();
  for (;;) {
    if (const auto why = co_await walk_source_plans(*book)) {
      // The flag is set before the coroutine ends, so its holders can see the end without waiting
      // for the task.
      reaped->store(true);
      co_return EstimatorEnd{*why};
    }
    tick.arm_promotion_lazily();
    // The switch and the tests below use the position of each argument: 0 recovery requests, 1
    // slow tick, 2 fast tick, 3 capacity evidence, 4 capabilities, 5 kick. Reordering the
    // arguments changes what a wake does.
    auto woke = co_await rt::select_random(book->recovery_posted().notified(), slow.tick(),
                                           rt::when(tick.probing(), fast.tick()), book->capacity_evidence().notified(),
                                           book->capabilities().changed().notified(), kick->notified());
    switch (woke.index()) {
      // Requests and lane changes are handled without a measuring pass, and the loop goes back to
      // the top.
      case 0: tick.take_requests(); continue;
      case 5: tick.rederive_lanes(); continue;
      default: break;
    }
    // The wait may have lasted seconds, so the plans are walked again before a pass acts on the
    // session.
    if (const auto why = co_await walk_source_plans(*book)) {
      reaped->store(true);
      co_return EstimatorEnd{*why};
    }
    const bool capacity = woke.index() == 2 || woke.index() == 3;
    // Runs before the pass, so a cut that has become due lowers the budget the pass starts from.
    tick.run_due_reruns();
    // The probe-capability wake is a full pass like the slow tick's.
    if (woke.index() == 1 || woke.index() == 4) book->log_dc_physical_cost();
    if (const auto why = tick.signal_pass(capacity)) co_return EstimatorEnd{*why};
  }
}

}  // namespace

LinkEstimator LinkEstimator::create(std::shared_ptr<TickBook> book, TickShared shared, std::uint32_t base_top_bps,
                                    std::optional<SelectedNative> native) {
  // The handle and the task share these three: the handle's owner can wake the loop through kick
  // and exchange the other two values with it while it runs.
  auto kick = std::make_shared<rt::Notify>();
  auto reaped = std::make_shared<std::atomic<bool>>(false);
  auto painted = std::make_shared<std::atomic<std::uint32_t>>(0);
  // The native path's controller sets the rates: the tick would fight it.
  auto task = native ? run_selected_native_policy(
                           native_runner_book(std::move(book)), std::move(native->activation), kick, reaped, painted,
                           NativeRunnerInputs{std::move(shared), base_top_bps, native->chroma_top_bps})
                     : run_link_signal_tick(std::move(book), std::move(shared), base_top_bps, kick, reaped, painted);
  return LinkEstimator{std::move(task), std::move(kick), std::move(reaped), std::move(painted)};
}

}  // namespace tavric_host::link_tick
