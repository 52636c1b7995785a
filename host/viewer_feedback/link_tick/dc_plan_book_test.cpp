// The data-channel source-plan walk over a live session's real book: the
// hub's lanes and the host's chain ladder table, whose source recovery the
// walk stamps pending while its check fails and retires once the check
// passes again after its claim window went.
#include "host/viewer_feedback/link_tick/dc_plan_book.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/encode/chain_ladder/testing/fake_recovery.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/chain_facts/testing/owner_fact_sink.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/capacity_plan.h"
#include "host/viewer_feedback/feedback/recovery_service.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"
#include "host/viewer_feedback/link_tick/session_book.h"
#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;
namespace cl = chain_ladder;
using namespace std::chrono_literals;

constexpr std::uint64_t kBoundSource = 5;
constexpr std::uint64_t kClaimSerial = 11;

// The host's table with stream 0's ladder bound to source 5, and a hub that
// reads it, its lane (0, 1) published.
struct PlanRig {
  ladder_alloc::AllocRegistry registry;
  std::shared_ptr<cl::ChainLadderTable> table =
      cl::ChainLadderTable::make(registry, std::make_shared<cl::testing::FakePorts>());
  std::shared_ptr<feedback::SessionFeedback> hub = feedback::SessionFeedback::create(cl::ChainLadders(table));
  std::shared_ptr<cl::testing::FakeClaimOwner> owner = std::make_shared<cl::testing::FakeClaimOwner>();
  bool passing = true;
  cl::SourceCheck check = std::make_shared<std::function<bool()>>([this] { return passing; });

  PlanRig() {
    table->ensure(0, 8'000'000, 0);
    EXPECT_TRUE(table->bind_source_checked(0, kBoundSource));
    hub->publish_lane(0, 1);
  }
  // A recovery authorised for session `session`, its claim window [now, now + 2 s].
  bool authorise(std::uint64_t session) {
    owner->window = cl::ClaimWindow{rt::now(), rt::now() + 2s, {}};
    return table->authorize_source_recovery(0, kBoundSource, cl::testing::token_of(owner, kBoundSource, kClaimSerial),
                                            check, {session, 0});
  }
  std::optional<cl::SourceRecovery> recovery() const { return table->plan_terms(0)->source_recovery; }
};

// The session's control outbox: what it was handed, while open.
struct RecordingOutbox final : feedback::ControlOutbox {
  bool open = true;
  std::vector<std::vector<std::uint8_t>> frames;
  bool try_send(std::vector<std::uint8_t> frame) override {
    if (!open) return false;
    frames.push_back(std::move(frame));
    return true;
  }
};

TEST(HubSourcePlans, AnsweredOnlyOnceTheHubIsBoundToADataChannelCarrier) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PlanRig rig;
    SessionTickBook book(rig.hub, 30, 8'000'000, nullptr, nullptr, {}, rig.table);
    EXPECT_EQ(book.dc_source_plan(), nullptr);  // media on WebTransport
    rig.hub->dc_session.store(true);
    DcSourcePlanBook* plans = book.dc_source_plan();
    if (plans == nullptr) {
      ADD_FAILURE() << "no plans";
      co_return;
    }
    EXPECT_EQ(plans->session_identity(), rig.hub->context().reporter_id);
    EXPECT_EQ(plans->live_lanes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}}));
    EXPECT_TRUE(plans->lane_admitted(0, 1));
    EXPECT_FALSE(plans->lane_admitted(0, 2));
    EXPECT_FALSE(plans->outbox_available());
    EXPECT_FALSE(plans->announce_session_end("recovery-exhausted"));  // no outbox to take it
    auto outbox = std::make_shared<RecordingOutbox>();
    EXPECT_TRUE(rig.hub->carriers().set_dc_repair_outbox(outbox));
    EXPECT_TRUE(plans->outbox_available());
    EXPECT_TRUE(plans->announce_session_end("recovery-exhausted"));
    EXPECT_EQ(outbox->frames, (std::vector<std::vector<std::uint8_t>>{
                                  feedback::control_frame(R"({"reason":"recovery-exhausted","t":"session_end"})")}));
    outbox->open = false;
    EXPECT_FALSE(plans->announce_session_end("recovery-exhausted"));  // closed: not sent

    const auto plan = plans->source_plan(0);
    if (!plan) {
      ADD_FAILURE() << "no plan for stream 0";
      co_return;
    }
    EXPECT_EQ(plan->bound_source, kBoundSource);
    EXPECT_FALSE(plan->recovery.has_value());
    EXPECT_EQ(plans->source_plan(3), std::nullopt);  // no ladder

    EXPECT_TRUE(rig.authorise(rig.hub->context().reporter_id));
    const auto held = plans->source_plan(0)->recovery;
    if (!held) {
      ADD_FAILURE() << "no recovery";
      co_return;
    }
    EXPECT_EQ(held->session, rig.hub->context().reporter_id);
    EXPECT_EQ(held->serial, kClaimSerial);
    EXPECT_TRUE(held->check);
    EXPECT_FALSE(held->terminal_owner);  // no service here takes an exhaustion over
    EXPECT_EQ(held->pending, std::nullopt);
    EXPECT_EQ(held->window_end - held->window_start, rt::Duration(2s));
    rig.passing = false;
    EXPECT_FALSE(plans->source_plan(0)->recovery->check);  // asked at each view

    // Without the table nothing is planned.
    SessionTickBook bare(rig.hub, 30, 8'000'000, nullptr);
    EXPECT_EQ(bare.dc_source_plan()->source_plan(0), std::nullopt);
  }());
}

