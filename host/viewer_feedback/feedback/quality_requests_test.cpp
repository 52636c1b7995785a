// The viewer's quality requests on the book: which chain an eco cap lands on
// (unbound and under an actor's claim, with the retry the link tick runs),
// the generation a quality instruction is issued under, and the chroma
// switch spoiling a capacity book that counts chroma frames.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/media/ladder_alloc/split.h"
#include "host/media/ladder_alloc/testing/fake_policy.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"

namespace tavric_host::feedback {
namespace {

using BoolSwitch = platform::env::Switch<bool>;

// Chains 0, 2 and 5 with ladders, handed to each hub; controller 3.
class EcoRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    table = chain_ladder::ChainLadderTable::make(registry, std::make_shared<chain_ladder::testing::FakePorts>(), gen);
    for (const std::uint32_t sid : {0u, 2u, 5u}) table->ensure(sid, 20'000'000, 4'000'000);
  }
  void TearDown() override { registry.focus_request().set_requested_focus_owned(std::nullopt, generation.load(), gen); }
  std::shared_ptr<SessionFeedback> hub_with(const std::vector<std::uint32_t>& sids) {
    auto hub = SessionFeedback::create(chain_ladder::ChainLadders(table), gen);
    hub->enter_supervised();
    for (const std::uint32_t sid : sids) hub->publish_lane(sid, 1);
    return hub;
  }
  std::vector<std::uint32_t> caps() {
    return {table->effective_eco_cap(0), table->effective_eco_cap(2), table->effective_eco_cap(5)};
  }

  std::atomic<std::uint64_t> generation{3};
  const ladder_alloc::ControllerGen gen{[this] { return generation.load(); }};
  ladder_alloc::AllocRegistry registry;
  std::shared_ptr<chain_ladder::ChainLadderTable> table;
};

TEST_F(EcoRequest, UnboundLandsOnTheFocusWhenLiveElseTheSmallestStream) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> lanes;
    std::optional<std::uint32_t> focus;
    bool accepted;
    std::vector<std::uint32_t> caps;  // chains 0, 2, 5
  };
  const Case cases[] = {
      {"focus is a live lane", {0, 2, 5}, 2, true, {0, 20, 0}},
      {"focus is not a lane", {2, 5}, 7, true, {0, 20, 0}},
      {"no focus", {5, 2}, std::nullopt, true, {0, 20, 0}},
      {"no live lane", {}, 2, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SetUp();
    registry.focus_request().set_requested_focus_owned(c.focus, generation.load(), gen);
    const auto hub = hub_with(c.lanes);
    EXPECT_EQ(hub->quality_requests().request_eco_fps_cap(20), c.accepted) << c.what;
    EXPECT_EQ(caps(), c.caps) << c.what;
    TearDown();
  }
}

TEST_F(EcoRequest, UnboundCapFollowsTheControllerItWasAskedUnder) {
  const auto hub = hub_with({0});
  ASSERT_TRUE(hub->quality_requests().request_eco_fps_cap(1));  // clamped up to the 5 fps floor
  EXPECT_EQ(table->effective_eco_cap(0), 5u);
  generation = 4;
  EXPECT_EQ(table->effective_eco_cap(0), 0u) << "another controller took over";
}

