// What the last data-channel capacity probe measured on: the route it ran
// over and the payload capacity it found, each behind its own lock (taken
// alone or after the capacity book's). Each hub owns one.
//
//   evidence.set_route(DcRouteIdentity{a, b, c});
//   if (evidence.route() != carriers.dc_route()) ...   // the route changed since
#pragma once

#include <mutex>
#include <optional>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/carrier_bindings.h"

namespace tavric_host::feedback {

class DcRouteEvidence {
 public:
  void set_route(std::optional<DcRouteIdentity> route);
  std::optional<DcRouteIdentity> route();
  void set_payload_capacity(std::optional<dc_capacity::NormalizedCapacity> capacity);
  std::optional<dc_capacity::NormalizedCapacity> payload_capacity();

 private:
  std::mutex route_mutex_;
  std::optional<DcRouteIdentity> route_;
  std::mutex payload_capacity_mutex_;
  std::optional<dc_capacity::NormalizedCapacity> payload_capacity_;
};

}  // namespace tavric_host::feedback