// The withheld interval through the walk: a failing check is stamped
// pending once, a passing one takes the stamp, and a recovery whose claim
// window went meanwhile is retired. Another session's recovery is left
// alone, and a window that ends without proof does not reap the session.
class LaneClosed final : public feedback::dc_recovery_service::LaneClosed {
 public:
  bool is_set() const override { return set; }
  void close() override { set = true; }
  bool set = false;
};

// Lane (0, 1)'s recovery service over the rig's hub, as the lane starts it:
// it numbers its physical writes from `next` and sets `closed` when it
// closes the lane.
std::shared_ptr<feedback::dc_recovery_service::Service> lane_service(PlanRig& rig, std::atomic<std::uint64_t>& next,
                                                                     std::shared_ptr<LaneClosed> closed) {
  return feedback::dc_recovery_service::Service::create(
      feedback::dc_recovery_service::LaneSetup{
          .feedback = rig.hub, .ledger = rig.hub->ledger_for(0, 1), .sid = 0, .epoch = 1, .closed = std::move(closed)},
      next);
}

// The link tick's claim reaches the stream's live lane through its recovery
// service: taken over when the lane's latest unit is the source's, nothing
// to exhaust when it is another's or none, refused while early or without a
// service.
TEST(HubSourcePlans, AnExhaustedClaimIsTakenOverByTheLanesRecoveryService) {
  namespace drs = feedback::dc_recovery_service;
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PlanRig rig;
    HubSourcePlans plans(rig.hub, rig.table, [] { return std::uint64_t{0}; });
    const rt::Instant now = rt::now();
    EXPECT_EQ(plans.exhaust_source_claim(0, kBoundSource, now), drs::kExhaustRefused);  // no service
    EXPECT_TRUE(rig.authorise(rig.hub->context().reporter_id));
    EXPECT_FALSE(plans.source_plan(0)->recovery->terminal_owner);

    std::atomic<std::uint64_t> next{1};
    auto closed = std::make_shared<LaneClosed>();
    auto service = lane_service(rig, next, closed);
    EXPECT_TRUE(plans.source_plan(0)->recovery->terminal_owner);
    EXPECT_EQ(plans.exhaust_source_claim(0, kBoundSource, now), drs::kExhaustNothing);  // nothing noted yet
    EXPECT_TRUE(service->note(9, kBoundSource, kBoundSource, now, [] { return true; }));
    EXPECT_EQ(plans.exhaust_source_claim(0, kBoundSource + 1, now), drs::kExhaustNothing);   // another source's
    EXPECT_EQ(plans.exhaust_source_claim(0, kBoundSource, now + 1s), drs::kExhaustRefused);  // not yet
    EXPECT_EQ(plans.exhaust_source_claim(3, kBoundSource, now), drs::kExhaustRefused);       // no such lane
    EXPECT_EQ(plans.exhaust_source_claim(0, kBoundSource, now), drs::kExhaustTaken);
    EXPECT_FALSE(service->poll(now + 2s - 1ns).stop);
    EXPECT_TRUE(service->poll(now + 2s).stop);
    EXPECT_TRUE(closed->set);
    co_return;
  }());
}

