// The non-generic parts of the lane loop.
#include "host/lanes/lane_loop/lane_loop.h"

#include <algorithm>

#include "platform/log/log.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

// A lossy lane qualifies only with a repair path, while frame streams or a frame probe rule it out
// either way. For example, lossy units alone give false, and lossy units with repair give true.
// `register_lane` passes a false answer on to the registry too, rather than skipping the call.
bool registers_as_reference(const LaneSwitches& s, bool has_repair) noexcept {
  return (!s.lossy_units || has_repair) && !s.frame_streams && !s.frame_probe;
}

// With no earlier request the answer is now. A request at 100 ms with a 200 ms back-off gives 300
// ms, and a refusal can only move that later, never earlier. The result may already lie in the
// past, which means the request is due.
Instant resync_next_request(const lane_queue::Resync& r, Instant now) noexcept {
  Instant next = r.last_request ? lane_pump::bounded_deadline(*r.last_request, r.back_off) : now;
  if (r.last_refused) next = std::max(next, lane_pump::bounded_deadline(*r.last_refused, lane_queue::kRefusalSpacing));
  return next;
}

// Resync is tested first, so its cap holds even when the lane is also busy. With the next request
// 200 ms away the lane wakes after 50 ms; with it 20 ms away, after 20 ms.
Instant wake_deadline(const WakeFacts& f, Instant now) noexcept {
  if (f.resync_wait) return std::min(f.resync_next, lane_pump::bounded_deadline(now, kResyncWake));
  if (f.busy) return f.busy_bound;
  return lane_pump::bounded_deadline(now, kIdleWake);
}

// Called on every pass that gets as far as `steer_pass`, so repeated calls with the same value are
// normal. A lane without a hold passes null.
void steer_hold(EnhancementHold* hold, bool held) {
  if (hold == nullptr) return;
  if (held) {
    hold->raise();
  } else {
    hold->release();
  }
}

