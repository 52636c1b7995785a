#include "host/platform/quality_floor/quality_floor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace tavric_host::quality_floor {
namespace {

TEST(QualityFloor, TopMinQpIsTakenAsWrittenCappedAndReadAtEveryCall) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint32_t> expected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {"7", 7},
                                         {"+7", 7},
                                         {" 7 ", std::nullopt},
                                         {"63", 63},
                                         {"80", 63},
                                         {"4294967295", 63},
                                         {"4294967296", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"", std::nullopt}}) {
    platform::env::ScopedVar v("TAVRIC_SVT_TOP_MIN_QP", c.value);
    EXPECT_EQ(svt_top_min_qp_override(), c.expected) << (c.value ? *c.value : "(unset)");
  }
}

}  // namespace
}  // namespace tavric_host::quality_floor
