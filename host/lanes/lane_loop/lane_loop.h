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
// its queue drained: the writer is shut down within 1 s after a stop (so the
// lane exits inside its owner's 2 s wait), within 2 s otherwise. A stop that comes
// while a unit is being written gives the write 500 ms to finish; the lane
// then closes without writing what was queued behind it. A failed write, a
// write cut by the stop, a failed settle, flush or capacity send ends it
// with that error and the writer is dropped without a shutdown. Either way, and when the loop is cancelled, the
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

#include "host/lanes/capacity_lane/capacity_feedback.h"
#include "host/lanes/capacity_lane/capacity_lane.h"
#include "host/lanes/capacity_lane/capacity_waits.h"
#include "host/lanes/capacity_lane/marker_send.h"
#include "host/lanes/capacity_lane/probe_send.h"
#include "host/lanes/lane_loop/carrier_judgement.h"
#include "host/lanes/lane_loop/dc_lane_repair.h"
#include "host/lanes/lane_loop/lane_writer.h"
#include "host/lanes/lane_loop/repair_work.h"
#include "host/lanes/lane_loop/unit_write.h"
#include "host/lanes/lane_pump/deadline.h"
#include "host/lanes/lane_queue/key_custody.h"
#include "host/lanes/lane_queue/lane_cx.h"
#include "host/lanes/lane_queue/lane_ports.h"
#include "host/lanes/lane_queue/lane_queue.h"
#include "host/lanes/lane_state/handoff.h"
#include "host/lanes/lane_state/ingest.h"
#include "host/lanes/lane_state/lane_state.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/kept_task.h"
#include "host/lanes/stream_supervisor/lane_close.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/lanes/stream_supervisor/switches.h"
#include "host/media/game_mode/game_mode.h"
#include "host/media/wire/stream_init.h"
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
  // The host's game mode, as the session's hub was handed it; none: off.
  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode;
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
platform::runtime::Task<std::expected<Judged, Error>> judge_carrier(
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
      // The flush is one future resumed across the waits below, in the
      // lane's own task, so one given up ends here, while its writer lives.
      // It waits on the viewer, who may have gone silent: once the lane is
      // stopped it gets the grace a stopped write gets, then the lane ends
      // without closing behind it (its owner waits only its teardown bound).
      // The stop is registered before its flag is read.
      const std::shared_ptr<StopSignal> stop = cx.stop ? cx.stop : StopSignal::create();
      rt::Notified stop_wake = stop->notified();
      bool stopping = false;
      rt::Sleep grace(std::nullopt);
      if (stop_wake.enable() || stop->is_set()) {
        stopping = true;
        grace.reset(lane_pump::bounded_deadline(now, kStoppedWriteGrace));
      }
      auto step = keep(writer.flush());
      for (;;) {
        const auto owed_at = internal::earliest_owed(state);
        auto owed = rt::sleep_until(owed_at.value_or(now));
        auto r = co_await rt::select_biased(step, rt::when(stopping, grace), rt::when(!stopping, stop_wake),
                                            rt::when(owed_at.has_value(), owed), rt::when(!closed, rx.recv()));
        if (r.index() == 0) {
          auto flushed = kept_value(std::move(std::get<0>(r)));
          if (!flushed) co_return lane_failure(flushed.error());
          co_return Judged::flushed;
        }
        if (r.index() == 1) {
          co_return fail("sid " + std::to_string(cx.id.sid) +
                         ": stopped while a repair flush was still under way — its lane is dropped unfinished");
        }
        if (r.index() == 2) {
          stopping = true;
          grace.reset(lane_pump::bounded_deadline(rt::now(), kStoppedWriteGrace));
          continue;
        }
        if (r.index() == 3) {
          const auto view = cx.ledger ? cx.ledger->lane_view(internal::wall_us()) : lane_queue::LaneView{};
          state.poll_owed(cx, view.dfid, rt::now(), std::nullopt);
          continue;
        }
        io.take(internal::received_of(std::move(std::get<4>(r))), rt::now());
        if (queue.has_key()) repair->supersede();
      }
    }
  }
  judge_settled(state, cx, writer, queue, obs, j);
  co_return Judged::go_on;
}

// Registers the lane as its session's reference lane when it has feedback
// (and the switches say so); the guards withdraw what it registered.
template <ForwarderWriter W>
LaneGuards register_lane(const LaneInputs<W>& in, bool has_repair) {
  if (in.feedback && in.reference_lanes) {
    in.reference_lanes->set_reference_lane_with_owner(in.id.sid, in.id.epoch,
                                                      registers_as_reference(in.switches, has_repair), in.owner);
  }
  return LaneGuards(in.capacity_feedback, in.feedback ? in.reference_lanes : nullptr, in.owner, in.id);
}