TEST_F(EcoRequest, UnderAClaimTheCapWaitsUntilTheClaimAdmitsTheChain) {
  const auto hub = hub_with({0, 2});
  auto policy = std::make_shared<ladder_alloc::testing::FakePolicyState>();
  auto claim = std::make_shared<ladder_alloc::testing::FakeClaim>();
  claim->focus_sid = 2;
  policy->claim_ref = claim;
  ASSERT_TRUE(hub->quality_requests().attach_policy(policy));

  // Accepted but not yet applied: the claim has no lane for stream 2.
  EXPECT_TRUE(hub->quality_requests().request_eco_fps_cap(24));
  EXPECT_EQ(caps(), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_FALSE(hub->quality_requests().apply_pending_eco_fps_cap());

  claim->lanes = {{2, 1}};
  EXPECT_TRUE(hub->quality_requests().apply_pending_eco_fps_cap());
  EXPECT_EQ(caps(), (std::vector<std::uint32_t>{0, 24, 0}));
  EXPECT_FALSE(hub->quality_requests().apply_pending_eco_fps_cap()) << "applied once, then the slot is empty";

  // A claim that stops being current drops what it kept.
  claim->lanes.clear();
  EXPECT_TRUE(hub->quality_requests().request_eco_fps_cap(30));
  claim->current_flag = false;
  EXPECT_FALSE(hub->quality_requests().apply_pending_eco_fps_cap());
  claim->current_flag = true;
  claim->lanes = {{2, 1}};
  EXPECT_FALSE(hub->quality_requests().apply_pending_eco_fps_cap()) << "the request was dropped with its claim";

  policy->claim_ref = nullptr;
  EXPECT_FALSE(hub->quality_requests().request_eco_fps_cap(30)) << "no claim: nothing to own the cap";
}

TEST(QualityIssued, RecordsTheGenerationItWasIssuedUnder) {
  std::atomic<std::uint64_t> generation{7};
  const auto hub =
      SessionFeedback::create({}, ladder_alloc::ControllerGen([&generation] { return generation.load(); }));
  EXPECT_FALSE(hub->quality_requests().is_owned()) << "nothing issued yet";

  struct Case {
    std::optional<std::uint64_t> owner;
    std::uint64_t controller;
    std::optional<std::uint64_t> issued;
    bool owned;
  };
  const Case cases[] = {
      {std::nullopt, 7, 7, true},  // no owner generation: the controller's
      {9, 9, 9, true},
      {9, 10, 9, false},  // the native output names an older controller
  };
  for (const Case& c : cases) {
    generation = c.controller;
    EXPECT_EQ(hub->quality_requests().note_issued_with([&c] { return c.owner; }), c.issued);
    EXPECT_EQ(hub->quality_requests().is_owned(), c.owned) << c.controller;
  }

  auto policy = std::make_shared<ladder_alloc::testing::FakePolicyState>();
  auto claim = std::make_shared<ladder_alloc::testing::FakeClaim>();
  policy->claim_ref = claim;
  ASSERT_TRUE(hub->quality_requests().attach_policy(policy));
  EXPECT_EQ(hub->quality_requests().note_issued_with([] { return std::optional<std::uint64_t>(9); }), std::nullopt);
  EXPECT_TRUE(hub->quality_requests().is_owned());
  claim->current_flag = false;
  EXPECT_FALSE(hub->quality_requests().is_owned());
}

TEST(ChromaControl, ASwitchSpoilsACapacityBookThatCountsChroma) {
  BoolSwitch::ScopedOverride tracking(CAPACITY_SWITCHES.mixed_chroma, true);
  struct Case {
    const char* what;
    bool receipts;
    bool initial;
    bool on;
    bool spoiled;
  };
  const Case cases[] = {
      {"switched on with chroma receipts", true, false, true, true},
      {"switched off with chroma receipts", true, true, false, true},
      {"unchanged", true, true, true, false},
      {"no chroma receipts", false, false, true, false},
  };
  for (const Case& c : cases) {
    const auto hub = SessionFeedback::create();
    hub->probe_topology().set_dc_probe_capable(true);
    hub->probe_topology().set_mixed_chroma_receipts(c.receipts);
    hub->with_capacity_book([](auto& book) { book = dc_capacity::DcCapacityBook::create({0, 0, 1}, 1, 1'000'000); });
    std::atomic<bool> flag{c.initial};
    hub->probe_topology().set_chroma_control(flag, c.on);
    EXPECT_EQ(flag.load(), c.on) << c.what;
    EXPECT_EQ(hub->with_capacity_book([](auto& book) { return book->invalidated(); }), c.spoiled) << c.what;
  }
}

// The allocator ids with a row in `registry` now (ids are the registry's own).
std::vector<std::uint64_t> rows(const ladder_alloc::AllocRegistry& registry, std::uint64_t now_us) {
  std::vector<std::uint64_t> ids;
  for (const auto& row : registry.snapshot(now_us)) ids.push_back(row.id);
  return ids;
}

// A session publishes into the registry its ladders read and hand on (the
// host's), so the chains' ceilings see it; a session handed no registry
// allocates into one of its own, which no other session or chain reads.
TEST(SessionAllocations, ASessionPublishesIntoTheRegistryItsLaddersRead) {
  static constexpr std::uint64_t kNow = 50'000'000;
  const auto publish = [](const std::shared_ptr<SessionFeedback>& hub) {
    hub->quality_requests().allocator()->publish_inner_with_intent(3'000'000, {{0, 1}}, 0, 3'000'000, false, false,
                                                                   true, kNow, 0, std::nullopt);
  };
  const auto id = [](const std::shared_ptr<SessionFeedback>& hub) { return hub->quality_requests().allocator()->id(); };
  const auto host = std::make_shared<ladder_alloc::AllocRegistry>();
  auto table = chain_ladder::ChainLadderTable::make(host, std::make_shared<chain_ladder::testing::FakePorts>());
  table->ensure(0, 20'000'000, 4'000'000);
  const auto over_table = SessionFeedback::create(chain_ladder::ChainLadders(table));
  const auto over_registry = SessionFeedback::create(chain_ladder::ChainLadders(nullptr, host));
  const auto alone = SessionFeedback::create();
  const auto other_alone = SessionFeedback::create();
  for (const auto& hub : {over_table, over_registry, alone, other_alone}) publish(hub);

  EXPECT_EQ(over_table->quality_requests().allocations(), host);
  EXPECT_EQ(over_registry->quality_requests().allocations(), host);
  EXPECT_EQ(rows(*host, kNow), (std::vector<std::uint64_t>{id(over_table), id(over_registry)}));
  const auto& own = alone->quality_requests().allocations();
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, host);
  EXPECT_NE(own, other_alone->quality_requests().allocations());
  EXPECT_EQ(rows(*own, kNow), std::vector<std::uint64_t>{id(alone)}) << "no other session's row";
  // Both host sessions count in the chain's ceiling, and only they.
  const auto ceiling = host->ceiling_for(0, kNow);
  ASSERT_TRUE(ceiling.has_value());
  EXPECT_EQ(ceiling->sessions, 2u);
}

