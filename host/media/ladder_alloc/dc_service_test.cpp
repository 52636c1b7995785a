/*
 * Drives one session's data-channel service through observe_dc_service and reads the outcome back
 * from the registry: the stored phase, the session summary and the plan ceiling. DcSession gives
 * each test its own registry and allocator, so revisions and phases do not carry over. Time enters
 * only as arguments, which lets a test step through a hold of seconds without waiting. Steps
 * inside a test build on each other, because each observation is judged against the state the
 * previous one stored.
 */
#include "host/media/ladder_alloc/dc_service.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"

namespace tavric_host::ladder_alloc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kDcNow = 80'000'000;
constexpr Instant kT{seconds(100)};
const DcServiceIds kIds{1, 2, 3};
const DcServiceRecord kRecord{true, kIds};

// The window lasts one second from start. Tests vary only the start and the generation, so a
// changed summary can be put down to one of those two.
std::shared_ptr<const PayloadCapacity> capacity(Instant start, std::uint64_t generation = 1) {
  return std::make_shared<const PayloadCapacity>(
      PayloadCapacity{start, start + seconds(1), kIds, generation, 2'400'000, {}});
}

// The first counter is weighed against a limit of 10, and the hold is two seconds. Fields not set
// here keep the defaults of DcSourcePlan.
DcSourcePlan plan(std::uint64_t counted, DcServiceIds ids = kIds) {
  DcSourcePlan p;
  p.kind = 1;
  p.ids = ids;
  p.counters[0] = counted;
  p.limit = 10;
  p.hold = seconds(2);
  return p;
}

struct DcSession {
  AllocRegistry registry;
  SessionAllocator allocator{registry, kDcNow};
  DcSession() {
    allocator.publish_inner_with_intent(2'000'000, {{0, 1}}, 0, 3'000'000, false, false, true, kDcNow, 0, std::nullopt);
  }
  // Dereferences dc_service unchecked, so call it only after a capacity has been accepted. The
  // lambda returns by value, so the caller gets a copy that later observations do not change.
  DcServiceState state() {
    return registry.with_session(allocator.id(), false, 0, [](StoredSession* s) { return *s->dc_service; });
  }
  NetworkSummary summary() {
    return registry.with_session(allocator.id(), false, 0, [](StoredSession* s) { return *s->summary; });
  }
};

TEST(DcService, FirstCapacityCreatesTheService) {
  DcSession d;
  // Without a capacity there is nothing to create the service from, and the call reports no
  // change.
  EXPECT_FALSE(d.allocator.observe_dc_service(nullptr, kRecord, plan(0), false, nullptr, kT));
  EXPECT_TRUE(d.allocator.observe_dc_service(capacity(kT), kRecord, plan(0), false, nullptr, kT));
  EXPECT_EQ(d.state().phase, 0);
  // Still revision 1, so the refused call with the null capacity used none up.
  EXPECT_EQ(d.summary().revision, 1u);
  EXPECT_EQ(d.summary().epoch, 3u);
  EXPECT_EQ(d.summary().payload_bps, 2'400'000u);
  // A session with a data-channel service takes no network grant.
  EXPECT_FALSE(d.allocator.publish_network_allocation(
      {kT, kT + milliseconds(250), 1, 1, 5'000'000}, {},
      {*network::VideoProjection::make(std::nullopt, 0, 1, 1, 1), std::nullopt}));
}

TEST(DcService, OnlyALaterDifferentCapacityReplaces) {
  struct Case {
    const char* what;
    Instant start;
    std::uint64_t generation;
    bool replaces;
  };
  // A replacement needs both a strictly later start and a different generation. The first two rows
  // bring a new generation but fail on the start, the third starts later but repeats generation 1,
  // and only the last meets both.
  const Case cases[] = {{"earlier", kT - seconds(1), 2, false},
                        {"same start", kT, 2, false},
                        {"later, same generation", kT + seconds(1), 1, false},
                        {"later, new generation", kT + seconds(1), 2, true}};
  for (const Case& c : cases) {
    // A fresh session per row makes the first capacity revision 1 again, so 2 can only mean that
    // the second one replaced it.
    DcSession d;
    d.allocator.observe_dc_service(capacity(kT), kRecord, plan(0), false, nullptr, kT);
    d.allocator.observe_dc_service(capacity(c.start, c.generation), kRecord, plan(0), false, nullptr, kT);
    EXPECT_EQ(d.summary().revision, c.replaces ? 2u : 1u) << c.what;
  }
}

