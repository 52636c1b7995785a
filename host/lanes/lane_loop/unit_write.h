// Writing one unit that the lane state released to the lane's writer. The
// frame is a 17-byte header (kind, body length u32 BE, fid u32 BE, ts_us u64
// BE) followed by the unit's own shared bytes: the payload is never copied,
// so a unit forwarded to many lanes is one buffer on every one of them (but
// on a writer that takes one frame per write, which copies what it takes,
// the header and payload are joined into that one frame).
//
// While the write is under way the lane keeps taking units from its source
// and serving its owed key deadlines. A write is given up in three cases only:
//   - its 15 s bound passed; the outcome is settled as abandoned, which ends
//     a lane whose writer cannot abandon a unit (a frame cut short on a
//     stream that carries frames back to back would corrupt every later one);
//   - it is a delta without an INIT before it, a key was queued behind it,
//     the lane is not stopping, and the lane abandons units one by one (a
//     lossy data-channel lane whose writer has `abandon_inflight`). On a
//     stream of back-to-back frames nothing begun is ever dropped this way;
//   - the lane's stop came and the write did not finish within 500 ms of it:
//     the lane ends with an error and its writer is dropped unfinished (no
//     close behind a cut frame). The lane's owner waits only its teardown
//     bound (2 s) for the lane to exit, and a write into a connection whose
//     peer went silent would otherwise hold the lane for the full 15 s.
//
//   auto outcome = co_await write_unit(wx, std::move(started), now);
//   if (!outcome) co_return std::unexpected(std::move(outcome.error()));
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "host/lanes/capacity_lane/capacity_lane.h"
#include "host/lanes/capacity_lane/capacity_waits.h"
#include "host/lanes/lane_loop/lane_writer.h"
#include "host/lanes/lane_loop/repair_work.h"
#include "host/lanes/lane_pump/deadline.h"
#include "host/lanes/lane_queue/lane_cx.h"
#include "host/lanes/lane_state/handoff.h"
#include "host/lanes/lane_state/ingest.h"
#include "host/lanes/lane_state/lane_state.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/kept_task.h"
#include "host/lanes/stream_supervisor/lane_close.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/frame_trace/frame_trace.h"
#include "host/media/wire/lane_frame.h"
#include "media-core/frame/shared_bytes.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

inline constexpr platform::runtime::Duration kUnitWriteBound = std::chrono::seconds(15);
// How long a write under way may still finish once the lane's stop came: a
// write on a moving link completes and the lane closes cleanly, within its
// owner's teardown bound with room for the close.
inline constexpr platform::runtime::Duration kStoppedWriteGrace = std::chrono::milliseconds(500);
inline constexpr std::size_t kUnitHeader = 17;

// A unit hand-off marked pending in the lane's ledger until the guard drops.
struct PendingMark {
  std::uint64_t token = 0;
  std::shared_ptr<void> guard;
};

class HandoffMarks {
 public:
  virtual ~HandoffMarks() = default;
  virtual PendingMark begin(std::uint32_t fid, std::uint8_t kind, std::uint64_t framed_bytes,
                            std::uint64_t since_us) = 0;
};

// The unit's frame header; none when the payload cannot be framed.
std::optional<std::array<std::uint8_t, kUnitHeader>> unit_header(std::uint8_t kind, std::uint32_t fid,
                                                                 std::uint64_t ts_us, std::size_t payload_len);

namespace internal {
void log_retired(std::uint32_t sid, std::uint32_t fid, const std::string& retired);
// The frame trace's line for a unit handed to the writer.
void trace_written(std::uint32_t sid, const video_au::BaseAu& au, std::chrono::steady_clock::time_point write_began);
std::uint64_t wall_us();

// Every byte of the optional INIT, the header and the payload, then a flush,
// in one frame (the unit's write is polled on every lane for every unit).
// `taken` counts the bytes the writer took, so a given-up write can say
// whether it had started. (Plain statements only: g++ 12 mishandles a
// conditional expression's temporaries inside a coroutine.)
template <ForwarderWriter W>
platform::runtime::Task<capacity_lane::StepResult> unit_write_step(std::shared_ptr<W> writer,
                                                                   std::optional<std::vector<std::uint8_t>> init,
                                                                   std::array<std::uint8_t, kUnitHeader> header,
                                                                   media_core::frame::SharedBytes payload,
                                                                   std::atomic<std::uint64_t>& taken) {
  std::array<std::span<const std::uint8_t>, 3> parts{};
  if (init) parts[0] = std::span<const std::uint8_t>(*init);
  std::vector<std::uint8_t> frame;
  if (carrier::frame_per_write(*writer)) {
    // Every write is a unit of its own on this writer: a header written
    // apart from its payload would reach the viewer as two broken units.
    const auto data = payload.span();
    frame.reserve(header.size() + data.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), data.begin(), data.end());
    parts[1] = std::span<const std::uint8_t>(frame);
  } else {
    parts[1] = std::span<const std::uint8_t>(header);
    parts[2] = payload.span();
  }
  for (std::span<const std::uint8_t> bytes : parts) {
    while (!bytes.empty()) {
      auto n = co_await writer->write(bytes);
      if (!n) co_return std::unexpected(std::move(n.error()));
      // A writer that takes nothing would never let the write end.
      if (*n == 0 || *n > bytes.size()) {
        co_return std::unexpected(lane_pump::dc_pump::LaneIoError{"the writer took no bytes"});
      }
      taken.fetch_add(*n, std::memory_order_relaxed);
      bytes = bytes.subspan(*n);
    }
  }
  co_return co_await writer->flush();
}

