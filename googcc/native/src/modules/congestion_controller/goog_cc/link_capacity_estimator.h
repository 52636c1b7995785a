// A smoothed estimate of the link capacity, learned from the throughput at
// which overuse was detected, with a running deviation that bounds it.
#pragma once

#include <optional>

#include "googcc/native/src/api/units/data_rate.h"

namespace webrtc {

class LinkCapacityEstimator {
 public:
  LinkCapacityEstimator() = default;

  // Plus infinity without an estimate.
  DataRate UpperBound() const;
  // Zero without an estimate.
  DataRate LowerBound() const;
  // Forgets the estimate; the deviation stays.
  void Reset() { estimate_kbps_.reset(); }
  void OnOveruseDetected(DataRate acknowledged_rate);
  bool has_estimate() const { return estimate_kbps_.has_value(); }
  DataRate estimate() const;

 private:
  double deviation_estimate_kbps() const;

  std::optional<double> estimate_kbps_;
  double deviation_kbps_ = 0.4;
};

}  // namespace webrtc
