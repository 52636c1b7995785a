/*
 * Pins the exact refusal texts, one row per defect kind, because the actor matches on them: each
 * row builds a defect through its factory and compares `reason()` with the full string, spacing
 * included.
 */
#include "host/lanes/egress_adapter/apply_defect.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tavric_host::egress_adapter {
namespace {

TEST(EgressApplyDefect, ReasonTexts) {
  // The largest 32-bit sid must print as 4294967295; a conversion through a signed 32-bit type
  // would show -1. The holder in the last row does the same for 64 bits.
  constexpr auto big = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    EgressApplyDefect defect;
    std::string text;
  };
  const std::vector<Case> cases = {
      {EgressApplyDefect::duplicate_binding(ids::StreamId{0}), "duplicate lane binding for sid 0"},
      {EgressApplyDefect::unnamed_binding(ids::StreamId{3}),
       "lane binding for sid 3 which this generation does not name"},
      {EgressApplyDefect::reminted_binding(ids::StreamId{12}),
       "re-minted lane binding for the already-retained sid 12"},
      {EgressApplyDefect::missing_binding(ids::StreamId{big}), "missing lane binding for sid 4294967295"},
      // Exactly one space between the session number and the comma.
      {EgressApplyDefect::held_elsewhere(ids::StreamId{2}, ids::SessionId{18446744073709551615ULL}),
       "sid 2 is held by session 18446744073709551615 , not by the dispatched session"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.defect.reason(), c.text);
}

}  // namespace
}  // namespace tavric_host::egress_adapter
