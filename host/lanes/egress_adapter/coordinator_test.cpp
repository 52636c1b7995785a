#include "host/lanes/egress_adapter/coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host-control/handles/gates.h"
#include "host/lanes/egress_adapter/testing/lane_sink.h"
#include "host/lanes/egress_adapter/testing/recording_source.h"
#include "host/media/game_mode/game_mode.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/testing/panic_capture.h"
#include "platform/runtime/watch.h"

namespace tavric_host::egress_adapter {
namespace {

namespace rt = platform::runtime;
namespace ss = stream_supervisor;
namespace handles = tavric_host_control::handles;
using Outcome = dispatch::EgressReconcileOutcome;

constexpr ids::SessionId kMediaRoot{4};
constexpr ids::SessionTaskLease kMediaLease{2};

// Forwarders that open their lane at once and run until stopped, or until
// the test ends one (`finish`): then with a transport failure.
class LaneFactory final : public ss::ForwarderFactory {
 public:
  rt::Task<ss::Result> start(ss::ForwarderStart start) override {
    starts.emplace_back(start.ident.sid, start.ident.epoch);
    if (start.opened) (void)start.opened->send(ss::LaneOpened{});
    auto own = ss::StopSignal::create();
    ends[start.ident.sid] = own;
    return body(start.stop, own);
  }
  void finish(std::uint32_t sid) { ends.at(sid)->trigger(); }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> starts;  // (sid, epoch)
  std::map<std::uint32_t, std::shared_ptr<ss::StopSignal>> ends;

 private:
  static rt::Task<ss::Result> body(std::shared_ptr<ss::StopSignal> stop, std::shared_ptr<ss::StopSignal> own) {
    auto won = co_await rt::select_biased(stop->wait(), own->wait());
    if (won.index() == 0) co_return ss::Result{};
    co_return ss::fail("lane reset by the viewer");
  }
};

// Waits for the actor's reply to one request.
class Reply : public rt::internal::LeafAwaiter<Reply> {
 public:
  explicit Reply(dispatch::TaskHandle<Outcome>& handle) : handle_(&handle) {}
  bool poll(const rt::Waker& waker) override { return handle_->poll_ready(waker); }
  dispatch::Joined<Outcome> await_resume() { return handle_->join(); }

 private:
  dispatch::TaskHandle<Outcome>* handle_;
};

// The applied lanes as (sid, epoch), or the refusal's text.
std::string describe_reply(const dispatch::Joined<Outcome>& joined) {
  if (joined.lost()) return "unanswered";
  if (joined.not_yet()) return "pending";
  if (const auto* failed = std::get_if<dispatch::EgressFailed>(&*joined.outcome)) return failed->reason;
  std::string out = "applied";
  for (const auto& lane : std::get<dispatch::EgressApplied>(*joined.outcome).lanes) {
    out += " " + std::to_string(lane.sid.value()) + "@" + std::to_string(lane.lane_epoch.value());
  }
  return out;
}

// A simulated actor over one session: its fences, the port, the session's
// coordinator over a two-stream source, and the lanes it minted.
struct ActorRig {
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  std::shared_ptr<handles::IngressGates> gates = handles::IngressGates::open();
  std::shared_ptr<handles::EgressAdmissionFence> admission = handles::EgressAdmissionFence::empty();
  std::shared_ptr<handles::SessionIngressFence> ingress = std::make_shared<handles::SessionIngressFence>(
      kMediaRoot, kMediaLease, ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1});
  std::pair<std::shared_ptr<ProductionEgress>, EgressHandle> port = ProductionEgress::make();
  std::shared_ptr<LaneFactory> factory = std::make_shared<LaneFactory>();
  std::shared_ptr<testing::RecordingSource> source = std::make_shared<testing::RecordingSource>();
  std::shared_ptr<ss::StopSignal> stop = ss::StopSignal::create();
  std::shared_ptr<feedback::SessionFeedback> book = feedback::SessionFeedback::create();
  std::unique_ptr<EgressCoordinator> coordinator;
  EgressCoordinator* view = nullptr;                 // valid while the run lives
  std::map<std::uint64_t, testing::TestLane> lanes;  // by lane epoch
  rt::Runtime runtime = rt::Runtime::virtual_time();

