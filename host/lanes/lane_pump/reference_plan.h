// The write plan under which the primary (reference) base lane hands one base
// unit to a data-channel lane that takes plans, and the unit's reference
// owner (the primary chain's source generation when the plan was built).
//
// The plan's still-wanted predicate is how the writer's custody learns, while
// the unit is in flight, that the unit no longer belongs to the live
// reference lane: the primary chain's source moved on (or the unit was of an
// older source), the session stopped, the pump's watchdog fired, the viewer's
// acknowledgement path holds, or the lane got a new byte ledger. It holds only
// weak references, so a plan keeps nothing of the session alive.
//
//   auto [plan, owner] = reference_base_plan_and_owner(primary, book, ledger, lane, stop, watchdog, unit, now);
//   writer.prepare_media_write(std::move(plan));
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "host/lanes/lane_pump/dc_pump.h"
#include "host/lanes/lane_pump/deadline.h"
#include "host/lanes/lane_pump/media_write_plan.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/lane_frame.h"
#include "host/media/wire/stream_init.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"

namespace tavric_host::lane_pump::dc_pump {

// The primary capture chain as the plan reads it.
template <typename C>
concept SourceGenerationOf = requires(const C& c) {
  { c.source_generation() } -> std::convertible_to<std::uint64_t>;
};

// What the plan reads of the session feedback book: its lane acknowledgement
// record's hold flag (read under that record's lock) and the lane's current
// byte ledger.
template <typename B>
concept ReferencePlanBook = requires(B& b, std::uint32_t sid, std::uint32_t epoch) {
  { b.ack_hold() } -> std::convertible_to<bool>;
  { b.ledger_for(sid, epoch) } -> std::convertible_to<feedback::SharedLedger>;
};

template <typename S>
concept StopFlag = requires(const S& s) {
  { s.is_set() } -> std::convertible_to<bool>;
};

// A key (or recovery key) may take 15 s to hand over, any other unit 1 s;
// never longer than the stream write timeout.
inline platform::runtime::Duration reference_unit_cap(std::uint8_t kind) {
  const platform::runtime::Duration cap =
      (kind == wire::KIND_KEY || kind == wire::KIND_RKEY) ? std::chrono::seconds(15) : std::chrono::seconds(1);
  return std::min(stream_write_timeout(), cap);
}

template <SourceGenerationOf Chain, ReferencePlanBook Book, StopFlag Stop>
std::pair<MediaWritePlan, std::uint64_t> reference_base_plan_and_owner(
    std::shared_ptr<const Chain> primary, const std::weak_ptr<Book>& feedback,
    const std::weak_ptr<feedback::LedgerCell>& ledger, const wire::StreamIdent& lane, const std::weak_ptr<Stop>& stop,
    const std::weak_ptr<const std::atomic<bool>>& watchdog, const video_au::BaseAu& unit,
    platform::runtime::Instant now) {
  const std::uint64_t owner = primary->source_generation();
  const bool current = unit.src_gen == 0 || unit.src_gen == owner;
  auto still_wanted = [primary = std::move(primary), owner, current, sid = lane.sid, epoch = lane.epoch, feedback,
                       ledger, stop, watchdog]() -> bool {
    if (!current || primary->source_generation() != owner) return false;
    auto s = stop.lock();
    if (!s || s->is_set()) return false;
    auto w = watchdog.lock();
    if (!w || w->load(std::memory_order_acquire)) return false;
    auto book = feedback.lock();
    if (!book || book->ack_hold()) return false;
    auto mine = ledger.lock();
    // The same shared ledger, not an equal one: a re-established lane has a new one.
    return mine && book->ledger_for(sid, epoch) == mine;
  };
  MediaWritePlan plan{
      nullptr,
      std::make_shared<const std::function<bool()>>(std::move(still_wanted)),
      bounded_deadline(now, reference_unit_cap(unit.kind)),
  };
  return {std::move(plan), owner};
}

}  // namespace tavric_host::lane_pump::dc_pump