// One session walks through phases 0, 3, 1, 0 and 2 in that order, so steps cannot be moved or
// dropped on their own. The same capacity object is passed throughout, which keeps replacement out
// of the picture.
TEST(DcService, PhaseMachine) {
  DcSession d;
  const auto cap = capacity(kT);
  d.allocator.observe_dc_service(cap, kRecord, plan(0), false, nullptr, kT);
  // A plan for another service: phase 3, hold cleared, identity changed.
  EXPECT_TRUE(d.allocator.observe_dc_service(cap, kRecord, plan(0, {9, 9, 9}), false, nullptr, kT));
  EXPECT_EQ(d.state().phase, 3);
  EXPECT_FALSE(d.state().hold.has_value());
  // Below the limit phase 3 holds.
  d.allocator.observe_dc_service(cap, kRecord, plan(5), false, nullptr, kT);
  EXPECT_EQ(d.state().phase, 3);
  // Reaching the limit: phase 1 and the trial instant set, not moved later.
  EXPECT_TRUE(d.allocator.observe_dc_service(cap, kRecord, plan(10), false, nullptr, kT + seconds(1)));
  EXPECT_EQ(d.state().phase, 1);
  EXPECT_EQ(d.state().trial_instant, kT + seconds(1));
  // A count of 12 one second later is still at or over the limit of 10, and the trial instant
  // stays at the moment the limit was first reached.
  d.allocator.observe_dc_service(cap, kRecord, plan(12), false, nullptr, kT + seconds(2));
  EXPECT_EQ(d.state().trial_instant, kT + seconds(1));
  // Below the limit again: kept within 2 s when lenient, dropped after.
  d.allocator.observe_dc_service(cap, kRecord, plan(1), true, nullptr, kT + seconds(3));
  EXPECT_EQ(d.state().phase, 1);
  d.allocator.observe_dc_service(cap, kRecord, plan(1), true, nullptr, kT + seconds(4));
  EXPECT_EQ(d.state().phase, 0);
  EXPECT_FALSE(d.state().trial_instant.has_value());
  // A second start that has run for the hold: phase 2.
  DcSourcePlan held = plan(0);
  // Started at kT + 4 s and observed at kT + 6 s, it has run for exactly the 2 s hold, so reaching
  // the hold is enough and exceeding it is not required. The counter stays at 0, so the limit
  // plays no part in this step.
  held.second_start = kT + seconds(4);
  d.allocator.observe_dc_service(cap, kRecord, held, false, nullptr, kT + seconds(6));
  EXPECT_EQ(d.state().phase, 2);
}

TEST(DcService, TrialShareOfTheCeiling) {
  DcSession d;
  const auto cap = capacity(kT);
  // The callable supplies the ratio: 3,000,000 * 1/2 gives the trial share of 1,500,000 expected
  // below. The network share comes from the capacity and stays at 2,400,000.
  auto trial = std::make_shared<const SourceTrial>(SourceTrial{kIds, 3'000'000, [] {
                                                                 return std::optional<RateRatio>(RateRatio{1, 2});
                                                               }});
  d.allocator.observe_dc_service(cap, kRecord, plan(0), false, trial, kT);
  const auto plan_ceiling = d.registry.plan_ceiling(0, kDcNow, kT);
  ASSERT_TRUE(plan_ceiling.has_value());
  EXPECT_EQ(plan_ceiling->services->at(0).trial_share, 1'500'000u);
  EXPECT_EQ(plan_ceiling->services->at(0).network_share, 2'400'000u);
  // A trial of another service is not kept.
  auto foreign = std::make_shared<const SourceTrial>(SourceTrial{{7, 7, 7}, 3'000'000, {}});
  d.allocator.observe_dc_service(cap, kRecord, plan(0), false, foreign, kT);
  // No share at all, rather than the earlier 1,500,000: observing a foreign trial also drops the
  // matching one stored before it.
  EXPECT_FALSE(d.registry.plan_ceiling(0, kDcNow, kT)->services->at(0).trial_share.has_value());
}

// What the plan checks a source against travels with the records: the
// service identity holds the very capacity and trial the session reported.
TEST(DcService, TheServiceIdentityHoldsTheReportedCapacityAndTrialRecords) {
  DcSession d;
  auto live = std::make_shared<std::atomic<bool>>(true);
  // capacity() hands out a pointer to const, so the test copies the record to fill in guards and
  // owners before sharing it.
  auto cap = std::make_shared<PayloadCapacity>(*capacity(kT));
  cap->guards.push_back(std::make_shared<const std::function<bool()>>([] { return true; }));
  cap->owners = {{5, false}, {std::nullopt, true}};
  auto geometry = std::make_shared<const SourceGeometry>(SourceGeometry{5, false, nullptr, {1, 2}, {8, 9}});
  auto trial = std::make_shared<SourceTrial>(SourceTrial{kIds, 3'000'000, {}});
  trial->fourth_identity = 4;
  trial->start = kT;
  trial->end = kT + seconds(1);
  trial->live = live;
  trial->geometry = geometry;
  trial->values = {8, 9, 0, 0};
  // Converting to a pointer to const keeps the same object. The comparisons below are therefore
  // between pointers, and an equal copy of either record would fail them.
  const std::shared_ptr<const PayloadCapacity> shared_cap = cap;
  const std::shared_ptr<const SourceTrial> shared_trial = trial;
  ASSERT_TRUE(d.allocator.observe_dc_service(shared_cap, kRecord, plan(0), false, shared_trial, kT));
  const auto services = d.registry.plan_ceiling(0, kDcNow, kT)->services;
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ(services->at(0).capacity, shared_cap);
  EXPECT_EQ(services->at(0).trial, shared_trial);
  // The first three numbers are the ids in kIds and the last is fourth_identity.
  EXPECT_EQ(services->at(0).trial->identity(), (std::array<std::uint64_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(services->at(0).trial->geometry, geometry);
}

}  // namespace
}  // namespace tavric_host::ladder_alloc
