#include "host/lanes/lane_pump/lane_gate.h"

#include <algorithm>
#include <limits>

#include "host/lanes/lane_pump/b3_knobs.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::lane_pump::lane_gate {

namespace env = platform::env;
namespace rt = platform::runtime;

namespace {

// __extension__: 128-bit integers are a GNU extension (-Wpedantic).
__extension__ typedef unsigned __int128 u128;  // NOLINT(modernize-use-using)

std::uint64_t sat64(u128 v) {
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Not trimmed: a blank around the number gives the default.
std::uint64_t untrimmed_u64(std::string_view name, std::uint64_t fallback) {
  env::Value v = env::read(name);
  if (!v.text()) return fallback;
  return parse_plus_decimal_u64(*v.text()).value_or(fallback);
}

}  // namespace

BudgetGate BudgetGate::from_env(bool lossy, std::shared_ptr<const chain_api::ChainHints> hints, WallClock clock) {
  const std::uint64_t budget_ms = untrimmed_u64("TAVRIC_BUDGET_MS", 250);
  // A KiB count too large for bytes saturates instead of wrapping to a tiny floor.
  const std::uint64_t min_bytes = sat64(u128{untrimmed_u64("TAVRIC_BUDGET_MIN_KB", 96)} * 1024);
  const bool nonbase = env::read("TAVRIC_BUDGET_NONBASE").text() == std::optional<std::string_view>("1");
  return BudgetGate(budget_ms, min_bytes, lossy, nonbase, std::move(hints), std::move(clock));
}

BudgetGate::BudgetGate(std::uint64_t budget_ms, std::uint64_t min_bytes, bool lossy, bool nonbase,
                       std::shared_ptr<const chain_api::ChainHints> hints, WallClock clock)
    : budget_ms_(budget_ms),
      min_bytes_(min_bytes),
      lossy_(lossy),
      nonbase_(nonbase),
      hints_(hints ? std::move(hints) : std::make_shared<const chain_api::ChainHints>()),
      clock_(std::move(clock)) {}

std::uint64_t BudgetGate::now_us() const { return clock_ ? clock_() : media_core::frame::wallclock_us(); }

BudgetVerdict BudgetGate::check(bool key, std::uint64_t key_bytes, const AckSnapshot& ack, feedback::LedgerCell& ledger,
                                std::uint64_t nonbase_total) {
  const std::uint64_t target = hints_->target_bitrate.load(std::memory_order_relaxed);
  if (budget_ms_ == 0 || ack.acked_at_us == 0 || target == 0) return BudgetVerdict::Pass;

  std::uint64_t rate = target;
  if (nonbase_) {
    const std::uint64_t now = now_us();
    if (nonbase_at_us_ == 0) {
      nonbase_at_us_ = now;
      nonbase_bytes_ = nonbase_total;
    } else if (now > nonbase_at_us_) {
      const double dt = static_cast<double>(now - nonbase_at_us_);
      const double sample = static_cast<double>(sub0(nonbase_total, nonbase_bytes_)) * 8.0 * 1'000'000.0 / dt;
      const double alpha = std::min(dt / 1'000'000.0, 1.0);
      nonbase_bps_ += alpha * (sample - nonbase_bps_);
      nonbase_at_us_ = now;
      nonbase_bytes_ = nonbase_total;
    }
    const double measured = std::max(nonbase_bps_, 0.0);
    const std::uint64_t used = measured >= static_cast<double>(rate) ? rate : static_cast<std::uint64_t>(measured);
    rate = std::max(rate - used, rate / 4);
  }

  std::uint64_t in_flight = 0;
  {
    auto locked = ledger.lock();
    const std::uint64_t total = locked.ledger.handed_bytes();
    in_flight = total;
    const feedback::HandedRecord* last_acked = nullptr;
    for (const feedback::HandedRecord& r : locked.ledger.handed_records()) {
      if (r.fid > ack.acked_fid) break;
      last_acked = &r;
    }
    if (last_acked != nullptr) in_flight = sub0(total, last_acked->cumulative_bytes);
  }

  const std::uint64_t now = now_us();
  const std::uint64_t rate_bytes = rate / 8;
  const std::uint64_t budget = std::max(sat64(u128{rate_bytes} * budget_ms_ / 1000), min_bytes_);
  const std::uint64_t drained_since_ack =
      std::min<std::uint64_t>(sub0(now, ack.acked_at_us), 1'000'000) * rate_bytes / 1'000'000;
  const std::uint64_t allowance_left =
      sub0(allowance_bytes_, sat64(u128{sub0(now, allowance_at_us_)} * rate_bytes / 1'000'000));
  const std::uint64_t backlog = sub0(in_flight, sat64(u128{allowance_left} + drained_since_ack));

  if (gating_) {
    const std::uint64_t later = now_us();
    if (backlog <= budget / 2) {
      gating_ = false;
      return BudgetVerdict::Resume;
    }
    if (ack.acked_fid != blocked_ack_) {
      blocked_ack_ = ack.acked_fid;
      progress_at_us_ = later;
      ++skips_;
      return BudgetVerdict::Skip;
    }
    if (lossy_ && sub0(later, progress_at_us_) > kWriteOffAfterUs) {
      gating_ = false;
      return BudgetVerdict::WriteOff;
    }
    ++skips_;
    return BudgetVerdict::Skip;
  }
  if (key) {
    allowance_bytes_ = key_bytes;
    allowance_at_us_ = now;
    return BudgetVerdict::Pass;
  }
  if (backlog <= budget) return BudgetVerdict::Pass;
  gating_ = true;
  blocked_ack_ = ack.acked_fid;
  ++skips_;
  progress_at_us_ = now;
  return BudgetVerdict::Engage;
}

LaneFailure::LaneFailure() : state_(std::make_shared<State>()) {}

void LaneFailure::fail(std::string_view lane, std::string_view error) const {
  std::string msg = std::string(lane) + " lane failed: " + std::string(error);
  {
    std::lock_guard lock(state_->mu);
    if (state_->first) return;
    state_->first = msg;
  }
  TAVRIC_WARN("tavric_host::pump_b3::lane_gate", "transport-class lane failure — ending session", {"msg", msg});
  state_->notify.notify_waiters();
}

std::optional<std::string> LaneFailure::failed() const {
  std::lock_guard lock(state_->mu);
  return state_->first;
}

rt::Task<std::string> LaneFailure::wait() const { return wait_on(state_); }

rt::Task<std::string> LaneFailure::wait_on(std::shared_ptr<State> state) {
  for (;;) {
    rt::Notified woken = state->notify.notified();
    woken.enable();
    {
      std::lock_guard lock(state->mu);
      if (state->first) co_return *state->first;
    }
    co_await woken;
  }
}

}  // namespace tavric_host::lane_pump::lane_gate
