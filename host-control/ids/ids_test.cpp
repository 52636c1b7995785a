#include "host-control/ids/ids.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <type_traits>
#include <unordered_set>

#include "host-control/ids/monotonic.h"

namespace tavric_host_control::ids {
namespace {

static_assert(!std::is_convertible_v<StreamId, Generation>, "identifiers never convert into one another");
static_assert(!std::is_convertible_v<std::uint64_t, SessionId>, "no implicit construction from a number");
static_assert(std::is_same_v<StreamId::rep_type, std::uint32_t> && std::is_same_v<Generation::rep_type, std::uint32_t>);
static_assert(std::is_same_v<EffectId::rep_type, std::uint64_t>);

TEST(IdsTest, PrintOrderAndHashByValue) {
  std::ostringstream out;
  out << StreamId{3} << ' ' << ClientOperationId("a1");
  EXPECT_EQ(out.str(), "StreamId(3) ClientOperationId(\"a1\")");
  EXPECT_EQ(to_string(EffectId{42}), "EffectId(42)");

  std::map<SessionId, int> ordered{{SessionId{9}, 0}, {SessionId{2}, 0}, {SessionId{5}, 0}};
  EXPECT_EQ(ordered.begin()->first, SessionId{2});
  std::unordered_set<DeadlineId> hashed{DeadlineId{1}, DeadlineId{1}, DeadlineId{2}};
  EXPECT_EQ(hashed.size(), 2u);
}

TEST(MonotonicTest, SixtyFourBitAllocatorStopsBeforeAllOnes) {
  Monotonic<EffectId> effects(18'446'744'073'709'551'613ull);
  EXPECT_TRUE(effects.has_room(2));
  EXPECT_FALSE(effects.has_room(3));
  EXPECT_EQ(effects.mint(), EffectId{18'446'744'073'709'551'613ull});
  EXPECT_EQ(effects.mint(), EffectId{18'446'744'073'709'551'614ull}) << "the last value handed out";
  auto exhausted = effects.mint();
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), IdSpaceExhausted{});
  EXPECT_FALSE(effects.mint().has_value()) << "it never wraps";
  EXPECT_EQ(effects.peek(), EffectId{18'446'744'073'709'551'615ull});
  EXPECT_TRUE(effects.has_room(0));
}

TEST(MonotonicTest, ThirtyTwoBitAllocatorStopsBeforeAllOnes) {
  Monotonic<StreamId> streams(4'294'967'294u);
  EXPECT_EQ(streams.mint(), StreamId{4'294'967'294u});
  EXPECT_FALSE(streams.mint().has_value());
}

TEST(MonotonicTest, PlainCountersMintFromTheirStart) {
  Monotonic<std::uint64_t> revisions(1);
  EXPECT_EQ(revisions.mint(), 1u);
  EXPECT_EQ(revisions.mint(), 2u);
  std::ostringstream out;
  out << IdSpaceExhausted{};
  EXPECT_EQ(out.str(), "IdSpaceExhausted");
}

}  // namespace
}  // namespace tavric_host_control::ids
