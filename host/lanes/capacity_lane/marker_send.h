// The capacity marker send of a forwarder lane: when its lane takes part in
// the session's running capacity train, one probe marker (kind 5) of the size
// the window budget allows is reserved in the feedback book, written within
// 250 ms while the lane keeps taking its source's units, completed and noted
// in the train. Real media always comes first: a unit already waiting in the
// source is taken instead, and on frame-probe lanes a unit arriving during
// the write preempts the marker. A failed write ends the lane with the
// writer's error kind kept, so a viewer's close that met the marker is told
// as the ordinary end it is; a write that outlasts its 250 ms is a timeout.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "host/lanes/capacity_lane/capacity_lane.h"
#include "host/lanes/capacity_lane/capacity_waits.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/wire/lane_frame.h"
#include "platform/runtime/panic.h"

namespace tavric_host::capacity_lane {

// The turn's view that gates a send.
struct TurnSnapshot {
  bool hold = false;
  bool carrier_over = false;
  bool fb_stale = false;
};

enum class MarkerSend : std::uint8_t {
  skipped,    // nothing sent; the diagnostic probe train may run
  next_turn,  // a marker was written, a unit taken, or the train withdrawn
};

// Hands one source result to the lane's ingest (its `LaneIo::take`).
using TakeSource = std::function<void(SourceResult)>;

namespace internal {
inline constexpr std::uint64_t kMarkerCap = 16ull * 1024;
inline constexpr std::uint64_t kFrameMarkerCap = 32ull * 1024;
inline constexpr std::uint64_t kMarkerReserveBound = 1'000'000;
inline constexpr std::uint64_t kDcChunkBytes = 16'376;
std::uint64_t mixed_reserved_bytes(std::uint64_t framed, bool frame_lane);
// "sid <sid>: capacity marker <what>", keeping the failure's kind.
LaneIoError marker_failure(std::uint32_t sid, std::string_view what, carrier::IoErrorKind kind);
}  // namespace internal

template <lane_pump::dc_pump::LaneWriter W>
platform::runtime::Task<std::expected<MarkerSend, LaneIoError>> send_marker(CapacityLane& cap,
                                                                            std::shared_ptr<W> writer,
                                                                            SourceReceiver& source, bool& closed,
                                                                            TakeSource take, TurnSnapshot turn) {
  namespace rt = platform::runtime;
  const auto& book = cap.feedback();
  if (!book || !cap.train || closed || turn.hold || turn.carrier_over || turn.fb_stale) co_return MarkerSend::skipped;
  const auto plan = book->wt_capacity_plan();
  if (!plan || plan->trial_id != cap.train->trial_id || plan->rate_bps != cap.train->rate_bps) {
    co_return MarkerSend::skipped;
  }
  const ProbeIdentity probe = cap.train->probe;
  if (!book->lane_admitted(probe.sid, probe.epoch)) co_return MarkerSend::skipped;
  const bool dc_units = cap.books_units();
  const bool frame_lane = cap.frame_probe();
  const bool single_mixed = cap.mixed() && cap.kind() == CarrierKind::wt_single;
  const bool mixed_chroma = dc_units && book->mixed_chroma_capacity();
  const rt::Instant now = rt::now();
  if (mixed_chroma) {
    const auto offered = book->explicit_capacity_offered_bytes(probe);
    if (!offered) {
      cap.interrupt_train("missing_explicit_book", now);
      co_return MarkerSend::next_turn;
    }
    cap.train->media_framed_bytes = std::max(cap.train->media_framed_bytes, *offered);
  }
  if (frame_lane && !book->wt_frame_marker_ready(probe)) co_return MarkerSend::skipped;
  const std::uint64_t overhead = frame_lane ? 14 : (cap.kind() == CarrierKind::dc && mixed_chroma ? 30 : 0);
  const auto len =
      cap.train->marker_len_with_cap(now, frame_lane ? internal::kFrameMarkerCap : internal::kMarkerCap, overhead);
  if (!len) co_return MarkerSend::skipped;

  // Media first: a unit already waiting is taken instead of a marker.
  auto waiting = source.try_recv();
  if (waiting) {
    take(SourceResult(std::move(*waiting)));
    co_return MarkerSend::next_turn;
  }
  using TryKind = rt::broadcast::TryRecvError::Kind;
  if (waiting.error().kind == TryKind::lagged) {
    take(SourceResult(std::unexpected(rt::broadcast::RecvError::lagged(waiting.error().skipped))));
    co_return MarkerSend::next_turn;
  }
  if (waiting.error().kind == TryKind::closed) {
    closed = true;
    co_return MarkerSend::next_turn;
  }

  const auto seq = static_cast<std::uint16_t>(cap.train->marker_count);
  auto payload = wire::wt_frame_probe_payload(probe.sid, probe.epoch, probe.probe_id, seq, *len - 5);
  rt::assert_that(payload.has_value(), "capacity slice within carrier wire bound");
  auto framed = wire::frame_message(wire::KIND_PROBE, *payload);
  rt::assert_that(framed.has_value(), "capacity slice within carrier wire bound");
  const std::uint64_t framed_len = framed->size();
  const std::uint64_t reserved =
      single_mixed || !mixed_chroma ? framed_len : internal::mixed_reserved_bytes(framed_len, frame_lane);
  const UnitKey unit_key = marker_unit(seq);
  bool booked = false;
  if (frame_lane) {
    booked = book->reserve_wt_frame_capacity_unit(probe, unit_key, reserved);
  } else if (dc_units) {
    booked = book->reserve_dc_capacity_unit(probe, unit_key, reserved, now);
  } else {
    // The marker stands for itself and the media handed since the last one:
    // the book sums what its markers cover, so each byte goes in once.
    const std::uint64_t total = framed_len + cap.train->uncovered_media_bytes;
    booked = total <= internal::kMarkerReserveBound && book->reserve_wt_capacity_marker(probe, seq, framed_len, total);
  }
  if (!booked) {
    cap.interrupt_train("marker_reserve_failed", now);
    co_return MarkerSend::skipped;
  }
  const auto abandon = [&] {
    if (dc_units) {
      book->abandon_dc_capacity_unit(probe, unit_key);
    } else {
      book->abandon_wt_probe(probe, seq);
    }
  };

  const rt::Instant began = now;
  auto step = start_write_step(writer, std::move(*framed));
  auto deadline = rt::sleep_until(began + std::chrono::milliseconds(250));
  for (;;) {
    RaceResult r = co_await write_race(step, deadline, source);
    if (auto* unit = std::get_if<SourceResult>(&r)) {
      if (!*unit && unit->error().kind == rt::broadcast::RecvError::Kind::closed) closed = true;
      take(std::move(*unit));
      if (frame_lane) {
        book->abandon_dc_capacity_unit(probe, unit_key);
        if (cap.train) cap.interrupt_train("frame_marker_preempted", rt::now());
        co_return MarkerSend::next_turn;
      }
      if (closed) {
        abandon();
        co_return MarkerSend::next_turn;
      }
      continue;
    }
    if (std::holds_alternative<DeadlinePassed>(r)) {
      abandon();
      co_return std::unexpected(
          internal::marker_failure(probe.sid, "partial write timeout", carrier::IoErrorKind::timed_out));
    }
    auto& written = std::get<Written>(r).result;
    if (!written) {
      abandon();
      co_return std::unexpected(
          internal::marker_failure(probe.sid, "write failed: " + written.error().text, written.error().kind));
    }
    break;
  }
  const rt::Instant done = rt::now();
  if (cap.kind() == CarrierKind::dc || single_mixed) {
    book->complete_dc_capacity_unit(probe, unit_key, done);
  } else if (!frame_lane) {
    book->complete_wt_capacity_probe(probe, seq, began, done);
  }
  if (cap.train) {
    const std::uint64_t noted = mixed_chroma ? reserved : framed_len + (frame_lane ? 14 : 0);
    cap.train->note_marker(noted, began, done);
  }
  co_return MarkerSend::next_turn;
}

}  // namespace tavric_host::capacity_lane
