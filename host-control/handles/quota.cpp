/*
 * Wraps a semaphore permit in a QuotaPermit, or returns nullopt when the wait ends without one.
 */
#include "host-control/handles/quota.h"

namespace tavric_host_control::handles {

platform::runtime::Task<std::optional<QuotaPermit>> QuotaGate::acquire() {
  auto permit = co_await semaphore_.acquire();
  if (!permit) co_return std::nullopt;
  co_return QuotaPermit(std::move(*permit));
}

}  // namespace tavric_host_control::handles