// The data-channel writer's plan for the unit: still wanted while the lane
// runs, is admitted and its gate admits the unit; due at the pending key's
// deadline when the unit is that key, else 1 s after it was queued.
template <ForwarderWriter W>
void prepare_write_plan(W& writer, const lane_queue::LaneCx& cx, const lane_state::LaneState& state,
                        const video_au::BaseAu& au, platform::runtime::Instant enqueued_at) {
  std::weak_ptr<StopSignal> stop = cx.stop;
  std::weak_ptr<LaneGate> gate = cx.gate;
  std::weak_ptr<lane_queue::LaneFeedback> feedback = cx.feedback;
  const bool has_feedback = cx.feedback != nullptr;
  const auto lane = cx.id;
  video_au::BaseAu copy = au;
  auto wanted = std::make_shared<const std::function<bool()>>([=]() {
    auto s = stop.lock();
    auto g = gate.lock();
    auto f = feedback.lock();
    if (!s || !g || (has_feedback && !f) || s->is_set()) return false;
    if (f && !f->lane_admitted(lane.sid, lane.epoch)) return false;
    return g->admits(copy);
  });
  const auto& key = state.key;
  const platform::runtime::Instant plan_deadline =
      key && key->fid == au.fid ? key->deadline : lane_pump::bounded_deadline(enqueued_at, std::chrono::seconds(1));
  writer.prepare_media_write(lane_pump::MediaWritePlan{nullptr, std::move(wanted), plan_deadline});
}

// The earliest owed key deadline, ties to the smaller fid.
std::optional<platform::runtime::Instant> earliest_owed(const lane_state::LaneState& state);
lane_state::Received received_of(capacity_lane::SourceResult&& r);
}  // namespace internal

// Everything the write touches; all of it belongs to the lane loop.
template <ForwarderWriter W>
struct UnitWriteCx {
  lane_state::LaneState& state;
  const lane_queue::LaneCx& cx;
  capacity_lane::CapacityLane& capacity;
  std::shared_ptr<W> writer;
  capacity_lane::SourceReceiver& rx;
  lane_queue::LaneQueue& queue;
  bool& closed;
  lane_state::IngestStep& ingest;
  RepairWork* repair = nullptr;
  HandoffMarks* handoffs = nullptr;
  // Units may be lost one by one on this lane.
  bool lossy_units = false;
};