TEST(HubSourcePlans, TheWalkKeepsTheWithheldIntervalOnTheTablesLivePlan) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info));
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&log]() -> rt::Task<void> {
    PlanRig rig;
    rig.hub->dc_session.store(true);
    SessionTickBook book(rig.hub, 30, 8'000'000, nullptr, nullptr, {}, rig.table);
    DcSourcePlanBook& plans = *book.dc_source_plan();
    const std::uint64_t session = plans.session_identity();

    EXPECT_TRUE(rig.authorise(session + 1));  // another session's
    rig.passing = false;
    EXPECT_EQ(co_await service_dc_source_plan(plans, session), std::nullopt);
    EXPECT_EQ(rig.recovery()->pending, std::nullopt);
    EXPECT_TRUE(rig.table->retire_source_recovery_after_withheld(0, kBoundSource, rig.recovery()->token));

    rig.passing = true;
    EXPECT_TRUE(rig.authorise(session));
    rig.passing = false;
    const rt::Instant first = rt::now();
    EXPECT_EQ(co_await service_dc_source_plan(plans, session), std::nullopt);
    EXPECT_EQ(rig.recovery()->pending, first);
    co_await rt::sleep(300ms);
    EXPECT_EQ(co_await service_dc_source_plan(plans, session), std::nullopt);
    EXPECT_EQ(rig.recovery()->pending, first) << "stamped once";

    // Passing again within its window: the stamp is taken, the recovery stays.
    rig.passing = true;
    EXPECT_EQ(co_await service_dc_source_plan(plans, session), std::nullopt);
    EXPECT_TRUE(rig.recovery().has_value());
    EXPECT_EQ(rig.recovery()->pending, std::nullopt);

    // Failing, then passing after the claim window went: retired.
    rig.passing = false;
    EXPECT_EQ(co_await service_dc_source_plan(plans, session), std::nullopt);
    co_await rt::sleep(700ms);
    rig.owner->window.reset();
    rig.passing = true;
    EXPECT_EQ(co_await service_dc_source_plan(plans, session), std::nullopt);
    EXPECT_FALSE(rig.recovery().has_value());
    EXPECT_EQ(log->count("DC source claim retired after withheld interval"), 1U);
    EXPECT_EQ(log->count("DC source claim retired after withheld interval sid=0 waited_ms=700 serial=11"), 1U)
        << ::testing::PrintToString(log->lines());

    // A recovery whose window ends with no proof of current-source media has
    // no service to exhaust it through: the session goes on.
    EXPECT_TRUE(rig.authorise(session));
    co_await rt::sleep(3s);
    EXPECT_EQ(co_await service_dc_source_plan(plans, session), std::nullopt);
    EXPECT_TRUE(rig.recovery().has_value());
  }());
  platform::log::testing::reset_global();
}

// The running estimator walks the plans before its first wait and around
// every pass.
TEST(HubSourcePlans, ADataChannelSessionsEstimatorWalksThePlans) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PlanRig rig;
    rig.hub->dc_session.store(true);
    auto book = std::make_shared<SessionTickBook>(rig.hub, 30, 8'000'000, nullptr, nullptr, TierSources{}, rig.table);
    EXPECT_TRUE(rig.authorise(rig.hub->context().reporter_id));
    rig.passing = false;
    LinkEstimator est = LinkEstimator::create(book, {}, 8'000'000);
    auto running = rt::spawn(std::move(est.task));
    co_await rt::sleep(10ms);
    EXPECT_TRUE(rig.recovery()->pending.has_value()) << "walked before the first wait";
    rig.passing = true;
    co_await rt::sleep(5s);  // the next slow tick walks again
    EXPECT_EQ(rig.recovery()->pending, std::nullopt);
    EXPECT_FALSE(running.is_finished());
    running.abort();
    (void)co_await std::move(running);
  }());
}

