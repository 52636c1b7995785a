// The plan the ladder commits and hands out is the source plan record: its
// revision moves by one per change of the record and by nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/encode/chain_ladder/testing/fake_recovery.h"
#include "host/policy/source_plan/source_plan.h"

namespace tavric_host::chain_ladder {
namespace {

using namespace std::chrono_literals;
using ladder_alloc::AllocRegistry;
using ladder_alloc::ServiceIdentity;
using source_plan::AdmissionRestriction;
using testing::FakeClaimOwner;
using testing::FakeReceipt;
using testing::token_of;

constexpr Instant kAt{std::chrono::seconds(50)};

static_assert(
    std::is_same_v<decltype(std::declval<ChainLadderTable&>().source_plan(0)), std::optional<source_plan::SourcePlan>>);

ServiceIdentity session(std::uint64_t id) {
  ServiceIdentity s;
  s.allocator_id = id;
  return s;
}

std::vector<RecoveryLimit> limit_until(Instant end) {
  return {RecoveryLimit::make(ladder_alloc::network::NativeVideoAllowance{}, end, 8'000'000, 100'000)};
}

class PlanRecord : public ::testing::Test {
 protected:
  void SetUp() override { make_table(); }
  void make_table(std::uint64_t sessions = 2) {
    ports = std::make_shared<testing::FakePorts>();
    ports->monotonic = kAt;
    table = ChainLadderTable::make(registry, ports);
    table->ensure(1, 20'000'000, 4'000'000);
    ASSERT_TRUE(table->bind_source_checked(1, 5));
    // Served by two sessions, no usable headroom: no base to admit.
    table->update_source_plan(1, [sessions](LadderPlan& p) {
      std::vector<ServiceIdentity> list;
      for (std::uint64_t i = 0; i < sessions; ++i) list.push_back(session(10 + i));
      p.services = std::make_shared<const std::vector<ServiceIdentity>>(std::move(list));
      p.headroom.state = ladder_alloc::HeadroomState::Unusable;
      p.targets.bitrate_bps = 0;
    });
  }
  source_plan::SourcePlan plan() { return *table->source_plan(1); }
  bool grant(std::vector<RecoveryLimit> limits, std::uint64_t token_word = 1) {
    return table->authorize_native_revalidation(1, 5, plan().revision, token_of(owner, 5, token_word), receipt,
                                                std::move(limits), {kAt + 100ms, kAt + 200ms, std::nullopt, 9}, kAt);
  }

  AllocRegistry registry;
  std::shared_ptr<testing::FakePorts> ports;
  std::shared_ptr<ChainLadderTable> table;
  std::shared_ptr<FakeClaimOwner> owner = std::make_shared<FakeClaimOwner>();
  std::shared_ptr<FakeReceipt> receipt = std::make_shared<FakeReceipt>(
      ReceiptSnapshot{ReceiptSnapshot::Claim::None, std::nullopt, kAt + 100ms, std::nullopt, 9, std::nullopt});
};

TEST_F(PlanRecord, ARevalidationGrantRaisesTheRevisionByExactlyOne) {
  const source_plan::SourcePlan before = plan();
  EXPECT_EQ(before.source, 5u);
  ASSERT_EQ(before.services->size(), 2u);
  EXPECT_EQ((*before.services)[1].timeline, 11u);
  EXPECT_EQ(before.base_for_admission(kAt), 0u);

  const auto limits = limit_until(kAt + 100ms);
  ASSERT_TRUE(grant(limits));
  const source_plan::SourcePlan after = plan();
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_TRUE(after.native_key_only);
  ASSERT_TRUE(after.native_revalidation.has_value());
  EXPECT_EQ(after.native_revalidation->token.owner, owner);
  EXPECT_EQ(after.native_revalidation->token.ids, (std::array<std::uint64_t, 2>{1, 5}));
  // The record carries the claim's own receipt, as the native path links it.
  EXPECT_EQ(after.native_revalidation->receipt, receipt);
  ASSERT_TRUE(after.native_revalidation->receipt);
  EXPECT_FALSE(after.native_revalidation->receipt->snapshot().has_value());  // no claim yet
  ASSERT_TRUE(after.recovery_limits);
  EXPECT_EQ(*after.recovery_limits, limits);  // the same counters the caller holds
  // A clone taken later is the same plan.
  EXPECT_EQ(plan(), after);

  // A second grant for the same plan is refused and changes nothing.
  EXPECT_FALSE(grant(limit_until(kAt + 100ms), 2));
  EXPECT_EQ(plan().revision, after.revision);
}

TEST_F(PlanRecord, AMediaBlockedServiceCommitsNothingNew) {
  // Give the chain a base first, so the restriction has something to take.
  table->update_source_plan(1, [](LadderPlan& p) {
    p.headroom.state = ladder_alloc::HeadroomState::None;
    p.budget_mode = 2;
    p.targets.bitrate_bps = 3'000'000;
  });
  ASSERT_EQ(plan().base_for_admission(kAt), 3'000'000u);

  const auto open = plan().revision;
  ASSERT_TRUE(table->update_source_plan(
      1, [](LadderPlan& p) { p.restrictions.emplace_back(11, AdmissionRestriction::MediaBlocked); }));
  const source_plan::SourcePlan blocked = plan();
  EXPECT_EQ(blocked.revision, open + 1);
  EXPECT_EQ((*blocked.services)[1].restriction, AdmissionRestriction::MediaBlocked);
  EXPECT_EQ(blocked.base_for_admission(kAt), 0u);
  EXPECT_FALSE(blocked.dc_episode_allowance(kAt).has_value());
  source_plan::SourcePlan noted = blocked;
  EXPECT_FALSE(noted.note_dc_content(kAt, true));
  EXPECT_EQ(noted, blocked);

  // Content of the source and the same restriction again: the same plan.
  table->note_source_content(1, 5, kAt, false);
  EXPECT_FALSE(table->update_source_plan(
      1, [](LadderPlan& p) { p.restrictions.back().second = AdmissionRestriction::MediaBlocked; }));
  EXPECT_EQ(plan().revision, blocked.revision);
  EXPECT_EQ(plan().base_for_admission(kAt), 0u);
}

TEST_F(PlanRecord, PlansDifferingOnlyInTheirZeroMarkerOriginAreOneRevision) {
  source_plan::ZeroMarkerProvenance why;
  why.at = kAt;
  why.origin = source_plan::ZeroMarkerOrigin::ContentWithoutHistory;
  const auto revision = plan().revision;
  // A change of the ladder's own terms that leaves the record as it was,
  // besides the diagnostic: the committed plan keeps its revision and
  // carries the new provenance.
  ASSERT_TRUE(table->update_source_plan(1, [&](LadderPlan& p) {
    p.lease.counters[0] += 1;
    p.zero_marker_origin = why;
  }));
  const source_plan::SourcePlan after = plan();
  EXPECT_EQ(after.revision, revision);
  ASSERT_TRUE(after.zero_marker_origin.has_value());
  EXPECT_EQ(after.zero_marker_origin->origin, source_plan::ZeroMarkerOrigin::ContentWithoutHistory);
}

TEST_F(PlanRecord, AnUnusedGrantRetiresOnlyWithNothingCommittedAndSealsItsLimits) {
  const auto limits = limit_until(kAt + 100ms);
  ASSERT_TRUE(grant(limits));
  limits[0].committed->store(1);
  EXPECT_FALSE(table->retire_unused_expired_native_grant(1, 5, kAt + 100ms));
  EXPECT_TRUE(plan().native_revalidation.has_value());

  limits[0].committed->store(0);
  const auto revision = plan().revision;
  ASSERT_TRUE(table->retire_unused_expired_native_grant(1, 5, kAt + 100ms));
  EXPECT_EQ(plan().revision, revision + 1);
  EXPECT_FALSE(plan().native_revalidation.has_value());
  EXPECT_EQ(limits[0].committed->load(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(limits[0].charge(1, 100'000));
}

TEST_F(PlanRecord, ASessionsRunningTrialNamesItsServicesTrialKey) {
  auto trial = std::make_shared<const ladder_alloc::SourceTrial>(ladder_alloc::SourceTrial{{4, 5, 6}, 900'000, {}});
  const auto revision = plan().revision;
  table->update_source_plan(1, [&trial](LadderPlan& p) {
    std::vector<ServiceIdentity> list{session(10), session(11)};
    list[1].trial = trial;
    p.services = std::make_shared<const std::vector<ServiceIdentity>>(std::move(list));
  });
  const source_plan::SourcePlan keyed = plan();
  EXPECT_EQ(keyed.revision, revision + 1);
  EXPECT_FALSE((*keyed.services)[0].trial_key.has_value());
  EXPECT_EQ((*keyed.services)[1].trial_key, (source_plan::TrialKey{4, 5, 6}));

  // Another record of the same trial names the same service: no revision.
  auto again = std::make_shared<const ladder_alloc::SourceTrial>(*trial);
  table->update_source_plan(1, [&again](LadderPlan& p) {
    std::vector<ServiceIdentity> list(p.services->begin(), p.services->end());
    list[1].trial = again;
    p.services = std::make_shared<const std::vector<ServiceIdentity>>(std::move(list));
  });
  EXPECT_EQ(plan().revision, keyed.revision);
}

// The allocator's capacity and trial records reach the record's services as
// the same shared objects, and the trial names the trial key.
TEST_F(PlanRecord, ASessionsCapacityAndTrialAreTheServicesOwn) {
  auto capacity = std::make_shared<const ladder_alloc::PayloadCapacity>(ladder_alloc::PayloadCapacity{
      kAt, kAt + 1s, {4, 5, 6}, 1, 900'000, {}, {}, {ladder_alloc::CapacityOwner{5, false}}});
  auto trial = std::make_shared<const ladder_alloc::SourceTrial>(ladder_alloc::SourceTrial{{4, 5, 6}, 900'000, {}});
  struct Case {
    const char* what;
    std::shared_ptr<const ladder_alloc::PayloadCapacity> capacity;
    std::shared_ptr<const ladder_alloc::SourceTrial> trial;
    std::optional<source_plan::TrialKey> key;
  };
  const Case cases[] = {{"neither", nullptr, nullptr, std::nullopt},
                        {"capacity only", capacity, nullptr, std::nullopt},
                        {"trial only", nullptr, trial, source_plan::TrialKey{4, 5, 6}},
                        {"both", capacity, trial, source_plan::TrialKey{4, 5, 6}}};
  for (const Case& c : cases) {
    LadderPlan terms;
    std::vector<ServiceIdentity> list{session(10)};
    list[0].capacity = c.capacity;
    list[0].trial = c.trial;
    terms.services = std::make_shared<const std::vector<ServiceIdentity>>(std::move(list));
    const auto services = terms.plan_services();
    ASSERT_TRUE(services) << c.what;
    const source_plan::ServiceIdentity& s = services->at(0);
    EXPECT_EQ(s.capacity, c.capacity) << c.what;
    EXPECT_EQ(s.trial, c.trial) << c.what;
    EXPECT_EQ(s.trial_key, c.key) << c.what;
  }
}

// The revision follows the record's own equality: a capacity by identity, a
// trial by its identity values, 32-bit values and instants alone.
TEST_F(PlanRecord, ACapacityOrTrialRaisesTheRevisionExactlyWhenTheRecordDiffers) {
  using ladder_alloc::PayloadCapacity;
  using ladder_alloc::SourceTrial;
  auto live = std::make_shared<std::atomic<bool>>(true);
  const auto make_trial = [&live](auto edit) {
    SourceTrial t{{4, 5, 6}, 900'000, {}};
    t.fourth_identity = 7;
    t.start = kAt;
    t.end = kAt + 1s;
    t.third = kAt + 2s;
    t.live = live;
    t.values = {1, 2, 3, 4};
    edit(t);
    return std::make_shared<const SourceTrial>(std::move(t));
  };
  const auto same = [](SourceTrial&) {};
  const auto cap = std::make_shared<const PayloadCapacity>(PayloadCapacity{kAt, kAt + 1s, {4, 5, 6}, 1, 900'000, {}});
  struct Step {
    const char* what;
    std::shared_ptr<const PayloadCapacity> capacity;
    std::shared_ptr<const SourceTrial> trial;
    bool raises;
  };
  auto other_live = std::make_shared<std::atomic<bool>>(false);
  const Step steps[] = {
      {"a capacity appears", cap, nullptr, true},
      {"the same capacity again", cap, nullptr, false},
      {"an equal capacity, another object", std::make_shared<const PayloadCapacity>(*cap), nullptr, true},
      {"a trial starts", cap, make_trial(same), true},
      {"an equal trial, another object", cap, make_trial(same), false},
      {"another live flag and guard only", cap, make_trial([&other_live](SourceTrial& t) {
         t.live = other_live;
         t.guard = std::make_shared<const std::function<bool()>>([] { return false; });
         t.geometry = std::make_shared<const ladder_alloc::SourceGeometry>();
       }),
       false},
      {"another rate only", cap, make_trial([](SourceTrial& t) { t.rate_bps = 1; }), false},
      {"another end", cap, make_trial([](SourceTrial& t) { t.end = kAt + 3s; }), true},
      {"another fourth identity", cap, make_trial([](SourceTrial& t) {
         t.end = kAt + 3s;
         t.fourth_identity = 8;
       }),
       true},
      {"another value", cap, make_trial([](SourceTrial& t) {
         t.end = kAt + 3s;
         t.fourth_identity = 8;
         t.values[3] = 9;
       }),
       true},
      {"the trial ends", cap, nullptr, true},
      {"the capacity goes", nullptr, nullptr, true},
  };
  for (const Step& step : steps) {
    const auto before = plan().revision;
    table->update_source_plan(1, [&step](LadderPlan& p) {
      std::vector<ServiceIdentity> list(p.services->begin(), p.services->end());
      list[1].capacity = step.capacity;
      list[1].trial = step.trial;
      p.services = std::make_shared<const std::vector<ServiceIdentity>>(std::move(list));
    });
    const source_plan::SourcePlan after = plan();
    EXPECT_EQ(after.revision, before + (step.raises ? 1 : 0)) << step.what;
    EXPECT_EQ((*after.services)[1].capacity, step.capacity) << step.what;
  }
}

// Content on a session running a data-channel trial records the record's
// own episode: its window ends with the trial, the trial is the episode, and
// the trial's payload is the allowance and the bitrate; one revision.
TEST_F(PlanRecord, ContentOnARunningTrialRecordsTheRecordsEpisode) {
  auto live = std::make_shared<std::atomic<bool>>(true);
  ladder_alloc::SourceTrial running{{4, 5, 6}, 900'000, {}};
  running.start = kAt - 1s;
  running.end = kAt + 2s;
  running.live = live;
  running.geometry = std::make_shared<const ladder_alloc::SourceGeometry>(
      ladder_alloc::SourceGeometry{5, false, nullptr, {1, 2}, {8, 9}});
  running.values = {8, 9, 0, 0};
  const auto trial = std::make_shared<const ladder_alloc::SourceTrial>(running);
  table->update_source_plan(1, [&trial](LadderPlan& p) {
    std::vector<ServiceIdentity> list(p.services->begin(), p.services->end());
    list[1].has_dc_service = true;
    list[1].trial = trial;
    list[1].trial_share = 700'000;
    p.services = std::make_shared<const std::vector<ServiceIdentity>>(std::move(list));
    p.dc_ceiling_bps = 3'000'000;
  });
  const auto revision = plan().revision;

  EXPECT_TRUE(table->note_source_content(1, 5, kAt, false));
  const source_plan::SourcePlan recorded = plan();
  EXPECT_EQ(recorded.revision, revision + 1);
  EXPECT_EQ(recorded.marker, (source_plan::Marker{kAt, kAt + 2s}));
  ASSERT_TRUE(recorded.dc_episodes);
  ASSERT_EQ(recorded.dc_episodes->size(), 1u);
  EXPECT_EQ(recorded.dc_episodes->at(0).trial, trial);
  EXPECT_EQ(recorded.dc_allowance_bps, 700'000u);
  EXPECT_EQ(recorded.targets.base_bitrate_bps, 700'000u);
  EXPECT_EQ(recorded.targets.second_bps, 0u);
  EXPECT_EQ(recorded.dc_content_fresh, false);
  EXPECT_EQ(recorded.base_for_admission(kAt + 1s), 700'000u);
  EXPECT_EQ(recorded.base_for_admission(kAt + 2s), 0u) << "the window has ended";

  // Inside the window more content records nothing new.
  EXPECT_FALSE(table->note_source_content(1, 5, kAt + 1s, false));
  EXPECT_EQ(plan().revision, recorded.revision);
  // The trial's owner gone, the episode admits nothing.
  live.reset();
  EXPECT_EQ(plan().base_for_admission(kAt + 1s), 0u);

  // Once the window has passed, content on the next trial records the next
  // episode.
  auto next_live = std::make_shared<std::atomic<bool>>(true);
  running.start = kAt + 2s;
  running.end = kAt + 4s;
  running.live = next_live;
  const auto next = std::make_shared<const ladder_alloc::SourceTrial>(running);
  table->update_source_plan(1, [&next](LadderPlan& p) {
    std::vector<ServiceIdentity> list(p.services->begin(), p.services->end());
    list[1].trial = next;
    p.services = std::make_shared<const std::vector<ServiceIdentity>>(std::move(list));
  });
  const auto before = plan().revision;
  EXPECT_TRUE(table->note_source_content(1, 5, kAt + 2s, false));
  EXPECT_EQ(plan().revision, before + 1);
  EXPECT_EQ(plan().marker, (source_plan::Marker{kAt + 2s, kAt + 4s}));
  EXPECT_EQ(plan().dc_episodes->at(0).trial, next);
  EXPECT_EQ(plan().base_for_admission(kAt + 3s), 700'000u);
}

// A charge may land while the ladder retires the unused grant. Either the
// charge came first and the grant stays with its limits open, or the seal
// came first and the charge never lands; never a retired grant with bytes
// committed under an unsealed limit.
TEST_F(PlanRecord, AChargeRacingTheRetirementOfAnUnusedGrantNeverLandsUnderARetiredGrant) {
  constexpr int kRounds = 400;
  int retired_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Many sessions: the grant's entries are retired one by one.
    make_table(32);
    auto limits = limit_until(kAt + 100ms);
    limits.push_back(limit_until(kAt + 100ms)[0]);
    ASSERT_TRUE(grant(limits));
    const RecoveryLimit& target = limits[static_cast<std::size_t>(round % 2)];
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<int> landed{0};
    std::thread charger([&] {
      ready.store(true, std::memory_order_release);
      while (!go.load(std::memory_order_acquire)) {
      }
      // Start at a different point of the retirement each round.
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < (round * 7) % 400) {
      }
      while (!done.load(std::memory_order_acquire)) {
        if (target.charge(1, 100'000)) {
          landed.fetch_add(1);
          return;
        }
      }
    });
    while (!ready.load(std::memory_order_acquire)) {
    }
    go.store(true, std::memory_order_release);
    const bool retired = table->retire_unused_expired_native_grant(1, 5, kAt + 100ms);
    done.store(true, std::memory_order_release);
    charger.join();
    if (retired) {
      ++retired_rounds;
      EXPECT_EQ(landed.load(), 0) << "round " << round;
      EXPECT_EQ(limits[0].committed->load(), RecoveryLimit::kSealed) << "round " << round;
      EXPECT_EQ(limits[1].committed->load(), RecoveryLimit::kSealed) << "round " << round;
      EXPECT_FALSE(plan().native_revalidation.has_value());
    } else {
      EXPECT_EQ(landed.load(), 1) << "round " << round;
      EXPECT_EQ(limits[0].committed->load() + limits[1].committed->load(), 1u) << "round " << round;
      EXPECT_TRUE(plan().native_revalidation.has_value());
    }
    if (::testing::Test::HasFailure()) break;
  }
  // Not a bound that could flake: only that the race was run both ways.
  RecordProperty("retired_rounds", retired_rounds);
}

TEST_F(PlanRecord, ARetirementStoppedByACommittedLimitLeavesTheOtherLimitsOpen) {
  auto limits = limit_until(kAt + 100ms);
  limits.push_back(limit_until(kAt + 100ms)[0]);
  ASSERT_TRUE(grant(limits));
  ASSERT_TRUE(limits[1].charge(10, 100'000));
  EXPECT_FALSE(table->retire_unused_expired_native_grant(1, 5, kAt + 100ms));
  EXPECT_TRUE(plan().native_revalidation.has_value());
  EXPECT_EQ(limits[0].committed->load(), 0u);
  EXPECT_TRUE(limits[0].charge(1, 100'000));
}

}  // namespace
}  // namespace tavric_host::chain_ladder
