// The diagnostic probe train of a forwarder lane: while the lane is idle and
// not running a capacity train of its own, up to 20 probe messages (kind 5,
// 750-byte payloads) go out on the lane's stream within 300 ms, 15 ms apart,
// each reserved in the feedback book, written within 250 ms (never past the
// window) and completed. Media always comes first: a unit in the source or in
// the queue, a closed source or the stop signal ends the train. The lane asks
// the book for the train's receipts a second after it ends (`turn_top`).
// A lane may run a train again once the previous one has ended. A failed
// write ends the lane with the writer's error kind kept (a viewer's close is
// an ordinary end); a write that outlasts its bound is a timeout.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/lanes/capacity_lane/capacity_lane.h"
#include "host/lanes/capacity_lane/capacity_waits.h"
#include "host/lanes/capacity_lane/marker_send.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/wire/lane_frame.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::capacity_lane {

// The turn's view that gates a diagnostic train, beyond `TurnSnapshot`.
struct ProbeTurn {
  TurnSnapshot turn;
  bool send = false;
  std::uint32_t targets[2] = {0, 0};
  std::optional<Instant> plan_at;
  // A process-wide probe stop.
  bool probe_stop = false;
};

enum class ProbeSend : std::uint8_t { no_train, ran };

struct ProbeLane {
  SourceReceiver& source;
  bool& closed;
  TakeSource take;
  // Whether the lane's queue is empty now; units taken during the train fill it.
  std::function<bool()> queue_empty;
  const stream_supervisor::StopSignal& stop;
};

namespace internal {
inline constexpr std::size_t kProbePayload = 750;
inline constexpr std::uint32_t kProbesPerTrain = 20;
inline constexpr auto kProbeWindow = std::chrono::milliseconds(300);
inline constexpr auto kProbeSpacing = std::chrono::milliseconds(15);
inline constexpr auto kProbeWrite = std::chrono::milliseconds(250);
inline constexpr auto kProbeIdle = std::chrono::seconds(1);
inline constexpr auto kProbePlanAge = std::chrono::seconds(1);
inline constexpr auto kProbeReceipts = std::chrono::seconds(1);

// Whether a train may begin now (everything but the book's `begin_wt_probe`).
inline bool probe_train_allowed(const CapacityLane& cap, const LaneFacts& facts, const ProbeTurn& t, bool closed,
                                Instant now) {
  const auto& book = cap.feedback();
  if (!cap.enabled() || cap.train || cap.diag_train_active) return false;
  if (closed || !facts.synced || !facts.init_sent || !facts.queue_empty) return false;
  if (t.turn.hold || t.turn.carrier_over || t.turn.fb_stale || !t.send || t.probe_stop) return false;
  if (!book || !book->probe_capable()) return false;
  if (t.targets[0] == 0 || t.targets[1] == 0) return false;
  if (!t.plan_at || now - *t.plan_at > kProbePlanAge) return false;
  return cap.last_handoff_at && now - *cap.last_handoff_at >= kProbeIdle;
}
}  // namespace internal

