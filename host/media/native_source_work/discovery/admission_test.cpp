// The discovery quote under the dependency limit: the loss tail decides
// before the budget is asked.
#include "host/media/native_source_work/discovery/admission.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavric_host::native_source_work::discovery {
namespace {

// One row of the table: the tail's kind and count, the unsent frames, whether the dependency limit
// applies, and the expected outcome.
struct Case {
  const char* name;
  std::uint32_t kind, tail, unsent;
  bool limited;
  bool admitted;
};

TEST(DiscoveryAdmission, TheLossTailDecidesUnderTheDependencyLimit) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The pending rows sit on both sides of the bound: 4 + 3 = 7 passes and 4 + 4 = 8 does not. Kind
  // 3 has no constant of its own and is counted like a pending tail, so 8 + 0 refuses.
  const Case cases[] = {
      {"unlimited, unknown tail", 0, 40, 40, false, true},
      {"unknown tail", 0, 0, 0, true, false},
      {"clean tail, however many unsent", 1, 0, 30, true, true},
      {"pending within 7", 2, 4, 3, true, true},
      {"pending over 7", 2, 4, 4, true, false},
      {"pending counts overflow", 2, kMax, 1, true, false},
      {"another kind is counted too", 3, 8, 0, true, false},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.dependency_limit = c.limited;
    s.loss_tail_kind = c.kind;
    s.loss_tail_count = c.tail;
    s.unsent_frames = c.unsent;
    // Counts the calls to the budget, which shows that a refusal came from the tail and not from
    // the quote.
    int asked = 0;
    const auto quote = admission_quote(s, Instant{}, [&](const Snapshot&, Instant) {
      asked += 1;
      return std::optional<std::uint64_t>(9'600);
    });
    EXPECT_EQ(quote.has_value(), c.admitted) << c.name;
    if (c.admitted) EXPECT_EQ(*quote, 9'600U) << c.name;
    EXPECT_EQ(asked, c.admitted ? 1 : 0) << c.name;  // a refused tail never asks the budget
  }
}

// With a clean tail the result rests on the callback alone, so an empty quote and a missing
// callback both refuse.
TEST(DiscoveryAdmission, TheBudgetsRefusalAndItsQuoteAreTheAnswer) {
  Snapshot s;
  s.dependency_limit = true;
  s.loss_tail_kind = kTailClean;
  const Instant at = Instant{} + std::chrono::seconds(3);
  EXPECT_FALSE(admission_quote(s, at, [](const Snapshot&, Instant) { return std::optional<std::uint64_t>(); }));
  EXPECT_FALSE(admission_quote(s, at, nullptr));
  // The callback returns 1,234 only for the exact instant passed in, which proves that now reaches
  // it unchanged.
  const auto quoted = admission_quote(
      s, at, [&](const Snapshot&, Instant when) { return std::optional<std::uint64_t>(when == at ? 1'234 : 0); });
  EXPECT_EQ(quoted, std::optional<std::uint64_t>(1'234));
}

}  // namespace
}  // namespace tavric_host::native_source_work::discovery
