/*
 * Charges secondary messages to a Work's ledger and gives the bytes back when they end. Acceptance
 * checks the lane and charges nothing; preparing a message raises the State's total and
 * secondary_custody together; committing hands those bytes to one Fragment per cost. Whoever holds
 * the bytes returns them on destruction, either the uncommitted message or the fragments. Rates
 * are read again from the State at each step, so a closed Work or a changed allocation also stops
 * units accepted earlier.
 */
#include "host/media/native_source_work/secondary/unit.h"

#include <algorithm>
#include <cstring>

#include "platform/runtime/panic.h"

namespace tavric_host::native_source_work::secondary {

using ladder_alloc::network::NativeSecondaryAllowance;
using platform::runtime::assert_that;

namespace {

bool scope_current(const NativeSecondaryAllowance& a) { return a.scope && a.scope->current(); }

// The result points into the allocation held by the State, so use it only under the Work's mutex
// and copy what must outlive it. The first allowance with a matching key wins.
const NativeSecondaryAllowance* find_lane(const State& s, LaneKey key) {
  if (!s.secondary) return nullptr;
  for (const auto& a : s.secondary->allowances) {
    if (lane_key(a) == key) return &a;
  }
  return nullptr;
}

// Callers combine their own now with a fresh reading, so a stale argument cannot pass a deadline
// that has already gone by.
Instant later(Instant a, Instant b) { return a < b ? b : a; }

}  // namespace

// Words are copied out with memcpy because the byte array has no 32-bit alignment guarantee; they
// are read in host byte order. Their order must match the {sid, epoch} pair below, or find_lane
// matches nothing.
LaneKey lane_key(const LaneDescriptor& lane) {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::memcpy(&a, lane.data() + 32, 4);
  std::memcpy(&b, lane.data() + 36, 4);
  return {a, b};
}

LaneKey lane_key(const NativeSecondaryAllowance& allowance) { return {allowance.sid, allowance.epoch}; }

bool set_allocation_locked(State& state, std::optional<Allocation> allocation) {
  // Compared before the move below empties the argument. The dereference is reached only when both
  // sides hold a value.
  const bool changed = static_cast<bool>(state.secondary) != allocation.has_value() ||
                       (allocation && !(*state.secondary == *allocation));
  if (allocation) {
    // A new const object is built instead of editing the old one, so anyone still sharing the
    // previous pointer keeps an unchanged allocation.
    state.secondary = std::make_shared<const Allocation>(std::move(*allocation));
  } else {
    state.secondary.reset();
  }
  return changed;
}

// Adding 7,999,999,999 before the division rounds up: 8,000,000 bit/s over 1 s gives exactly
// 1,000,000 bytes, and 1 bit/s over 1 ns still gives 1. A negative window gives none, since the
// unsigned cast would turn it into a huge one.
std::optional<std::uint64_t> budget_bytes(std::uint64_t rate_bps, Duration window) {
  if (window.count() < 0) return std::nullopt;
  const u128 bytes =
      (static_cast<u128>(rate_bps) * static_cast<u128>(window.count()) + 7'999'999'999ULL) / 8'000'000'000ULL;
  if (bytes > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

std::optional<AcceptedUnit> accept_secondary_unit(const Work& work, const LaneDescriptor& lane, std::uint64_t size,
                                                  Instant deadline, Duration window, Instant now) {
  if (size == 0 || size > kMaxUnitBytes || now >= deadline) return std::nullopt;
  const Instant present_now = present();
  return work.with_state([&](State& s) -> std::optional<AcceptedUnit> {
    if (s.closed) return std::nullopt;
    const Instant t = later(now, present_now);
    if (t >= deadline) return std::nullopt;
    if (!s.secondary || s.secondary->allowances.empty()) return std::nullopt;
    const NativeSecondaryAllowance* a = find_lane(s, lane_key(lane));
    if (!a) return std::nullopt;
    // The grant window is half-open: valid_from itself is accepted, valid_until is not.
    if (!ladder_alloc::network::is_live(a->live) || t < a->grant.valid_from || t >= a->grant.valid_until ||
        !scope_current(*a) || lane_rate(*a) == 0 || s.secondary->secondary_rate_bps == 0 || !s.source_service ||
        s.source_service->pacer_bps == 0) {
      return std::nullopt;
    }
    // The allowance is copied into the unit, which later compares it with whatever allocation is
    // then installed.
    return std::make_shared<Unit>(lane, *a, deadline, window, work, size);
  });
}

std::uint64_t Unit::remaining() const {
  std::lock_guard lock(mutex_);
  return remaining_;
}

void Unit::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

// The lane must still be installed under the very scope the unit was accepted with; a replacement
// scope ends the unit even if the key matches. The lane rate is the lowest of accepted, current
// and class rate, so a cut applies at once but a raise never lifts a unit above its accepted rate.
// Accepted at 8,000,000, now 6,000,000, class 100,000,000: the pair is (6,000,000, 100,000,000).
std::optional<std::pair<std::uint64_t, std::uint64_t>> Unit::rates_locked(const State& s, Instant t) const {
  if (s.closed || t >= deadline_ || !scope_current(allowance_) || !s.secondary) return std::nullopt;
  const NativeSecondaryAllowance* a = find_lane(s, lane_key(lane_));
  if (!a || !scope_current(*a) || a->scope != allowance_.scope || !s.source_service) return std::nullopt;
  const std::uint64_t class_rate = std::min(s.secondary->secondary_rate_bps, s.source_service->pacer_bps);
  const std::uint64_t lane = std::min({lane_rate(allowance_), lane_rate(*a), class_rate});
  if (lane == 0) return std::nullopt;
  return std::pair(lane, class_rate);
}

// Two measures run side by side: message_bytes draws down the unit's remaining_, while the sum of
// costs is charged to the ledger. For 1,000 bytes with costs {600, 500}, remaining_ drops by 1,000
// and both ledger counters rise by 1,100. The cost count may not exceed the byte count, and a zero
// cost or an overflowing sum is refused before any lock is taken.
std::optional<PreparedMessage> Unit::prepare_message(std::uint64_t message_bytes,
                                                     const std::vector<std::uint64_t>& costs, Instant now) {
  if (message_bytes == 0 || message_bytes > kMaxMessageBytes || costs.empty() || costs.size() > message_bytes) {
    return std::nullopt;
  }
  std::uint64_t sum = 0;
  for (const std::uint64_t c : costs) {
    const auto next = checked_add(sum, c);
    if (c == 0 || !next) return std::nullopt;
    sum = *next;
  }
  std::lock_guard unit_lock(mutex_);
  const Instant t = later(now, present());
  if (cancelled_ || t >= deadline_ || message_bytes > remaining_) return std::nullopt;
  const Instant t2 = later(t, present());
  auto reservation = work_.with_state([&](State& s) -> std::optional<OptionalReservation> {
    const auto rates = rates_locked(s, t2);
    if (!rates) return std::nullopt;
    const auto lane_budget = budget_bytes(rates->first, window_);
    const auto class_budget = budget_bytes(rates->second, window_);
    if (!lane_budget || !class_budget) return std::nullopt;
    // Custody is held to the lane budget and the Work's total to the class budget; both new values
    // are computed before either is stored, so a refusal leaves the State untouched.
    const auto custody = checked_add(s.secondary_custody, sum);
    const auto total = checked_add(s.total, sum);
    // A message larger than a budget still passes alone.
    if (!custody || !total || *custody > std::max(*lane_budget, sum) || *total > std::max(*class_budget, sum)) {
      return std::nullopt;
    }
    s.secondary_custody = *custody;
    s.total = *total;
    return OptionalReservation::adopt_locked(work_, sum, 0, false);
  });
  if (!reservation) return std::nullopt;
  // Cannot underflow: message_bytes was checked against remaining_ under the same unit lock. The
  // message keeps the unit alive through shared_from_this, so units must be owned by a shared_ptr.
  remaining_ -= message_bytes;
  return PreparedMessage(costs, std::move(*reservation), shared_from_this(), message_bytes, sum);
}

PreparedMessage::PreparedMessage(PreparedMessage&& o) noexcept
    : fragment_costs_(std::move(o.fragment_costs_)),
      reservation_(std::move(o.reservation_)),
      unit_(std::move(o.unit_)),
      message_bytes_(std::exchange(o.message_bytes_, 0)),
      prepared_bytes_(std::exchange(o.prepared_bytes_, 0)),
      committed_(o.committed_) {
  // A moved-from optional stays engaged, so it is cleared explicitly.
  o.reservation_.reset();
}

PreparedMessage& PreparedMessage::operator=(PreparedMessage&& o) noexcept {
  if (this != &o) {
    release();
    fragment_costs_ = std::move(o.fragment_costs_);
    reservation_ = std::move(o.reservation_);
    o.reservation_.reset();
    unit_ = std::move(o.unit_);
    message_bytes_ = std::exchange(o.message_bytes_, 0);
    prepared_bytes_ = std::exchange(o.prepared_bytes_, 0);
    committed_ = o.committed_;
  }
  return *this;
}

PreparedMessage::~PreparedMessage() { release(); }

// An uncommitted message undoes all three charges: remaining_, custody and total. A committed or
// moved-from one skips the first two, because its fragments or its new owner now answer for them.
// The inner block drops the unit's lock before unit_ is reset, which may destroy the unit and its
// mutex.
void PreparedMessage::release() noexcept {
  if (!unit_ || committed_) {
    reservation_.reset();
    unit_.reset();
    return;
  }
  {
    std::lock_guard lock(unit_->mutex_);
    const auto back = checked_add(unit_->remaining_, message_bytes_);
    assert_that(back.has_value(), "secondary continuation overflow");
    unit_->remaining_ = *back;
  }
  unit_->work_.with_state([&](State& s) {
    assert_that(s.secondary_custody >= prepared_bytes_, "secondary prepared custody underflow");
    s.secondary_custody -= prepared_bytes_;
  });
  reservation_.reset();  // returns the bytes to the total
  unit_.reset();
}

// Takes the message by value, so each refusal destroys it and release() refunds it. That happens
// after the inner lock is gone, as the parameter outlives the locals; release() locks the same
// mutex.
std::optional<std::vector<Fragment>> PreparedMessage::commit(PreparedMessage message,
                                                             const std::vector<std::uint64_t>& costs, Instant now) {
  if (costs != message.fragment_costs_ || !message.unit_ || message.committed_) return std::nullopt;
  Unit& unit = *message.unit_;
  std::optional<std::vector<Fragment>> out;
  {
    std::lock_guard unit_lock(unit.mutex_);
    const Instant t = later(now, present());
    if (unit.cancelled_ || t >= unit.deadline_) return std::nullopt;
    const Instant t2 = later(t, present());
    out = unit.work_.with_state([&](State& s) -> std::optional<std::vector<Fragment>> {
      const auto rates = unit.rates_locked(s, t2);
      if (!rates) return std::nullopt;
      const auto lane_budget = budget_bytes(rates->first, unit.window_);
      const auto class_budget = budget_bytes(rates->second, unit.window_);
      // Custody and total already include this message, so nothing is added before comparing.
      if (!lane_budget || s.secondary_custody > std::max(*lane_budget, message.prepared_bytes_) || !class_budget ||
          s.total > std::max(*class_budget, message.prepared_bytes_)) {
        return std::nullopt;
      }
      std::vector<Fragment> fragments;
      // Reserving first avoids reallocation, which would destroy Fragments while the Work's mutex
      // is held; their release may take that mutex.
      fragments.reserve(costs.size());
      for (const std::uint64_t c : costs) fragments.emplace_back(*message.reservation_->packet_locked(s, c));
      return fragments;
    });
  }
  if (!out) return std::nullopt;
  // From here the fragments own the custody, and release() must not refund it a second time.
  message.prepared_bytes_ = 0;
  message.committed_ = true;
  return out;
}

Fragment& Fragment::operator=(Fragment&& o) noexcept {
  if (this != &o) {
    release();
    packet_ = std::move(o.packet_);
    o.packet_.reset();
  }
  return *this;
}

Fragment::~Fragment() { release(); }

void Fragment::release() noexcept {
  if (!packet_) return;
  const std::uint64_t c = packet_->cost();
  // The defaulted move constructor leaves the source's optional engaged, so moved-from fragments
  // get here too; a zero cost leaves custody alone.
  if (c != 0) {
    packet_->work().with_state([&](State& s) {
      assert_that(s.secondary_custody >= c, "secondary fragment custody underflow");
      s.secondary_custody -= c;
    });
  }
  packet_.reset();
}

// Swaps the old cost for the new one in both counters and the packet under one lock, after both
// sums are checked. With 1,100 held, going from 600 to 700 gives 1,200. Budgets are not consulted,
// and the fragment must still hold its packet.
std::expected<void, std::string_view> Fragment::bind_cost(std::uint64_t next) {
  if (next == 0) return std::unexpected(std::string_view("empty bound secondary packet cost"));
  const std::uint64_t c = packet_->cost();
  return packet_->work().with_state([&](State& s) -> std::expected<void, std::string_view> {
    if (s.total < c || !checked_add(s.total - c, next)) {
      return std::unexpected(std::string_view("bound secondary packet cost overflow"));
    }
    if (s.secondary_custody < c || !checked_add(s.secondary_custody - c, next)) {
      return std::unexpected(std::string_view("bound secondary class cost overflow"));
    }
    s.total = s.total - c + next;
    s.secondary_custody = s.secondary_custody - c + next;
    packet_->set_cost_locked(next);
    return {};
  });
}

}  // namespace tavric_host::native_source_work::secondary
