// The data-channel recovery service on a clock the test moves: works noted,
// settled by the lane ledger's evidence or turned terminal at their deadline,
// the viewer's notices, and the lane's stop 2 s after the terminal cutoff.
#include "host/viewer_feedback/feedback/recovery_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/viewer_feedback/feedback/carrier_bindings.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::feedback::dc_recovery_service {
namespace {

using namespace std::chrono_literals;

class Outbox final : public ControlOutbox {
 public:
  bool try_send(std::vector<std::uint8_t> frame) override {
    if (full) return false;
    frames.push_back(frame);
    texts.emplace_back(frame.begin() + 4, frame.end());
    return true;
  }
  bool full = false;
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::string> texts;
  std::size_t count(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& t : texts) n += t.find(R"("t":")" + std::string(type) + '"') != std::string::npos ? 1 : 0;
    return n;
  }
};

class Closed final : public LaneClosed {
 public:
  bool is_set() const override { return set; }
  void close() override { set = true; }
  bool set = false;
};

class RepairHandle final : public dc_repair::Handle {
 public:
  bool is_closed() const noexcept override { return false; }
  dc_repair::Identity identity() const override { return id; }
  dc_repair::Identity id;
};

constexpr Instant kT0 = Instant{} + 1000s;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    ASSERT_TRUE(hub_->carriers().set_dc_repair_outbox(outbox_));
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  std::shared_ptr<Service> make(std::uint32_t sid, std::uint32_t epoch = 1) {
    ledger_ = hub_->publish_lane(sid, epoch);
    return Service::create(LaneSetup{.feedback = hub_,
                                     .ledger = ledger_,
                                     .sid = sid,
                                     .epoch = epoch,
                                     .label = "video-0",
                                     .channel_id = 3,
                                     .closed = closed_,
                                     .clock = [this] { return now_; }},
                           next_);
  }
  void report(std::uint32_t rfid) { ledger_->lock().ledger.credit_link_report(LinkReport{.rfid = rfid}, 1); }
  static Check yes() {
    return [] { return true; };
  }

  std::shared_ptr<SessionFeedback> hub_ = SessionFeedback::create();
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  std::shared_ptr<Closed> closed_ = std::make_shared<Closed>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::atomic<std::uint64_t> next_{1};
  SharedLedger ledger_;
  Instant now_ = kT0;
};

TEST_F(ServiceTest, TwoNotesOfOneUnitMakeOneWork) {
  auto service = make(0);
  EXPECT_TRUE(service->note(10, 2, 7, kT0, yes()));
  EXPECT_TRUE(service->note(10, 2, 7, kT0 + 1s, yes()));
  EXPECT_EQ(service->queued(), 1u);
  // Another owner, generation or frame is another unit; no owner too.
  EXPECT_TRUE(service->note(10, 2, 8, kT0, yes()));
  EXPECT_TRUE(service->note(10, 3, 8, kT0, yes()));
  EXPECT_TRUE(service->note(10, 3, std::nullopt, kT0, yes()));
  EXPECT_EQ(service->queued(), 4u);
  // A unit the lane no longer wants is not noted.
  EXPECT_FALSE(service->note(11, 2, 8, kT0, [] { return false; }));
  EXPECT_EQ(service->queued(), 4u);
}

TEST_F(ServiceTest, IncarnationsAreTakenFromTheCounterAndTheNewestServiceIsCurrent) {
  auto first = make(0);
  EXPECT_EQ(first->incarnation(), 1u);
  EXPECT_TRUE(first->current());
  auto second = Service::create(LaneSetup{.feedback = hub_, .ledger = ledger_, .epoch = 1, .closed = closed_}, next_);
  EXPECT_EQ(second->incarnation(), 2u);
  EXPECT_FALSE(first->current());
  EXPECT_TRUE(second->current());
  // An old service's poll forgets its works.
  ASSERT_TRUE(first->note(1, 1, 1, kT0, yes()));
  EXPECT_EQ(first->poll(kT0 + 20s).stop, false);
  EXPECT_EQ(first->queued(), 0u);
  // A closed lane, or a ledger that is no longer the lane's, is not current.
  closed_->set = true;
  EXPECT_FALSE(second->current());
  closed_->set = false;
  hub_->publish_lane(0, 2);
  EXPECT_FALSE(second->current());
}