template <lane_pump::dc_pump::LaneWriter W>
platform::runtime::Task<std::expected<ProbeSend, LaneIoError>> send_probe(CapacityLane& cap, std::shared_ptr<W> writer,
                                                                          ProbeLane lane, LaneFacts facts,
                                                                          ProbeTurn turn) {
  namespace rt = platform::runtime;
  const rt::Instant began = rt::now();
  if (!internal::probe_train_allowed(cap, facts, turn, lane.closed, began)) co_return ProbeSend::no_train;
  const auto& book = cap.feedback();
  const ProbeIdentity probe = cap.diag_probe();
  if (!book->begin_wt_probe(probe.sid, probe.epoch)) co_return ProbeSend::no_train;
  cap.diag_train_active = true;
  cap.diag_probe_sent = true;
  const rt::Instant window_end = began + internal::kProbeWindow;
  std::uint32_t completed = 0;
  rt::Instant send_at = began;
  const auto open = [&](rt::Instant now) {
    return completed < internal::kProbesPerTrain && now < window_end && lane.queue_empty() && !lane.stop.is_set() &&
           !lane.closed;
  };
  const auto fail = [&](std::string_view what, carrier::IoErrorKind kind) -> std::expected<ProbeSend, LaneIoError> {
    cap.diag_train_active = false;
    std::string text = "sid " + std::to_string(probe.sid) + ": diagnostic probe ";
    text += what;
    return std::unexpected(LaneIoError{std::move(text), false, kind});
  };

  while (open(rt::now())) {
    auto send_time = rt::sleep_until(send_at);
    SendTimeResult waited = co_await send_time_wait(lane.stop, lane.source, send_time);
    if (auto* unit = std::get_if<SourceResult>(&waited)) {
      if (!*unit && unit->error().kind == rt::broadcast::RecvError::Kind::closed) lane.closed = true;
      lane.take(std::move(*unit));
      break;
    }
    if (std::holds_alternative<Stopped>(waited)) break;
    const rt::Instant now = rt::now();
    if (!open(now) || !book->lane_admitted(probe.sid, probe.epoch) || now - *turn.plan_at > internal::kProbePlanAge) {
      break;
    }
    // Media first: a unit already waiting ends the train.
    auto waiting = lane.source.try_recv();
    if (waiting) {
      lane.take(SourceResult(std::move(*waiting)));
      break;
    }
    using TryKind = rt::broadcast::TryRecvError::Kind;
    if (waiting.error().kind == TryKind::lagged) {
      lane.take(SourceResult(std::unexpected(rt::broadcast::RecvError::lagged(waiting.error().skipped))));
      break;
    }
    if (waiting.error().kind == TryKind::closed) {
      lane.closed = true;
      break;
    }

    const auto seq = static_cast<std::uint16_t>(completed);
    auto payload = wire::probe_payload(probe.sid, probe.epoch, probe.probe_id, seq, internal::kProbePayload);
    rt::assert_that(payload.has_value(), "bounded probe payload");
    auto framed = wire::frame_message(wire::KIND_PROBE, *payload);
    rt::assert_that(framed.has_value(), "bounded probe payload");
    if (!book->reserve_wt_probe(probe.sid, probe.epoch, seq, framed->size())) break;

    auto step = start_write_step(writer, std::move(*framed));
    auto deadline = rt::sleep_until(std::min(window_end, now + internal::kProbeWrite));
    bool written = false;
    for (;;) {
      RaceResult r = co_await write_race(step, deadline, lane.source);
      if (auto* unit = std::get_if<SourceResult>(&r)) {
        const bool ended = !*unit && unit->error().kind == rt::broadcast::RecvError::Kind::closed;
        lane.take(std::move(*unit));
        if (!ended) continue;
        // A closed source would answer every race at once; the train ends
        // and the probe is given back rather than spinning on it.
        lane.closed = true;
        book->abandon_wt_probe(probe, seq);
        break;
      }
      if (std::holds_alternative<DeadlinePassed>(r)) {
        book->abandon_wt_probe(probe, seq);
        co_return fail("partial write timeout", carrier::IoErrorKind::timed_out);
      }
      auto& result = std::get<Written>(r).result;
      if (!result) {
        book->abandon_wt_probe(probe, seq);
        co_return fail("write failed: " + result.error().text, result.error().kind);
      }
      written = true;
      break;
    }
    if (!written) break;
    book->complete_wt_probe(probe.sid, probe.epoch, seq);
    ++completed;
    send_at = rt::now() + internal::kProbeSpacing;
  }

  const rt::Instant ended = rt::now();
  cap.diag_train_active = false;
  cap.wt_probe_due = ended + internal::kProbeReceipts;
  TAVRIC_INFO("tavric_host::stream_supervisor", "WT diagnostic probe train handed to base stream", {"sid", probe.sid},
              {"epoch", probe.epoch}, {"completed", completed},
              {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count()});
  co_return ProbeSend::ran;
}

}  // namespace tavric_host::capacity_lane