// Gives the repair path the lane's admission and key-refusal hooks.
void arm_repair(RepairWork& work, const lane_queue::LaneCx& cx, lane_queue::KeyInDelivery& kid,
                const std::shared_ptr<lane_queue::RecoveryOwner>& owner);

// The lane's context, from its inputs and the start-up's own parts.
template <ForwarderWriter W>
lane_queue::LaneCx lane_cx(const LaneInputs<W>& in, const LaneRepair& repair,
                           std::shared_ptr<lane_queue::RepairUnitSlot> repair_unit, lane_queue::KeyInDelivery& kid,
                           bool& source_gen_mark) {
  lane_queue::LaneCx cx;
  cx.id = in.id;
  cx.source = in.source;
  cx.stop = in.stop;
  cx.gate = in.gate;
  cx.ledger = in.ledger;
  cx.repair = repair.handle;
  if (repair) cx.repair_generation = repair.handle->identity().src_gen;
  cx.repair_unit = std::move(repair_unit);
  cx.owner = in.owner;
  cx.feedback = in.feedback;
  cx.recovery_service = in.recovery_service;
  cx.key_in_delivery = &kid;
  cx.source_gen_mark = &source_gen_mark;
  cx.expected_source_gen = in.expected_source_gen;
  cx.enhancement_hold = in.enhancement_hold != nullptr;
  cx.frame_streams = in.switches.frame_streams;
  cx.data_channel = in.switches.data_channel;
  cx.chunks_v2 = in.writer && chunks_v2(*in.writer);
  cx.trace_on = in.trace_on;
  cx.frame_key_flag = in.switches.frame_key_flag;
  return cx;
}

// The pass's instant: the one carried from where the last pass ended or its
// wait woke, else the clock's.
Instant take_now(std::optional<Instant>& carried_now);

// 3–6 of a pass: the capacity lane's due events, the carrier's resets, the
// ledger's view (its latest acknowledged frame goes to the capacity lane's
// book), the key in delivery and the carrier's outage.
lane_state::LaneObservation observe_pass(lane_state::LaneState& state, const lane_queue::LaneCx& cx,
                                         lane_state::LaneCarrier& carrier, lane_queue::LaneQueue& queue,
                                         capacity_lane::CapacityLane& capacity, lane_queue::LaneLedger* ledger,
                                         const stream_supervisor::StopSignal& stop, Instant now);

// 8–12 of a pass: trims the queue, publishes the frame pressure, steers the
// enhancement hold, asks for a key, and interrupts a train the pass cannot keep.
struct PassSteering {
  std::atomic<bool>* frame_pressure = nullptr;
  EnhancementHold* enhancement_hold = nullptr;
};
void steer_pass(lane_state::LaneState& state, const lane_queue::LaneCx& cx, lane_queue::LaneQueue& queue, bool& closed,
                capacity_lane::CapacityLane& capacity, lane_state::LaneObservation& obs, PassSteering steering,
                Instant now);

// What the capacity train's gate sees of this pass.
capacity_lane::TrainGateView train_gate_view(const lane_state::LaneState& state, const lane_state::LaneObservation& obs,
                                             const BacklogJudgement& judged, Instant now);

// The probe's turn: whether it may send, and the plan's targets.
capacity_lane::ProbeTurn probe_turn(const capacity_lane::CapacityLane& capacity, const lane_state::LaneState& state,
                                    const capacity_lane::TurnSnapshot& turn);

// 18: what decides how long the wait may last.
WakeFacts wake_facts(const lane_state::LaneState& state, const lane_state::LaneObservation& obs,
                     const lane_queue::LaneQueue& queue, const capacity_lane::CapacityLane& capacity,
                     RepairWork* repair, bool has_plan, Instant now);

// 18: waits for the first of the stop, a capacity plan change, the next
// unit (taken in, its instant carried to the next pass), repair news and the
// wake deadline; true when the stop won.
platform::runtime::Task<bool> wait_for_work(platform::runtime::Notified& stopped, capacity_lane::CapacityLane& capacity,
                                            capacity_lane::SourceReceiver& rx, bool closed, RepairWork* repair,
                                            platform::runtime::Sleep& wake_timer, lane_state::LaneIo& io,
                                            std::optional<Instant>& carried_now);

