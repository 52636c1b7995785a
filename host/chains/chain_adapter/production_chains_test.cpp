#include "host/chains/chain_adapter/production_chains.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/chains/chain_adapter/testing/actor_side.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_finalizer/chain_finalizer.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"

namespace tavric_host::chain_adapter {
namespace {

using namespace std::chrono_literals;
namespace ms = tavric_host_control::model::stream;
using chain_spawn::testing::FakeSpawner;
using testing::ActorSide;
using testing::await_task;
using testing::HeldJobs;

video_au::BaseAu key_unit(std::uint64_t gen) {
  video_au::BaseAu au;
  au.kind = wire::KIND_KEY;
  au.src_gen = gen;
  au.codec = "avc1.640028";
  au.width = 640;
  au.height = 360;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
  return au;
}

// Answers every switch with a scripted result and counts the calls.
class ScriptedSwitch final : public SourceSwitch {
 public:
  std::expected<std::uint64_t, std::string> switch_source(std::uint32_t, SourceSel, SourceSel) override {
    ++calls;
    return answer;
  }
  std::atomic<int> calls{0};
  std::expected<std::uint64_t, std::string> answer = 5;
};

std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

pd::ChainStartRequest start_request(std::uint32_t sid, std::uint32_t generation, ms::SourceSel source) {
  pd::ChainStartRequest request;
  request.ids.sid = ids::StreamId{sid};
  request.ids.generation = ids::Generation{generation};
  request.source = source;
  return request;
}

pd::ChainRetargetRequest retarget_request(std::uint32_t sid, std::uint64_t lease, std::uint32_t from, std::uint32_t to,
                                          ms::SourceSel target) {
  pd::ChainRetargetRequest request;
  request.ids.sid = ids::StreamId{sid};
  request.ids.lease = ids::ChainLease{lease};
  request.ids.from_generation = ids::Generation{from};
  request.ids.to_generation = ids::Generation{to};
  request.source = target;
  return request;
}

struct PortFixture : ::testing::Test {
  void SetUp() override {
    // Every producer yields a key unit at its chain's first watch poll.
    clock->set_hook([fake = spawner, fed = std::make_shared<std::set<std::uint32_t>>(),
                     mu = std::make_shared<std::mutex>(), wanted = feed](std::chrono::milliseconds) {
      std::lock_guard lock(*mu);
      for (const auto sid : *wanted) {
        if (!fed->contains(sid) && fake->send(sid, key_unit(0))) fed->insert(sid);
      }
    });
  }
  void TearDown() override {
    spawner->release_all();
    if (coordinator) testing::join_released_producers(*coordinator);
    port.reset();
    jobs.run_all();
  }
  void make_port() {
    coordinator = std::make_shared<Coordinator>(
        jobs.runner(),
        [this](std::uint32_t window) {
          std::lock_guard lock(windows_mu);
          const auto it = windows.find(window);
          return it == windows.end() ? WindowObservation{} : it->second;
        },
        spawner->chains());
    ChainsOptions options;
    options.switcher = switcher;
    options.clock = clock;
    options.spawner = spawner;
    port = std::make_unique<ProductionChains>(coordinator, options);
  }
  // No time passes while the chain is built: its watch thread starts before
  // its producer and must not spend the readiness bound meanwhile.
  pd::ChainTaskRuntime start(pd::ChainStartRequest request, std::shared_ptr<NotificationSink> sink) {
    chain_core::testing::VirtualClock::Frozen frozen(*clock);
    return port->start(std::move(request), std::move(sink));
  }
  ChainRecord record(std::uint32_t sid) {
    auto lock = coordinator->lock_records();
    auto* r = coordinator->first(sid);
    EXPECT_NE(r, nullptr);
    ChainRecord copy;
    if (r == nullptr) return copy;
    copy.sid = r->sid;
    copy.lease = r->lease;
    copy.generation = r->generation;
    copy.source = r->source;
    copy.resolved_source = r->resolved_source;
    copy.expected_source_generation = r->expected_source_generation;
    copy.retiring = r->retiring;
    copy.chain = r->chain;
    return copy;
  }
  bool has_record(std::uint32_t sid) {
    auto lock = coordinator->lock_records();
    return coordinator->first(sid) != nullptr;
  }