// A table made over a shared registry keeps it: the registry outlives its
// maker's pointer for as long as the table or a session handed it lives.
TEST(SessionAllocations, ATableKeepsTheSharedRegistryItReads) {
  auto host = std::make_shared<ladder_alloc::AllocRegistry>();
  const std::weak_ptr<ladder_alloc::AllocRegistry> watch = host;
  auto table =
      chain_ladder::ChainLadderTable::make(std::move(host), std::make_shared<chain_ladder::testing::FakePorts>());
  auto hub = SessionFeedback::create(chain_ladder::ChainLadders(table));
  table.reset();
  EXPECT_FALSE(watch.expired()) << "the session's ladders keep the table, and the table its registry";
  hub.reset();
  EXPECT_TRUE(watch.expired());
}

// A session reads the chroma offers of the host it is handed, where the
// host's chains make them; a session handed none reads offers of its own,
// which no chain of another host writes.
TEST(SessionAllocations, ASessionReadsTheChromaOffersOfItsHost) {
  const auto host = std::make_shared<adaptive::ChromaOfferRegistry>();
  const auto served = SessionFeedback::create({}, {}, nullptr, nullptr, nullptr, nullptr, nullptr, host);
  const auto alone = SessionFeedback::create();
  const std::uint64_t owner = host->begin_owner(1);  // as the host's chain's chroma worker does
  ASSERT_TRUE(host->note(1, owner, 640, 360, "hvc1.1.6.L93.B0"));
  EXPECT_EQ(served->context().chroma_offers, host);
  ASSERT_TRUE(served->context().chroma_offers->offer(1, 640, 360).has_value());
  ASSERT_NE(alone->context().chroma_offers, nullptr);
  EXPECT_FALSE(alone->context().chroma_offers->offer(1, 640, 360).has_value());
}

}  // namespace
}  // namespace tavric_host::feedback