// Lane-ending failures are errors (a writer's keeps its kind: the viewer's
// close is told apart from a fault); a given-up write is an outcome.
template <ForwarderWriter W>
platform::runtime::Task<std::expected<lane_state::WriteOutcome, Error>> write_unit(UnitWriteCx<W> wx,
                                                                                   const lane_state::StartedUnit& unit,
                                                                                   platform::runtime::Instant now) {
  namespace rt = platform::runtime;
  using lane_state::WriteOutcome;
  using lane_state::WritePhase;
  const video_au::BaseAu& au = unit.au;
  const auto& cx = wx.cx;

  const auto header = unit_header(au.kind, au.fid, au.ts_us, au.data.size());
  if (!header) {
    co_return fail("sid " + std::to_string(cx.id.sid) + ": unit " + std::to_string(au.fid) + " is too large to frame");
  }
  const std::uint64_t framed_len = kUnitHeader + au.data.size();
  const capacity_lane::MediaReservation reservation =
      wx.capacity.reserve_media(au, unit.init.has_value(), framed_len, now);
  if (cx.feedback) cx.feedback->note_chain_generation(cx.id.sid, au.src_gen, au.fid);
  std::optional<std::chrono::steady_clock::time_point> write_began;
  if (frame_trace::enabled()) write_began = std::chrono::steady_clock::now();
  wx.ingest.set_phase(lane_state::TracePhase::unit_write);

  WriteOutcome outcome;
  outcome.capacity_unit = reservation.booking;
  outcome.bytes = framed_len;
  if (wx.handoffs) {
    PendingMark mark = wx.handoffs->begin(au.fid, au.kind, framed_len, wx.state.wall_clock.at(now));
    outcome.pending_token = mark.token;
    outcome.pending_guard = std::move(mark.guard);
  }
  // The pass's instant: nothing has waited since it was read.
  const rt::Instant began = now;
  const rt::Instant write_deadline = lane_pump::bounded_deadline(began, kUnitWriteBound);
  const rt::Instant enqueued_at = unit.queue_age <= began.time_since_epoch() ? began - unit.queue_age : began;

  if (wx.repair) {
    rt::assert_that(cx.repair_unit != nullptr, "repair admission installed");
    {
      std::lock_guard lock(cx.repair_unit->mu);
      cx.repair_unit->unit = au;
    }
    auto staged = wx.repair->stage(au.fid, au.src_gen, enqueued_at, au.kind == wire::KIND_KEY);
    if (!staged) co_return fail("repair stage: " + staged.error());
  }
  if constexpr (TakesWritePlans<W>) {
    if (cx.data_channel) internal::prepare_write_plan(*wx.writer, cx, wx.state, au, enqueued_at);
  }

  // The write is one future resumed across the waits below, in the lane's
  // own task: no task per unit, and an in-memory or uncongested writer
  // finishes at the first poll. Declared after `taken`, so it ends first.
  std::atomic<std::uint64_t> taken{0};
  auto step = keep(internal::unit_write_step(wx.writer, unit.init, *header, au.data, taken));
  auto deadline = rt::sleep_until(write_deadline);
  // Only a lossy data-channel lane settles a given-up unit and goes on; on
  // any other lane the write runs to its end.
  const bool may_supersede =
      AbandonsUnits<W> && wx.lossy_units && cx.data_channel && au.kind == wire::KIND_DELTA && !unit.init;
  lane_state::LaneIo io{wx.state, cx, wx.queue, wx.closed, wx.ingest};

  const auto given_up = [&]() {
    // Unstarted only when the transport has taken nothing of the unit: a
    // chunked lane's writer may have handed some chunks inside a call that
    // has not returned yet.
    outcome.phase = started_bytes(*wx.writer, taken.load(std::memory_order_relaxed)) == 0 ? WritePhase::unstarted
                                                                                          : WritePhase::pending;
    return std::expected<WriteOutcome, Error>(std::move(outcome));
  };

  // The stop, registered before its flag is read so a trigger in between is
  // not missed; once seen, the write's deadline comes down to the grace.
  const std::shared_ptr<StopSignal> stop = cx.stop ? cx.stop : StopSignal::create();
  rt::Notified stop_wake = stop->notified();
  bool stopping = false;
  const auto note_stop = [&](rt::Instant at) {
    stopping = true;
    deadline.reset(std::min(write_deadline, lane_pump::bounded_deadline(at, kStoppedWriteGrace)));
  };
  if (stop_wake.enable() || stop->is_set()) note_stop(began);

  for (;;) {
    const auto owed_at = internal::earliest_owed(wx.state);
    auto owed = rt::sleep_until(owed_at.value_or(write_deadline));
    auto r = co_await rt::select_biased(step, deadline, rt::when(!stopping, stop_wake),
                                        rt::when(owed_at.has_value(), owed), rt::when(!wx.closed, wx.rx.recv()));
    switch (r.index()) {
      case 0: {
        capacity_lane::StepResult written = kept_value(std::move(std::get<0>(r)));
        if (written) {
          outcome.phase = WritePhase::handed;
          if (write_began) internal::trace_written(cx.id.sid, au, *write_began);
          co_return outcome;
        }
        const auto& err = written.error();
        if (err.media_write_retired) {
          internal::log_retired(cx.id.sid, au.fid, err.text);
          outcome.phase = WritePhase::pending;
          co_return outcome;
        }
        co_return lane_failure(err);
      }
      case 1:
        if (stopping) {
          co_return fail("sid " + std::to_string(cx.id.sid) + ": stopped while unit " + std::to_string(au.fid) +
                         " was still being written — its stream is dropped unfinished");
        }
        co_return given_up();
      case 2: note_stop(rt::now()); break;
      case 3: {
        const rt::Instant at = rt::now();
        const auto view = cx.ledger ? cx.ledger->lane_view(wx.state.wall_clock.at(at)) : lane_queue::LaneView{};
        wx.state.poll_owed(cx, view.dfid, at, std::nullopt);
        break;
      }
      default: {
        io.take(internal::received_of(std::move(std::get<4>(r))), rt::now());
        if (may_supersede && wx.queue.has_key() && !(cx.stop && cx.stop->is_set())) co_return given_up();
        break;
      }
    }
  }
}

}  // namespace tavric_host::lane_loop