// The payload capacity the walk starts from is the hub's measured history:
// a unit per codec profile, of the source that profile names, an
// enhancement profile proving nothing; none once the route moved.
TEST(HubSourcePlans, ThePayloadCapacityIsTheHubsMeasuredHistory) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PlanRig rig;
    HubSourcePlans plans(rig.hub, rig.table, [] { return std::uint64_t{0}; });
    feedback::DcRouteIdentity route{1, 2, 3};
    EXPECT_TRUE(rig.hub->carriers().bind_dc_route([&route] { return std::optional(route); }));
    EXPECT_EQ(plans.payload_capacity(), std::nullopt);  // nothing measured
    dc_capacity::NormalizedCapacity measured;
    measured.key = {.sid = 0, .epoch = 1, .probe_id = 1};
    measured.binding = {1, 2, 3};
    measured.latest_receipt_at = rt::now();
    measured.payload_bps = 4'000'000;
    measured.profiles = {{.owner = kBoundSource, .codec = "h264", .flag = 0},
                         {.owner = kBoundSource, .codec = "h264", .flag = 1},
                         {.owner = std::nullopt, .codec = "h264", .flag = 0}};
    measured.ones = {std::make_shared<const std::function<bool()>>([] { return true; })};
    rig.hub->route_evidence().set_payload_capacity(measured);
    const auto view = plans.payload_capacity();
    if (!view || view->units.size() != 3u) {
      ADD_FAILURE() << "not the three measured units";
      co_return;
    }
    EXPECT_EQ(view->evidence_at, measured.latest_receipt_at);
    EXPECT_EQ(view->units[0].source_gen, kBoundSource);
    EXPECT_FALSE(view->units[0].flagged);
    EXPECT_TRUE(view->units[1].flagged);  // enhancement
    EXPECT_EQ(view->units[2].source_gen, std::nullopt);
    // The allocator hears the walk's reading; without a service record the
    // session's entry takes no data-channel service from it.
    EXPECT_FALSE(plans.observe_dc_service(true, rt::now()));
    route = {1, 2, 4};
    EXPECT_EQ(plans.payload_capacity(), std::nullopt);
    co_return;
  }());
}

// A revalidation trial is exhausted through the capacity trial the walk
// last found running (its frame window is long over by its deadline), and
// only while its route and the plan's revision are the ones it was opened on.
TEST(HubSourcePlans, ARevalidationTrialIsExhaustedThroughTheTrialLastFoundRunning) {
  namespace drs = feedback::dc_recovery_service;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PlanRig rig;
    HubSourcePlans plans(rig.hub, rig.table, [] { return std::uint64_t{0}; });
    feedback::DcRouteIdentity route{1, 2, 3};
    EXPECT_TRUE(rig.hub->carriers().bind_dc_route([&route] { return std::optional(route); }));
    std::atomic<std::uint64_t> next{1};
    auto closed = std::make_shared<LaneClosed>();
    auto service = lane_service(rig, next, closed);
    const rt::Instant t0 = rt::now();
    rig.hub->capacity_plan().set_plan(feedback::CapacityPlan{.trial_id = 7, .target_bps = 4'000'000});
    rig.hub->capacity_plan().set_trial(
        feedback::ActiveTrial{7, 1, 4'000'000, dc_capacity::TrialWindow::starting_at(t0)});
    const std::uint64_t revision = rig.hub->capacity_plan().revision()->load();
    std::weak_ptr<drs::Handle> handle = service;
    rig.hub->with_capacity_book([revision, handle](std::optional<dc_capacity::DcCapacityBook>& book) {
      book = dc_capacity::DcCapacityBook::create({.sid = 0, .epoch = 1, .probe_id = 1}, 7, 4'000'000);
      book->set_source_binding({1, 2, 3});
      book->set_plan_revision(revision);
      book->set_recovery_service(handle);
    });
    EXPECT_EQ(plans.exhaust_trial(0, 7, kBoundSource), drs::kExhaustRefused);  // no walk read it yet
    EXPECT_TRUE(plans.active_trial());
    (void)plans.payload_capacity();  // a walk starts while the trial runs
    EXPECT_TRUE(service->note(9, kBoundSource, kBoundSource, t0, [] { return true; }));

    co_await rt::sleep(1500ms);  // the trial's deadline
    EXPECT_FALSE(plans.active_trial());
    (void)plans.payload_capacity();                                            // no longer running, still bound
    EXPECT_EQ(plans.exhaust_trial(0, 8, kBoundSource), drs::kExhaustRefused);  // another trial
    EXPECT_EQ(plans.exhaust_trial(1, 7, kBoundSource), drs::kExhaustRefused);  // another stream
    route = {1, 2, 4};
    EXPECT_EQ(plans.exhaust_trial(0, 7, kBoundSource), drs::kExhaustRefused);  // the route changed
    route = {1, 2, 3};
    EXPECT_EQ(plans.exhaust_trial(0, 7, kBoundSource + 1), drs::kExhaustRefused);  // another source's
    EXPECT_EQ(plans.exhaust_trial(0, 7, kBoundSource), drs::kExhaustTaken);
    EXPECT_TRUE(service->poll(rt::now() + 2s).stop);
    EXPECT_TRUE(closed->set);

    // A plan revision bump ends the trial for every later walk.
    rig.hub->capacity_plan().set_plan(feedback::CapacityPlan{.trial_id = 9, .target_bps = 4'000'000});
    (void)plans.payload_capacity();
    EXPECT_EQ(plans.exhaust_trial(0, 7, kBoundSource), drs::kExhaustRefused);
  }());
}

