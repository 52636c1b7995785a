#include "host/viewer_feedback/feedback/route_evidence.h"

#include <utility>

namespace tavric_host::feedback {

void DcRouteEvidence::set_route(std::optional<DcRouteIdentity> route) {
  std::lock_guard lock(route_mutex_);
  route_ = route;
}

std::optional<DcRouteIdentity> DcRouteEvidence::route() {
  std::lock_guard lock(route_mutex_);
  return route_;
}

void DcRouteEvidence::set_payload_capacity(std::optional<dc_capacity::NormalizedCapacity> capacity) {
  std::lock_guard lock(payload_capacity_mutex_);
  payload_capacity_ = std::move(capacity);
}

std::optional<dc_capacity::NormalizedCapacity> DcRouteEvidence::payload_capacity() {
  std::lock_guard lock(payload_capacity_mutex_);
  return payload_capacity_;
}

}  // namespace tavric_host::feedback