namespace internal {

// Being a destructor, this also runs when the lane's coroutine is destroyed in mid-wait.
// `register_lane` hands over a null registry when the lane has no feedback, so nothing is
// withdrawn that was not registered. The withdrawal names the same owner as the registration did.
LaneGuards::~LaneGuards() {
  if (capacity_) capacity_->clear_wt_probe(capacity_lane::ProbeIdentity{id_.sid, id_.epoch, 1});
  if (reference_) reference_->set_reference_lane_with_owner(id_.sid, id_.epoch, false, owner_);
}

void drop_unstartable(const lane_queue::LaneCx& cx, lane_queue::LaneQueue& queue, Instant now) {
  // The range has to be read before the queue is emptied, or there would be nothing left to count
  // for the ledger and the log.
  const lane_queue::DiscardRange range = queue.discarded_range(now);
  queue.discard_all();
  if (cx.ledger) cx.ledger->count_discarded(range.discarded_aus);
  TAVRIC_INFO("tavric_host::stream_supervisor", "lane broadcast closed with units it can no longer start",
              {"sid", cx.id.sid}, {"epoch", cx.id.epoch}, {"discarded_aus", range.discarded_aus});
}

// Called from the body of the `LaneParts` constructor, when the context and the key-delivery
// record already exist.
void arm_repair(RepairWork& work, const lane_queue::LaneCx& cx, lane_queue::KeyInDelivery& kid,
                const std::shared_ptr<lane_queue::RecoveryOwner>& owner) {
  work.set_admission(lane_state::make_repair_admission(cx));
  work.set_key_refused(lane_state::make_key_refusal(kid, owner));
}

// The carried instant is used up here, so it serves one pass only; left in place, it would hold
// later passes at an old time.
Instant take_now(std::optional<Instant>& carried_now) {
  const Instant now = carried_now ? *carried_now : platform::runtime::now();
  carried_now.reset();
  return now;
}

lane_state::LaneObservation observe_pass(lane_state::LaneState& state, const lane_queue::LaneCx& cx,
                                         lane_state::LaneCarrier& carrier, lane_queue::LaneQueue& queue,
                                         capacity_lane::CapacityLane& capacity, lane_queue::LaneLedger* ledger,
                                         const stream_supervisor::StopSignal& stop, Instant now) {
  capacity.turn_top(now, stop, ledger);
  state.drain_carrier_resets(cx);
  lane_state::LaneObservation obs;
  // The ledger is asked in wall-clock time, converted from the pass's own instant. Without a
  // ledger the view keeps its defaults and the steps below still run.
  if (ledger) obs.view = ledger->lane_view(state.wall_clock.at(now));
  capacity.observe_feedback(obs.view.rfid);
  // `judge_carrier` and `judge_settled` take their time from here, so the pass is judged at one
  // instant.
  obs.now = now;
  state.observe_view(obs);
  state.judge_key(cx, queue, obs);
  state.sense_outage(cx, carrier, queue, obs);
  return obs;
}

void steer_pass(lane_state::LaneState& state, const lane_queue::LaneCx& cx, lane_queue::LaneQueue& queue, bool& closed,
                capacity_lane::CapacityLane& capacity, lane_state::LaneObservation& obs, PassSteering steering,
                Instant now) {
  state.trim_queue(cx, queue, closed, obs);
  if (steering.frame_pressure) {
    // Relaxed order is enough for a lone flag that publishes no other data.
    steering.frame_pressure->store(state.carrier_over_mark.has_value() || state.superseding, std::memory_order_relaxed);
  }
  // Read after the trim, so it speaks of the units that are left, and once, so the hold and the
  // train go by the same answer.
  const bool key_queued = queue.has_key();
  steer_hold(steering.enhancement_hold, obs.key_outstanding || key_queued || obs.carrier_over);
  state.request_key(cx, queue, obs);
  // Stale feedback interrupts a train but, unlike the other three conditions, does not raise the
  // enhancement hold.
  if ((obs.key_outstanding || key_queued || obs.carrier_over || obs.fb_stale) && capacity.train) {
    capacity.interrupt_train("key_queue_carrier_or_feedback", now);
  }
}

capacity_lane::TrainGateView train_gate_view(const lane_state::LaneState& state, const lane_state::LaneObservation& obs,
                                             const BacklogJudgement& judged, Instant now) {
  capacity_lane::TrainGateView gate_view;
  gate_view.counters[0] = obs.view.gate_counters[0];
  gate_view.counters[1] = obs.view.gate_counters[1];
  gate_view.observed_at = now;
  gate_view.carrier_excess = judged.overdue;
  gate_view.fb_age = judged.fb_age;
  // Stays empty when no key is tracked, so the gate can tell "no key" from a key in its first
  // state.
  if (state.key) gate_view.key = std::pair{state.key->fid, static_cast<std::uint8_t>(state.key->state)};
  gate_view.last_feedback = state.feedback_mark_at;
  gate_view.carrier_unacked = judged.unacked_bytes;
  gate_view.key_outstanding = obs.key_outstanding;
  gate_view.carrier_over = obs.carrier_over;
  gate_view.fb_stale = obs.fb_stale;
  return gate_view;
}

capacity_lane::ProbeTurn probe_turn(const capacity_lane::CapacityLane& capacity, const lane_state::LaneState& state,
                                    const capacity_lane::TurnSnapshot& turn) {
  capacity_lane::ProbeTurn probe_turn;
  probe_turn.turn = turn;
  probe_turn.send = state.synced && !state.admission_refused;
  if (capacity.plan_seen) {
    // The first target is a flag, not the trial's id: a plan with trial 7 at 5,000,000 bps gives 1
    // and 5,000,000, and one with trial 0 gives 0 and its rate. With no plan seen, the defaults
    // stand.
    probe_turn.targets[0] = capacity.plan_seen->first.trial_id != 0 ? 1u : 0u;
    probe_turn.targets[1] = capacity.plan_seen->first.rate_bps;
    probe_turn.plan_at = capacity.plan_seen->second;
  }
  return probe_turn;
}

WakeFacts wake_facts(const lane_state::LaneState& state, const lane_state::LaneObservation& obs,
                     const lane_queue::LaneQueue& queue, const capacity_lane::CapacityLane& capacity,
                     RepairWork* repair, bool has_plan, Instant now) {
  WakeFacts wake;
  wake.resync_wait = obs.resync_wait;
  wake.resync_next = resync_next_request(state.resync, now);
  // One of these is enough to swap the idle hour for the capacity lane's bound. A unit still
  // queued counts as well, since it may become sendable without any new arrival to wake the lane.
  wake.busy = obs.outage_sensed || (repair && repair->outage_pending()) || obs.key_outstanding || obs.carrier_over ||
              obs.fb_stale || !queue.empty() || state.carrier_over_mark.has_value() || capacity.keeps_awake(has_plan);
  wake.busy_bound = capacity.wake_bound(now);
  return wake;
}

// Only the stop returns true. After any other wake the next pass finds out what changed by reading
// the state again. The stop registration and the timer are the caller's and outlive this call; the
// other branches are made anew for each wait.
platform::runtime::Task<bool> wait_for_work(platform::runtime::Notified& stopped, capacity_lane::CapacityLane& capacity,
                                            capacity_lane::SourceReceiver& rx, bool closed, RepairWork* repair,
                                            platform::runtime::Sleep& wake_timer, lane_state::LaneIo& io,
                                            std::optional<Instant>& carried_now) {
  namespace rt = platform::runtime;
  // A branch the lane does not have stays an empty task: it is never polled.
  rt::Task<void> plan_change;
  if (capacity.enabled()) plan_change = capacity.plan_changed();
  rt::Task<void> repair_news;
  if (repair) repair_news = repair->notified();
  // The argument order is both the priority and the index used below: moving a branch means
  // changing the case labels and the `std::get<2>` with it.
  auto r = co_await rt::select_biased(stopped, rt::when(capacity.enabled(), std::move(plan_change)),
                                      rt::when(!closed, rx.recv()), rt::when(repair != nullptr, std::move(repair_news)),
                                      wake_timer);
  switch (r.index()) {
    case 0: co_return true;
    case 2: {
      // One reading serves both as the unit's arrival time and as the next pass's start. The other
      // wakes carry nothing, so the pass after them reads the clock.
      const Instant woke = rt::now();
      io.take(received_of(std::move(std::get<2>(r))), woke);
      carried_now = woke;
      break;
    }
    default: break;
  }
  co_return false;
}

}  // namespace internal
}  // namespace tavric_host::lane_loop