  ActorRig() {
    platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info));
    *ingress->lock() = handles::IngressState::Open;
    source->streams = {{0, {}}, {2, {}}, {5, {}}};
    auto reserved = port.second.reserve(kMediaRoot, kMediaLease);
    coordinator = reserved->attach({factory, source, stop, book});
    view = coordinator.get();
  }
  ~ActorRig() { platform::log::testing::reset_global(); }

  // Commits `committed` (sid → lane epoch), wanting those streams in that
  // order, and sends a request minting `minted` (sid, lane epoch) pairs.
  // `wanted` replaces the desired list when given.
  dispatch::TaskHandle<Outcome> send(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& committed,
                                     const std::vector<std::pair<std::uint32_t, std::uint64_t>>& minted,
                                     const std::optional<std::vector<std::uint32_t>>& wanted = std::nullopt) {
    handles::LaneMap map;
    for (auto [sid, epoch] : committed) map[ids::StreamId{sid}] = {ids::Generation{1}, ids::EgressLaneEpoch{epoch}};
    admission->advance(std::move(map), {});
    std::vector<dispatch::EgressLaneBinding> bindings;
    for (auto [sid, epoch] : minted) {
      auto lane = testing::TestLane::make(gates, kMediaRoot, sid, 1, epoch);
      bindings.push_back(lane.binding);
      lanes.try_emplace(epoch, std::move(lane));  // a re-sent binding keeps the first record
    }
    std::vector<ids::StreamId> desired;
    if (wanted) {
      for (std::uint32_t sid : *wanted) desired.push_back(ids::StreamId{sid});
    } else {
      for (auto [sid, epoch] : committed) desired.push_back(ids::StreamId{sid});
    }
    return port.first->reconcile(dispatch::ReconcileEgressRequest{kMediaRoot, kMediaLease,
                                                                  ids::SubscriptionGeneration{1}, std::move(bindings),
                                                                  admission, ingress, std::move(desired)});
  }
  std::uint64_t reports(std::uint64_t epoch) const { return lanes.at(epoch).reports(); }
};

