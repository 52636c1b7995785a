/*
 * Hands out numbered log lines under a cap and gathers events into spaced summaries. LineBudget
 * may be shared by threads; relaxed ordering suffices because each atomic stands alone and
 * publishes no other data. EventTally uses plain fields and needs one writer at a time.
 */
#include "host/platform/logging/log_budget.h"

#include <array>
#include <cstddef>
#include <utility>

namespace tavric_host::logging {

std::optional<std::uint64_t> LineBudget::take(std::uint64_t lines, bool last) noexcept {
  // A failed exchange reloads `used`, so the cap is tested again on the newest count. With `last`,
  // the count jumps to the cap: at 1 of 10 the call returns 1 and stores 10.
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used >= lines) return std::nullopt;
  } while (!used_.compare_exchange_weak(used, last ? lines : used + 1, std::memory_order_relaxed));
  return used;
}

std::int64_t LineBudget::opened(std::int64_t now) noexcept {
  std::int64_t expected = kUnopened;
  if (opened_.compare_exchange_strong(expected, now, std::memory_order_relaxed)) return now;
  // The failed exchange has put the first caller's instant here.
  return expected;
}

void LineBudget::reset() noexcept {
  used_.store(0, std::memory_order_relaxed);
  opened_.store(kUnopened, std::memory_order_relaxed);
}

std::optional<EventTally::Summary> EventTally::note(std::int64_t now, std::uint64_t items,
                                                    std::uint64_t extra) noexcept {
  ++total_;
  ++pending_.events;
  pending_.items += items;
  pending_.extra += extra;
  last_at_ = now;
  // kNever is tested first, as subtracting the smallest int64 from `now` could overflow.
  if (told_at_ != kNever && now - told_at_ < period_) return std::nullopt;
  Summary out = std::exchange(pending_, {});
  out.span = told_at_ == kNever ? 0 : now - told_at_;
  told_at_ = now;
  return out;
}

std::optional<EventTally::Summary> EventTally::flush() noexcept {
  // Cleared even when nothing is pending, so the next event is told at once.
  const std::int64_t told_at = std::exchange(told_at_, kNever);
  if (pending_.events == 0) return std::nullopt;
  Summary out = std::exchange(pending_, {});
  out.span = told_at == kNever ? 0 : last_at_ - told_at;
  return out;
}

namespace {
std::array<LineBudget, static_cast<std::size_t>(Budget::count)> budgets;
}  // namespace

LineBudget& process_budget(Budget name) noexcept { return budgets[static_cast<std::size_t>(name)]; }

}  // namespace tavric_host::logging