// A unit whose evidence never moves: reported at the first poll at or after
// t + 15 s, the lane stopped at the first poll at or after t + 17 s.
TEST_F(ServiceTest, AnUnsettledWorkIsReportedAtItsDeadlineAndStopsTheLaneTwoSecondsLater) {
  auto service = make(0);
  ASSERT_TRUE(service->note(120, 2, 5, kT0, yes()));
  const struct {
    Instant at;
    std::size_t notices;
    bool stop;
  } steps[] = {
      {kT0 + 15s - 1ns, 0, false}, {kT0 + 15s, 1, false}, {kT0 + 16s, 1, false},  // sent once
      {kT0 + 17s - 1ns, 1, false}, {kT0 + 17s, 1, true},
  };
  for (const auto& s : steps) {
    now_ = s.at;
    const Service::Poll p = service->poll(s.at);
    EXPECT_EQ(outbox_->count("dc_recovery_exhausted"), s.notices) << (s.at - kT0).count();
    EXPECT_EQ(p.stop, s.stop) << (s.at - kT0).count();
    EXPECT_EQ(closed_->set, s.stop);
  }
  // The work was first announced as the lane's anchor, then reported.
  ASSERT_EQ(outbox_->texts.size(), 2u);
  EXPECT_NE(outbox_->texts[0].find(R"("t":"dc_media_lane")"), std::string::npos);
  EXPECT_EQ(outbox_->texts[1],
            R"({"clock":")" + std::to_string(hub_->context().reporter_id) +
                R"(","dc_id":3,"epoch":1,"fid":120,"label":"video-0","media_incarnation":"1","media_revision":"1",)"
                R"("reason":"recovery-exhausted","session":")" +
                std::to_string(hub_->context().reporter_id) +
                R"(","sid":0,"source_gen":"2","source_owner":"5",)"
                R"("t":"dc_recovery_exhausted"})");
  EXPECT_EQ(log_->count("DC recovery service triggering physical lane stop"), 1u);
  const std::string line = log_->lines().back();
  EXPECT_NE(line.find(R"(cause="terminal-delivery-deadline")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(reason="recovery-exhausted")"), std::string::npos) << line;
  // Once stopped the service is no longer current and asks nothing more.
  EXPECT_FALSE(service->poll(kT0 + 18s).stop);
}

TEST_F(ServiceTest, EvidenceOfTheFrameSettlesTheWorkBeforeItsDeadline) {
  auto service = make(0);
  ASSERT_TRUE(service->note(120, 2, 5, kT0, yes()));
  report(119);  // short of the key
  EXPECT_FALSE(service->poll(kT0 + 1s).stop);
  EXPECT_EQ(service->queued(), 1u);
  report(120);
  EXPECT_FALSE(service->poll(kT0 + 2s).stop);
  EXPECT_EQ(service->queued(), 0u);
  EXPECT_FALSE(service->poll(kT0 + 30s).stop);
  EXPECT_EQ(outbox_->count("dc_recovery_exhausted"), 0u);
}