// 13: writes one started unit and settles it; the instant it was handed
// over, if it was.
template <ForwarderWriter W>
platform::runtime::Task<std::expected<std::optional<Instant>, Error>> write_started_unit(
    UnitWriteCx<W> wx, lane_state::LaneCarrier& carrier, lane_state::StartedUnit& started, Instant now) {
  lane_state::LaneState& state = wx.state;
  const lane_queue::LaneCx& cx = wx.cx;
  capacity_lane::CapacityLane& capacity = wx.capacity;
  lane_queue::LaneQueue& queue = wx.queue;
  // Arguments by value are named and moved in: g++ 12 may destroy a
  // temporary of an await expression twice, which is harmless only for a
  // moved-from object.
  auto outcome = co_await write_unit(std::move(wx), started, now);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto settled = state.settle_abandoned(cx, capacity, carrier, queue, started, std::move(*outcome));
  if (!settled) co_return fail(std::move(settled.error()));
  std::optional<Instant> handed;
  if (*settled) {
    const Instant handed_at = platform::runtime::now();
    state.finish_handed(cx, capacity, carrier, queue, started, std::move(**settled), now, handed_at);
    handed = handed_at;
  }
  co_return handed;
}

// What a lane keeps for its life, made by its start-up in this order: the
// guards that withdraw its registrations, the repair unit slot, the queue,
// the capacity lane, the key-delivery record, the context, the state, the
// ingest and the carrier; then the repair path gets its hooks. Never moved:
// the parts refer to each other.
template <ForwarderWriter W>
struct LaneParts {
  LaneParts(const LaneInputs<W>& in, const LaneRepair& repair, Instant started_at)
      : guards(register_lane(in, bool(repair))),
        repair_unit(repair ? std::make_shared<lane_queue::RepairUnitSlot>() : nullptr),
        queue(in.owner, in.recovery_lane_tag, in.id.epoch),
        capacity(in.capacity_feedback, in.id, in.switches.dc_probe, in.switches.frame_probe, in.game_mode),
        kid(in.key_pending ? in.key_pending : std::make_shared<std::atomic<bool>>(false),
            in.reference_pending ? in.reference_pending : std::make_shared<std::atomic<bool>>(false)),
        cx(lane_cx(in, repair, repair_unit, kid, source_gen_mark)),
        state(cx, started_at),
        ingest(in.id, in.expected_source_gen, source_gen_mark, in.ledger, in.feedback, kid, in.trace_on, in.game_mode),
        carrier(in.writer, in.switches.data_channel),
        io{state, cx, queue, closed, ingest},
        take([this](capacity_lane::SourceResult r) { io.take(received_of(std::move(r)), platform::runtime::now()); }),
        queue_empty([this] { return queue.empty(); }) {
    if (repair) arm_repair(*repair.work, cx, kid, in.owner);
  }
  LaneParts(const LaneParts&) = delete;
  LaneParts& operator=(const LaneParts&) = delete;
  ~LaneParts() = default;

  LaneGuards guards;
  std::shared_ptr<lane_queue::RepairUnitSlot> repair_unit;
  lane_queue::LaneQueue queue;
  capacity_lane::CapacityLane capacity;
  lane_queue::KeyInDelivery kid;
  bool closed = false;
  bool source_gen_mark = false;
  lane_queue::LaneCx cx;
  lane_state::LaneState state;
  lane_state::IngestStep ingest;
  WriterCarrier<W> carrier;
  lane_state::LaneIo io;
  capacity_lane::TakeSource take;
  std::function<bool()> queue_empty;
};

// 15–17 past the train's gate: the train's marker while a train runs, then
// the probe when the lane has capacity work. True when either took the
// pass's turn (the next pass starts), false when the wait follows.
// A failed write keeps its writer's error kind, so the lane's end tells a
// viewer's close from a fault.
// Not inlined: g++ 12 at -O2 inlines this small coroutine's ramp into the
// lane's frame and still refers to the ramp's resume and destroy parts in
// the ramp's group, which the linker may discard for another object's copy.
template <ForwarderWriter W>
[[gnu::noinline]] platform::runtime::Task<std::expected<bool, lane_pump::dc_pump::LaneIoError>> capacity_turn(
    capacity_lane::CapacityLane& capacity, bool has_book, std::shared_ptr<W> writer, capacity_lane::ProbeLane lane,
    const lane_state::LaneState& state, capacity_lane::LaneFacts facts, capacity_lane::TurnSnapshot turn) {
  if (capacity.train && has_book) {
    auto marker_writer = writer;
    capacity_lane::TakeSource marker_take = lane.take;
    auto marker = co_await capacity_lane::send_marker(capacity, std::move(marker_writer), lane.source, lane.closed,
                                                      std::move(marker_take), turn);
    if (!marker) co_return std::unexpected(std::move(marker.error()));
    if (*marker == capacity_lane::MarkerSend::next_turn) co_return true;
  }
  // A lane without capacity work never trains: its wait follows directly
  // (send_probe would answer no_train before touching anything).
  if (!capacity.enabled()) co_return false;
  const capacity_lane::ProbeTurn probe_turn = internal::probe_turn(capacity, state, turn);
  auto probe = co_await capacity_lane::send_probe(capacity, std::move(writer), std::move(lane), facts, probe_turn);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  co_return *probe == capacity_lane::ProbeSend::ran;
}

}  // namespace internal