using Starts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(EgressCoordinator, ASimulatedActorReconcilesForwardersWithNeverReusedEpochs) {
  ActorRig rig;
  rig.runtime.block_on([](ActorRig& r) -> rt::Task<void> {
    auto media = rt::spawn(EgressCoordinator::run(std::move(r.coordinator)));

    // Streams 0 and 2 with freshly minted lanes: both start at forwarder epoch 1.
    auto first = r.send({{0, 10}, {2, 11}}, {{0, 10}, {2, 11}});
    EXPECT_EQ(describe_reply(co_await Reply(first)), "applied 0@10 2@11");
    EXPECT_EQ(r.factory->starts, (Starts{{0, 1}, {2, 1}}));
    EXPECT_EQ(r.view->held_sids(), (std::vector<std::uint32_t>{0, 2}));

    // The book measures a lane's video only while its gate admits it at the
    // epoch the book records; a withheld stream keeps its forwarder.
    using Lanes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(r.book->measured_lanes(), (Lanes{{0, 1}, {2, 1}}));
    handles::LaneMap withheld_map{{ids::StreamId{0}, {ids::Generation{1}, ids::EgressLaneEpoch{10}}},
                                  {ids::StreamId{2}, {ids::Generation{1}, ids::EgressLaneEpoch{11}}}};
    r.admission->advance(withheld_map, {ids::StreamId{2}});
    EXPECT_EQ(r.book->measured_lanes(), (Lanes{{0, 1}}));
    r.admission->advance(std::move(withheld_map), {});

    // Stream 0 leaves: its forwarder stops and its held lane ends once.
    auto second = r.send({{2, 11}}, {});
    EXPECT_EQ(describe_reply(co_await Reply(second)), "applied 2@11");
    EXPECT_EQ(r.view->forwarders().live_sids(), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(r.reports(10), 1u);
    EXPECT_EQ(r.log->count("egress lane ended SourceClosed sid=0 site=\"snapshot-removed\""), 1u);

    // Stream 0 comes back under a new lane: the next forwarder epoch, never 1 again.
    auto third = r.send({{0, 12}, {2, 11}}, {{0, 12}});
    EXPECT_EQ(describe_reply(co_await Reply(third)), "applied 0@12 2@11");
    EXPECT_EQ(r.factory->starts, (Starts{{0, 1}, {2, 1}, {0, 2}}));

    // Refused plans: the defect's text; forwarders and held lanes unchanged.
    struct Refusal {
      std::vector<std::pair<std::uint32_t, std::uint64_t>> committed;
      std::vector<std::pair<std::uint32_t, std::uint64_t>> minted;
      std::string text;
    };
    const std::vector<Refusal> refusals = {
        {{{0, 12}, {2, 11}}, {{2, 11}}, "re-minted lane binding for the already-retained sid 2"},
        {{{0, 12}, {2, 11}, {5, 13}}, {}, "missing lane binding for sid 5"},
        {{{0, 12}, {2, 11}}, {{5, 14}}, "lane binding for sid 5 which this generation does not name"},
        {{{0, 12}, {2, 11}, {5, 16}}, {{5, 15}, {5, 16}}, "duplicate lane binding for sid 5"},
    };
    for (const auto& refusal : refusals) {
      auto refused = r.send(refusal.committed, refusal.minted);
      EXPECT_EQ(describe_reply(co_await Reply(refused)), refusal.text);
    }
    EXPECT_EQ(r.factory->starts.size(), 3u);
    EXPECT_EQ(r.view->held_sids(), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(r.log->count("egress reconcile failed — session will terminalize"), refusals.size());

    // A forwarder that ends by itself ends its held lane with its reason; the
    // session goes on, and the stream restarts under the next epoch.
    r.factory->finish(2);
    // The media task hears of it before the next request (the loop turns at
    // most a bounded number of times in virtual time).
    for (int turn = 0; turn < 100 && r.reports(11) == 0; ++turn) co_await rt::yield_now();
    EXPECT_EQ(r.view->held_sids(), (std::vector<std::uint32_t>{0}));
    auto fourth = r.send({{0, 12}, {2, 17}}, {{2, 17}});
    EXPECT_EQ(describe_reply(co_await Reply(fourth)), "applied 0@12 2@17");
    EXPECT_EQ(r.reports(11), 1u);
    EXPECT_EQ(r.factory->starts.back(), (std::pair<std::uint32_t, std::uint32_t>{2, 2}));

    r.stop->trigger();
    auto result = co_await std::move(media);
    EXPECT_TRUE(result.has_value() && result->has_value())
        << (result && !result->has_value() ? result->error().text : std::string("join failed"));
    // Shutdown ended every held lane once and left nothing live.
    EXPECT_EQ(r.reports(12), 1u);
    EXPECT_EQ(r.reports(17), 1u);
    EXPECT_EQ(r.log->count("egress lane ended SourceClosed sid=0 site=\"adapter-shutdown\""), 1u);
    // The media task is gone: later requests find no owner.
    auto late = r.send({{0, 12}}, {});
    EXPECT_EQ(describe_reply(late.join()), "no owned media task for this session incarnation");
  }(rig));
}

// A policy state for the rig's root whose projections never move; the test
// reads only its lane table.
std::shared_ptr<actor_quality::PolicyState> quiet_policy(const ActorRig& rig) {
  namespace watch = platform::runtime::watch;
  namespace publication = tavric_host_control::outcome::publication;
  actor_quality::Projections projections{
      watch::channel<std::optional<publication::FeedbackEligibility>>(std::nullopt).second,
      watch::channel<std::optional<publication::QualityPolicy>>(std::nullopt).second,
      watch::channel<std::optional<publication::Subscription>>(std::nullopt).second,
      watch::channel<std::optional<publication::RoleSnapshot>>(std::nullopt).second};
  return std::make_shared<actor_quality::PolicyState>(std::make_shared<std::atomic<bool>>(true), rig.ingress,
                                                      std::move(projections), nullptr, kMediaRoot, kMediaLease);
}

// (sid, forwarder epoch, lane epoch) of every policy lane; each must be
// fenced by the request's admission and carry the binding's generation.
using PolicyRows = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>;
PolicyRows policy_rows(const actor_quality::PolicyState& policy, const ActorRig& rig) {
  PolicyRows out;
  for (const auto& [sid, lane] : policy.lanes()) {
    EXPECT_EQ(lane.admission, rig.admission) << "sid " << sid.value();
    EXPECT_EQ(lane.generation, ids::Generation{1}) << "sid " << sid.value();
    out.emplace_back(sid.value(), lane.forwarder_epoch, lane.epoch.value());
  }
  return out;
}

// The book's live lanes joined with the lane epochs the test bound.
PolicyRows live_rows(const ActorRig& rig, const std::map<std::uint32_t, std::uint64_t>& lane_epochs) {
  PolicyRows out;
  for (auto [sid, slot] : rig.book->live_lanes()) {
    if (auto bound = lane_epochs.find(sid); bound != lane_epochs.end()) out.emplace_back(sid, slot, bound->second);
  }
  return out;
}

TEST(EgressCoordinator, EveryAnswerFindsThePolicyLanesMatchingTheLiveLanes) {
  ActorRig rig;
  auto policy = quiet_policy(rig);
  rig.coordinator->with_quality_policy(policy);
  rig.runtime.block_on([](ActorRig& r, actor_quality::PolicyState& p) -> rt::Task<void> {
    auto media = rt::spawn(EgressCoordinator::run(std::move(r.coordinator)));
    struct Step {
      std::string name;
      std::vector<std::pair<std::uint32_t, std::uint64_t>> committed;
      std::vector<std::pair<std::uint32_t, std::uint64_t>> minted;
      std::string reply;
      PolicyRows lanes;
    };
    const std::vector<Step> steps = {
        {"stream 0 alone", {{0, 10}}, {{0, 10}}, "applied 0@10", {{0, 1, 10}}},
        {"stream 2 added", {{0, 10}, {2, 11}}, {{2, 11}}, "applied 0@10 2@11", {{0, 1, 10}, {2, 1, 11}}},
        {"stream 0 rebound", {{0, 12}, {2, 11}}, {{0, 12}}, "applied 0@12 2@11", {{0, 1, 12}, {2, 1, 11}}},
        {"stream 9 has no source: refused, the lanes still follow",
         {{0, 12}, {2, 11}, {9, 13}},
         {{9, 13}},
         "target source unavailable: complete physical set was not installed",
         {{0, 1, 12}, {2, 1, 11}}},
    };
    std::map<std::uint32_t, std::uint64_t> bound;
    for (const auto& step : steps) {
      auto handle = r.send(step.committed, step.minted);
      EXPECT_EQ(describe_reply(co_await Reply(handle)), step.reply) << step.name;
      for (auto [sid, epoch] : step.minted) bound[sid] = epoch;
      EXPECT_EQ(policy_rows(p, r), step.lanes) << step.name;
      EXPECT_EQ(policy_rows(p, r), live_rows(r, bound)) << step.name;
    }
    r.stop->trigger();
    (void)co_await std::move(media);
  }(rig, *policy));
}

// The actor withdraws a lane's admission when a newer subscription drops its
// stream while the reconcile that minted the lane is on its way (a fresh
// viewer first wants every stream of the workspace, then subscribes to the
// primary alone). The gate keeps that stream from starting; the request is
// not refused for it, and the change queued behind it finds it unbound.
TEST(EgressCoordinator, ALaneWithdrawnWhileItsRequestWasOnItsWayIsLeftOutNotRefused) {
  ActorRig rig;
  rig.runtime.block_on([](ActorRig& r) -> rt::Task<void> {
    auto media = rt::spawn(EgressCoordinator::run(std::move(r.coordinator)));
    // Minted for streams 0 and 2; the admission now holds stream 0 only.
    auto growing = r.send({{0, 10}}, {{0, 10}, {2, 11}}, std::vector<std::uint32_t>{0, 2});
    EXPECT_EQ(describe_reply(co_await Reply(growing)), "applied 0@10");
    EXPECT_EQ(r.factory->starts, (Starts{{0, 1}}));
    EXPECT_EQ(r.view->held_sids(), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(r.reports(11), 1u) << "the unstarted lane is reported ended";
    EXPECT_EQ(r.log->count("egress reconcile failed — session will terminalize"), 0u);

    // The queued change: stream 0 alone, already held.
    auto narrowed = r.send({{0, 10}}, {});
    EXPECT_EQ(describe_reply(co_await Reply(narrowed)), "applied 0@10");

    // A stream the admission still holds but that has no source is refused as before.
    auto missing = r.send({{0, 10}, {9, 12}}, {{9, 12}});
    EXPECT_EQ(describe_reply(co_await Reply(missing)),
              "target source unavailable: complete physical set was not installed");

    r.stop->trigger();
    (void)co_await std::move(media);
  }(rig));
}

TEST(EgressCoordinator, TheBooksRecoveryHookFindsTheLiveForwardersProducer) {
  ActorRig rig;
  auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
  rig.source->streams[2].producer = producer;
  rig.runtime.block_on([](ActorRig& r, const std::shared_ptr<feedback::testing::FakeKeyProducer>& p) -> rt::Task<void> {
    auto media = rt::spawn(EgressCoordinator::run(std::move(r.coordinator)));
    using Found = std::optional<std::pair<std::uint32_t, const feedback::KeyProducer*>>;
    auto found = [&r](std::uint32_t sid) -> Found {
      auto hook = r.book->actor_recovery_slot().actor_recovery(sid);
      if (!hook) return std::nullopt;
      return Found::value_type{hook->first, hook->second.get()};
    };
    EXPECT_EQ(found(2), std::nullopt) << "no gate yet";

    auto first = r.send({{0, 10}, {2, 11}}, {{0, 10}, {2, 11}});
    EXPECT_EQ(describe_reply(co_await Reply(first)), "applied 0@10 2@11");
    EXPECT_EQ(found(2), (Found::value_type{1, p.get()}));
    EXPECT_EQ(found(0), std::nullopt) << "stream 0's subscription carries no producer";
    EXPECT_EQ(found(7), std::nullopt) << "no gate for stream 7";

    // The forwarder ends and the stream comes back: the next epoch is found.
    r.factory->finish(2);
    for (int turn = 0; turn < 100 && r.reports(11) == 0; ++turn) co_await rt::yield_now();
    auto second = r.send({{0, 10}, {2, 12}}, {{2, 12}});
    EXPECT_EQ(describe_reply(co_await Reply(second)), "applied 0@10 2@12");
    EXPECT_EQ(found(2), (Found::value_type{2, p.get()}));

    r.stop->trigger();
    (void)co_await std::move(media);
  }(rig, producer));
}

// A native video service whose stream-0 forwarder records the admission it
// was given at its start, opens its lane and runs until stopped.
struct NativeRecord {
  std::optional<NativeVideoStart> given;
  std::vector<std::pair<std::uint32_t, bool>> starts;  // (gate's sid, admitted) at each start
};

class NativeForwarders final : public ss::NativeVideoFactory {
 public:
  explicit NativeForwarders(std::shared_ptr<NativeRecord> record) : record_(std::move(record)) {}
  rt::Task<ss::Result> start(rt::broadcast::Receiver<video_au::BaseAu> /*base*/, std::shared_ptr<ss::StopSignal> stop,
                             std::optional<ss::LaneOpenedSender> opened, const feedback::SharedLedger& /*ledger*/,
                             feedback::ByteLedger& /*locked*/) override {
    auto gate = record_->given->admission();
    record_->starts.emplace_back(gate->sid(), gate->native_admits());
    if (opened) (void)opened->send(ss::LaneOpened{});
    return until(std::move(stop));
  }

 private:
  static rt::Task<ss::Result> until(std::shared_ptr<ss::StopSignal> stop) {
    co_await stop->wait();
    co_return ss::Result{};
  }
  std::shared_ptr<NativeRecord> record_;
};

class FakeNativeVideo final : public NativeVideo {
 public:
  std::optional<std::uint64_t> stamp;
  bool cache = false;
  std::shared_ptr<NativeRecord> record = std::make_shared<NativeRecord>();

  std::optional<std::uint64_t> ready_source_stamp() const override { return stamp; }
  bool startup_cache_wanted() const override { return cache; }
  std::shared_ptr<ss::NativeVideoFactory> factory(NativeVideoStart start) override {
    record->given = std::move(start);
    return std::make_shared<NativeForwarders>(record);
  }
};

TEST(EgressCoordinator, NativeVideoCarriesStreamZeroUnderItsGate) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    std::string name;
    std::optional<std::uint64_t> stamp;
    bool cache_wanted;
    bool game_mode;
    std::string subscription;  // how stream 0 was subscribed
    bool startup_cache;
  };
  const Case cases[] = {
      {"plain", std::nullopt, false, false, "bound 0/1", false},
      {"a ready source stamp asks for native AV1", 7, false, false, "native 0/1", false},
      {"the start-up cache: no start-up key", std::nullopt, true, false, "bound 0/1", true},
      {"game mode turns the cache off", std::nullopt, true, true, "bound 0/1", false},
  };
  for (const auto& c : cases) {
    ActorRig rig;
    auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
    rig.source->streams[0].producer = producer;
    auto native = std::make_shared<FakeNativeVideo>();
    native->stamp = c.stamp;
    native->cache = c.cache_wanted;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    game_mode::GameMode game;
    game.set(c.game_mode);
    rig.coordinator->with_native_video(native, flag, &game);
    ASSERT_TRUE(native->record->given) << c.name;
    EXPECT_EQ(native->record->given->flag, flag) << c.name;
    EXPECT_EQ(native->record->given->startup_cache, c.startup_cache) << c.name;

    rig.runtime.block_on([](ActorRig& r, const Case& k, const FakeNativeVideo& n,
                            const feedback::testing::FakeKeyProducer& p) -> rt::Task<void> {
      auto media = rt::spawn(EgressCoordinator::run(std::move(r.coordinator)));
      auto reply = r.send({{0, 10}, {2, 11}}, {{0, 10}, {2, 11}});
      EXPECT_EQ(describe_reply(co_await Reply(reply)), "applied 0@10 2@11") << k.name;
      // Stream 0 went to the native path, admitted by its own gate; stream 2
      // to the carrier's forwarders.
      EXPECT_EQ(n.record->starts, (std::vector<std::pair<std::uint32_t, bool>>{{0, true}})) << k.name;
      EXPECT_EQ(r.factory->starts, (Starts{{2, 1}})) << k.name;
      EXPECT_EQ(r.source->calls.front(), k.subscription) << k.name;
      // Without the start-up cache stream 0 asks its producer for a start-up key.
      const auto asked = std::count_if(p.log->prepared.begin(), p.log->prepared.end(), [](const auto& prepared) {
        return prepared.first == feedback::KeyframeReason::PrimaryStartup;
      });
      EXPECT_EQ(asked, k.startup_cache ? 0 : 1) << k.name;
      r.stop->trigger();
      (void)co_await std::move(media);
    }(rig, c, *native, *producer));
  }
}

TEST(EgressCoordinator, TheNativeAdmissionBeforeStreamZerosGateIsFatal) {
  ActorRig rig;
  auto native = std::make_shared<FakeNativeVideo>();
  rig.coordinator->with_native_video(native, std::make_shared<std::atomic<bool>>(false), nullptr);
  rt::testing::PanicCapture capture;
  try {
    (void)native->record->given->admission();
    ADD_FAILURE() << "no panic";
  } catch (const rt::Panic& panic) {
    EXPECT_EQ(panic.text(), "validated native binding installed before forwarder construction");
  }
}

TEST(EgressCoordinator, TheDesiredListSetsWhatEgressesAndInWhichOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> committed;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> minted;
    std::vector<std::uint32_t> wanted;
    std::string reply;
    Starts starts;
  };
  const Case cases[] = {
      {"the subscription's order, not stream order",
       {{0, 10}, {2, 11}},
       {{0, 10}, {2, 11}},
       {2, 0},
       "applied 2@11 0@10",
       {{2, 1}, {0, 1}}},
      {"a stream named twice is started once",
       {{0, 10}, {2, 11}},
       {{0, 10}, {2, 11}},
       {2, 2, 0},
       "applied 2@11 0@10",
       {{2, 1}, {0, 1}}},
      {"a committed stream the subscription does not want stays off",
       {{0, 10}, {5, 12}},
       {{0, 10}},
       {0},
       "applied 0@10",
       {{0, 1}}},
      {"nothing wanted: nothing egresses", {{0, 10}}, {}, {}, "applied", {}},
  };
  for (const auto& c : cases) {
    ActorRig rig;
    rig.runtime.block_on([](ActorRig& r, const Case& k) -> rt::Task<void> {
      auto media = rt::spawn(EgressCoordinator::run(std::move(r.coordinator)));
      auto reply = r.send(k.committed, k.minted, k.wanted);
      EXPECT_EQ(describe_reply(co_await Reply(reply)), k.reply) << k.name;
      EXPECT_EQ(r.factory->starts, k.starts) << k.name;
      r.stop->trigger();
      (void)co_await std::move(media);
    }(rig, c));
  }
}