// Through the hub's fact sinks a new source recovery is a full claim on the
// chain's current source from the stream's recovery owner, standing while
// that sink is still the stream's: one of another source is withdrawn from
// the owner, one of the plan's source is held by the ladder over the owner,
// checked by the walk's liveness.
TEST(HubSourcePlans, AClaimThroughTheFactSinkIsWithdrawnOrHeldByTheLadder) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PlanRig rig;
    const recovery_publication::Owner owner = recovery_publication::Owner::make();
    const std::shared_ptr<chain_facts::SinkTable>& sinks = rig.hub->context().fact_sinks;
    sinks->install(
        0, std::make_shared<chain_facts::testing::OwnerFactSink>(std::make_shared<chain_facts::ChainRecovery>(owner)));
    std::uint64_t chain_source = kBoundSource + 1;
    bool guarded = true;
    HubSourcePlans unaided(rig.hub, rig.table, [] { return std::uint64_t{0}; });
    EXPECT_EQ(unaided.fact_sink_claim(0).has_value(), false);  // no chain source to claim for
    HubSourcePlans plans(
        rig.hub, rig.table, [] { return std::uint64_t{0}; },
        ChainSourceLookups{.chain_source = [&](std::uint32_t) { return chain_source; }});

    std::optional<DcSourceClaim> foreign = plans.fact_sink_claim(0);
    if (!foreign) {
      ADD_FAILURE() << "no claim";
      co_return;
    }
    EXPECT_EQ(foreign->source, kBoundSource + 1);
    EXPECT_TRUE(owner.view().current.has_value());
    drop_foreign_claim(*foreign, true);
    EXPECT_FALSE(owner.view().current.has_value());

    chain_source = kBoundSource;
    std::optional<DcSourceClaim> claim = plans.fact_sink_claim(0);
    if (!claim || !owner.view().current) {
      ADD_FAILURE() << "no second claim";
      co_return;
    }
    const std::uint64_t serial = owner.view().current->serial;
    EXPECT_EQ(claim->serial, serial);
    const DcLiveness stands = claim->liveness;
    EXPECT_TRUE((*stands)());
    const auto liveness = std::make_shared<const std::function<bool()>>([&] { return guarded; });
    const std::uint64_t session = rig.hub->context().reporter_id;
    EXPECT_TRUE(plans.authorize_source_recovery(0, kBoundSource, std::move(*claim), liveness, {session, 1}));
    const auto held = plans.source_plan(0)->recovery;
    if (!held) {
      ADD_FAILURE() << "no recovery";
      co_return;
    }
    EXPECT_EQ(held->session, session);
    EXPECT_EQ(held->serial, serial);
    EXPECT_TRUE(held->check);
    EXPECT_TRUE(plans.claim_window_present(0, serial));  // the owner's window, through the ladder's token
    guarded = false;
    EXPECT_FALSE(plans.source_plan(0)->recovery->check);

    // Another sink for the stream: the claim no longer stands.
    sinks->install(0, std::make_shared<chain_facts::testing::OwnerFactSink>());
    EXPECT_FALSE((*stands)());
  }());
}

