/*
 * Exercises how a session takes, refuses and gives up network grants, and how its source intent
 * depends on the bound root. Each test publishes through a SessionAllocator and then looks at the
 * stored session through the registry, mostly by its summary revision, which moves only when a
 * publication is accepted. Grants are placed by millisecond offsets from one fixed start, so no
 * test depends on real time.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "host/media/ladder_alloc/session_allocator.h"
#include "host/media/ladder_alloc/testing/fake_policy.h"

namespace tavric_host::ladder_alloc {
namespace {

using network::NetworkAllowance;
using std::chrono::milliseconds;

constexpr std::uint64_t kNativeNow = 70'000'000;
constexpr Instant kStart{milliseconds(20'000)};
const network::NetworkDemand kDemand{64'000, 32'000, 4'000'000, 0, 0};

// No protection and a one-to-one payload share, so a primary payload rate equals its IP rate. With
// no secondary projection the secondary payload is 0.
network::PayloadProjection projection() {
  return {*network::VideoProjection::make(std::nullopt, 0, 1, 1, 1), std::nullopt};
}

// Offsets may be negative, which gives a grant that starts before kStart. The parameters take
// epoch before evidence, while the struct lists evidence first, hence the swapped order in the
// initializer.
NetworkAllowance grant(int from_ms, int until_ms, std::uint64_t epoch, std::uint64_t evidence = 1) {
  return {kStart + milliseconds(from_ms), kStart + milliseconds(until_ms), evidence, epoch, 5'000'000};
}

// Yields 0 when the session or its summary is absent, so 0 means that nothing has been published.
std::uint64_t summary_revision(AllocRegistry& r, std::uint64_t id) {
  return r.with_session(id, false, 0, [](StoredSession* s) { return s && s->summary ? s->summary->revision : 0; });
}

TEST(NativeEntry, NewerAllowancesOnly) {
  struct Case {
    const char* what;
    NetworkAllowance next;
    network::NetworkDemand demand;
    bool accepted;
  };
  // Each row is offered after a grant for 0 to 250 ms with epoch 1 and evidence 1. A later start
  // alone is not enough: the epoch must rise, or stay equal with newer evidence. An unchanged
  // grant is accepted again only when the demand differs, as in the last row.
  const Case cases[] = {
      {"same start and epoch, ends later", grant(0, 300, 1), kDemand, false},
      {"later start, lower epoch", grant(100, 350, 0), kDemand, false},
      {"later start, same epoch, same evidence", grant(100, 350, 1), kDemand, false},
      {"later start, same epoch, newer evidence", grant(100, 350, 1, 2), kDemand, true},
      {"later start, higher epoch", grant(100, 350, 2), kDemand, true},
      {"earlier start", grant(-10, 240, 2), kDemand, false},
      {"identical", grant(0, 250, 1), kDemand, false},
      {"identical grant, new demand", grant(0, 250, 1), {64'000, 32'000, 3'000'000, 0, 0}, true},
  };
  for (const Case& c : cases) {
    AllocRegistry r;
    SessionAllocator a(r, kNativeNow);
    ASSERT_TRUE(a.publish_network_allocation(grant(0, 250, 1), kDemand, projection()));
    EXPECT_EQ(summary_revision(r, a.id()), 1u);
    EXPECT_EQ(a.publish_network_allocation(c.next, c.demand, projection()), c.accepted) << c.what;
    EXPECT_EQ(summary_revision(r, a.id()), c.accepted ? 2u : 1u) << c.what;
  }
}

TEST(NativeEntry, ConfiguredServesOnlyUntilTheFirstGrant) {
  AllocRegistry r;
  SessionAllocator a(r, kNativeNow);
  a.publish_inner_with_intent(4'000'000, {{0, 1}}, 0, 4'000'000, false, false, true, kNativeNow, 0,
                              NativeIntent{4'000'000, 1'000'000, 60, true});
  a.install_configured_video(3'000'000, kDemand, projection());
  std::shared_ptr<std::atomic<bool>> configured_flag;
  r.with_session(a.id(), false, 0, [&](StoredSession* s) {
    ASSERT_TRUE(s->configured.has_value());
    // Copying the flag shares the atomic, so the test can still see it being cleared after the
    // registry call has ended.
    configured_flag = s->configured->video.at(0).live;
  });
  ASSERT_TRUE(a.publish_network_allocation(grant(0, 250, 1), kDemand, projection()));
  EXPECT_FALSE(configured_flag->load());
  // Installing again after a grant must not bring configured video back, so active stays false.
  a.install_configured_video(3'000'000, kDemand, projection());
  r.with_session(a.id(), false, 0, [&](StoredSession* s) { EXPECT_FALSE(s->configured->active); });

  // The second call finds no allocation left to retire and returns false. Retiring empties the
  // video allowances and sets the payload to 0, but the network record itself remains.
  EXPECT_TRUE(a.retire_network_allocation());
  EXPECT_FALSE(a.retire_network_allocation());
  r.with_session(a.id(), false, 0, [&](StoredSession* s) {
    EXPECT_TRUE(s->network->video.empty());
    EXPECT_EQ(s->summary->payload_bps, 0u);
  });
}

TEST(NativeEntry, SourceIntentFollowsTheRoot) {
  AllocRegistry r;
  SessionAllocator a(r, kNativeNow);
  a.publish_inner_with_intent(2'000'000, {{0, 1}, {3, 2}}, 0, 4'000'000, false, false, true, kNativeNow, 0,
                              NativeIntent{4'000'000, 1'000'000, 60, true});
  // The root can be bound once. What comes back is a shared flag, and clearing it below ends both
  // the intent and the ceiling, even at the original time.
  auto root = a.bind_native_root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(a.bind_native_root().error().message, "native allocation root already bound");
  const auto intent = a.native_source_intent(kNativeNow + 60'000'000);  // the root keeps it current
  ASSERT_TRUE(intent.has_value());
  ASSERT_EQ(intent->lanes.size(), 2u);
  // The intent names 4,000,000 and 1,000,000, and the first lane carries half of each. The second
  // lane gets the same 2,000,000 but 0 for the other rate.
  EXPECT_EQ(intent->lanes[0], (NativeLaneIntent{0, 1, 2'000'000, 500'000, 60}));
  EXPECT_EQ(intent->lanes[1], (NativeLaneIntent{3, 2, 2'000'000, 0, 60}));
  (*root)->store(false);
  EXPECT_FALSE(a.native_source_intent(kNativeNow));
  EXPECT_FALSE(r.ceiling_for(0, kNativeNow));
}

TEST(NativeEntry, ABoundPolicyWithoutAClaimStoresNothing) {
  AllocRegistry r;
  SessionAllocator a(r, kNativeNow);
  auto policy = std::make_shared<testing::FakePolicyState>();
  ASSERT_TRUE(a.attach_actor(policy).has_value());
  // The same grant is offered three times. Since the two refusals store nothing, the third is not
  // rejected as a repeat once the claim has an audio fence; a claim without one is not enough.
  EXPECT_FALSE(a.publish_network_allocation(grant(0, 250, 1), kDemand, projection()));
  auto claim = std::make_shared<testing::FakeClaim>();
  claim->audio_fence_ref = nullptr;
  policy->claim_ref = claim;
  EXPECT_FALSE(a.publish_network_allocation(grant(0, 250, 1), kDemand, projection()));
  claim->audio_fence_ref = std::make_shared<testing::FakeAudioFence>();
  EXPECT_TRUE(a.publish_network_allocation(grant(0, 250, 1), kDemand, projection()));
}

}  // namespace
}  // namespace tavric_host::ladder_alloc
