// The lane loop of a stream forwarder: one stream's base units, from its
// chain's broadcast to one carrier stream of a viewer session (a WebTransport
// uni stream or a data-channel lane; the loop is the same for both, generic
// over the writer W).
//
// Each pass re-reads the viewer's feedback, judges the key in delivery, the
// carrier's outage and backlog, trims the queue, asks for a key when the lane
// is out of sync, and then writes at most one unit, or runs one capacity
// step, or waits. The wait polls in a fixed order: the stop signal, a
// capacity plan change, the next unit, repair news, the wake deadline; so a
// stop wins over a unit that arrived in the same instant. A lane waits at most
// 50 ms while it resynchronises, the capacity lane's wake bound while it has
// work, and an hour when it is idle.
//
// The lane ends normally on its stop signal or when the broadcast closed and
// its queue drained: the writer is shut down within 2 s. A failed write,
// settle, flush or capacity send ends it with that error and the writer is
// dropped without a shutdown. Either way, and when the loop is cancelled, the
// probe lane is cleared and the reference-lane registration withdrawn.
//
//   LaneInputs<Uni> in(std::move(rx));
//   in.id = {sid, epoch};
//   in.ledger = ledger; in.writer = writer; in.gate = gate; in.stop = stop;
//   Result end = co_await run_lane(std::move(in));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "host/capacity_lane/capacity_feedback.h"
#include "host/capacity_lane/capacity_lane.h"
#include "host/capacity_lane/capacity_waits.h"
#include "host/capacity_lane/marker_send.h"
#include "host/capacity_lane/probe_send.h"
#include "host/lane_loop/carrier_judgement.h"
#include "host/lane_loop/lane_writer.h"
#include "host/lane_loop/repair_work.h"
#include "host/lane_loop/unit_write.h"
#include "host/lane_queue/key_custody.h"
#include "host/lane_queue/lane_cx.h"
#include "host/lane_queue/lane_ports.h"
#include "host/lane_queue/lane_queue.h"
#include "host/lane_state/handoff.h"
#include "host/lane_state/ingest.h"
#include "host/lane_state/lane_state.h"
#include "host/pump_b3/deadline.h"
#include "host/stream_supervisor/error.h"
#include "host/stream_supervisor/lane_close.h"
#include "host/stream_supervisor/lane_gate.h"
#include "host/stream_supervisor/stop_signal.h"
#include "host/stream_supervisor/switches.h"
#include "host/wire/stream_init.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

inline constexpr Duration kResyncWake = std::chrono::milliseconds(50);
inline constexpr Duration kIdleWake = std::chrono::hours(1);

// How the secondary forwarder sets up the lane.
struct LaneSwitches {
  // Units may be lost one by one (SCTP partial reliability, or one
  // WebTransport stream per unit).
  bool lossy_units = false;
  bool frame_streams = false;
  bool frame_probe = false;
  bool dc_probe = false;
  bool data_channel = false;
  // Third member of the key under which the feedback book keeps this lane's
  // frame pressure and frame resets.
  bool frame_key_flag = false;
};

// The feedback book's reference-lane registry.
class ReferenceLanes {
 public:
  virtual ~ReferenceLanes() = default;
  virtual void set_reference_lane_with_owner(std::uint32_t sid, std::uint32_t epoch, bool reference,
                                             const std::shared_ptr<lane_queue::RecoveryOwner>& owner) = 0;
};

template <ForwarderWriter W>
struct LaneInputs {
  explicit LaneInputs(capacity_lane::SourceReceiver receiver) : rx(std::move(receiver)) {}

  lane_queue::LaneIdentity id;
  std::optional<wire::SourceIdent> source;
  std::shared_ptr<lane_queue::LaneLedger> ledger;
  // The ledger's key-delivery record; fresh flags when absent.
  lane_queue::KeyInDelivery::Flag key_pending;
  lane_queue::KeyInDelivery::Flag reference_pending;
  std::shared_ptr<W> writer;
  std::shared_ptr<LaneGate> gate;
  std::shared_ptr<StopSignal> stop;
  capacity_lane::SourceReceiver rx;
  std::shared_ptr<lane_queue::LaneFeedback> feedback;
  std::shared_ptr<ReferenceLanes> reference_lanes;
  std::shared_ptr<lane_queue::RecoveryOwner> owner;
  // The caller's tag under which the queue reports discards to the owner.
  std::uint64_t recovery_lane_tag = 0;
  std::shared_ptr<capacity_lane::CapacityFeedback> capacity_feedback;
  std::uint64_t expected_source_gen = 0;
  std::shared_ptr<EnhancementHold> enhancement_hold;
  std::shared_ptr<lane_queue::RecoveryService> recovery_service;
  std::shared_ptr<std::atomic<bool>> frame_pressure;
  LaneRepair repair;
  std::shared_ptr<HandoffMarks> handoffs;
  LaneSwitches switches;
  // TAVRIC_LANE_TRACE unless a caller decides otherwise.
  bool trace_on = lane_trace();
};

