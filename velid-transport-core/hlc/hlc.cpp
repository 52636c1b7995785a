/*
 * Issues increasing microsecond timestamps that follow physical time and take in those of other
 * nodes, formats durations for the error texts, and limits repeated warnings. Issuing or absorbing
 * a value runs under the clock's mutex: estimate physical time, check the drift limit, extend the
 * reservation if needed, and only then move `last`, so a refusal leaves it unchanged. The warning
 * limiter stands apart, with its own mutex and map, and uses only the monotonic side of its clock.
 */
#include "velid-transport-core/hlc/hlc.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace velid_transport_core::hlc {
namespace {

// Sticks at the maximum instead of wrapping, since a wrapped sum would turn a far limit into a
// tiny one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

std::string trim_fraction(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    // Padding to the unit's full width keeps leading zeros: 1 s and 50,000,000 ns gives
    // "050000000", trimmed to "05", hence "1.05s" and not "1.5s".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string compact_duration(std::uint64_t seconds, std::uint32_t nanos) {
  if (seconds > 0) return trim_fraction(seconds, nanos, 9, "s");
  if (nanos >= 1'000'000) return trim_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return trim_fraction(nanos / 1'000, nanos % 1'000, 3, "µs");
  return fmt::format("{}ns", nanos);
}

std::string compact_micros(std::uint64_t micros) {
  // The remainder is at most 999,999 µs, so the product stays below 1,000,000,000 and fits 32
  // bits.
  return compact_duration(micros / 1'000'000, static_cast<std::uint32_t>((micros % 1'000'000) * 1'000));
}

std::string compact_duration(std::chrono::nanoseconds d) {
  const std::int64_t n = std::max<std::int64_t>(d.count(), 0);
  return compact_duration(static_cast<std::uint64_t>(n / 1'000'000'000), static_cast<std::uint32_t>(n % 1'000'000'000));
}

std::uint64_t to_micros_capped(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(d.count()) / 1'000, kMaxMicros);
}

SystemClock::SystemClock() : origin_(std::chrono::steady_clock::now()) {}

std::uint64_t SystemClock::wall_micros() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A negative second count would become a huge unsigned value in the cast below.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000;
}

std::chrono::nanoseconds SystemClock::monotonic() const { return std::chrono::steady_clock::now() - origin_; }

std::string HlcError::to_string() const {
  if (kind == Kind::unavailable) return "clock unavailable: " + text;
  return fmt::format("the clock must wait {} for physical time", compact_micros(wait_micros));
}

std::string ObserveError::to_string() const {
  if (kind == Kind::unavailable) return "clock unavailable: " + text;
  return fmt::format("remote timestamp is {} ahead of the local clock", compact_micros(ahead_micros));
}

Hlc::Hlc(std::shared_ptr<const PhysicalClock> clock, std::chrono::nanoseconds max_drift, std::uint64_t start)
    : clock_(std::move(clock)), max_drift_(to_micros_capped(max_drift)) {
  const std::uint64_t wall = clock_->wall_micros();
  state_.last = start;
  state_.covered = 0;
  // A start ahead of the wall clock becomes the physical base too, so the clock can issue values
  // at once instead of waiting for the wall to catch up.
  state_.anchor_wall = std::max(wall, start);
  state_.anchor_mono = clock_->monotonic();
}

Hlc::Hlc(Hlc&& other) noexcept
    : clock_(std::move(other.clock_)),
      max_drift_(other.max_drift_),
      reservation_(std::move(other.reservation_)),
      reserve_step_(other.reserve_step_) {
  // A mutex cannot be moved, so the new clock has its own. The lock covers just the state copy;
  // the pointers are taken before it, so no other thread may be using the source during a move.
  std::lock_guard lock(other.mu_);
  state_ = other.state_;
}

Hlc Hlc::with_reservation(std::shared_ptr<Reservation> reservation, std::uint64_t covered,
                          std::chrono::nanoseconds step) && {
  {
    std::lock_guard lock(mu_);
    // Values up to `covered` are issued without calling the reservation, so the caller must pass a
    // bound that is already durable.
    state_.covered = covered;
  }
  reservation_ = std::move(reservation);
  reserve_step_ = to_micros_capped(step);
  return std::move(*this);
}

std::uint64_t Hlc::last() const {
  std::lock_guard lock(mu_);
  return state_.last;
}

std::uint64_t Hlc::physical_locked() {
  const std::uint64_t wall = clock_->wall_micros();
  const std::chrono::nanoseconds mono = clock_->monotonic();
  const std::uint64_t elapsed = mono >= state_.anchor_mono ? to_micros_capped(mono - state_.anchor_mono) : 0;
  // Takes the later of the wall reading and the anchor plus monotonic time elapsed. With the
  // anchor at 1,000,000, 200 µs later and the wall stepped back to 900,000, the result is
  // 1,000,200. Storing it as the new anchor keeps later results from falling below it.
  const std::uint64_t physical = std::max(sat_add(state_.anchor_wall, elapsed), wall);
  state_.anchor_wall = physical;
  state_.anchor_mono = mono;
  return physical;
}

std::optional<std::string> Hlc::cover_locked(std::uint64_t t) {
  if (!reservation_ || t <= state_.covered) return std::nullopt;
  // Reserving ahead saves a write per timestamp: t = 5,000,000 with a step of 1 s reserves up to
  // 6,000,000, and values up to there return early above. `covered` moves only after success, so a
  // failed reservation is tried again by the next call that needs it.
  const std::uint64_t until = sat_add(t, reserve_step_);
  auto r = reservation_->reserve(until);
  if (!r) return std::move(r.error().message);
  state_.covered = until;
  return std::nullopt;
}

std::expected<std::uint64_t, HlcError> Hlc::try_now() {
  std::lock_guard lock(mu_);
  const std::uint64_t physical = physical_locked();
  const std::uint64_t next = sat_add(state_.last, 1);
  const std::uint64_t candidate = std::max(next, physical);
  const std::uint64_t limit = sat_add(physical, max_drift_);
  // Testing `next` is enough, as `physical` itself cannot exceed the limit. With last 1,000,600,
  // physical 1,000,000 and drift 500, the limit is 1,000,500 and the wait is 101 µs.
  if (next > limit) return std::unexpected(HlcError{HlcError::Kind::wait, {}, next - limit});
  if (auto failed = cover_locked(candidate)) {
    return std::unexpected(HlcError{HlcError::Kind::unavailable, std::move(*failed), 0});
  }
  state_.last = candidate;
  return candidate;
}

std::expected<void, ObserveError> Hlc::observe(std::uint64_t remote) {
  std::lock_guard lock(mu_);
  const std::uint64_t physical = physical_locked();
  // Allows twice the drift, because a sender may issue values up to max_drift ahead of its own
  // physical time. Accepting such a value can leave `last` beyond the limit of try_now, which then
  // reports a wait until physical time advances.
  const std::uint64_t limit = sat_add(physical, sat_add(max_drift_, max_drift_));
  if (remote > limit) return std::unexpected(ObserveError{ObserveError::Kind::ahead, {}, remote - physical});
  // An older or equal remote value changes nothing: the next issued timestamp is already above it.
  if (remote > state_.last) {
    if (auto failed = cover_locked(remote)) {
      return std::unexpected(ObserveError{ObserveError::Kind::unavailable, std::move(*failed), 0});
    }
    state_.last = remote;
  }
  return {};
}

SenderWarnLimiter::SenderWarnLimiter(std::chrono::nanoseconds interval, std::size_t capacity,
                                     std::shared_ptr<const PhysicalClock> clock)
    : interval_(interval),
      capacity_(capacity),
      clock_(clock ? std::move(clock) : std::make_shared<const SystemClock>()) {}

bool SenderWarnLimiter::allow(std::string_view sender) {
  std::lock_guard lock(mu_);
  const std::chrono::nanoseconds now = clock_->monotonic();
  if (auto it = last_.find(sender); it != last_.end()) {
    // A refusal does not refresh the stored instant, so a steady sender still gets through: with
    // 60 s, calls at 0, 59 and 60 s give yes, no, yes.
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= capacity_) {
    if (capacity_ == 0) return false;
    // Expired senders are dropped only when the map is full. This changes no answer for them, as
    // they would be allowed again anyway; if nobody has expired, the newcomer is refused and the
    // existing entries stay.
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= interval_; });
    if (last_.size() >= capacity_) return false;
  }
  last_.emplace(std::string(sender), now);
  return true;
}

SenderWarnLimiter& SenderWarnLimiter::global() {
  static SenderWarnLimiter limiter(std::chrono::seconds(60), 1024);
  return limiter;
}

}  // namespace velid_transport_core::hlc
