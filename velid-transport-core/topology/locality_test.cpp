/*
 * Runs a table of cases through the optional-bound overload of bound_level and compares level,
 * reason and declared flag together. The rows cover distance proved by declarations, a closer
 * measurement that survives a shared zone, and a declaration missing on either side.
 */
#include "velid-transport-core/topology/locality.h"

#include <gtest/gtest.h>

namespace velid_transport_core::topology::locality {
namespace {

TEST(BoundLevel, DeclarationsProveDistanceButNeverBeatACloserMeasurement) {
  const CoreDeclaredLocality eu_a{"eu", "a"};
  const CoreDeclaredLocality eu_b{"eu", "b"};
  const CoreDeclaredLocality eu{"eu", std::nullopt};
  const CoreDeclaredLocality us_a{"us", "a"};
  const LocalityBound lan{1, "measured lan", false};
  const LocalityBound wan{4, "measured wan", false};
  // Equal to lan except for the flag, so the "peer undeclared" row shows declared being cleared
  // while level and reason are kept.
  const LocalityBound declared_lan{1, "measured lan", true};
  struct Case {
    const char* name;
    std::optional<LocalityBound> current;
    std::optional<CoreDeclaredLocality> own, peer;
    std::optional<LocalityBound> out;
  };
  const Case cases[] = {
      {"one zone, measured 1", lan, eu_a, eu_a, lan},
      {"regions differ, measured 1", lan, eu_a, us_a, LocalityBound{4, "declared different region", true}},
      {"zones differ", lan, eu_a, eu_b, LocalityBound{3, "declared same region, different zone", true}},
      {"zone missing, measured 4", wan, eu, eu_a, LocalityBound{3, "declared same region", true}},
      {"one zone, measured 4", wan, eu_a, eu_a, LocalityBound{2, "declared same zone", true}},
      {"one zone, nothing measured", std::nullopt, eu_a, eu_a, LocalityBound{2, "declared same zone", true}},
      {"peer undeclared", declared_lan, eu_a, std::nullopt, lan},
      {"nothing at all", std::nullopt, std::nullopt, eu_a, std::nullopt},
  };
  // EXPECT_EQ goes on to the later rows after a mismatch, and the streamed name tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(bound_level(c.current, c.own, c.peer), c.out) << c.name;
}

}  // namespace
}  // namespace velid_transport_core::topology::locality
