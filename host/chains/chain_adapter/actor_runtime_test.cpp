// The chain port as the actor uses it: from one task of a single-threaded
// runtime, which must never be held by a port call, and from several threads
// at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/chains/chain_adapter/production_chains.h"
#include "host/chains/chain_adapter/testing/actor_side.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"
#include "platform/runtime/awaitable.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::chain_adapter {
namespace {

using namespace std::chrono_literals;
namespace ms = tavric_host_control::model::stream;

// The actor's wait on one port task.
template <typename T>
class Answer : public platform::runtime::Awaitable<Answer<T>> {
 public:
  explicit Answer(pd::TaskHandle<T>& handle) : handle_(handle) {}
  bool poll(const platform::runtime::Waker& w) override { return handle_.poll_ready(w); }
  pd::Joined<T> await_resume() { return handle_.join(); }

 private:
  pd::TaskHandle<T>& handle_;
};

video_au::BaseAu key_unit() {
  video_au::BaseAu au;
  au.kind = wire::KIND_KEY;
  au.codec = "avc1.640028";
  au.width = 640;
  au.height = 360;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
  return au;
}

// Fails the run if the guarded work has not finished long after it should.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound)
      : thread_([this, bound] {
          std::unique_lock lock(mu_);
          if (!done_cv_.wait_for(lock, bound, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: the actor's task was held by a port call\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

struct Feeding {
  std::shared_ptr<chain_spawn::testing::FakeSpawner> spawner = std::make_shared<chain_spawn::testing::FakeSpawner>();
  std::shared_ptr<chain_core::testing::VirtualClock> clock = std::make_shared<chain_core::testing::VirtualClock>();
  Feeding() {
    auto fed = std::make_shared<std::set<std::uint32_t>>();
    auto mu = std::make_shared<std::mutex>();
    clock->set_hook([fake = spawner, fed, mu](std::chrono::milliseconds) {
      std::lock_guard lock(*mu);
      for (std::uint32_t sid = 20; sid < 40; ++sid) {
        if (!fed->contains(sid) && fake->send(sid, key_unit())) fed->insert(sid);
      }
    });
  }
  ~Feeding() { spawner->release_all(); }
};

pd::ChainStartRequest start_request(std::uint32_t sid) {
  pd::ChainStartRequest request;
  request.ids.sid = ids::StreamId{sid};
  request.ids.generation = ids::Generation{1};
  request.source = ms::SourceSel::display(1);
  return request;
}

TEST(ActorRuntime, NoPortCallHoldsTheActorsSingleTask) {
  Feeding feeding;
  auto rt = platform::runtime::Runtime::current_thread();
  testing::ActorSide actor;
  auto coordinator = std::make_shared<Coordinator>(runtime_blocking(rt.handle()), feeding.spawner->chains());
  ChainsOptions options;
  options.clock = feeding.clock;
  options.spawner = feeding.spawner;
  auto port = std::make_shared<ProductionChains>(coordinator, options);
  Watchdog watchdog(60s);  // far beyond anything a sound run needs

  rt.block_on([](ProductionChains& port, testing::ActorSide& actor, chain_spawn::testing::FakeSpawner& spawner,
                 chain_core::testing::VirtualClock& clock) -> platform::runtime::Task<void> {
    auto started = [&] {
      chain_core::testing::VirtualClock::Frozen frozen(clock);  // until the producer exists
      return port.start(start_request(20), actor.sink(20, 1, 1));
    }();
    auto ready = co_await Answer(started.readiness);
    EXPECT_TRUE(ready.outcome && std::holds_alternative<pd::ChainStarted>(*ready.outcome));

    pd::ChainRetargetRequest retarget;
    retarget.ids.sid = ids::StreamId{20};
    retarget.ids.lease = ids::ChainLease{1};
    retarget.ids.from_generation = ids::Generation{1};
    retarget.ids.to_generation = ids::Generation{2};
    retarget.source = ms::SourceSel::display(2);
    auto moved = port.retarget(retarget, actor.sink(20, 2, 2));
    auto answer = co_await Answer(moved);
    EXPECT_TRUE(answer.outcome && answer.outcome->disposition == ms::RetargetDisposition::AcceptedMayHaveMoved);

    // The stop's join runs on a blocking task while the producer holds out;
    // the actor's task keeps running and only its answer waits.
    auto stopped = port.stop(ids::ChainLease{2}, ids::StreamId{20});
    co_await platform::runtime::yield_now();
    spawner.release(20);
    auto stop_answer = co_await Answer(stopped);
    EXPECT_TRUE(stop_answer.outcome && stop_answer.outcome->lease == ids::ChainLease{2});
    auto exited = co_await Answer(started.worker_exit);
    EXPECT_FALSE(exited.lost());
  }(*port, actor, *feeding.spawner, *feeding.clock));
}

TEST(ActorRuntime, ManyChainsStartAndStopAtOnce) {
  Feeding feeding;
  auto rt = platform::runtime::Runtime::multi_thread(2);
  auto coordinator = std::make_shared<Coordinator>(runtime_blocking(rt.handle()), feeding.spawner->chains());
  ChainsOptions options;
  options.clock = feeding.clock;
  options.spawner = feeding.spawner;
  auto port = std::make_shared<ProductionChains>(coordinator, options);
  constexpr std::uint32_t kChains = 6;
  std::vector<std::thread> actors;
  for (std::uint32_t i = 0; i < kChains; ++i) {
    actors.emplace_back([&, sid = 20 + i] {
      testing::ActorSide actor;
      // Every chain's watch moves the one clock: none moves it while another
      // chain is still being built.
      auto started = [&] {
        chain_core::testing::VirtualClock::Frozen frozen(*feeding.clock);
        return port->start(start_request(sid), actor.sink(sid, 1, 100 + sid));
      }();
      auto ready = testing::await_task(started.readiness);
      EXPECT_TRUE(ready.outcome && std::holds_alternative<pd::ChainStarted>(*ready.outcome)) << sid;
      auto stopped = port->stop(ids::ChainLease{100 + sid}, ids::StreamId{sid});
      feeding.spawner->release(sid);
      auto answer = testing::await_task(stopped);
      EXPECT_TRUE(answer.outcome.has_value()) << sid;
      EXPECT_FALSE(testing::await_task(started.worker_exit).lost()) << sid;
    });
  }
  for (auto& t : actors) t.join();
  auto lock = coordinator->lock_records();
  EXPECT_TRUE(coordinator->records().empty());
}

}  // namespace
}  // namespace tavric_host::chain_adapter
