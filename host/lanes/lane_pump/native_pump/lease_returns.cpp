#include "host/lanes/lane_pump/native_pump/lease_returns.h"

#include <utility>

namespace tavric_host::lane_pump::native_pump {
namespace rt = platform::runtime;

void LeaseReturns::cleared(Leases leases) {
  for (auto& lease : leases) cleared_.push_back(std::move(lease));
}

rt::Task<std::expected<void, PumpError>> LeaseReturns::retire_cleared() { return retire(cleared_, true); }

rt::Task<std::expected<void, PumpError>> LeaseReturns::retire_evicted(Leases leases) {
  co_return co_await retire(leases, false);
}

rt::Task<std::expected<void, PumpError>> LeaseReturns::retire(Leases& leases, bool clearing) {
  constexpr std::size_t kTogether = native_repair_history::NativeRepairHistory::kRetiredTogether;
  while (!leases.empty()) {
    Leases batch;
    while (!leases.empty() && batch.size() < kTogether) {
      batch.push_back(std::move(leases.back()));
      leases.pop_back();
    }
    auto retired = co_await native_repair_history::retire_together(std::move(batch), clearing);
    if (!retired) co_return std::unexpected(PumpError(std::move(retired.error())));
  }
  co_return std::expected<void, PumpError>{};
}

}  // namespace tavric_host::lane_pump::native_pump