// Through the lane's retained producer a new source recovery is the key
// prepared with the walk's kind and loudness and armed as a source claim; it
// stands while that claim does, and the ladder holds it over the owner.
TEST(HubSourcePlans, AClaimThroughTheRetainedProducerIsHeldByTheLadder) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    PlanRig rig;
    HubSourcePlans plans(rig.hub, rig.table, [] { return std::uint64_t{0}; });
    EXPECT_EQ(plans.retained_producer_epoch(0), std::nullopt);
    EXPECT_EQ(plans.retained_producer_claim(0, kSourceRecoveryKey, true).has_value(), false);

    const recovery_publication::Owner owner = recovery_publication::Owner::make();
    std::optional<recovery_publication::Token> token = owner.claim_full_source(kBoundSource);
    if (!token) {
      ADD_FAILURE() << "no token";
      co_return;
    }
    bool current = true;
    auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
    producer->source_claim = feedback::SourceKeyClaim{*token, [&] { return current; }};
    EXPECT_TRUE(rig.hub->actor_recovery_slot().attach_actor_recovery([producer](std::uint32_t) {
      return std::pair{1U, std::shared_ptr<const feedback::KeyProducer>(producer)};
    }));
    const auto held_producer = rig.hub->actor_recovery_slot().retain_producer(0);
    EXPECT_EQ(plans.retained_producer_epoch(0), 1U);

    std::optional<DcSourceClaim> claim = plans.retained_producer_claim(0, kSourceRecoveryKey, true);
    if (!claim) {
      ADD_FAILURE() << "no claim";
      co_return;
    }
    EXPECT_EQ(
        producer->log->prepared,
        (std::vector<std::pair<feedback::KeyframeReason, bool>>{{feedback::KeyframeReason::HostLaneDamage, true}}));
    EXPECT_EQ(producer->log->armed_source, 1U);
    EXPECT_EQ(claim->source, kBoundSource);
    EXPECT_EQ(claim->serial, token->serial());
    EXPECT_FALSE(claim->withdraw);  // only fact-sink claims are withdrawn
    const DcLiveness stands = claim->liveness;
    EXPECT_TRUE((*stands)());
    EXPECT_TRUE(plans.authorize_source_recovery(0, kBoundSource, std::move(*claim), stands,
                                                {rig.hub->context().reporter_id, 0}));
    EXPECT_TRUE(plans.source_plan(0)->recovery->check);
    EXPECT_TRUE(plans.claim_window_present(0, token->serial()));
    current = false;
    EXPECT_FALSE(plans.source_plan(0)->recovery->check);
  }());
}

TEST(SessionEndJson, SortedKeysAndEscapedText) {
  EXPECT_EQ(session_end_json("recovery-exhausted"), R"({"reason":"recovery-exhausted","t":"session_end"})");
  EXPECT_EQ(session_end_json("a\"b\\c\n"), R"({"reason":"a\"b\\c\u000a","t":"session_end"})");
}

// On the wire the notice is the JSON text behind its length in four
// big-endian bytes: 39 for "recovery", 41 for "superseded".
TEST(SessionEndJson, FramedBehindItsLength) {
  const std::string json = R"({"reason":"recovery","t":"session_end"})";
  std::vector<std::uint8_t> want = {0, 0, 0, 0x27};
  want.insert(want.end(), json.begin(), json.end());
  EXPECT_EQ(feedback::control_frame(session_end_json("recovery")), want);
  const auto superseded = feedback::control_frame(session_end_json("superseded"));
  EXPECT_EQ(superseded.size(), 45u);
  EXPECT_EQ(superseded[3], 41);
}

}  // namespace
}  // namespace tavric_host::link_tick
