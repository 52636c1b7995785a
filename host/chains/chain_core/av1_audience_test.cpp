#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "host/chains/chain_core/av1_reservations.h"
#include "host/chains/chain_core/owned_chain.h"
#include "host/chains/chain_core/testing/fake_av1_reservations.h"
#include "host/chains/chain_core/testing/recording_facts.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"

namespace tavric_host::chain_core {
namespace {

using Kind = Subscription::Kind;

struct Av1Audience : ::testing::Test {
  void SetUp() override {
    policy->av1_startup_reservation = 77;
    reservations->add(77);
    reservations->add(88);
  }
  void TearDown() override {
    spawner->release_all();
    for (auto& c : runs) {
      c->request_stop();
      (void)c->join_within(std::chrono::hours(1));
      c->retire();
    }
  }
  std::shared_ptr<OwnedChain> start(std::uint32_t sid, std::optional<NativeStartup> startup,
                                    std::shared_ptr<Av1Reservations> given) {
    auto made = construct(sid, SourceSel::display(1), 1'000'000, 0, std::move(startup),
                          std::make_shared<testing::RecordingFacts>(), nullptr, spawner, clock, std::move(given),
                          native_policy::Policy(policy));
    EXPECT_TRUE(made.has_value());
    if (!made) return nullptr;
    runs.push_back(*made);
    return *made;
  }
  std::shared_ptr<OwnedChain> start(std::uint32_t sid, std::optional<NativeStartup> startup) {
    return start(sid, std::move(startup), reservations);
  }
  NativeStartup av1_startup() {
    NativeStartup s;
    s.startup.reservation = 77;
    s.lease = lease;
    return s;
  }
  Kind subscribe(const std::shared_ptr<OwnedChain>& run, bool exclusive, std::uint64_t reservation = 0) {
    return run->subscribe_base_inner(exclusive, reservation, CursorRequest{}).kind;
  }

  std::shared_ptr<chain_spawn::testing::FakeSpawner> spawner = std::make_shared<chain_spawn::testing::FakeSpawner>();
  std::shared_ptr<native_policy::testing::FakeNativePolicy> policy =
      std::make_shared<native_policy::testing::FakeNativePolicy>();
  std::shared_ptr<testing::FakeAv1Reservations> reservations = std::make_shared<testing::FakeAv1Reservations>();
  std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
  tavric_host_control::command::NativeStartupLease lease;
  std::vector<std::shared_ptr<OwnedChain>> runs;
};

TEST_F(Av1Audience, OnlyThePrimarysOwnStartupReservationTakesTheAudienceAndShutsOthersOut) {
  auto primary = start(0, av1_startup());
  auto other = start(150, av1_startup());
  EXPECT_EQ(primary->av1_startup_reservation(), std::optional<std::uint64_t>(77));
  EXPECT_EQ(other->av1_startup_reservation(), std::nullopt);  // kept for the primary only

  EXPECT_EQ(subscribe(other, true, 77), Kind::Refused);
  EXPECT_EQ(subscribe(primary, true, 88), Kind::Refused);  // not the start-up's reservation
  EXPECT_EQ(subscribe(primary, true, 77), Kind::Fresh);
  EXPECT_TRUE(primary->av1_exclusive());
  EXPECT_FALSE(other->av1_exclusive());
  EXPECT_EQ(subscribe(primary, false), Kind::Refused);  // ordinary lanes are shut out
  EXPECT_EQ(subscribe(other, false), Kind::Fresh);
  EXPECT_EQ(subscribe(primary, true, 77), Kind::Fresh);  // the owner's second lane
  EXPECT_EQ(reservations->bound(), (std::vector<std::uint64_t>{77, 77}));

  lease.release();  // the actor replaced the start-up
  EXPECT_EQ(subscribe(primary, true, 77), Kind::Refused);

  // Stopping unbinds the audience but keeps the owner while it exists ...
  primary->request_stop();
  EXPECT_EQ(reservations->unbound(), (std::vector<std::uint64_t>{77}));
  EXPECT_TRUE(primary->av1_exclusive());
  EXPECT_EQ(subscribe(primary, false), Kind::Refused);
  // ... and forgets it once the reservation is gone.
  reservations->remove(77);
  EXPECT_FALSE(primary->av1_exclusive());
  EXPECT_EQ(subscribe(primary, false), Kind::Fresh);
}

TEST_F(Av1Audience, AnExclusionHoldsThePrimaryOnly) {
  auto primary = start(0, std::nullopt);
  auto other = start(151, std::nullopt);
  EXPECT_EQ(subscribe(primary, true, 77), Kind::Refused);  // not started for an AV1 start-up
  reservations->set_exclusion(true);
  EXPECT_TRUE(primary->av1_exclusive());
  EXPECT_FALSE(other->av1_exclusive());
  EXPECT_EQ(subscribe(primary, false), Kind::Refused);
  EXPECT_EQ(subscribe(other, false), Kind::Fresh);
  reservations->set_exclusion(false);
  EXPECT_EQ(subscribe(primary, false), Kind::Fresh);
}

TEST_F(Av1Audience, ARunGivenNoReservationsHasNoExclusiveAudience) {
  // Another run's reservations would exclude and admit: this one never asks them.
  reservations->set_exclusion(true);
  auto primary = start(0, av1_startup(), nullptr);
  EXPECT_FALSE(primary->av1_exclusive());
  EXPECT_EQ(subscribe(primary, true, 77), Kind::Refused);
  EXPECT_EQ(subscribe(primary, false), Kind::Fresh);
  EXPECT_TRUE(reservations->bound().empty());
}

// A native start-up reaches the primary's producer as its construction seed
// (the viewer's pre-attach key is encoded from it), except the exclusive AV1
// audience's, which the chain keeps; a secondary stream never takes one.
using ProducerSeed = Av1Audience;

TEST_F(ProducerSeed, OnlyThePrimarysNonAv1StartupIsHandedToItsProducer) {
  struct Case {
    const char* name;
    std::uint32_t sid;
    std::optional<std::uint64_t> reservation;  // none: no start-up
    std::optional<std::uint64_t> seeded;       // the seed's reservation, none without one
  };
  const Case cases[] = {
      {"primary, H.264 viewer", 0, 55, 55},
      {"primary, AV1 audience", 0, 77, std::nullopt},
      {"secondary stream", 152, 55, std::nullopt},
      {"primary, no native viewer", 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<NativeStartup> startup;
    if (c.reservation) {
      startup = av1_startup();
      startup->startup.reservation = *c.reservation;
      startup->startup.initial_bps = 1'500'000;
    }
    const std::size_t before = spawner->starts().size();
    auto run = start(c.sid, std::move(startup));
    ASSERT_TRUE(run);
    const auto starts = spawner->starts();
    ASSERT_EQ(starts.size(), before + 1);
    const auto& seed = starts.back().seed;
    ASSERT_EQ(seed != nullptr, c.seeded.has_value());
    if (!seed) continue;
    EXPECT_EQ(seed->startup.reservation, *c.seeded);
    EXPECT_EQ(seed->startup.initial_bps, 1'500'000u);
    EXPECT_TRUE(seed->lease.same_as(lease));  // the Actor's flag, so a replaced start-up retires the seed
    EXPECT_EQ(run->av1_startup_reservation(), std::nullopt);
  }
}

}  // namespace
}  // namespace tavric_host::chain_core
