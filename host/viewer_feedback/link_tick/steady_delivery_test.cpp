#include "host/viewer_feedback/link_tick/steady_delivery.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tavric_host::link_tick {
namespace {

constexpr std::uint64_t kSteadyNow = 40'000'000;
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

TEST(SteadyDelivery, RatesInputAndActivity) {
  using Rates = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* what;
    Rates rates;
    std::vector<std::uint64_t> inputs;
    std::uint64_t activity;
    bool steady;
  };
  const Rates good{{1'000, 950}, {1'000, 950}, {1'000, 900}};
  const std::vector<std::uint64_t> fresh{0, kSteadyNow - 100'000};
  const std::uint64_t active = kSteadyNow - 1'000'000;
  const std::vector<Case> cases = {
      {"95 %, 95 %, exactly 90 %", good, fresh, active, true},
      {"95 %, 95 %, 89 %", {{1'000, 950}, {1'000, 950}, {1'000, 890}}, fresh, active, false},
      {"89 % in the oldest of the three", {{1'000, 890}, {1'000, 950}, {1'000, 950}}, fresh, active, false},
      {"an older fourth second does not count",
       {{1'000, 0}, {1'000, 950}, {1'000, 950}, {1'000, 950}},
       fresh,
       active,
       true},
      {"only two seconds", {{1'000, 950}, {1'000, 950}}, fresh, active, false},
      {"a second with nothing offered", {{0, 0}, {1'000, 950}, {1'000, 950}}, fresh, active, false},
      {"a second with nothing delivered", {{1'000, 0}, {1'000, 950}, {1'000, 950}}, fresh, active, false},
      {"rates at the type maximum", {{kTop, kTop}, {kTop, kTop}, {kTop, kTop}}, fresh, active, true},
      {"no lane input", good, {0, 0}, active, false},
      {"lane input 599,999 us ago", good, {kSteadyNow - 599'999}, active, true},
      {"lane input 600,000 us ago", good, {kSteadyNow - 600'000}, active, false},
      {"no activity", good, fresh, 0, false},
      {"activity after now", good, fresh, kSteadyNow + 1, false},
      {"activity exactly 3 s old", good, fresh, kSteadyNow - 3'000'000, true},
      {"activity over 3 s old", good, fresh, kSteadyNow - 3'000'001, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(steady_delivery(c.rates, c.inputs, c.activity, kSteadyNow), c.steady) << c.what;
  }
}

}  // namespace
}  // namespace tavric_host::link_tick
