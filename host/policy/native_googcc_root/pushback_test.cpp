/*
 * Runs cwnd_pushback over a table of accepted and refused inputs and compares whole results, so a
 * refused input must also leave the interval at 0.
 */
#include "host/policy/native_googcc_root/pushback.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavric_host::native_googcc_root {
namespace {

TEST(CwndPushback, DropIntervalFollowsTheReduction) {
  struct Case {
    std::uint32_t target;
    double ratio;
    Pushback expected;
  };
  for (const Case& c : {
           // The accepted rows cover a plain ratio, the floor and the lower bound of 2.
           Case{2'000'000, 0.5, {true, 2}},   // reduction 1,000,000
           Case{2'000'000, 0.1, {true, 10}},  // reduction 200,000
           Case{450'000, 1.0, {true, 9}},     // reduction held to 50,000 above the floor
           Case{2'000'000, 0.9, {true, 2}},   // never below 2
           Case{2'000'000, 0.01, {}},
           Case{2'000'000, 1.5, {}},
           Case{400'000, 0.5, {}},
           Case{2'000'000, 0.0, {}},
           Case{2'000'000, std::numeric_limits<double>::quiet_NaN(), {}},
           Case{2'000'000, std::numeric_limits<double>::infinity(), {}},
       }) {
    // The streamed pair identifies the failing row, since the loop carries on after a mismatch.
    EXPECT_EQ(cwnd_pushback(c.target, c.ratio), c.expected) << c.target << " × " << c.ratio;
  }
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
