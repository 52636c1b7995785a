/*
 * Sets bytes aside on a Work's ledger before they are needed and turns them into packets later. A
 * reservation counts in the total and, if made for the future, in the future share too; remaining_
 * is the part it still answers for. Packets take over their part of the charge, and what is left
 * at destruction goes back to the ledger.
 */
#include "host/media/native_source_work/optional_reservation.h"

#include <utility>

#include "host/media/native_recovery_timeline/timeline.h"
#include "platform/runtime/panic.h"

namespace tavric_host::native_source_work {

// The quote and the charge happen in one with_state call, so the limit applies to the very state
// it was computed from. With a limit of 10'000 and a total of 8'000, 2'000 bytes fit and 2'001
// don't. Both sums are checked before either is stored, so a refusal changes nothing.
std::optional<OptionalReservation> OptionalReservation::reserve(
    const Work& work, std::uint64_t bytes, const std::function<std::optional<std::uint64_t>(const Snapshot&)>& quote) {
  if (bytes == 0) return std::nullopt;
  return work.with_state([&](State& s) -> std::optional<OptionalReservation> {
    if (s.closed) return std::nullopt;
    const auto limit = quote(Snapshot::of(s));
    if (!limit) return std::nullopt;
    const auto total = checked_add(s.total, bytes);
    const auto future = checked_add(s.future, bytes);
    if (!total || *total > *limit || !future) return std::nullopt;
    s.total = *total;
    s.future = *future;
    return OptionalReservation(work, bytes, 0, true);
  });
}

// Adds nothing to the ledger: the caller must already have counted bytes in the total, and in
// future if for_future is set, because release() will subtract them.
OptionalReservation OptionalReservation::adopt_locked(Work work, std::uint64_t bytes, std::uint64_t trace,
                                                      bool for_future) {
  return OptionalReservation(std::move(work), bytes, trace, for_future);
}

OptionalReservation::OptionalReservation(OptionalReservation&& o) noexcept
    : work_(std::move(o.work_)),
      remaining_(std::exchange(o.remaining_, 0)),
      trace_(o.trace_),
      for_future_(o.for_future_) {
  // A moved-from optional still counts as holding a value, so without this reset the source's
  // destructor would run release() on a moved-from Work.
  o.work_.reset();
}

OptionalReservation& OptionalReservation::operator=(OptionalReservation&& o) noexcept {
  if (this != &o) {
    // Gives back this object's own bytes before they are overwritten.
    release();
    work_ = std::move(o.work_);
    o.work_.reset();
    remaining_ = std::exchange(o.remaining_, 0);
    trace_ = o.trace_;
    for_future_ = o.for_future_;
  }
  return *this;
}

OptionalReservation::~OptionalReservation() { release(); }

void OptionalReservation::release() noexcept {
  if (!work_) return;
  std::optional<std::uint64_t> root;
  std::uint64_t total = 0;
  std::uint64_t future = 0;
  work_->with_state([&](State& s) {
    platform::runtime::assert_that(s.total >= remaining_, "optional work underflow");
    if (for_future_) platform::runtime::assert_that(s.future >= remaining_, "future optional work underflow");
    s.total -= remaining_;
    if (for_future_) s.future -= remaining_;
    root = s.diagnostic_allocator;
    total = s.total;
    future = s.future;
  });
  // Uses values copied out inside with_state, so recording happens after that call has ended. A
  // trace of 0 records nothing.
  if (trace_ != 0) native_recovery_timeline::record(root.value_or(0), 23, 48, {trace_, remaining_, total, future});
  remaining_ = 0;
  work_.reset();
}

// The caller must pass the State of work_, with its lock held. The total stays as it is because
// the packet takes over the charge: with 3'000 remaining, a packet of 1'200 leaves 1'800 here and
// in future. reason is written only on refusal.
std::optional<Packet> OptionalReservation::packet_locked(State& s, std::uint64_t bytes, std::uint8_t* reason) {
  std::uint8_t why = 0;
  if (s.closed) {
    why = 1;
  } else if (bytes == 0) {
    why = 2;
  } else if (bytes > remaining_) {
    why = 3;
  }
  if (why != 0) {
    if (reason) *reason = why;
    return std::nullopt;
  }
  if (for_future_) s.future -= bytes;
  remaining_ -= bytes;
  return Packet::adopt_locked(*work_, bytes);
}

std::optional<Packet> OptionalReservation::packet(std::uint64_t bytes) {
  if (!work_) return std::nullopt;
  std::uint8_t reason = 0;
  std::optional<std::uint64_t> root;
  auto out = work_->with_state([&](State& s) {
    root = s.diagnostic_allocator;
    return packet_locked(s, bytes, &reason);
  });
  if (!out && trace_ != 0)
    native_recovery_timeline::record(root.value_or(0), 19, 126, {trace_, reason, bytes, remaining_});
  return out;
}

// Takes bytes off the total without making a packet. Unlike packet(), it also works on a closed
// Work.
bool OptionalReservation::consume_existing(std::uint64_t bytes) {
  if (!work_ || bytes == 0 || bytes > remaining_) return false;
  work_->with_state([&](State& s) {
    s.total -= bytes;
    if (for_future_) s.future -= bytes;
  });
  remaining_ -= bytes;
  return true;
}

}  // namespace tavric_host::native_source_work
