/*
 * Checks how reproject_network turns a grant, a demand and the per-stream allocations into video,
 * secondary and audio allowances, and which of them outlive a second projection. The network tests
 * take scope serials or copies of allowances after one projection, change an input, project again
 * and compare. A copy shares its live flag with the session's entry, so a test can see it being
 * revoked. The last two tests cover a configured session without a grant and project_audio called
 * directly on a slot.
 */
#include "host/media/ladder_alloc/stored.h"

#include <gtest/gtest.h>

#include <chrono>

#include "host/media/ladder_alloc/testing/fake_policy.h"

namespace tavric_host::ladder_alloc {
namespace {

using network::NetworkAllocation;
using network::NetworkAllowance;
using std::chrono::milliseconds;

constexpr std::uint64_t kRoot = 42;
constexpr Instant kT0{milliseconds(10'000)};

network::PayloadProjection identity_projection() {
  // With this projection payload and IP rates come out equal, so one number can be expected for
  // both. The result is dereferenced unchecked, so the arguments must be ones that make accepts.
  const auto p = *network::VideoProjection::make(std::nullopt, 0, 1, 1, 1);
  return {p, p};
}

// The window lasts 250 ms, so grant(kT0 + 250 ms, 1) begins exactly where grant(kT0, 1) ends.
NetworkAllowance grant(Instant from, std::uint64_t epoch) {
  return {from, from + milliseconds(250), 1, epoch, 10'000'000};
}

// 10 Mbit/s: audio 100 k, primary 6 M, secondary 3 M, 900 k left over.
StoredSession session_with_network(NetworkAllowance g) {
  StoredSession s;
  s.counts_for_ceiling = true;
  s.network.emplace(NetworkAllocation(g, {100'000, 0, 6'000'000, 3'000'000, 0}, identity_projection()));
  // Stream 1 is allocated 2,000,000 against a secondary demand of 3,000,000, which lets a test
  // tell the allocation from the demand.
  s.allocations = {Allocation{.sid = 0, .epoch = 1, .bps = 6'000'000},
                   Allocation{.sid = 1, .epoch = 1, .bps = 2'000'000}};
  return s;
}

// Equal serials before and after a projection mean that the scope was kept, not rebuilt.
struct Serials {
  std::uint64_t video, discovery;
};
Serials serials(const StoredSession& s, std::uint32_t sid) {
  const auto& a = s.network->video.at(sid);
  return {a.video_scope->serial, a.discovery_scope->serial};
}

TEST(NetworkProjection, DividesTheGrantOverTheStreams) {
  StoredSession s = session_with_network(grant(kT0, 1));
  s.reproject_network(kRoot);
  const auto& v0 = s.network->video.at(0);
  const auto& v1 = s.network->video.at(1);
  EXPECT_EQ(v0.ip_bps, 6'000'000u);
  EXPECT_EQ(v0.payload_bps, 6'000'000u);
  EXPECT_EQ(v1.ip_bps, 2'000'000u);
  EXPECT_EQ(v1.payload_bps, 2'000'000u);
  EXPECT_EQ(s.network->payloads.at(0), 6'000'000u);
  ASSERT_TRUE(s.summary.has_value());
  EXPECT_EQ(s.summary->revision, 1u);
  // The summary equals the demand's 6,000,000 + 3,000,000, not the 8,000,000 that the two
  // allocations add up to.
  EXPECT_EQ(s.summary->payload_bps, 9'000'000u);
  EXPECT_TRUE(v0.current(kT0));
  ASSERT_TRUE(s.network->audio.has_value());
  EXPECT_EQ(s.network->audio->grant, grant(kT0, 1));
  EXPECT_EQ(s.network->audio->audio_ip_bps, 100'000u);
}

TEST(NetworkProjection, ScopesSurviveWhatDoesNotChangeTheirMeaning) {
  struct Case {
    const char* name;
    NetworkAllowance next;
    bool keeps_video, keeps_discovery;
  };
  // A new window within an epoch costs a stream only its discovery scope; a new epoch costs it
  // both.
  const Case cases[] = {
      {"same grant", grant(kT0, 1), true, true},
      {"new window, same epoch", grant(kT0 + milliseconds(250), 1), true, false},
      {"new epoch", grant(kT0, 2), false, false},
  };
  for (const Case& c : cases) {
    StoredSession s = session_with_network(grant(kT0, 1));
    s.reproject_network(kRoot);
    const Serials before = serials(s, 1);
    // Taken by value before the second projection, so its flags show what happens to an allowance
    // already handed out.
    const network::NativeVideoAllowance copy = s.network->video.at(1);
    s.network->allocation = NetworkAllocation(c.next, s.network->allocation.demand, identity_projection());
    s.reproject_network(kRoot);
    const Serials after = serials(s, 1);
    EXPECT_EQ(after.video == before.video, c.keeps_video) << c.name;
    EXPECT_EQ(after.discovery == before.discovery, c.keeps_discovery) << c.name;
    // Every re-projection revokes the copies handed out before it.
    EXPECT_FALSE(copy.current(kT0)) << c.name;
    EXPECT_NE(copy.live, s.network->video.at(1).live) << c.name;
    // A kept video scope stays live although the copy that points to it has been revoked; the two
    // flags are separate.
    EXPECT_EQ(copy.video_scope->live.load(), c.keeps_video) << c.name;
  }
}

// At rate 0 the stream keeps its entry in the map, but its old video scope is not picked up again
// when the rate returns.
TEST(NetworkProjection, AStreamBackFromZeroGetsANewScope) {
  StoredSession s = session_with_network(grant(kT0, 1));
  s.reproject_network(kRoot);
  const Serials first = serials(s, 1);
  s.allocations[1].bps = 0;
  s.reproject_network(kRoot);
  EXPECT_EQ(s.network->video.at(1).ip_bps, 0u);
  s.allocations[1].bps = 2'000'000;
  s.reproject_network(kRoot);
  EXPECT_NE(serials(s, 1).video, first.video);
}

TEST(NetworkProjection, NativeIntentWeighsThePrimaryIntoTheSecondaryShare) {
  StoredSession s = session_with_network(grant(kT0, 1));
  s.allocations[0].bps = 2'000'000;
  s.reproject_network(kRoot);
  EXPECT_EQ(s.network->payloads.at(0), 2'000'000u);  // primary rates only
  // The quotient is 600,000, so the cap of 500,000 decides, and 2,000,000 + 500,000 gives the
  // 2,500,000 expected below.
  s.intent = NativeIntent{4'000'000, 1'000'000, 60, true};
  s.reproject_network(kRoot);
  // Weight 500,000; K = 2,500,000; extra min(500,000 × 3,000,000 / K, 500,000).
  EXPECT_EQ(s.network->payloads.at(0), 2'500'000u);
  ASSERT_TRUE(s.network->secondary.contains(0));
  ASSERT_TRUE(s.network->secondary.contains(1));
}

TEST(NetworkProjection, DeactivationRemovesEveryAllowance) {
  StoredSession s = session_with_network(grant(kT0, 1));
  s.reproject_network(kRoot);
  // Both are copied out first because deactivation empties the containers that hold them, and the
  // scopes' flags are checked afterwards.
  const auto audio_scope = s.network->audio->scope;
  const auto secondary = s.network->secondary.at(1);
  s.network->active = false;
  s.reproject_network(kRoot);
  EXPECT_TRUE(s.network->video.empty());
  EXPECT_TRUE(s.network->secondary.empty());
  EXPECT_FALSE(s.network->audio.has_value());
  EXPECT_FALSE(audio_scope->live.load());
  EXPECT_FALSE(secondary.scope->live.load());
  EXPECT_EQ(s.summary->payload_bps, 0u);
}

TEST(ConfiguredProjection, AudioCarriesNoWindow) {
  StoredSession s;
  s.counts_for_ceiling = true;
  s.allocations = {Allocation{.sid = 0, .epoch = 1, .bps = 3'000'000}};
  StoredConfigured c;
  c.projection = identity_projection();
  c.ceiling_ip_bps = 4'000'000;
  c.demand = {100'000, 0, 3'000'000, 0, 0};
  // Worked out before the session takes its copy of c, from the same ceiling, demand and
  // projection that c carries.
  c.division = network::divide(c.ceiling_ip_bps, c.demand, c.projection);
  s.configured = c;
  s.reproject_network(kRoot);
  ASSERT_TRUE(s.configured->audio.has_value());
  EXPECT_FALSE(s.configured->audio->grant.has_value());
  // One projection leaves the configured revision at 2, whereas the network summary starts at 1.
  EXPECT_EQ(s.configured->revision, 2u);
  EXPECT_EQ(s.configured->video.at(0).payload_bps, 3'000'000u);
  EXPECT_FALSE(s.summary.has_value());
  const auto flag = s.configured->video.at(0).live;
  EXPECT_TRUE(s.configured->retire());
  // The second call finds nothing left to retire and says so by returning false.
  EXPECT_FALSE(s.configured->retire());
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(s.configured->audio.has_value());
}

TEST(AudioProjection, UnchangedInputsKeepTheAllowance) {
  std::optional<network::NativeAudioAllowance> slot;
  auto fence = std::make_shared<testing::FakeAudioFence>(9);
  const auto g = grant(kT0, 1);
  EXPECT_TRUE(project_audio(slot, true, kRoot, 1, 100, 1000, g, fence));
  const auto first = *slot;
  // Only the fourth argument differs from the call before, and that alone does not make a new
  // allowance.
  EXPECT_FALSE(project_audio(slot, true, kRoot, 2, 100, 1000, g, fence));
  EXPECT_EQ(slot->live, first.live);
  // A new rate is a new allowance on the same scope.
  EXPECT_TRUE(project_audio(slot, true, kRoot, 3, 200, 1000, g, fence));
  EXPECT_NE(slot->live, first.live);
  EXPECT_EQ(slot->scope, first.scope);
  EXPECT_FALSE(first.live->load());
  // A fence that is no longer current replaces the scope.
  fence->set_current(false);
  EXPECT_TRUE(project_audio(slot, true, kRoot, 4, 200, 1000, g, fence));
  EXPECT_NE(slot->scope, first.scope);
  EXPECT_FALSE(first.scope->live.load());
}

}  // namespace
}  // namespace tavric_host::ladder_alloc
