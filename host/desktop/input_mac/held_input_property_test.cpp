#include <gtest/gtest.h>

#include <array>
#include <random>

#include "host/desktop/input_mac/testing/ledger_harness.h"

namespace tavric_host::input_mac {
namespace {

// The fuzz target's property over fixed seeds, so every build checks it: with
// platform failures anywhere, the ledger holds exactly the presses posted and
// not released.
TEST(HeldInputProperty, LedgerMatchesThePostedEventsUnderRandomFailures) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    testing::LedgerHarness harness;
    for (int step = 0; step < 200; ++step) {
      std::array<std::uint8_t, testing::LedgerHarness::kStepBytes> b{};
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      const auto fault = harness.step(b);
      ASSERT_EQ(fault, std::nullopt) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace tavric_host::input_mac
