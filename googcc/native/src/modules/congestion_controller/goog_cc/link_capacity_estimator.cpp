#include "googcc/native/src/modules/congestion_controller/goog_cc/link_capacity_estimator.h"

#include <algorithm>
#include <cmath>

namespace webrtc {
namespace {
constexpr double kAlpha = 0.05;
// The lower clamp is the single-precision 0.4 the deviation has always used.
constexpr double kMinDeviation = 0.4000000059604645;
constexpr double kMaxDeviation = 2.5;
}  // namespace

DataRate LinkCapacityEstimator::UpperBound() const {
  if (!estimate_kbps_) return DataRate::Infinity();
  return DataRate::KilobitsPerSec(*estimate_kbps_ + 3 * deviation_estimate_kbps());
}

DataRate LinkCapacityEstimator::LowerBound() const {
  if (!estimate_kbps_) return DataRate::Zero();
  return DataRate::KilobitsPerSec(std::max(0.0, *estimate_kbps_ - 3 * deviation_estimate_kbps()));
}

void LinkCapacityEstimator::OnOveruseDetected(DataRate acknowledged_rate) {
  const double sample_kbps = static_cast<double>(acknowledged_rate.kbps());
  if (!estimate_kbps_) {
    estimate_kbps_ = sample_kbps;
  } else {
    estimate_kbps_ = (1 - kAlpha) * *estimate_kbps_ + kAlpha * sample_kbps;
  }
  // Normalised by the estimate so the deviation is comparable across rates.
  const double norm = std::max(*estimate_kbps_, 1.0);
  const double error_kbps = *estimate_kbps_ - sample_kbps;
  deviation_kbps_ = (1 - kAlpha) * deviation_kbps_ + kAlpha * error_kbps * error_kbps / norm;
  deviation_kbps_ = std::clamp(deviation_kbps_, kMinDeviation, kMaxDeviation);
}

DataRate LinkCapacityEstimator::estimate() const { return DataRate::KilobitsPerSec(estimate_kbps_.value_or(0.0)); }

double LinkCapacityEstimator::deviation_estimate_kbps() const {
  // Standard deviation scaled back from the normalised variance.
  return std::sqrt(deviation_kbps_ * *estimate_kbps_);
}

}  // namespace webrtc
