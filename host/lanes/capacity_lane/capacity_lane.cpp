/*
 * Measures what a lane can carry by running timed capacity trains against the session's current
 * plan. begin_train opens a window once its gates pass, reserve_media books the lane's media into
 * it, and turn_top closes it at its deadline or on an interruption. A window that reaches its
 * deadline has its evidence collected one second later, while an interrupted one is dropped. The
 * session's feedback book is shared between lanes, so the reservation taken by begin_train has to
 * be settled on each way out. keeps_awake and wake_bound tell the caller whether and when timed
 * work needs another turn.
 */
#include "host/lanes/capacity_lane/capacity_lane.h"

#include <algorithm>
#include <string>

#include "host/media/wire/lane_frame.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::capacity_lane {
namespace {

// Log lines go out under the stream supervisor's target rather than this namespace, so a log
// filter has to name that one.
constexpr std::string_view kCapTarget = "tavric_host::stream_supervisor";
// Gap between a window's deadline and the request for its evidence; no new train starts while it
// runs.
constexpr Duration kOutageDelay = std::chrono::seconds(1);
// Oldest feedback a train may start on. The comparison is strict, so exactly one second still
// passes.
constexpr Duration kMaxFeedbackAge = std::chrono::seconds(1);
constexpr Duration kIdleWake = std::chrono::milliseconds(50);
// Used when a marker is already due, so that an overdue marker does not produce a wake time in the
// past and a busy loop.
constexpr Duration kMarkerRetry = std::chrono::milliseconds(5);
constexpr std::uint64_t kDcChunk = 16'376;

// On unless exactly "0"; read once per process.
bool wt_capacity_probe_from(const platform::env::Value& v) { return v.text() != std::optional<std::string_view>("0"); }
constinit platform::env::Switch<bool> kWtCapacityProbe("TAVRIC_WT_CAPACITY_PROBE", wt_capacity_probe_from);

std::int64_t ms_of(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Gives -1 for an event that has not happened and 0 for one at or after `now`, so the two cases
// stay distinct in the log.
std::int64_t since_ms(const std::optional<Instant>& at, Instant now) {
  if (!at) return -1;
  return now > *at ? ms_of(now - *at) : 0;
}

// Unsigned addition wraps on overflow, which leaves a sum smaller than either operand; that case
// is pinned to the maximum.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a + b < a ? UINT64_MAX : a + b; }

std::string marker_text(const std::vector<MarkerTiming>& markers) {
  std::string out = "[";
  for (const auto& m : markers) {
    // A length above 1 means an entry already follows the opening bracket. Two markers give
    // "[(0,3,9),(50,52,60)]", none gives "[]".
    if (out.size() > 1) out += ",";
    out += "(" + std::to_string(m.due_us) + "," + std::to_string(m.begun_us) + "," + std::to_string(m.ended_us) + ")";
  }
  return out + "]";
}

}  // namespace

const platform::env::Switch<bool>& wt_capacity_probe_switch() noexcept { return kWtCapacityProbe; }

std::string_view carrier_text(CarrierKind kind) noexcept {
  switch (kind) {
    case CarrierKind::dc: return "dc";
    case CarrierKind::wt_frame: return "wt-frame";
    case CarrierKind::wt_single: return "wt-single";
  }
  return "wt-single";
}

// If both probe flags are set, dc wins. Without feedback the kind still reads wt_single, but
// single_stream_ and enabled_ stay false. The initializers test feedback_ because the parameter
// has been moved from by then, so that member must stay declared ahead of single_stream_.
CapacityLane::CapacityLane(std::shared_ptr<CapacityFeedback> feedback, lane_queue::LaneIdentity lane, bool dc_probe,
                           bool frame_probe, std::shared_ptr<const game_mode::GameMode> game_mode)
    : feedback_(std::move(feedback)),
      game_mode_(std::move(game_mode)),
      lane_(lane),
      kind_(dc_probe      ? CarrierKind::dc
            : frame_probe ? CarrierKind::wt_frame
                          : CarrierKind::wt_single),
      dc_probe_(dc_probe),
      frame_probe_(frame_probe),
      single_stream_(feedback_ != nullptr && !dc_probe && !frame_probe),
      probe_on_(kWtCapacityProbe.get()),
      enabled_(false) {
  if (feedback_) {
    plan_watch_ = feedback_->subscribe_plan();
    // Read afresh by each construction that gets this far.
    const bool single_mixed =
        platform::env::read("TAVRIC_WT_SINGLE_MIXED_CAPACITY").text() == std::optional<std::string_view>("1");
    // The single-mixed setting alone enables the lane but does not let a train start: begin_train
    // then also needs mixed_, which turn_top works out each turn.
    enabled_ = dc_probe_ || frame_probe_ || probe_on_ || single_mixed;
  }
}

// Requires a train to be present. An interrupted window is unregistered at once, while one that
// ran to its deadline keeps its registration because the outcome step still has to finish it.
void CapacityLane::end_train(Instant now, bool interrupted) {
  WtCapacityTrain t = std::move(*train);
  // Moving out of an optional leaves it engaged, so the reset is what marks the lane as having no
  // train.
  train.reset();
  if (feedback_) {
    // Done for both endings, since the session's reservation stays taken until it is settled.
    feedback_->settle_wt_capacity(t.probe_framed_bytes);
    if (interrupted) {
      if (t.explicit_probe) {
        feedback_->clear_dc_capacity_probe(t.probe);
      } else {
        feedback_->clear_wt_probe(t.probe);
      }
    }
  }
  if (!interrupted) outcome_due = OutcomeDue{now + kOutageDelay, t.probe, t.explicit_probe};
  // The fallback covers endings with no reason recorded on the train, such as a changed plan, game
  // mode or the stop signal.
  const std::string_view end_reason = !interrupted ? "deadline" : t.stop_reason.value_or("external_interruption");
  TAVRIC_INFO(kCapTarget, "capacity window ended", {"sid", lane_.sid}, {"epoch", lane_.epoch},
              {"probe_id", t.probe.probe_id}, {"carrier", carrier_text(kind_)}, {"target_kbps", t.rate_bps / 1000},
              {"markers", static_cast<std::uint64_t>(t.markers.size())}, {"probe_framed_bytes", t.probe_framed_bytes},
              {"media_framed_bytes", t.media_framed_bytes}, {"end_reason", end_reason},
              {"marker_timing_us", marker_text(t.markers)},
              {"elapsed_ms", now > t.started_at ? ms_of(now - t.started_at) : std::int64_t{0}});
}

void CapacityLane::observe_feedback(std::optional<std::uint32_t> acked_fid) {
  if (enabled_ && feedback_) feedback_->observe_wt_capacity_feedback(lane_.epoch, acked_fid);
}

// Expected before begin_train in a turn, because it refreshes plan_seen and mixed_ and clears
// finished state that would block a new train. A null ledger is accepted and reports both window
// values as zero.
void CapacityLane::turn_top(Instant now, const stream_supervisor::StopSignal& stop, lane_queue::LaneLedger* ledger) {
  // 1. Plan tracking.
  const std::optional<CapacityPlan> plan = feedback_ ? feedback_->wt_capacity_plan() : std::nullopt;
  // Keeps the time the current plan was first seen. A change of trial or rate restarts that age,
  // and a plan that disappears and returns counts as new.
  if (!plan) {
    plan_seen.reset();
  } else if (!plan_seen || plan_seen->first != *plan) {
    plan_seen = std::pair{*plan, now};
  }
  // 2. Mixed single-stream tracking.
  mixed_ = single_stream_ && feedback_ && feedback_->wt_single_mixed_tracking() && feedback_->probe_capable() &&
           feedback_->wt_single_mixed_receipts();
  // 3. The running train.
  if (train) {
    // Stays true without feedback, as there is then nothing to validate the train against.
    bool interrupted = true;
    if (feedback_) {
      const bool plan_same = plan && plan->trial_id == train->trial_id && plan->rate_bps == train->rate_bps;
      const bool topology =
          train->explicit_probe ? feedback_->explicit_capacity_topology_current() : feedback_->wt_single_base_only();
      // An interrupt requested between turns only marks the train; the teardown happens here.
      interrupted = !plan_same || !topology || train->stopped || game_mode::on(game_mode_.get()) || stop.is_set();
    }
    // Interruption takes precedence: a train that is both interrupted and past its deadline gets
    // no outcome.
    if (interrupted || now >= train->deadline) end_train(now, interrupted);
  }
  // 4. A finished window's outcome.
  if (outcome_due && now >= outcome_due->at) {
    const OutcomeDue due = *outcome_due;
    // Cleared before the evidence is requested, so the lane is free for another train even if none
    // comes back.
    outcome_due.reset();
    if (feedback_) {
      std::uint32_t v0 = 0;
      std::uint32_t v1 = 0;
      if (ledger) {
        const auto view = ledger->lane_view(0);
        v0 = view.window_values[0];
        v1 = view.window_values[1];
      }
      std::optional<media_core::ladder::ProbeWindowEvidence> evidence;
      // The two trailing flags must match those the probe was registered with in begin_train. For
      // the single stream the flag saved with the window decides, because mixed_ may have changed
      // since the start.
      if (kind_ == CarrierKind::dc) {
        evidence = feedback_->finish_explicit_capacity_probe(due.probe, v0, v1, false, false);
      } else if (kind_ == CarrierKind::wt_frame) {
        evidence = feedback_->finish_explicit_capacity_probe(due.probe, v0, v1, true, false);
      } else if (due.explicit_probe) {
        evidence = feedback_->finish_explicit_capacity_probe(due.probe, v0, v1, false, true);
      } else {
        evidence = feedback_->finish_wt_capacity_probe(due.probe, v0, v1);
      }
      if (evidence) {
        const auto shown = evidence->demonstrated_bps();
        TAVRIC_INFO(kCapTarget, "capacity train outcome", {"sid", due.probe.sid}, {"epoch", due.probe.epoch},
                    {"probe_id", due.probe.probe_id}, {"carrier", carrier_text(kind_)},
                    {"target_kbps", evidence->target_bps / 1000}, {"sent_bytes", evidence->completed_bytes},
                    {"send_span_us", evidence->send_span_us}, {"receive_span_us", evidence->receive_span_us},
                    {"received_bytes_after_first", evidence->receipted_bytes}, {"all_receipts", evidence->all_receipts},
                    {"feedback_timely", evidence->feedback_timely},
                    {"demonstrated_kbps", shown ? static_cast<std::int64_t>(*shown / 1000) : std::int64_t{-1}});
      }
    }
  }
  // 5. The diagnostic probe's receipts.
  if (wt_probe_due && now >= *wt_probe_due) {
    wt_probe_due.reset();
    if (feedback_) {
      if (auto r = feedback_->finish_wt_probe()) {
        std::string missing = "[";
        for (std::uint32_t m : r->missing_units) missing += (missing.size() > 1 ? "," : "") + std::to_string(m);
        missing += "]";
        TAVRIC_INFO(kCapTarget, "WT diagnostic probe receipts", {"sid", r->probe.sid}, {"epoch", r->probe.epoch},
                    {"probe_id", r->probe.probe_id}, {"sent_units", r->sent_units},
                    {"received_units", r->received_units}, {"sent_bytes", r->sent_bytes},
                    {"received_bytes", r->received_bytes}, {"receive_span_us", r->receive_span_us},
                    {"missing_units", missing});
      }
    }
  }
}

// Returns false only when a train was started; each refused gate returns true.
bool CapacityLane::begin_train(const std::optional<CapacityPlan>& plan, const TrainGateView& gate,
                               const LaneFacts& facts, Instant now) {
  if (!enabled_ || !plan) return true;
  if (!(dc_probe_ || frame_probe_ || probe_on_ || mixed_)) return true;
  if (!feedback_) return true;
  const bool explicit_train = explicit_kind();
  bool ready = false;
  if (explicit_train) {
    if (!feedback_->explicit_capacity_topology_current()) return true;
    ready = feedback_->explicit_audio_ready(now);
  } else {
    if (!feedback_->wt_single_base_only()) return true;
    ready = feedback_->wt_single_audio_ready(now);
  }
  // One window at a time, counting the wait for the previous outcome as part of that window.
  if (train || outcome_due || !ready) return true;
  if (feedback_->wt_capacity_blocked()) return true;
  if (!facts.synced || !facts.init_sent || !facts.queue_empty || facts.closed) return true;
  if (gate.key_outstanding || gate.carrier_over || gate.fb_stale) return true;
  if (game_mode::on(game_mode_.get())) return true;
  // Sessions without an installed video permission never start trains.
  if (feedback_->video_permission(lane_.sid, lane_.epoch) != std::optional<bool>(true)) return true;
  if (gate.counters[0] == 0 || gate.counters[1] == 0 || !gate.last_feedback) return true;
  // The first comparison guards the subtraction when feedback is newer than the observation.
  if (gate.observed_at > *gate.last_feedback && gate.observed_at - *gate.last_feedback > kMaxFeedbackAge) return true;
  // Taken after the other gates because it claims the session's capacity. From here on, each exit
  // must settle it or leave a train that end_train will settle.
  if (!feedback_->reserve_wt_capacity(plan->trial_id, plan->rate_bps)) return true;

  const auto probe_id = feedback_->next_probe_id();
  bool registered = false;
  // The zero is a filler for an exhausted counter; such a probe is never registered.
  ProbeIdentity probe{lane_.sid, lane_.epoch, probe_id.value_or(0)};
  if (probe_id) {
    if (kind_ == CarrierKind::dc) {
      registered = feedback_->begin_explicit_capacity_probe(probe, plan->trial_id, plan->rate_bps, now, false, false);
    } else if (kind_ == CarrierKind::wt_frame) {
      registered = feedback_->begin_explicit_capacity_probe(probe, plan->trial_id, plan->rate_bps, now, true, false);
    } else if (mixed_) {
      registered = feedback_->begin_explicit_capacity_probe(probe, plan->trial_id, plan->rate_bps, now, false, true);
    } else {
      registered = feedback_->begin_wt_capacity_probe(probe, plan->trial_id, plan->rate_bps);
    }
  }
  if (!registered) {
    // Hands the reservation back with no probe bytes sent.
    feedback_->settle_wt_capacity(0);
    return true;
  }
  WtCapacityTrain t(probe, plan->trial_id, plan->rate_bps, now);
  t.explicit_probe = explicit_train;
  const std::int64_t none = -1;
  const std::int64_t plan_age =
      plan_seen && plan_seen->first == *plan && now >= plan_seen->second ? ms_of(now - plan_seen->second) : none;
  TAVRIC_INFO(
      kCapTarget, "capacity train started", {"sid", lane_.sid}, {"epoch", lane_.epoch},
      {"carrier", carrier_text(kind_)}, {"probe_id", probe.probe_id}, {"trial_id", plan->trial_id},
      {"target_kbps", plan->rate_bps / 1000}, {"carrier_unacked_bytes", gate.carrier_unacked},
      {"carrier_excess_ms", ms_of(gate.carrier_excess)}, {"fb_age_ms", gate.fb_age ? ms_of(*gate.fb_age) : none},
      {"key", gate.key ? "(" + std::to_string(gate.key->first) + ", " +
                             std::to_string(static_cast<unsigned>(gate.key->second)) + ")"
                       : std::string("none")},
      {"ms_since_last_key_handed", since_ms(last_key_handoff_at, now)}, {"first_observed_plan_age_ms", plan_age});
  train = std::move(t);
  return false;
}

void CapacityLane::interrupt_train(std::string_view reason, Instant now) {
  if (train) train->interrupt(reason, now);
}

// Works out the length to account for a unit and, if a train is running, books the unit into it. A
// unit that cannot be booked still gets its length and counted flag back, and may interrupt the
// train.
MediaReservation CapacityLane::reserve_media(const video_au::BaseAu& unit, bool init, std::uint64_t framed_len,
                                             Instant now) {
  MediaReservation r{framed_len, std::nullopt, false};
  if (!books_units()) return r;
  // Counted in the session's mixed accounting: mixed chroma tracking with its
  // receipts, or mixed single-stream tracking with its receipts.
  if (feedback_) {
    const bool mixed_chroma = feedback_->mixed_chroma_tracking() && feedback_->mixed_chroma_receipts() &&
                              (feedback_->dc_probe_capable() || feedback_->frame_probe_capable());
    r.counted = mixed_chroma || (feedback_->wt_single_mixed_tracking() && feedback_->probe_capable() &&
                                 feedback_->wt_single_mixed_receipts());
  }
  if (r.counted && (kind_ == CarrierKind::dc || kind_ == CarrierKind::wt_frame)) {
    // Counted units on these carriers are charged for overhead. With 20,000 framed bytes, wt_frame
    // gives 20,014; dc splits that into two chunks and adds 8 for each, giving 20,030.
    r.len = sat_add(r.len, 14);
    if (kind_ == CarrierKind::dc) {
      // Rounds up through the remainder, since adding kDcChunk - 1 first could overflow for a
      // saturated length.
      const std::uint64_t chunks = r.len / kDcChunk + (r.len % kDcChunk != 0 ? 1 : 0);
      r.len = sat_add(r.len, chunks > UINT64_MAX / 8 ? UINT64_MAX : chunks * 8);
    }
  }
  if (!train || train->stopped || now >= train->deadline) return r;
  const bool key = unit.kind == wire::KIND_KEY;
  // Init data and key units end the window on any carrier; a mixed train accepts nothing but
  // deltas.
  if (init || key || (mixed_ && unit.kind != wire::KIND_DELTA)) {
    train->interrupt("key_or_init", now);
    return r;
  }
  const bool dc_delta = kind_ == CarrierKind::dc && unit.kind == wire::KIND_DELTA;
  // A damage mask is tolerated in a mixed train or on a dc delta; elsewhere it ends the window.
  if (!mixed_ && !dc_delta && unit.damage_mask) {
    train->interrupt("mask", now);
    return r;
  }
  if (!feedback_) return r;
  const bool booked = kind_ == CarrierKind::wt_frame
                          ? feedback_->reserve_wt_frame_capacity_unit(train->probe, media_unit(unit.fid), r.len)
                          : feedback_->reserve_dc_capacity_unit(train->probe, media_unit(unit.fid), r.len, now);
  if (!booked) {
    train->interrupt("media_reserve_failed", now);
    return r;
  }
  // Holds a copy of the probe's identity, so the booking can still be matched after the train has
  // been reset.
  r.booking = std::pair{train->probe, unit.fid};
  return r;
}

bool CapacityLane::keeps_awake(bool plan_present) const noexcept {
  // A single-stream lane stays awake from its first handoff while capacity probing is enabled or
  // its diagnostic probe is still unsent.
  if (single_stream_ && last_handoff_at && (enabled_ || !diag_probe_sent)) return true;
  if (enabled_ && plan_present) return true;
  return wt_probe_due.has_value() || outcome_due.has_value() || train.has_value();
}

// Earliest of the idle wake and the pending deadlines. With a marker due in 20 ms and the train's
// deadline in 30 ms the result is 20 ms ahead; with nothing pending it is 50 ms. A deadline
// already passed is returned as it is, so the bound can lie before `now`.
Instant CapacityLane::wake_bound(Instant now) const noexcept {
  const Instant idle = now + kIdleWake;
  Instant bound = idle;
  if (train) {
    bound = std::min(bound, train->next_marker_at > now ? train->next_marker_at : now + kMarkerRetry);
    bound = std::min(bound, train->deadline);
  }
  if (wt_probe_due) bound = std::min(bound, *wt_probe_due);
  if (outcome_due) bound = std::min(bound, outcome_due->at);
  return bound;
}

// Call only on a lane built with feedback, and keep the lane alive while this waits, since it uses
// the member receiver. The session must hold the watch's sender for as long: a closed watch fails
// the assertion instead of returning.
platform::runtime::Task<void> CapacityLane::plan_changed() {
  platform::runtime::assert_that(feedback_ != nullptr && plan_watch_.has_value(), "capacity forwarder has feedback");
  auto changed = co_await plan_watch_->changed();
  platform::runtime::assert_that(changed.has_value(), "session owns plan watch sender");
}

}  // namespace tavric_host::capacity_lane
