#include "host/platform/logging/log_budget.h"

#include <array>
#include <cstddef>

namespace tavric_host::logging {

std::optional<std::uint64_t> LineBudget::take(std::uint64_t lines, bool last) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used >= lines) return std::nullopt;
  } while (!used_.compare_exchange_weak(used, last ? lines : used + 1, std::memory_order_relaxed));
  return used;
}

std::int64_t LineBudget::opened(std::int64_t now) noexcept {
  std::int64_t expected = kUnopened;
  if (opened_.compare_exchange_strong(expected, now, std::memory_order_relaxed)) return now;
  return expected;
}

void LineBudget::reset() noexcept {
  used_.store(0, std::memory_order_relaxed);
  opened_.store(kUnopened, std::memory_order_relaxed);
}

namespace {
std::array<LineBudget, static_cast<std::size_t>(Budget::count)> budgets;
}  // namespace

LineBudget& process_budget(Budget name) noexcept { return budgets[static_cast<std::size_t>(name)]; }

}  // namespace tavric_host::logging