// Whether the lane registers as the session's reference lane.
bool registers_as_reference(const LaneSwitches& s, bool has_repair) noexcept;

// The wait's wake deadline.
struct WakeFacts {
  bool resync_wait = false;
  Instant resync_next{};
  bool busy = false;
  Instant busy_bound{};
};
Instant wake_deadline(const WakeFacts& f, Instant now) noexcept;

// The resync's next request time (the later of the back-off and the refusal
// spacing).
Instant resync_next_request(const lane_queue::Resync& r, Instant now) noexcept;

// Keeps the enhancement hold in step: raised while held, released (waking
// its waiters once) on the change from held to not held.
void steer_hold(EnhancementHold* hold, bool held);

namespace internal {

// Clears what the lane registered when it ends by any path.
class LaneGuards {
 public:
  LaneGuards(std::shared_ptr<capacity_lane::CapacityFeedback> capacity, std::shared_ptr<ReferenceLanes> reference,
             std::shared_ptr<lane_queue::RecoveryOwner> owner, lane_queue::LaneIdentity id)
      : capacity_(std::move(capacity)), reference_(std::move(reference)), owner_(std::move(owner)), id_(id) {}
  LaneGuards(const LaneGuards&) = delete;
  LaneGuards& operator=(const LaneGuards&) = delete;
  ~LaneGuards();

 private:
  std::shared_ptr<capacity_lane::CapacityFeedback> capacity_;
  std::shared_ptr<ReferenceLanes> reference_;
  std::shared_ptr<lane_queue::RecoveryOwner> owner_;
  lane_queue::LaneIdentity id_;
};

enum class Judged : std::uint8_t { go_on, flushed };

// Drops the units a closed lane can no longer start, reporting them.
void drop_unstartable(const lane_queue::LaneCx& cx, lane_queue::LaneQueue& queue, Instant now);

// The end of every carrier judgement: settle the backlog, log the lane's
// statistics when due, publish the verdict to the pass.
template <ForwarderWriter W>
void judge_settled(lane_state::LaneState& state, const lane_queue::LaneCx& cx, W& writer,
                   const lane_queue::LaneQueue& queue, lane_state::LaneObservation& obs, BacklogJudgement& j) {
  const Instant now = obs.now;
  settle_backlog(state, cx, j, now, /*allow_cut=*/true);
  maybe_log_stats(state, cx, j, StatsFacts{&queue, abandoned_chunks(writer), obs.key_outstanding}, now);
  publish(j, obs);
}

// The carrier judgement, with the repair flush it may wait for (only a lane
// with a repair path can wait; see run_lane).
template <ForwarderWriter W>
platform::runtime::Task<std::expected<Judged, std::string>> judge_carrier(
    lane_state::LaneState& state, const lane_queue::LaneCx& cx, W& writer, RepairWork* repair,
    lane_queue::KeyInDelivery& kid, capacity_lane::SourceReceiver& rx, lane_queue::LaneQueue& queue, bool& closed,
    lane_state::IngestStep& ingest, lane_state::LaneObservation& obs, BacklogJudgement& j) {
  namespace rt = platform::runtime;
  const Instant now = obs.now;
  j = judge_backlog(backlog_input(state, obs));
  if (repair && cx.repair) {
    const bool key_active = j.key_filter && state.key && state.key->state == lane_queue::KeyState::Progressing;
    if (key_active) kid.handed(*cx.repair, 1, *j.key_filter, j.key_bytes);
    j.add_repair(repair->sync(j.backlog_bytes, j.byte_limit), now);
    if (queue.has_key()) repair->supersede();
    if (repair->pending()) {
      ingest.set_phase(lane_state::TracePhase::carrier_drain);
      repair->arm();
      lane_state::LaneIo io{state, cx, queue, closed, ingest};
      auto flush = rt::spawn(writer.flush());
      rt::AbortOnDrop<std::expected<void, pump_b3::dc_pump::LaneIoError>> step(std::move(flush));
      for (;;) {
        const auto owed_at = internal::earliest_owed(state);
        auto owed = rt::sleep_until(owed_at.value_or(now));
        auto r = co_await rt::select_biased(step.handle(), rt::when(owed_at.has_value(), owed),
                                            rt::when(!closed, rx.recv()));
        if (r.index() == 0) {
          auto joined = std::move(std::get<0>(r));
          if (!joined) co_return std::unexpected(joined.error().text());
          if (!*joined) co_return std::unexpected(joined->error().text);
          co_return Judged::flushed;
        }
        if (r.index() == 1) {
          const auto view = cx.ledger ? cx.ledger->lane_view(internal::wall_us()) : lane_queue::LaneView{};
          state.poll_owed(cx, view.dfid, rt::now(), std::nullopt);
          continue;
        }
        io.take(internal::received_of(std::move(std::get<2>(r))), rt::now());
        if (queue.has_key()) repair->supersede();
      }
    }
  }
  judge_settled(state, cx, writer, queue, obs, j);
  co_return Judged::go_on;
}

}  // namespace internal