  std::shared_ptr<FakeSpawner> spawner = std::make_shared<FakeSpawner>();
  std::shared_ptr<std::set<std::uint32_t>> feed =
      std::make_shared<std::set<std::uint32_t>>(std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8});
  std::shared_ptr<chain_core::testing::VirtualClock> clock = std::make_shared<chain_core::testing::VirtualClock>();
  std::shared_ptr<ScriptedSwitch> switcher = std::make_shared<ScriptedSwitch>();
  HeldJobs jobs;
  ActorSide actor;
  std::mutex windows_mu;
  std::map<std::uint32_t, WindowObservation> windows;
  std::shared_ptr<Coordinator> coordinator;
  std::unique_ptr<ProductionChains> port;
};

TEST_F(PortFixture, StartsReportsReadyRetargetsAndStops) {
  make_port();
  auto started = start(start_request(3, 1, ms::SourceSel::window(42)), actor.sink(3, 1, 11));
  auto ready = await_task(started.readiness);
  spawner->await_running(1);
  const auto names = thread_names();
  EXPECT_TRUE(names.contains("tavric-chain-re"));  // "tavric-chain-ready-3", as Linux keeps it
  EXPECT_TRUE(names.contains("tavric-chain-3"));

  ASSERT_EQ(ready.kind, pd::Joined<pd::ChainStartOutcome>::Kind::Outcome);
  const auto* ok = std::get_if<pd::ChainStarted>(&*ready.outcome);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->lease, ids::ChainLease{11});
  EXPECT_EQ(ok->actual, ms::SourceSel::window(42));

  auto moved = port->retarget(retarget_request(3, 11, 1, 2, ms::SourceSel::window(43)), actor.sink(3, 2, 12));
  jobs.run_all();
  auto answer = await_task(moved);
  ASSERT_TRUE(answer.outcome.has_value());
  EXPECT_EQ(answer.outcome->disposition, ms::RetargetDisposition::AcceptedMayHaveMoved);
  EXPECT_EQ(answer.outcome->rebound_lease, ids::ChainLease{12});
  EXPECT_EQ(answer.outcome->provenance, ids::CaptureSourceGeneration{5});
  auto held = record(3);
  EXPECT_EQ(held.lease, ids::ChainLease{12});
  EXPECT_EQ(held.generation, ids::Generation{2});
  EXPECT_EQ(held.expected_source_generation, 5u);
  EXPECT_EQ(held.resolved_source, std::nullopt);
  auto chain = held.chain;

  auto stopped = port->stop(ids::ChainLease{12}, ids::StreamId{3});
  spawner->release(3);
  jobs.run_all();
  auto stop_answer = await_task(stopped);
  ASSERT_TRUE(stop_answer.outcome.has_value());
  EXPECT_EQ(stop_answer.outcome->lease, ids::ChainLease{12});
  EXPECT_FALSE(await_task(started.worker_exit).lost());
  EXPECT_FALSE(has_record(3));
  EXPECT_TRUE(chain->is_retired());
}

TEST_F(PortFixture, ASecondStartOfTheStreamFailsAndLeavesTheFirst) {
  make_port();
  auto first = start(start_request(1, 1, ms::SourceSel::display(1)), actor.sink(1, 1, 21));
  auto second = start(start_request(1, 2, ms::SourceSel::display(2)), actor.sink(1, 2, 22));
  auto refused = await_task(second.readiness);
  ASSERT_TRUE(refused.outcome.has_value());
  const auto* failed = std::get_if<pd::ChainStartFailed>(&*refused.outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason.text, "a chain for this sid is already live");
  EXPECT_FALSE(await_task(second.worker_exit).lost());
  EXPECT_EQ(record(1).lease, ids::ChainLease{21});
  EXPECT_EQ(spawner->starts().size(), 1u);
}

