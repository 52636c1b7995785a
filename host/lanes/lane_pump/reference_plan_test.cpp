#include "host/lanes/lane_pump/reference_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_pump::dc_pump {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

struct FakeChain {
  std::uint64_t source_generation() const { return gen.load(); }
  std::atomic<std::uint64_t> gen{7};
};

// The session's book with its acknowledgement record's hold flag.
struct FakeBook {
  bool ack_hold() const { return hold.load(); }
  feedback::SharedLedger ledger_for(std::uint32_t sid, std::uint32_t epoch) { return hub->ledger_for(sid, epoch); }
  std::shared_ptr<feedback::SessionFeedback> hub = feedback::SessionFeedback::create();
  std::atomic<bool> hold{false};
};

struct FakeStop {
  bool is_set() const { return set; }
  bool set = false;
};

video_au::BaseAu unit_of(std::uint8_t kind, std::uint64_t src_gen) {
  video_au::BaseAu u;
  u.kind = kind;
  u.src_gen = src_gen;
  return u;
}

// A reference lane (stream 0, epoch 3) with everything its plans look at.
struct PlanRig {
  std::pair<MediaWritePlan, std::uint64_t> plan_for(const video_au::BaseAu& unit, rt::Instant now = {}) {
    return reference_base_plan_and_owner<FakeChain, FakeBook, FakeStop>(chain, book, ledger, lane, stop, watchdog, unit,
                                                                        now);
  }
  static bool wanted(const MediaWritePlan& plan) { return (*plan.still_wanted)(); }

  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  std::shared_ptr<FakeBook> book = std::make_shared<FakeBook>();
  wire::StreamIdent lane{0, 3, std::nullopt};
  feedback::SharedLedger ledger = book->hub->publish_lane(0, 3);
  std::shared_ptr<FakeStop> stop = std::make_shared<FakeStop>();
  std::shared_ptr<std::atomic<bool>> watchdog = std::make_shared<std::atomic<bool>>(false);
};

TEST(ReferencePlan, TheDeadlineIsTheSmallerOfTheWriteTimeoutAndTheUnitsCap) {
  struct Case {
    std::optional<std::string> timeout_ms;
    std::uint8_t kind;
    rt::Duration after;
  };
  const Case cases[] = {
      {std::nullopt, wire::KIND_KEY, 10s}, {std::nullopt, wire::KIND_RKEY, 10s}, {std::nullopt, wire::KIND_DELTA, 1s},
      {"3000", wire::KIND_KEY, 3s},        {"3000", wire::KIND_DELTA, 1s},       {"60000", wire::KIND_KEY, 15s},
  };
  PlanRig t;
  const rt::Instant now = rt::Instant{} + 100s;
  for (const Case& c : cases) {
    std::optional<platform::env::ScopedVar> var;
    if (c.timeout_ms) var.emplace("TAVRIC_WRITE_TIMEOUT_MS", *c.timeout_ms);
    auto [plan, owner] = t.plan_for(unit_of(c.kind, 7), now);
    EXPECT_EQ(plan.deadline - now, c.after) << c.timeout_ms.value_or("unset") << " kind " << int(c.kind);
    EXPECT_EQ(plan.pause, nullptr);
    EXPECT_EQ(owner, 7u);
  }
  // An instant at the clock's end is clamped, never wrapped.
  auto [late, _] = t.plan_for(unit_of(wire::KIND_KEY, 7), rt::Instant::max() - 1s);
  EXPECT_EQ(late.deadline, rt::Instant::max());
}

TEST(ReferencePlan, AUnitOfAnotherSourceIsNeverWanted) {
  PlanRig t;
  EXPECT_TRUE(PlanRig::wanted(t.plan_for(unit_of(wire::KIND_DELTA, 7)).first));
  EXPECT_TRUE(PlanRig::wanted(t.plan_for(unit_of(wire::KIND_DELTA, 0)).first));  // unknown source counts as current
  auto [stale, owner] = t.plan_for(unit_of(wire::KIND_DELTA, 6));
  EXPECT_EQ(owner, 7u);
  EXPECT_FALSE(PlanRig::wanted(stale));
}

TEST(ReferencePlan, EachEndOfTheLiveReferenceLaneWithdrawsEveryEarlierPlan) {
  struct Case {
    const char* name;
    void (*end)(PlanRig&);
  };
  const Case cases[] = {
      {"source moved", [](PlanRig& t) { t.chain->gen = 8; }},
      {"session stopped", [](PlanRig& t) { t.stop->set = true; }},
      {"stop signal gone", [](PlanRig& t) { t.stop.reset(); }},
      {"watchdog fired", [](PlanRig& t) { t.watchdog->store(true); }},
      {"watchdog gone", [](PlanRig& t) { t.watchdog.reset(); }},
      {"acknowledgements held", [](PlanRig& t) { t.book->hold = true; }},
      {"book gone", [](PlanRig& t) { t.book.reset(); }},
      // A new epoch gives the stream a new ledger (the same epoch keeps the lane).
      {"ledger replaced", [](PlanRig& t) { (void)t.book->hub->publish_lane(0, 4); }},
      {"lane retired", [](PlanRig& t) { t.book->hub->retire_lane(0); }},
      {"ledger dropped",
       [](PlanRig& t) {
         t.book->hub->retire_lane(0);
         t.ledger.reset();
       }},
  };
  for (const Case& c : cases) {
    PlanRig t;
    auto [plan, _] = t.plan_for(unit_of(wire::KIND_KEY, 7));
    EXPECT_TRUE(PlanRig::wanted(plan)) << c.name;
    c.end(t);
    EXPECT_FALSE(PlanRig::wanted(plan)) << c.name;
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::dc_pump
