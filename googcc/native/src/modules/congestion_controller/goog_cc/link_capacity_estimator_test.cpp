/*
 * Feeds overuse samples to fresh estimators and checks the smoothed estimate, the bounds three
 * deviations either side of it, and what a reset keeps.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/link_capacity_estimator.h"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

TEST(LinkCapacityEstimatorTest, NoEstimateMeansUnboundedAbove) {
  LinkCapacityEstimator estimator;
  EXPECT_FALSE(estimator.has_estimate());
  EXPECT_EQ(estimator.UpperBound(), DataRate::PlusInfinity());
  EXPECT_EQ(estimator.LowerBound(), DataRate::Zero());
}

TEST(LinkCapacityEstimatorTest, BoundsFollowTheSmoothedEstimateAndDeviation) {
  LinkCapacityEstimator estimator;
  estimator.OnOveruseDetected(DataRate::KilobitsPerSec(1000));
  EXPECT_EQ(estimator.estimate(), DataRate::KilobitsPerSec(1000));
  // The deviation sits at its floor (0.4): 3 x sqrt(1000 x 0.4) = 60 kbps.
  EXPECT_NEAR(estimator.UpperBound().kbps<double>(), 1060.0, 0.01);
  EXPECT_NEAR(estimator.LowerBound().kbps<double>(), 940.0, 0.01);

  // The error is 975 - 500 = 475, so the new term alone is 0.05 x 475 x 475 / 975, about 11.6, far
  // above the cap.
  estimator.OnOveruseDetected(DataRate::KilobitsPerSec(500));
  // 0.95 x 1000 + 0.05 x 500; the error drives the deviation to its cap 2.5.
  EXPECT_EQ(estimator.estimate(), DataRate::KilobitsPerSec(975));
  EXPECT_NEAR(estimator.UpperBound().kbps<double>(), 975 + 3 * std::sqrt(975 * 2.5), 0.01);

  estimator.Reset();
  EXPECT_FALSE(estimator.has_estimate());
  // The first sample after a reset becomes the estimate unsmoothed, so its error is zero and the
  // deviation only decays.
  estimator.OnOveruseDetected(DataRate::KilobitsPerSec(1000));
  // The deviation survived the reset: 0.95 x 2.5 now.
  EXPECT_NEAR(estimator.UpperBound().kbps<double>(), 1000 + 3 * std::sqrt(1000 * 2.375), 0.01);
}

TEST(LinkCapacityEstimatorTest, SamplesAreWholeKilobits) {
  LinkCapacityEstimator estimator;
  estimator.OnOveruseDetected(DataRate::BitsPerSec(1499));
  EXPECT_EQ(estimator.estimate(), DataRate::KilobitsPerSec(1));
  // 1 - 3 x sqrt(0.4) is about -0.9, so this exercises the clamp at zero.
  EXPECT_GE(estimator.LowerBound(), DataRate::Zero());
}

}  // namespace
}  // namespace webrtc