template <ForwarderWriter W>
platform::runtime::Task<Result> run_lane(LaneInputs<W> in) {
  namespace rt = platform::runtime;
  using capacity_lane::SourceResult;
  const Instant started_at = rt::now();
  const lane_queue::LaneIdentity id = in.id;
  W& writer = *in.writer;
  capacity_lane::SourceReceiver& rx = in.rx;
  const LaneRepair repair = in.repair ? in.repair : LaneRepair{};

  // Start-up: the reference lane, the repair hooks, the queue and the state.
  internal::LaneGuards guards(in.capacity_feedback, in.feedback ? in.reference_lanes : nullptr, in.owner, id);
  if (in.feedback && in.reference_lanes) {
    in.reference_lanes->set_reference_lane_with_owner(id.sid, id.epoch,
                                                      registers_as_reference(in.switches, bool(repair)), in.owner);
  }
  std::shared_ptr<lane_queue::RepairUnitSlot> repair_unit;
  if (repair) repair_unit = std::make_shared<lane_queue::RepairUnitSlot>();
  lane_queue::LaneQueue queue(in.owner, in.recovery_lane_tag, id.epoch);
  capacity_lane::CapacityLane capacity(in.capacity_feedback, id, in.switches.dc_probe, in.switches.frame_probe);
  lane_queue::KeyInDelivery kid(
      in.key_pending ? in.key_pending : std::make_shared<std::atomic<bool>>(false),
      in.reference_pending ? in.reference_pending : std::make_shared<std::atomic<bool>>(false));
  bool closed = false;
  bool source_gen_mark = false;

  lane_queue::LaneCx cx;
  cx.id = id;
  cx.source = in.source;
  cx.stop = in.stop;
  cx.gate = in.gate;
  cx.ledger = in.ledger;
  cx.repair = repair.handle;
  if (repair) cx.repair_generation = repair.handle->identity().src_gen;
  cx.repair_unit = repair_unit;
  cx.owner = in.owner;
  cx.feedback = in.feedback;
  cx.recovery_service = in.recovery_service;
  cx.key_in_delivery = &kid;
  cx.source_gen_mark = &source_gen_mark;
  cx.expected_source_gen = in.expected_source_gen;
  cx.enhancement_hold = in.enhancement_hold != nullptr;
  cx.frame_streams = in.switches.frame_streams;
  cx.data_channel = in.switches.data_channel;
  cx.trace_on = in.trace_on;
  cx.frame_key_flag = in.switches.frame_key_flag;

  if (repair) {
    repair.work->set_admission(lane_state::make_repair_admission(cx));
    repair.work->set_key_refused(lane_state::make_key_refusal(kid, in.owner));
  }
  lane_state::LaneState state(cx, started_at);
  lane_state::IngestStep ingest(id, in.expected_source_gen, source_gen_mark, in.ledger, in.feedback, kid, in.trace_on);
  WriterCarrier<W> carrier(in.writer, in.switches.data_channel);
  lane_state::LaneIo io{state, cx, queue, closed, ingest};
  const capacity_lane::TakeSource take = [&](SourceResult r) {
    io.take(internal::received_of(std::move(r)), rt::now());
  };
  BacklogJudgement judged;
  const std::function<bool()> queue_empty = [&queue] { return queue.empty(); };
  // The wait's timer lives across passes: while its deadline is still ahead
  // and no later than the pass wants, it stays armed instead of being set
  // and cleared on every pass (an idle lane then wakes at the first hour's
  // end, not an hour after its last unit: earlier is only a spare pass).
  rt::Sleep wake_timer(std::nullopt);
  // The instant read where the last pass ended or its wait woke: nothing
  // waits between there and the next pass's top, so the top takes it
  // instead of reading the clock again.
  std::optional<Instant> carried_now;
  // The stop latch as one registration for the lane's life, made before any
  // pass reads the flag, so no trigger is lost and no wait registers anew.
  rt::Notified stopped = in.stop->notified();
  if (stopped.enable()) co_return co_await close_secondary_lane(writer);

  for (;;) {
    // 1–6: the pass's view.
    if (in.recovery_service && in.stop->is_set()) co_return co_await close_secondary_lane(writer);
    ingest.set_phase(lane_state::TracePhase::pass_start);
    const Instant now = carried_now ? *carried_now : rt::now();
    carried_now.reset();
    capacity.turn_top(now, *in.stop, in.ledger.get());
    state.drain_carrier_resets(cx);
    lane_state::LaneObservation obs;
    if (in.ledger) obs.view = in.ledger->lane_view(state.wall_clock.at(now));
    obs.now = now;
    state.observe_view(obs);
    state.judge_key(cx, queue, obs);
    state.sense_outage(cx, carrier, queue, obs);

    // 7: the carrier.
    // Without a repair path the judgement never waits: it runs in place.
    if (repair.work && cx.repair) {
      auto verdict = co_await internal::judge_carrier(state, cx, writer, repair.work.get(), kid, rx, queue, closed,
                                                      ingest, obs, judged);
      if (!verdict) co_return fail(std::move(verdict.error()));
      if (*verdict == internal::Judged::flushed) continue;
    } else {
      judged = judge_backlog(backlog_input(state, obs));
      internal::judge_settled(state, cx, writer, queue, obs, judged);
    }

    // 8–12: the queue, the hold, the key request, the train.
    state.trim_queue(cx, queue, closed, obs);
    if (in.frame_pressure) {
      in.frame_pressure->store(state.carrier_over_mark.has_value() || state.superseding, std::memory_order_relaxed);
    }
    const bool key_queued = queue.has_key();
    steer_hold(in.enhancement_hold.get(), obs.key_outstanding || key_queued || obs.carrier_over);
    state.request_key(cx, queue, obs);
    if ((obs.key_outstanding || key_queued || obs.carrier_over || obs.fb_stale) && capacity.train) {
      capacity.interrupt_train("key_queue_carrier_or_feedback", now);
    }

    // 13: at most one unit.
    if (obs.front_sendable && !queue.empty()) {
      auto entry = queue.pop_front();
      auto started = state.begin_unit(cx, queue, std::move(*entry), now);
      if (!started) continue;
      const Instant handoff_start = now;
      // Arguments by value are named and moved in: g++ 12 may destroy a
      // temporary of an await expression twice, which is harmless only for
      // a moved-from object.
      UnitWriteCx<W> write_cx{state,
                              cx,
                              capacity,
                              in.writer,
                              rx,
                              queue,
                              closed,
                              ingest,
                              repair.work.get(),
                              in.handoffs.get(),
                              in.switches.lossy_units};
      auto outcome = co_await write_unit(std::move(write_cx), *started, now);
      if (!outcome) co_return fail(std::move(outcome.error()));
      auto settled = state.settle_abandoned(cx, capacity, carrier, queue, *started, std::move(*outcome));
      if (!settled) co_return fail(std::move(settled.error()));
      if (*settled) {
        const Instant handed_at = rt::now();
        state.finish_handed(cx, capacity, carrier, queue, *started, std::move(**settled), handoff_start, handed_at);
        carried_now = handed_at;
      }
      continue;
    }

    // 14: a closed broadcast. The lane state starts nothing once the
    // broadcast closed, so what is still queued would never leave: it is
    // dropped (and reported) rather than keeping the lane awake for ever.
    if (closed) {
      if (!queue.empty()) internal::drop_unstartable(cx, queue, now);
      co_return co_await close_secondary_lane(writer);
    }

    // 15–17: capacity.
    const auto& book = capacity.feedback();
    const std::optional<capacity_lane::CapacityPlan> plan = book ? book->wt_capacity_plan() : std::nullopt;
    capacity_lane::TrainGateView gate_view;
    gate_view.counters[0] = obs.view.gate_counters[0];
    gate_view.counters[1] = obs.view.gate_counters[1];
    gate_view.observed_at = now;
    gate_view.carrier_excess = judged.overdue;
    gate_view.fb_age = judged.fb_age;
    if (state.key) gate_view.key = std::pair{state.key->fid, static_cast<std::uint8_t>(state.key->state)};
    gate_view.last_feedback = state.feedback_mark_at;
    gate_view.carrier_unacked = judged.unacked_bytes;
    gate_view.key_outstanding = obs.key_outstanding;
    gate_view.carrier_over = obs.carrier_over;
    gate_view.fb_stale = obs.fb_stale;
    const capacity_lane::LaneFacts facts{state.synced, state.init_sent, queue.empty(), closed};
    if (!capacity.begin_train(plan, gate_view, facts, now)) continue;
    const capacity_lane::TurnSnapshot turn{obs.key_outstanding, obs.carrier_over, obs.fb_stale};
    if (capacity.train && book) {
      auto marker_writer = in.writer;
      capacity_lane::TakeSource marker_take = take;
      auto marker = co_await capacity_lane::send_marker(capacity, std::move(marker_writer), rx, closed,
                                                        std::move(marker_take), turn);
      if (!marker) co_return fail(std::move(marker.error()));
      if (*marker == capacity_lane::MarkerSend::next_turn) continue;
    }
    // A lane without capacity work never trains: its wait follows directly
    // (send_probe would answer no_train before touching anything).
    if (capacity.enabled()) {
      capacity_lane::ProbeTurn probe_turn;
      probe_turn.turn = turn;
      probe_turn.send = state.synced && !state.admission_refused;
      if (capacity.plan_seen) {
        probe_turn.targets[0] = capacity.plan_seen->first.trial_id != 0 ? 1u : 0u;
        probe_turn.targets[1] = capacity.plan_seen->first.rate_bps;
        probe_turn.plan_at = capacity.plan_seen->second;
      }
      // A named lane: g++ 12 destroys a lambda temporary of an await
      // expression twice.
      capacity_lane::ProbeLane probe_lane{rx, closed, take, queue_empty, *in.stop};
      auto probe_writer = in.writer;
      auto probe = co_await capacity_lane::send_probe(capacity, std::move(probe_writer), std::move(probe_lane), facts,
                                                      probe_turn);
      if (!probe) co_return fail(std::move(probe.error()));
      if (*probe == capacity_lane::ProbeSend::ran) continue;
    }

    // 18: the wait.
    WakeFacts wake;
    wake.resync_wait = obs.resync_wait;
    wake.resync_next = resync_next_request(state.resync, now);
    wake.busy = obs.outage_sensed || (repair && repair.work->outage_pending()) || obs.key_outstanding ||
                obs.carrier_over || obs.fb_stale || !queue.empty() || state.carrier_over_mark.has_value() ||
                capacity.keeps_awake(plan.has_value());
    wake.busy_bound = capacity.wake_bound(now);
    ingest.set_phase(lane_state::TracePhase::wait);
    const Instant wake_at = wake_deadline(wake, now);
    if (const auto armed = wake_timer.deadline(); !armed || *armed <= now || *armed > wake_at) {
      wake_timer.reset(wake_at);
    }
    if (in.stop->is_set()) co_return co_await close_secondary_lane(writer);
    // A branch the lane does not have stays an empty task: it is never polled.
    rt::Task<void> plan_change;
    if (capacity.enabled()) plan_change = capacity.plan_changed();
    rt::Task<void> repair_news;
    if (repair) repair_news = repair.work->notified();
    auto r = co_await rt::select_biased(stopped, rt::when(capacity.enabled(), std::move(plan_change)),
                                        rt::when(!closed, rx.recv()), rt::when(bool(repair), std::move(repair_news)),
                                        wake_timer);
    switch (r.index()) {
      case 0: co_return co_await close_secondary_lane(writer);
      case 2: {
        const Instant woke = rt::now();
        io.take(internal::received_of(std::move(std::get<2>(r))), woke);
        carried_now = woke;
        break;
      }
      default: break;
    }
  }
}

}  // namespace tavric_host::lane_loop