TEST_F(PortFixture, AFailedConstructionLeavesNoRecord) {
  make_port();
  spawner->refuse_next(chain_spawn::NO_CAPTURABLE_DISPLAY);
  auto failed = start(start_request(0, 1, ms::SourceSel::display(0)), actor.sink(0, 1, 31));
  auto answer = await_task(failed.readiness);
  ASSERT_TRUE(answer.outcome.has_value());
  EXPECT_EQ(std::get<pd::ChainStartFailed>(*answer.outcome).reason.text, chain_spawn::NO_CAPTURABLE_DISPLAY);
  EXPECT_FALSE(has_record(0));
  auto again = start(start_request(0, 2, ms::SourceSel::display(0)), actor.sink(0, 2, 32));
  EXPECT_TRUE(std::holds_alternative<pd::ChainStarted>(*await_task(again.readiness).outcome));
}

TEST_F(PortFixture, RetargetsThatNameWhatIsNotHeldMoveNothing) {
  make_port();
  auto started = start(start_request(2, 1, ms::SourceSel::window(7)), actor.sink(2, 1, 41));
  (void)await_task(started.readiness);
  auto pending = port->retarget(retarget_request(2, 41, 1, 2, ms::SourceSel::window(8)), actor.sink(2, 2, 42));
  struct Case {
    const char* name;
    pd::ChainRetargetRequest request;
  };
  const std::vector<Case> cases{
      {"unknown stream", retarget_request(6, 41, 1, 2, ms::SourceSel::window(8))},
      {"stale lease", retarget_request(2, 40, 1, 2, ms::SourceSel::window(8))},
      {"stale generation", retarget_request(2, 41, 0, 2, ms::SourceSel::window(8))},
      {"already in flight", retarget_request(2, 41, 1, 3, ms::SourceSel::window(9))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = port->retarget(c.request, actor.sink(c.request.ids.sid.value(), 3, 43));
    auto answer = await_task(task);
    ASSERT_TRUE(answer.outcome.has_value());
    EXPECT_EQ(answer.outcome->disposition, ms::RetargetDisposition::RefusedNoMove);
    EXPECT_EQ(answer.outcome->provenance, ids::CaptureSourceGeneration{0});
  }
  EXPECT_EQ(switcher->calls.load(), 0);
  jobs.run_all();
  EXPECT_EQ(await_task(pending).outcome->disposition, ms::RetargetDisposition::AcceptedMayHaveMoved);
  EXPECT_EQ(switcher->calls.load(), 1);
  // With the first one done, a retarget of the new lease is taken.
  auto next = port->retarget(retarget_request(2, 42, 2, 3, ms::SourceSel::window(9)), actor.sink(2, 3, 44));
  jobs.run_all();
  EXPECT_EQ(await_task(next).outcome->disposition, ms::RetargetDisposition::AcceptedMayHaveMoved);
}

TEST_F(PortFixture, ARetargetSetsThePrimarysResolvedSourceAndARefusedSwitchKeepsTheOld) {
  make_port();
  auto started = start(start_request(0, 1, ms::SourceSel::display(1)), actor.sink(0, 1, 51));
  (void)await_task(started.readiness);
  auto moved = port->retarget(retarget_request(0, 51, 1, 2, ms::SourceSel::window(5)), actor.sink(0, 2, 52));
  jobs.run_all();
  (void)await_task(moved);
  EXPECT_EQ(record(0).resolved_source, SourceSel::window(5));

  switcher->answer = std::unexpected(std::string("no such window"));
  auto refused = port->retarget(retarget_request(0, 52, 2, 3, ms::SourceSel::window(6)), actor.sink(0, 3, 53));
  jobs.run_all();
  auto answer = await_task(refused);
  EXPECT_EQ(answer.outcome->disposition, ms::RetargetDisposition::RefusedNoMove);
  EXPECT_EQ(answer.outcome->rebound_source, ms::SourceSel::window(5));
  EXPECT_EQ(record(0).lease, ids::ChainLease{52});
}

TEST_F(PortFixture, AStopOfALeaseNoLongerHeldIsAnsweredAsStopped) {
  make_port();
  auto stopped = port->stop(ids::ChainLease{99}, ids::StreamId{4});
  auto answer = await_task(stopped);
  ASSERT_TRUE(answer.outcome.has_value());
  EXPECT_EQ(answer.outcome->lease, ids::ChainLease{99});
}

TEST_F(PortFixture, AProducerThatEndsDuringARetargetIsReleasedByTheRetarget) {
  make_port();
  auto started = start(start_request(5, 1, ms::SourceSel::window(3)), actor.sink(5, 1, 61));
  (void)await_task(started.readiness);
  auto chain = record(5).chain;
  auto moved = port->retarget(retarget_request(5, 61, 1, 2, ms::SourceSel::window(4)), actor.sink(5, 2, 62));
  ASSERT_EQ(jobs.held(), 1u);  // the switch waits
  // The producer is released on its own (a start failure, say) meanwhile:
  // its release joins it and leaves the record to the retarget.
  spawner->release(5);
  retire(coordinator, 5, chain, std::nullopt);
  jobs.run_newest();
  EXPECT_TRUE(has_record(5));
  EXPECT_FALSE(chain->is_retired());
  jobs.run_all();  // the switch completes
  auto answer = await_task(moved);
  EXPECT_EQ(answer.outcome->disposition, ms::RetargetDisposition::AcceptedMayHaveMoved);
  EXPECT_FALSE(await_task(started.worker_exit).lost());
  EXPECT_FALSE(has_record(5));
  EXPECT_TRUE(chain->is_retired());
}

TEST_F(PortFixture, ShutdownHandsAProducerThatWillNotStopToTheFinalizer) {
  make_port();
  auto started = start(start_request(6, 1, ms::SourceSel::display(1)), actor.sink(6, 1, 71));
  (void)await_task(started.readiness);
  auto chain = record(6).chain;
  // The actor's stop returns at once although the producer ignores it.
  auto stopped = port->stop(ids::ChainLease{71}, ids::StreamId{6});
  EXPECT_EQ(stopped.state(), pd::TaskStateKind::Pending);
  port.reset();  // 3 s join bound, in virtual time
  EXPECT_FALSE(chain->is_retired());
  jobs.run_all();  // the stop's join sees the closed coordinator and keeps custody
  EXPECT_TRUE(await_task(stopped).lost());
  spawner->release(6);
  chain_finalizer::testing::wait_until_at_most(0);
  EXPECT_TRUE(chain->is_retired());
  // The finalizer's thread released it (and, having run, carries its name).
  EXPECT_TRUE(thread_names().contains("tavric-chain-fi"));  // "tavric-chain-finalizer"
}

TEST_F(PortFixture, AGoneWindowTerminatesOnceAndReleasesTheChain) {
  make_port();
  auto started = start(start_request(7, 1, ms::SourceSel::window(77)), actor.sink(7, 1, 81));
  (void)await_task(started.readiness);
  auto chain = record(7).chain;
  {
    std::lock_guard lock(windows_mu);
    windows[77] = WindowObservation{WindowObservation::Kind::Gone, {}};
  }
  sweep_once(coordinator);
  EXPECT_TRUE(record(7).retiring);
  sweep_once(coordinator);  // a retiring record is not observed again
  spawner->release(7);
  jobs.run_all();
  EXPECT_FALSE(has_record(7));
  EXPECT_TRUE(chain->is_retired());
  EXPECT_FALSE(await_task(started.worker_exit).lost());
}

}  // namespace
}  // namespace tavric_host::chain_adapter