TEST_F(ServiceTest, AFrameIdThatWrappedSettlesTheWork) {
  auto service = make(0);
  ASSERT_TRUE(service->note(4'294'967'290u, 2, 5, kT0, yes()));
  report(2);
  service->poll(kT0 + 1s);
  EXPECT_EQ(service->queued(), 0u);
}

TEST_F(ServiceTest, AFailedUnitStopsTheLaneTwoSecondsAfterTheFailure) {
  for (const std::uint32_t sid : {0u, 1u}) {
    SCOPED_TRACE(sid);
    outbox_->texts.clear();
    closed_->set = false;
    auto service = make(sid);
    now_ = kT0;
    ASSERT_TRUE(service->note(40, 1, 1, kT0, yes()));
    now_ = kT0 + 3s;
    service->fail(40, 1, 1);
    EXPECT_FALSE(service->poll(kT0 + 5s - 1ns).stop);
    EXPECT_TRUE(service->poll(kT0 + 5s).stop);
    EXPECT_TRUE(closed_->set);
    // Only stream 0's viewer is told; the other lane stops all the same.
    EXPECT_EQ(outbox_->count("dc_recovery_exhausted"), sid == 0 ? 1u : 0u);
  }
}

TEST_F(ServiceTest, TheQueueHoldsAtMost2048WorksAndWakesNoLaterThan50Ms) {
  auto service = make(0);
  for (std::uint32_t fid = 0; fid < kQueueCap; ++fid) ASSERT_TRUE(service->note(fid, 1, 1, kT0, yes()));
  EXPECT_FALSE(service->note(5000, 1, 1, kT0, yes()));
  EXPECT_EQ(service->queued(), kQueueCap);
  for (const Instant at : {kT0, kT0 + 10s, kT0 + 15s, kT0 + 16s}) {
    const Service::Poll p = service->poll(at);
    ASSERT_TRUE(p.next.has_value());
    EXPECT_LE(*p.next, at + 50ms);
  }
  // Nothing pending: no wake-up at all.
  auto idle = make(0, 2);
  EXPECT_FALSE(idle->poll(kT0).next.has_value());
}

// The next wake-up and the terminal follow the earliest deadline of the
// works still queued: a settled work no longer counts, a tie goes to the
// first noted, and a work noted between two polls counts at the next.
TEST_F(ServiceTest, TheEarliestDeadlineOfTheWorksStillQueuedWakesAndTurnsTerminal) {
  auto service = make(0);
  bool first_wanted = true;
  ASSERT_TRUE(service->note(10, 2, 5, kT0, [&first_wanted] { return first_wanted; }));
  ASSERT_TRUE(service->note(20, 2, 5, kT0 + 1s, yes()));
  ASSERT_TRUE(service->note(30, 2, 5, kT0 + 1s, yes()));
  EXPECT_EQ(service->poll(kT0 + 15s - 10ms).next, kT0 + 15s);
  first_wanted = false;  // fid 10 is no longer wanted: settled
  EXPECT_EQ(service->poll(kT0 + 15s).next, kT0 + 15s + 50ms);
  EXPECT_EQ(service->queued(), 2u);
  EXPECT_EQ(service->poll(kT0 + 16s - 10ms).next, kT0 + 16s);
  EXPECT_EQ(service->poll(kT0 + 16s).next, kT0 + 16s + 50ms);  // a terminal now: it stops at kT0 + 18 s
  ASSERT_EQ(outbox_->count("dc_recovery_exhausted"), 1u);
  EXPECT_NE(outbox_->texts.back().find(R"("fid":20,)"), std::string::npos) << outbox_->texts.back();

  auto next = make(0, 2);
  ASSERT_TRUE(next->note(50, 2, 5, kT0 + 5s, yes()));
  EXPECT_EQ(next->poll(kT0 + 20s - 10ms).next, kT0 + 20s);
  ASSERT_TRUE(next->note(40, 2, 5, kT0 + 4s, yes()));  // due already
  EXPECT_EQ(next->poll(kT0 + 20s - 5ms).next, kT0 + 20s + 45ms);
  EXPECT_FALSE(next->poll(kT0 + 21s - 1ns).stop);
  EXPECT_TRUE(next->poll(kT0 + 21s).stop);  // fid 40's deadline, kT0 + 19 s, was the cutoff
  ASSERT_EQ(outbox_->count("dc_recovery_exhausted"), 2u);
  EXPECT_NE(outbox_->texts.back().find(R"("fid":40,)"), std::string::npos) << outbox_->texts.back();
}

TEST_F(ServiceTest, ANoticeTheOutboxRefusedGoesOutOnALaterPollOnce) {
  auto service = make(0);
  ASSERT_TRUE(service->note(9, 1, std::nullopt, kT0, yes()));
  outbox_->full = true;
  service->poll(kT0 + 15s);
  EXPECT_EQ(outbox_->count("dc_recovery_exhausted"), 0u);
  outbox_->full = false;
  service->poll(kT0 + 15s + 50ms);
  service->poll(kT0 + 15s + 100ms);
  ASSERT_EQ(outbox_->count("dc_recovery_exhausted"), 1u);
  EXPECT_EQ(outbox_->texts.back().find("source_owner"), std::string::npos);  // the unit had no owner
  EXPECT_EQ(outbox_->texts.back().find("lane_inc"), std::string::npos);      // no repair handle
}

TEST_F(ServiceTest, TheLaneIncarnationIsNamedOnlyForThisReportersLaneAndSource) {
  const struct {
    std::uint64_t reporter_delta;
    std::uint64_t source_gen;
    std::uint32_t epoch_delta;
    bool named;
  } cases[] = {{0, 2, 0, true}, {1, 2, 0, false}, {0, 2, 1, false}, {0, 3, 0, false}};
  std::uint32_t epoch = 0;
  for (const auto& c : cases) {
    outbox_->texts.clear();
    auto service = make(0, ++epoch);  // a new lane each time, with a ledger of its own
    auto handle = std::make_shared<RepairHandle>();
    handle->id = {.feedback_inc = hub_->context().reporter_id + c.reporter_delta,
                  .lane_inc = 9,
                  .source_gen = c.source_gen,
                  .sid = 0,
                  .epoch = epoch + c.epoch_delta};
    ASSERT_TRUE(ledger_->lock().ledger.attach_repair(handle).has_value());
    ASSERT_TRUE(service->note(9, 2, 1, kT0, yes()));
    service->poll(kT0 + 15s);
    ASSERT_EQ(outbox_->count("dc_recovery_exhausted"), 1u);
    EXPECT_EQ(outbox_->texts.back().find(R"("lane_inc":"9")") != std::string::npos, c.named) << outbox_->texts.back();
  }
}

TEST_F(ServiceTest, ExhaustingTheSourceAnnouncesTheLaneAndStopsIt) {
  auto service = make(0);
  now_ = kT0;
  ASSERT_TRUE(service->note(30, 4, 7, kT0, yes()));
  EXPECT_EQ(service->exhaust_source(7, kT0 + 1s, yes(), false), kExhaustRefused);  // not yet at `at`
  now_ = kT0 + 1s;
  EXPECT_EQ(service->exhaust_source(8, kT0 + 1s, yes(), false), kExhaustRefused);  // another owner's unit
  EXPECT_EQ(service->exhaust_source(8, kT0 + 1s, yes(), true), kExhaustNothing);
  EXPECT_EQ(service->exhaust_source(
                7, kT0 + 1s, [] { return false; }, false),
            kExhaustRefused);
  EXPECT_EQ(service->exhaust_source(7, kT0 + 1s, yes(), false), kExhaustTaken);
  service->poll(kT0 + 1s);
  ASSERT_EQ(outbox_->texts.size(), 2u);
  EXPECT_NE(outbox_->texts[0].find(R"("t":"dc_media_lane")"), std::string::npos);
  EXPECT_NE(outbox_->texts[1].find(R"("reason":"source-service-exhausted")"), std::string::npos);
  EXPECT_TRUE(service->poll(kT0 + 3s).stop);
}

TEST_F(ServiceTest, ASourceExhaustedTerminalWhoseOwnerMovedOnIsDroppedWithoutAStop) {
  auto service = make(0);
  ASSERT_TRUE(service->note(30, 4, 7, kT0, yes()));
  now_ = kT0 + 1s;
  ASSERT_EQ(service->exhaust_source(7, kT0 + 1s, yes(), false), kExhaustTaken);
  ASSERT_TRUE(service->note(31, 5, 8, kT0 + 1s, yes()));  // the source's next owner
  EXPECT_FALSE(service->poll(kT0 + 3s).stop);
  EXPECT_FALSE(closed_->set);
  EXPECT_EQ(outbox_->count("dc_recovery_exhausted"), 0u);
}

TEST_F(ServiceTest, AWithoutAServiceNothingIsExhausted) {
  auto service = make(0);
  now_ = kT0;
  EXPECT_EQ(service->exhaust_source(1, kT0, yes(), true), kExhaustNothing);  // no work yet
  std::weak_ptr<Handle> gone;
  EXPECT_EQ(exhaust_source_claim(gone, 1, kT0, yes()), kExhaustRefused);
}

TEST_F(ServiceTest, AfterAnOwnerSwitchWithoutAnEvidenceMarkOnlyTheCheckSettles) {
  auto service = make(0);
  bool wanted = true;
  ASSERT_TRUE(service->note(10, 1, 1, kT0, yes()));
  ASSERT_TRUE(service->note(11, 1, 2, kT0, [&wanted] { return wanted; }));  // owner switch, no mark
  report(11);
  service->poll(kT0 + 1s);
  EXPECT_EQ(service->queued(), 1u);  // the first settled; the second waits
  wanted = false;
  service->poll(kT0 + 2s);
  EXPECT_EQ(service->queued(), 0u);
}

TEST_F(ServiceTest, ATrialsSourceIsExhaustedOnlyOnItsRouteThroughThisHubsService) {
  DcRouteIdentity route{1, 2, 3};
  auto service = make(0);
  now_ = kT0 + 2s;
  ASSERT_TRUE(service->note(30, 4, 7, kT0, yes()));
  dc_capacity::DcSourceTrial trial;
  trial.window = dc_capacity::TrialWindow::starting_at(kT0);
  trial.binding = {1, 2, 3};
  trial.key = {.sid = 0, .epoch = 1, .probe_id = 1};
  trial.recovery = service;
  EXPECT_EQ(exhaust_dc_source_trial(*hub_, trial, 7), kExhaustRefused);  // no route reader yet
  ASSERT_TRUE(hub_->carriers().bind_dc_route([&route] { return std::optional(route); }));
  auto other_hub = SessionFeedback::create();
  dc_capacity::DcSourceTrial foreign = trial;
  std::atomic<std::uint64_t> counter{1};
  auto other = Service::create(LaneSetup{.feedback = other_hub,
                                         .ledger = other_hub->publish_lane(0, 1),
                                         .epoch = 1,
                                         .closed = std::make_shared<Closed>(),
                                         .clock = [this] { return now_; }},
                               counter);
  foreign.recovery = other;
  EXPECT_EQ(exhaust_dc_source_trial(*hub_, foreign, 7), kExhaustRefused);  // another hub's service
  route = {1, 2, 4};
  EXPECT_EQ(exhaust_dc_source_trial(*hub_, trial, 7), kExhaustRefused);  // the route changed
  route = {1, 2, 3};
  EXPECT_EQ(exhaust_dc_source_trial(*hub_, trial, 7), kExhaustTaken);
  // A route change after the exhaustion drops the terminal without a stop.
  route = {9, 9, 9};
  EXPECT_FALSE(service->poll(kT0 + 10s).stop);
  EXPECT_FALSE(closed_->set);
}

TEST_F(ServiceTest, ThePhysicalCostIsLoggedOnlyWhenTheCarrierHasASnapshot) {
  hub_->carriers().log_dc_physical_cost();  // no provider
  std::optional<DcPhysicalCostSnapshot> snapshot;
  ASSERT_TRUE(hub_->carriers().bind_dc_physical_cost([&snapshot] { return snapshot; }));
  EXPECT_FALSE(hub_->carriers().bind_dc_physical_cost([] { return std::optional<DcPhysicalCostSnapshot>(); }));
  hub_->carriers().log_dc_physical_cost();  // no snapshot yet
  EXPECT_EQ(log_->count("DC cumulative physical cost"), 0u);
  snapshot = DcPhysicalCostSnapshot{.observed_at_us = 5, .session_reporter = 1, .route = {1, 2, 3}, .media = 900};
  hub_->carriers().log_dc_physical_cost();
  ASSERT_EQ(log_->count("DC cumulative physical cost"), 1u);
  const std::string line = log_->lines().back();
  EXPECT_NE(line.find("observed_at_us=5 "), std::string::npos) << line;
  EXPECT_NE(line.find(R"(route="1:2:3")"), std::string::npos) << line;
  EXPECT_NE(line.find("media=900 "), std::string::npos) << line;
}

// Notes, failures, exhaustions and polls from four threads at once: the
// queue never passes its bound, and the lane is closed at most once per
// terminal (here, once: the first stop makes the service non-current).
TEST(ServiceThreads, RandomOperationsKeepTheQueueBoundedAndStopOnce) {
  auto hub = SessionFeedback::create();
  const SharedLedger ledger = hub->publish_lane(0, 1);
  struct CountingClosed final : LaneClosed {
    bool is_set() const override { return closes.load() != 0; }
    void close() override { closes.fetch_add(1); }
    std::atomic<int> closes{0};
  };
  auto closed = std::make_shared<CountingClosed>();
  std::atomic<std::int64_t> clock_ns{0};
  std::atomic<std::uint64_t> counter{1};
  auto service =
      Service::create(LaneSetup{.feedback = hub,
                                .ledger = ledger,
                                .epoch = 1,
                                .closed = closed,
                                .clock = [&clock_ns] { return kT0 + std::chrono::nanoseconds(clock_ns.load()); }},
                      counter);
  std::atomic<std::size_t> largest{0};
  std::atomic<int> stops{0};
  std::vector<std::thread> threads;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    threads.emplace_back([&, seed] {
      std::mt19937 rng(seed);
      for (int i = 0; i < 3000; ++i) {
        const auto fid = static_cast<std::uint32_t>(rng() % 3000);
        const std::uint64_t owner = rng() % 3;
        const Instant now = kT0 + std::chrono::nanoseconds(clock_ns.fetch_add(2'000'000));  // 2 ms a step
        switch (rng() % 4) {
          case 0: (void)service->note(fid, 1, owner, now, [] { return true; }); break;
          case 1: service->fail(fid, 1, owner); break;
          case 2:
            (void)service->exhaust_source(
                owner, now, [] { return true; }, rng() % 2 == 0);
            break;
          default:
            if (service->poll(now).stop) stops.fetch_add(1);
        }
        std::size_t seen = service->queued();
        std::size_t prev = largest.load();
        while (seen > prev && !largest.compare_exchange_weak(prev, seen)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(largest.load(), kQueueCap);
  EXPECT_LE(stops.load(), 1);
  EXPECT_EQ(closed->closes.load(), stops.load());
}

// A trial of stream 0's capacity book on route (1, 2, 3), planned as trial 7
// at 4 Mbit/s and begun at kT0.
struct TrialRig {
  std::shared_ptr<SessionFeedback> hub = SessionFeedback::create();
  DcRouteIdentity route{1, 2, 3};
  TrialRig() {
    hub->publish_lane(0, 1);
    EXPECT_TRUE(hub->carriers().bind_dc_route([this] { return std::optional(route); }));
    hub->capacity_plan().set_plan(CapacityPlan{.trial_id = 7, .target_bps = 4'000'000});
    hub->capacity_plan().set_trial(ActiveTrial{7, 1, 4'000'000, dc_capacity::TrialWindow::starting_at(kT0)});
    const std::uint64_t revision = hub->capacity_plan().revision()->load();
    hub->with_capacity_book([revision](std::optional<dc_capacity::DcCapacityBook>& book) {
      book = dc_capacity::DcCapacityBook::create({.sid = 0, .epoch = 1, .probe_id = 1}, 7, 4'000'000);
      book->set_source_binding({1, 2, 3});
      book->set_plan_revision(revision);
    });
  }
};

TEST(ActiveTrial, RunsThroughItsFrameWindowWhileRouteAndPlanHold) {
  TrialRig rig;
  const struct {
    Instant at;
    bool running;
  } steps[] = {{kT0 - 1ns, false}, {kT0, true}, {kT0 + 299ms, true}, {kT0 + 300ms, false}};
  for (const auto& s : steps) {
    EXPECT_EQ(dc_active_trial(*rig.hub, s.at).has_value(), s.running) << (s.at - kT0).count();
  }
  const auto trial = dc_active_trial(*rig.hub, kT0);
  ASSERT_TRUE(trial.has_value());
  EXPECT_EQ(trial->trial_id, 7u);
  rig.route = {1, 2, 4};  // a route change ends it, for a trial already handed out too
  EXPECT_FALSE(trial->binding_current());
  EXPECT_FALSE(dc_active_trial(*rig.hub, kT0).has_value());
  rig.route = {1, 2, 3};
  EXPECT_TRUE(trial->binding_current());
  rig.hub->capacity_plan().set_plan(CapacityPlan{.trial_id = 8, .target_bps = 4'000'000});  // a revision bump
  EXPECT_FALSE(trial->binding_current());
  EXPECT_FALSE(dc_active_trial(*rig.hub, kT0).has_value());
}

TEST(PayloadCapacityHistory, IsKeptOnlyWhileItsLaneRouteAndChecksHold) {
  auto hub = SessionFeedback::create();
  hub->publish_lane(0, 1);
  DcRouteIdentity route{1, 2, 3};
  ASSERT_TRUE(hub->carriers().bind_dc_route([&route] { return std::optional(route); }));
  EXPECT_FALSE(dc_payload_capacity_history(*hub).has_value());  // nothing measured
  bool valid = true;
  dc_capacity::NormalizedCapacity measured;
  measured.key = {.sid = 0, .epoch = 1, .probe_id = 1};
  measured.binding = {1, 2, 3};
  measured.payload_bps = 4'000'000;
  measured.ones = {std::make_shared<const std::function<bool()>>([&valid] { return valid; })};
  measured.twos = {std::make_shared<const std::function<bool()>>([] { return true; })};
  hub->route_evidence().set_payload_capacity(measured);
  ASSERT_TRUE(dc_payload_capacity_history(*hub).has_value());
  EXPECT_EQ(dc_payload_capacity_history(*hub)->payload_bps, 4'000'000u);
  valid = false;  // a validity check fails
  EXPECT_FALSE(dc_payload_capacity_history(*hub).has_value());
  valid = true;
  route = {1, 2, 4};  // the route changed
  EXPECT_FALSE(dc_payload_capacity_history(*hub).has_value());
  route = {1, 2, 3};
  hub->publish_lane(0, 2);  // the lane's next epoch
  EXPECT_FALSE(dc_payload_capacity_history(*hub).has_value());
}

TEST(MediaLaneNotice, IsSentForStreamZeroWhileItsLedgerIsLive) {
  auto hub = SessionFeedback::create();
  auto outbox = std::make_shared<Outbox>();
  const SharedLedger ledger = hub->publish_lane(0, 1);
  const MediaLane lane{
      .sid = 0, .epoch = 1, .label = "video-0", .channel_id = 3, .fid = 5, .source_gen = 2, .media_revision = 1};
  EXPECT_FALSE(notify_dc_media_lane(*hub, ledger, lane));  // no outbox
  ASSERT_TRUE(hub->carriers().set_dc_repair_outbox(outbox));
  EXPECT_TRUE(notify_dc_media_lane(*hub, ledger, lane));
  MediaLane other = lane;
  other.sid = 1;
  EXPECT_FALSE(notify_dc_media_lane(*hub, hub->publish_lane(1, 1), other));
  hub->publish_lane(0, 2);  // the lane's next epoch, with its own ledger
  EXPECT_FALSE(notify_dc_media_lane(*hub, ledger, lane));
  ASSERT_EQ(outbox->texts.size(), 1u);
  EXPECT_EQ(outbox->texts[0], R"({"clock":")" + std::to_string(hub->context().reporter_id) +
                                  R"(","dc_id":3,"epoch":1,"fid":5,"label":"video-0","media_incarnation":"0",)"
                                  R"("media_revision":"1","session":")" +
                                  std::to_string(hub->context().reporter_id) +
                                  R"(","sid":0,"source_gen":"2","t":"dc_media_lane"})");
}

TEST(MediaLaneNotice, OnlyForAVideoPermittedLane) {
  auto hub = SessionFeedback::create();
  auto outbox = std::make_shared<Outbox>();
  ASSERT_TRUE(hub->carriers().set_dc_repair_outbox(outbox));
  const SharedLedger ledger = hub->publish_lane(0, 1);
  bool permitted = false;
  hub->video_permission().attach([&permitted](std::uint32_t, std::uint32_t) { return permitted; });
  const MediaLane lane{.sid = 0, .epoch = 1, .label = "video-0"};
  EXPECT_FALSE(notify_dc_media_lane(*hub, ledger, lane));
  permitted = true;
  EXPECT_TRUE(notify_dc_media_lane(*hub, ledger, lane));
}

}  // namespace
}  // namespace tavric_host::feedback::dc_recovery_service
