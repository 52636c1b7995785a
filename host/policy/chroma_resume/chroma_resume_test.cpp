#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "host/policy/chroma_resume/demand.h"
#include "host/policy/chroma_resume/request.h"

namespace tavric_host::chroma_resume {
namespace {

TEST(ChromaRequest, TakeClearsWhateverItsScope) {
  const Scope now{4, 9};
  Request r;
  r.arm(now);
  EXPECT_TRUE(r.pending(now));
  EXPECT_TRUE(r.pending(now));                 // pending never clears
  EXPECT_FALSE(r.pending({4, std::nullopt}));  // an absent owner equals only an absent owner
  EXPECT_FALSE(r.take({4, 10}));               // a replaced owner: cleared, not honoured
  EXPECT_FALSE(r.take(now));

  r.arm({3, 9});
  r.arm(now);  // a newer request replaces the older one
  EXPECT_FALSE(r.pending({3, 9}));
  EXPECT_TRUE(r.take(now));
  EXPECT_FALSE(r.take(now));

  r.arm(now);
  r.cancel();
  EXPECT_FALSE(r.pending(now));
}

TEST(ChromaDemand, LanesAdmitOnlyWhenOpenAndNearlyCaughtUp) {
  struct Case {
    const char* name;
    std::uint64_t produced_after_register;
    std::uint64_t consumed;
    bool gate;
    bool admits;
  };
  const std::vector<Case> cases = {
      {"caught up, open", 0, 0, true, true},        {"caught up, closed", 0, 0, false, false},
      {"3 behind, open", 3, 0, true, true},         {"4 behind, open", 4, 0, true, false},
      {"4 produced, 1 consumed", 4, 1, true, true}, {"ahead of production", 0, 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChromaDemand d;
    EXPECT_TRUE(d.admits());  // nobody registered: the worker encodes
    for (int i = 0; i < 100; ++i) d.note_produced();
    const bool gate = c.gate;
    auto lease = d.register_lane([gate] { return gate; });
    EXPECT_EQ(lease.mark(), 100u);  // registered late, starts with no lag
    for (std::uint64_t i = 0; i < c.produced_after_register; ++i) d.note_produced();
    lease.advance(c.consumed);
    EXPECT_EQ(d.admits(), c.admits);
  }
}

TEST(ChromaDemand, FirstAdmittingLaneEndsTheSearchAndDroppedLanesLeave) {
  ChromaDemand d;
  int second_asked = 0;
  std::optional<ChromaDemandLease> first(d.register_lane([] { return true; }));
  auto second = d.register_lane([&] {
    ++second_asked;
    return false;
  });
  EXPECT_TRUE(d.admits());
  EXPECT_EQ(second_asked, 0);
  first.reset();
  EXPECT_FALSE(d.admits());  // only the closed lane is left
  EXPECT_EQ(second_asked, 1);
  { auto moved = std::move(second); }
  EXPECT_TRUE(d.admits());  // the moved lease took the registration with it
}

// Gates run without the demand's lock: a gate that registers a lane itself
// (as a lane starting up on the same thread might) must not deadlock.
TEST(ChromaDemand, GatesRunOutsideTheLock) {
  ChromaDemand d;
  std::optional<ChromaDemandLease> inner;
  auto lease = d.register_lane([&] {
    if (!inner) inner.emplace(d.register_lane([] { return true; }));
    return false;
  });
  EXPECT_FALSE(d.admits());
  EXPECT_TRUE(d.admits());  // the lane the gate added admits now
}

}  // namespace
}  // namespace tavric_host::chroma_resume
