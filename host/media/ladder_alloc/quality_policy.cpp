#include "host/media/ladder_alloc/quality_policy.h"

namespace tavric_host::ladder_alloc {

bool same_current_generation(const AllocationFence& a, const AllocationFence& b) {
  return a.policy_root() == b.policy_root() && a.current() && b.current();
}

bool same_current_root(const AudioAllocationFence& a, const AudioAllocationFence& b) {
  return a.policy_root() == b.policy_root() && a.current() && b.current();
}

bool same_fence(const FenceRef& a, const FenceRef& b) {
  if (!a || !b) return !a && !b;
  return same_current_generation(*a, *b);
}

}  // namespace tavric_host::ladder_alloc
