#include "host/viewer_feedback/link_tick/dc_source_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr std::uint64_t kSession = 7;
constexpr std::uint64_t kSource = 40;
constexpr std::uint64_t kSerial = 3;

using WalkLogs = platform::log::testing::ScopedCapture;

// One stream (sid 0, epoch 1) whose plan the test scripts; the live plan's
// pending instant is the book's, as the chain ladders keep it.
struct Plans final : DcSourcePlanBook {
  std::uint64_t session_identity() override { return kSession; }
  std::optional<DcPayloadCapacityView> payload_capacity() override { return capacity; }
  bool active_trial() override { return trial_running; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() override { return {{0, 1}}; }
  std::optional<DcSourcePlanView> source_plan(std::uint32_t) override {
    if (!source_plan_checked()) return std::nullopt;
    DcSourcePlanView view = *plan;
    if (view.recovery) view.recovery->pending = pending;
    return view;
  }
  bool lane_admitted(std::uint32_t, std::uint32_t) override { return admitted; }
  void stamp_pending(std::uint32_t, std::uint64_t source, std::uint64_t serial, rt::Instant now) override {
    if (source == kSource && serial == kSerial && !pending) pending = now;
  }
  std::optional<rt::Instant> take_pending(std::uint32_t, std::uint64_t, std::uint64_t) override {
    return std::exchange(pending, std::nullopt);
  }
  bool claim_window_present(std::uint32_t, std::uint64_t) override { return window_present; }
  bool retire_after_withheld(std::uint32_t, std::uint64_t, std::uint64_t) override {
    ++retired;
    return true;
  }
  std::uint8_t exhaust_source_claim(std::uint32_t, std::uint64_t, rt::Instant) override {
    ++exhausted;
    return outcome;
  }
  std::uint8_t exhaust_trial(std::uint32_t, std::uint64_t, std::uint64_t) override {
    ++exhausted;
    return outcome;
  }
  bool outbox_available() override { return outbox_from && rt::now() >= *outbox_from; }
  bool outbox_drained() override { return true; }
  bool announce_session_end(std::string_view notice) override {
    notices.emplace_back(notice);
    return true;
  }
  std::uint64_t wall_now_us() override {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(rt::now().time_since_epoch()).count();
    return 1'000'000'000 + static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rate_seconds(std::uint64_t, std::uint64_t) override {
    return rates;
  }
  std::vector<std::uint64_t> lane_inputs_us() override { return {wall_now_us() - 100'000}; }
  std::uint64_t latest_activity_us() override { return wall_now_us() - 500'000; }
  bool observe_dc_service(bool steady, rt::Instant) override {
    observed.push_back(steady);
    return service_changes;
  }
  void reconcile_published_service(std::uint64_t) override { ++reconciled; }

  bool source_terminal_owner(std::uint32_t, std::uint32_t epoch) override { return owner && epoch == 1; }
  bool attached_to_actor_recovery() override { return attached; }
  std::optional<DcSourceClaim> fact_sink_claim(std::uint32_t) override {
    claims_asked.emplace_back("fact sink");
    return make_claim();
  }
  std::optional<std::uint32_t> retained_producer_epoch(std::uint32_t) override { return producer_epoch; }
  std::optional<DcSourceClaim> retained_producer_claim(std::uint32_t, feedback::KeyframeReason kind,
                                                       bool loud) override {
    claims_asked.push_back(std::string("retained producer") + (loud ? " (loud)" : ""));
    prepared_kind = kind;
    return make_claim();
  }
  DcLiveness recovery_source_guard(std::uint32_t, std::uint64_t source) override {
    if (!guarded || source != kSource) return nullptr;
    return std::make_shared<const std::function<bool()>>([this] { return guard_holds; });
  }
  // Held the way the chain ladders hold it: the next walk reads it back.
  bool authorize_source_recovery(std::uint32_t, std::uint64_t source, DcSourceClaim claim, DcLiveness liveness,
                                 std::array<std::uint64_t, 2> values) override {
    authorised.push_back(values);
    if (!plan || plan->recovery || source != kSource) return false;
    live_check = std::move(liveness);
    plan->recovery = DcSourceRecoveryView{.session = values[0],
                                          .serial = claim.serial,
                                          .check = false,
                                          .terminal_owner = values[1] != 0,
                                          .pending = std::nullopt,
                                          .window_start = rt::now(),
                                          .window_end = rt::now() + 2s};
    return true;
  }
  std::optional<DcSourcePlanView> source_plan_checked() {
    if (plan && plan->recovery && live_check) plan->recovery->check = (*live_check)();
    return plan;
  }

  std::optional<DcSourceClaim> make_claim() {
    if (!claim_source) return std::nullopt;
    DcSourceClaim c;
    c.source = *claim_source;
    c.serial = kSerial;
    c.liveness = std::make_shared<const std::function<bool()>>([this] { return claim_stands; });
    c.withdraw = [this] { ++withdrawn; };
    return c;
  }

  std::optional<DcPayloadCapacityView> capacity;
  std::optional<DcSourcePlanView> plan;
  std::optional<rt::Instant> pending;
  bool admitted = true;
  bool window_present = true;
  std::uint8_t outcome = 2;
  std::optional<rt::Instant> outbox_from = rt::Instant{};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rates{{1'000, 1'000}, {1'000, 960}, {1'000, 950}};
  bool service_changes = false;
  int retired = 0;
  int exhausted = 0;
  int reconciled = 0;
  std::vector<std::string> notices;
  std::vector<bool> observed;

  bool trial_running = false;
  bool owner = true;
  bool attached = false;
  std::optional<std::uint32_t> producer_epoch = 1;
  std::optional<std::uint64_t> claim_source = kSource;
  bool claim_stands = true;
  bool guarded = true;
  bool guard_holds = true;
  std::vector<std::string> claims_asked;
  std::optional<feedback::KeyframeReason> prepared_kind;
  std::vector<std::array<std::uint64_t, 2>> authorised;
  DcLiveness live_check;
  int withdrawn = 0;
};

DcSourceRecoveryView walk_recovery(rt::Instant start, rt::Instant end) {
  return {.session = kSession,
          .serial = kSerial,
          .check = true,
          .terminal_owner = true,
          .pending = std::nullopt,
          .window_start = start,
          .window_end = end};
}

std::optional<std::string_view> walk_once(Plans& plans) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  return runtime.block_on(service_dc_source_plan(plans, kSession));
}

TEST(SourceClaimVerdict, EveryCode) {
  const rt::Instant t0 = rt::Instant{} + 100s;
  const rt::Instant start = t0;
  const rt::Instant end = t0 + 2s;
  const auto seen = [](rt::Instant at, std::vector<DcCapacityUnit> units) {
    return std::optional<DcPayloadCapacityView>{DcPayloadCapacityView{at, std::move(units)}};
  };
  const DcCapacityUnit ours{false, kSource};
  struct Case {
    const char* what;
    rt::Instant now;
    std::optional<std::uint64_t> bound;
    std::optional<DcPayloadCapacityView> capacity;
    DcSourceRecoveryView r;
    bool admitted;
    std::uint8_t verdict;
  };
  DcSourceRecoveryView foreign = walk_recovery(start, end);
  foreign.session = kSession + 1;
  DcSourceRecoveryView failing = walk_recovery(start, end);
  failing.check = false;
  DcSourceRecoveryView pending = walk_recovery(start, end);
  pending.pending = t0;
  const Case cases[] = {
      {"another session's recovery", t0, kSource, seen(t0, {ours}), foreign, true, 0},
      {"the window ended while the lane is not admitted", end + 1s, kSource, std::nullopt, walk_recovery(start, end),
       false, 1},
      {"the check fails", end + 1s, kSource, std::nullopt, failing, true, 1},
      {"passing again after a failing stretch", t0, kSource, std::nullopt, pending, true, 2},
      {"media at the window's start", t0, kSource, seen(start, {ours}), walk_recovery(start, end), true, 3},
      {"media at the window's end", end + 1s, kSource, seen(end, {ours}), walk_recovery(start, end), true, 3},
      {"media before the window does not prove it", t0, kSource, seen(start - 1us, {ours}), walk_recovery(start, end),
       true, 4},
      {"only flagged units", t0, kSource, seen(t0, {{true, kSource}}), walk_recovery(start, end), true, 4},
      {"units of another source", t0, kSource, seen(t0, {{false, kSource + 1}}), walk_recovery(start, end), true, 4},
      {"an unbound plan takes a unit without a source", t0, std::nullopt, seen(t0, {{false, std::nullopt}}),
       walk_recovery(start, end), true, 3},
      {"no media by the window's end", end, kSource, seen(start - 1s, {ours}), walk_recovery(start, end), true, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_claim_verdict(c.r, c.bound, c.capacity, kSession, c.admitted, c.now), c.verdict) << c.what;
  }
}

// A recovery whose check fails is stamped pending once; when it passes again
// after its token lost its claim window it is retired, with the time it was
// withheld.
TEST(DcSourcePlanWalk, AWithheldRecoveryIsRetiredOnceItsClaimWindowIsGone) {
  WalkLogs logs;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&logs]() -> rt::Task<void> {
    Plans plans;
    const rt::Instant t0 = rt::now();
    plans.plan = DcSourcePlanView{.bound_source = kSource, .recovery = walk_recovery(t0, t0 + 10s)};
    plans.plan->recovery->check = false;
    EXPECT_EQ(co_await service_dc_source_plan(plans, kSession), std::nullopt);
    EXPECT_EQ(plans.pending, t0);
    co_await rt::sleep(1500ms);
    EXPECT_EQ(co_await service_dc_source_plan(plans, kSession), std::nullopt);
    EXPECT_EQ(plans.pending, t0);  // stamped once

    // Passing again with the window still there: the stamp is taken, nothing retires.
    plans.plan->recovery->check = true;
    EXPECT_EQ(co_await service_dc_source_plan(plans, kSession), std::nullopt);
    EXPECT_EQ(plans.pending, std::nullopt);
    EXPECT_EQ(plans.retired, 0);

    // Failing, then passing once the window went: retired.
    plans.plan->recovery->check = false;
    EXPECT_EQ(co_await service_dc_source_plan(plans, kSession), std::nullopt);
    co_await rt::sleep(2s);
    plans.plan->recovery->check = true;
    plans.window_present = false;
    EXPECT_EQ(co_await service_dc_source_plan(plans, kSession), std::nullopt);
    EXPECT_EQ(plans.retired, 1);
    EXPECT_EQ(logs.count("DC source claim retired after withheld interval sid=0 waited_ms=2000 serial=3"), 1U);
  }());
}

// A recovery that showed no current-source media by its window's end is
// exhausted through its terminal owner; only when nothing else could exhaust
// it (outcome 2) is the end announced and the session reaped.
TEST(DcSourcePlanWalk, AnExhaustedRecoveryReapsOnlyWhenNothingElseCouldExhaustIt) {
  struct Case {
    const char* what;
    bool terminal_owner;
    std::uint8_t outcome;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {"the recovery service took it over", true, 0, std::nullopt},
      {"the recovery service refused it for now", true, 1, std::nullopt},
      {"no terminal owner", false, 2, std::nullopt},
      {"nothing could exhaust it", true, 2, kDcSourceExhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WalkLogs logs;
    Plans plans;
    plans.plan = DcSourcePlanView{.bound_source = kSource, .recovery = walk_recovery(rt::Instant{}, rt::Instant{})};
    plans.plan->recovery->terminal_owner = c.terminal_owner;
    plans.outcome = c.outcome;
    EXPECT_EQ(walk_once(plans), c.reason);
    EXPECT_EQ(plans.exhausted, c.terminal_owner ? 1 : 0);
    EXPECT_EQ(plans.notices, c.reason ? std::vector<std::string>{"recovery-exhausted"} : std::vector<std::string>{});
    EXPECT_EQ(logs.count("DC recovery announced session end before reaping"), c.reason ? 1U : 0U);
    // A walk that reaps hears nothing of the service.
    EXPECT_EQ(plans.observed.size(), c.reason ? 0U : 1U);
  }
}

// The end is announced on the control outbox once it is there; an outbox
// that never comes still ends the session after 250 ms of waiting.
TEST(DcSourcePlanWalk, TheEndWaitsAtMost250MsForTheOutbox) {
  struct Case {
    const char* what;
    std::optional<rt::Duration> outbox_after;
    bool announced;
  };
  const Case cases[] = {
      {"available at once", 0ms, true},
      {"available after 200 ms", 200ms, true},
      {"never available", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WalkLogs logs;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&c, &logs]() -> rt::Task<void> {
      Plans plans;
      const rt::Instant t0 = rt::now();
      plans.outbox_from = c.outbox_after ? std::optional(t0 + *c.outbox_after) : std::nullopt;
      EXPECT_EQ(co_await reap_after_announcing(kDcSourceExhausted, plans, 2), kDcSourceExhausted);
      EXPECT_EQ(plans.notices.size(), c.announced ? 1U : 0U);
      EXPECT_LE(rt::now() - t0, 250ms + 5ms + 20ms);
      EXPECT_EQ(logs.count("DC recovery announced session end before reaping"), c.announced ? 1U : 0U);
      EXPECT_EQ(logs.count("DC recovery could not announce session end before reaping reason=\"DC source recovery "
                           "exhausted without real current-source media identity\" notice=\"recovery-exhausted\""),
                c.announced ? 0U : 1U);
    }());
  }
}

// A revalidation trial of this session that saw no current-source media by
// its deadline is exhausted; one that saw it, one of another session and one
// still within its deadline are left.
TEST(DcSourcePlanWalk, ARevalidationTrialPastItsDeadlineWithoutMediaReaps) {
  const rt::Instant t0 = rt::Instant{} + 100s;
  const DcRevalidationTrialView trial{kSession, 1, t0, t0 + 1s, t0 + 2s};
  const DcPayloadCapacityView proof{t0 + 500ms, {{false, kSource}}};
  struct Case {
    const char* what;
    DcRevalidationTrialView trial;
    std::optional<DcPayloadCapacityView> capacity;
    bool admitted;
    std::optional<std::string_view> reason;
  };
  DcRevalidationTrialView foreign = trial;
  foreign.session = kSession + 1;
  DcRevalidationTrialView later = trial;
  later.deadline = rt::Instant::max();
  const Case cases[] = {
      {"past its deadline without media", trial, std::nullopt, true, kDcRevalidationExhausted},
      {"media of the source in its window", trial, proof, true, std::nullopt},
      {"another session's trial", foreign, std::nullopt, true, std::nullopt},
      {"before its deadline", later, std::nullopt, true, std::nullopt},
      {"a lane not admitted", trial, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Plans plans;
    plans.plan = DcSourcePlanView{.bound_source = kSource, .trials = {c.trial}};
    plans.capacity = c.capacity;
    plans.admitted = c.admitted;
    EXPECT_EQ(walk_once(plans), c.reason) << c.what;
  }
}

// Every walk that ends tells the allocator whether the service delivers
// steadily; a change it reports is reconciled into the chains' services.
TEST(DcSourcePlanWalk, TheWalkEndsWithTheSteadyDeliveryReading) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rates;
    bool changes;
    bool steady;
  };
  const Case cases[] = {
      {"three seconds at 90 % and more", {{1'000, 1'000}, {1'000, 950}, {1'000, 900}}, false, true},
      {"95 %, 95 % and 89 %", {{1'000, 950}, {1'000, 950}, {1'000, 890}}, true, false},
      {"two seconds only", {{1'000, 950}, {1'000, 950}}, true, false},
  };
  for (const Case& c : cases) {
    Plans plans;
    plans.rates = c.rates;
    plans.service_changes = c.changes;
    EXPECT_EQ(walk_once(plans), std::nullopt) << c.what;
    EXPECT_EQ(plans.observed, std::vector<bool>{c.steady}) << c.what;
    EXPECT_EQ(plans.reconciled, c.changes ? 1 : 0) << c.what;
  }
}

// A bound plan served over the data channel whose payload capacity shows no
// unit of its source yet, with no recovery, trial or admission allowance.
DcSourcePlanView unproven_plan() {
  DcSourcePlanView plan{.bound_source = kSource};
  plan.services = {DcPlanServiceView{.has_dc_service = true,
                                     .dc_phase = 1,
                                     .capacity = DcPlanServiceView::Capacity{{{false, kSource + 1}}, false, true}}};
  return plan;
}

// A new source recovery is authorised only when every condition holds; each
// one failing alone leaves the plan without one and asks for no claim.
TEST(DcSourcePlanWalk, ASourceRecoveryIsAuthorisedOnlyWhenEveryConditionHolds) {
  using Capacity = DcPlanServiceView::Capacity;
  const DcCapacityUnit ours{false, kSource};
  struct Case {
    const char* what;
    std::function<void(Plans&, DcSourcePlanView&)> change;
    bool authorised;
  };
  const Case cases[] = {
      {"every condition holds", [](Plans&, DcSourcePlanView&) {}, true},
      {"no serving session has a data-channel service",
       [](Plans&, DcSourcePlanView& p) { p.services[0].has_dc_service = false; }, false},
      {"the plan offers a base allowance for admission",
       [](Plans&, DcSourcePlanView& p) { p.admission_base_bps = 1'000'000; }, false},
      {"the capacity proves the source",
       [&](Plans&, DcSourcePlanView& p) {
         p.services[0].capacity = Capacity{{ours}, false, true};
       },
       false},
      {"no serving session has a capacity", [](Plans&, DcSourcePlanView& p) { p.services[0].capacity.reset(); }, false},
      {"the plan holds a revalidation trial",
       [](Plans&, DcSourcePlanView& p) {
         p.trials = {DcRevalidationTrialView{kSession + 1, 1, {}, {}, rt::Instant::max()}};
       },
       false},
      {"the plan already holds a source recovery",
       [](Plans&, DcSourcePlanView& p) {
         p.recovery = walk_recovery(rt::Instant{}, rt::Instant::max());
         p.recovery->session = kSession + 1;
       },
       false},
      {"a serving session's hold elapsed", [](Plans&, DcSourcePlanView& p) { p.services[0].dc_phase = 2; }, false},
      {"a capacity trial is running", [](Plans& b, DcSourcePlanView&) { b.trial_running = true; }, false},
      {"the plan is not bound", [](Plans&, DcSourcePlanView& p) { p.bound_source.reset(); }, false},
      {"the lane is not admitted", [](Plans& b, DcSourcePlanView&) { b.admitted = false; }, false},
      // What leaves the source unproven.
      {"only flagged units",
       [](Plans&, DcSourcePlanView& p) {
         p.services[0].capacity = Capacity{{{true, kSource}}};
       },
       true},
      {"a unit without a source beside one of the source",
       [&](Plans&, DcSourcePlanView& p) {
         p.services[0].capacity = Capacity{{ours, {false, std::nullopt}}};
       },
       true},
      {"the record names the capacity and one of its tests fails",
       [&](Plans&, DcSourcePlanView& p) {
         p.services[0].capacity = Capacity{{ours}, true, false};
       },
       true},
      {"a failing test the record does not name",
       [&](Plans&, DcSourcePlanView& p) {
         p.services[0].capacity = Capacity{{ours}, false, false};
       },
       false},
      {"a proving session beside an unproven one",
       [&](Plans&, DcSourcePlanView& p) {
         p.services.push_back(DcPlanServiceView{.has_dc_service = false, .capacity = Capacity{{ours}}});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plans plans;
    DcSourcePlanView plan = unproven_plan();
    c.change(plans, plan);
    plans.plan = plan;
    EXPECT_EQ(walk_once(plans), std::nullopt);
    EXPECT_EQ(plans.claims_asked.size(), c.authorised ? 1U : 0U);
    EXPECT_EQ(plans.authorised.size(), c.authorised ? 1U : 0U);
  }
}

// Attached to the actor's recovery the claim goes through the chain's fact
// sink, and only while content waits; otherwise through the lane's retained
// producer at the lane's epoch, prepared as a host-lane-damage key whose
// refusal is loud while content waits. The grant keeps the session and
// whether the lane's terminal owner was there.
TEST(DcSourcePlanWalk, TheClaimGoesThroughTheFactSinkOrTheRetainedProducer) {
  struct Case {
    const char* what;
    bool attached;
    bool content_pending;
    std::optional<std::uint32_t> producer_epoch;
    bool owner;
    std::vector<std::string> asked;
    std::uint64_t owner_value;
  };
  const Case cases[] = {
      {"attached, content waiting", true, true, 1, true, {"fact sink"}, 1},
      {"attached, no content waiting", true, false, 1, true, {}, 0},
      {"the retained producer, content waiting", false, true, 1, true, {"retained producer (loud)"}, 1},
      {"the retained producer, no terminal owner", false, false, 1, false, {"retained producer"}, 0},
      {"a retained producer of another epoch", false, true, 2, true, {}, 0},
      {"no retained producer", false, true, std::nullopt, true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plans plans;
    plans.plan = unproven_plan();
    plans.plan->content_pending = c.content_pending;
    plans.attached = c.attached;
    plans.producer_epoch = c.producer_epoch;
    plans.owner = c.owner;
    EXPECT_EQ(walk_once(plans), std::nullopt);
    EXPECT_EQ(plans.claims_asked, c.asked);
    if (c.asked.empty()) {
      EXPECT_TRUE(plans.authorised.empty());
      continue;
    }
    ASSERT_EQ(plans.authorised.size(), 1U);
    EXPECT_EQ(plans.authorised[0], (std::array<std::uint64_t, 2>{kSession, c.owner_value}));
    if (!c.attached) EXPECT_EQ(plans.prepared_kind, feedback::KeyframeReason::HostLaneDamage);
    EXPECT_EQ(plans.withdrawn, 0);
  }
}

// A claim of another source is never authorised: one made through the fact
// sink is withdrawn from its recovery owner, a retained producer's is only
// dropped. A claim the chain no longer guards is dropped as well.
TEST(DcSourcePlanWalk, AForeignOrUnguardedClaimIsDropped) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
    const char* what;
    bool attached;
    std::uint64_t claimed;
    bool guarded;
    int withdrawn;
  };
  const Case cases[] = {
      {"another source through the fact sink", true, kSource + 1, true, 1},
      {"another source through the retained producer", false, kSource + 1, true, 0},
      {"another source with no guard, through the fact sink", true, kSource + 1, false, 1},
      {"no guard, through the fact sink", true, kSource, false, 0},
      {"no guard, through the retained producer", false, kSource, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plans plans;
    plans.plan = unproven_plan();
    plans.plan->content_pending = true;
    plans.attached = c.attached;
    plans.claim_source = c.claimed;
    plans.guarded = c.guarded;
    EXPECT_EQ(walk_once(plans), std::nullopt);
    EXPECT_EQ(plans.claims_asked.size(), 1U);
    EXPECT_TRUE(plans.authorised.empty());
    EXPECT_FALSE(plans.plan->recovery.has_value());
    EXPECT_EQ(plans.withdrawn, c.withdrawn);
  }
}

// Only a claim made through the fact sink is withdrawn from its owner.
TEST(DropForeignClaim, WithdrawsOnlyAFactSinkClaim) {
  int withdrawn = 0;
  DcSourceClaim claim{.source = kSource, .serial = kSerial, .withdraw = [&] { ++withdrawn; }};
  drop_foreign_claim(claim, false);
  EXPECT_EQ(withdrawn, 0);
  drop_foreign_claim(claim, true);
  EXPECT_EQ(withdrawn, 1);
  drop_foreign_claim(DcSourceClaim{}, true);  // nothing to withdraw from
  EXPECT_EQ(withdrawn, 1);
}

// The recovery a walk authorised is the one the next walks judge: its check
// is the claim's liveness and then the chain's guard, a failing check is
// withheld, and a window that ends without media exhausts it and reaps.
TEST(DcSourcePlanWalk, AnAuthorisedRecoveryIsJudgedByTheNextWalks) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Plans plans;
    plans.plan = unproven_plan();
    const rt::Instant t0 = rt::now();
    EXPECT_EQ(co_await service_dc_source_plan(plans, kSession), std::nullopt);
    EXPECT_TRUE(plans.plan->recovery.has_value());
    if (!plans.plan->recovery) co_return;
    EXPECT_EQ(plans.plan->recovery->session, kSession);

    // The guard fails: withheld (stamped pending), and no second claim.
    plans.guard_holds = false;
    EXPECT_EQ(co_await service_dc_source_plan(plans, kSession), std::nullopt);
    EXPECT_EQ(plans.pending, t0);
    plans.guard_holds = true;
    plans.claim_stands = false;  // the claim's own liveness counts too
    co_await rt::sleep(500ms);
    EXPECT_EQ(co_await service_dc_source_plan(plans, kSession), std::nullopt);
    EXPECT_EQ(plans.pending, t0);
    plans.claim_stands = true;
    EXPECT_EQ(co_await service_dc_source_plan(plans, kSession), std::nullopt);
    EXPECT_EQ(plans.pending, std::nullopt);  // passing again; its window is still there
    EXPECT_EQ(plans.claims_asked.size(), 1U);

    // No media of the source by the window's end: exhausted and reaped.
    co_await rt::sleep(2s);
    EXPECT_EQ(co_await service_dc_source_plan(plans, kSession), kDcSourceExhausted);
    EXPECT_EQ(plans.exhausted, 1);
    EXPECT_EQ(plans.notices, std::vector<std::string>{"recovery-exhausted"});
  }());
}

}  // namespace
}  // namespace tavric_host::link_tick
