#include "host/policy/native_policy/native_policy.h"

#include <gtest/gtest.h>

#include "host/policy/native_policy/testing/fake_native_policy.h"

namespace tavric_host::native_policy {
namespace {

TEST(NativePolicy, NoPolicyMeansNoNativeConsumer) {
  const Policy none;
  EXPECT_FALSE(none.primary_codec());
  EXPECT_FALSE(none.primary());
  EXPECT_FALSE(none.startup_reservation(1));
  EXPECT_TRUE(none.primary_source_work().empty());
  EXPECT_FALSE(none.with_exclusive_av1_publication(1, [] { return 5; }));
}

TEST(NativePolicy, ExclusiveAv1PublicationRunsOnlyForItsReservation) {
  auto fake = std::make_shared<testing::FakeNativePolicy>();
  fake->exclusive_av1_reservation = 7;
  fake->protection = {{1000}};
  const Policy policy(fake);
  int sent = 0;
  EXPECT_FALSE(policy.with_exclusive_av1_publication(6, [&] { return ++sent; }));
  EXPECT_EQ(policy.with_exclusive_av1_publication(7, [&] { return ++sent; }), 1);
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(policy.applied_protection_allocations(0).empty()) << "no allocations at rate 0";
  EXPECT_EQ(policy.applied_protection_allocations(5).size(), 1u);
}

}  // namespace
}  // namespace tavric_host::native_policy