TEST(EgressCoordinator, HowTheSessionEnds) {
  struct Case {
    std::string name;
    bool stop_first;
    std::string result;  // "" for success
  };
  const Case cases[] = {
      {"stopped with a request queued: never applied, never answered", true, ""},
      {"queue closed without a stop", false, "control lane ended — the session cannot continue without it"},
  };
  for (const auto& c : cases) {
    ActorRig rig;
    auto queued = rig.send({{0, 10}}, {{0, 10}});
    if (c.stop_first) rig.stop->trigger();
    rig.runtime.block_on([](ActorRig& r, const Case& k, dispatch::TaskHandle<Outcome>& handle) -> rt::Task<void> {
      auto media = rt::spawn(EgressCoordinator::run(std::move(r.coordinator)));
      if (!k.stop_first) {
        EXPECT_EQ(describe_reply(co_await Reply(handle)), "applied 0@10") << k.name;
        // The port's book drops the session's queue without stopping it.
        r.port.second.release_media_task(kMediaRoot, kMediaLease);
      }
      auto result = co_await std::move(media);
      EXPECT_TRUE(result.has_value()) << k.name;
      if (result) EXPECT_EQ(result->has_value() ? std::string() : result->error().text, k.result) << k.name;
      if (k.stop_first) EXPECT_EQ(describe_reply(handle.join()), "unanswered") << k.name;
      EXPECT_EQ(r.reports(10), 1u) << k.name;  // the lane is reported ended either way
    }(rig, c, queued));
  }
}

}  // namespace
}  // namespace tavric_host::egress_adapter