template <ForwarderWriter W>
platform::runtime::Task<Result> run_lane(LaneInputs<W> in) {
  namespace rt = platform::runtime;
  const Instant started_at = rt::now();
  W& writer = *in.writer;
  capacity_lane::SourceReceiver& rx = in.rx;
  // A writer with a bound repair handle brings the lane's repair path.
  const LaneRepair repair = in.repair ? in.repair : lane_repair_of(writer);
  RepairWork* const repair_work = repair ? repair.work.get() : nullptr;

  // Start-up: the reference lane, the queue, the state and the repair hooks.
  internal::LaneParts<W> parts(in, repair, started_at);
  auto& [guards, repair_unit, queue, capacity, kid, closed, source_gen_mark, cx, state, ingest, carrier, io, take,
         queue_empty] = parts;
  BacklogJudgement judged;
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
  if (stopped.enable()) co_return co_await close_stopped_lane(writer);

  for (;;) {
    // 1–6: the pass's view.
    if (in.recovery_service && in.stop->is_set()) co_return co_await close_stopped_lane(writer);
    ingest.set_phase(lane_state::TracePhase::pass_start);
    const Instant now = internal::take_now(carried_now);
    auto obs = internal::observe_pass(state, cx, carrier, queue, capacity, in.ledger.get(), *in.stop, now);

    // 7: the carrier.
    // Without a repair path the judgement never waits: it runs in place.
    if (repair.work && cx.repair) {
      auto verdict = co_await internal::judge_carrier(state, cx, writer, repair.work.get(), kid, rx, queue, closed,
                                                      ingest, obs, judged);
      if (!verdict) co_return std::unexpected(std::move(verdict.error()));
      if (*verdict == internal::Judged::flushed) {
        // A stop the flush saw through ends the lane before another flush starts.
        if (in.stop->is_set()) co_return co_await close_stopped_lane(writer);
        continue;
      }
    } else {
      judged = judge_backlog(backlog_input(state, obs));
      internal::judge_settled(state, cx, writer, queue, obs, judged);
    }

    // 8–12: the queue, the hold, the key request, the train.
    internal::steer_pass(state, cx, queue, closed, capacity, obs,
                         internal::PassSteering{in.frame_pressure.get(), in.enhancement_hold.get()}, now);

    // 13: at most one unit.
    if (obs.front_sendable && !queue.empty()) {
      auto entry = queue.pop_front();
      auto started = state.begin_unit(cx, queue, std::move(*entry), now);
      if (!started) continue;
      // Named and moved in: g++ 12 may destroy a temporary of an await
      // expression twice.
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
      auto handed = co_await internal::write_started_unit(std::move(write_cx), carrier, *started, now);
      if (!handed) co_return std::unexpected(std::move(handed.error()));
      if (*handed) carried_now = **handed;
      // A stop that came during the write ends the lane now: the rest of the
      // queue would take longer than the owner waits for the lane to exit.
      if (in.stop->is_set()) co_return co_await close_stopped_lane(writer);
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
    const capacity_lane::TrainGateView gate_view = internal::train_gate_view(state, obs, judged, now);
    const capacity_lane::LaneFacts facts{state.synced, state.init_sent, queue.empty(), closed};
    if (!capacity.begin_train(plan, gate_view, facts, now)) continue;
    const capacity_lane::TurnSnapshot turn{obs.key_outstanding, obs.carrier_over, obs.fb_stale};
    {
      // Named and moved in: g++ 12 destroys a temporary of an await
      // expression twice.
      capacity_lane::ProbeLane probe_lane{rx, closed, take, queue_empty, *in.stop};
      auto capacity_writer = in.writer;
      auto ran = co_await internal::capacity_turn(capacity, book != nullptr, std::move(capacity_writer),
                                                  std::move(probe_lane), state, facts, turn);
      if (!ran) co_return lane_failure(ran.error());
      if (*ran) continue;
    }

    // 18: the wait.
    const WakeFacts wake = internal::wake_facts(state, obs, queue, capacity, repair_work, plan.has_value(), now);
    ingest.set_phase(lane_state::TracePhase::wait);
    const Instant wake_at = wake_deadline(wake, now);
    if (const auto armed = wake_timer.deadline(); !armed || *armed <= now || *armed > wake_at) {
      wake_timer.reset(wake_at);
    }
    if (in.stop->is_set()) co_return co_await close_stopped_lane(writer);
    const bool stop_won =
        co_await internal::wait_for_work(stopped, capacity, rx, closed, repair_work, wake_timer, io, carried_now);
    if (stop_won) co_return co_await close_stopped_lane(writer);
  }
}

}  // namespace tavric_host::lane_loop
