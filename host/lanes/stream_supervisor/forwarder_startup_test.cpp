#include "host/lanes/stream_supervisor/forwarder_startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/policy/chain_facts/testing/owner_fact_sink.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// A recovery service whose deadline and exhaustion the test scripts. Like the
// real one, exhaustion sets the lane's stop.
class ScriptedService final : public DcRecoveryService {
 public:
  Poll poll(rt::Instant now) override {
    polls.push_back(now);
    if (exhaust_at && now >= *exhaust_at && !exhausted) {
      exhausted = true;
      if (stop) stop->trigger();
    }
    if (next && *next <= now) next.reset();  // served
    return {next, exhausted};
  }
  rt::Notify& notify() override { return news; }
  bool note(std::uint32_t, std::uint64_t, std::optional<std::uint64_t>, rt::Instant, Check) override { return true; }
  void fail(std::uint32_t, std::uint64_t, std::optional<std::uint64_t>) override {}

  std::optional<rt::Instant> next;
  std::optional<rt::Instant> exhaust_at;
  std::shared_ptr<StopSignal> stop;
  std::vector<rt::Instant> polls;
  bool exhausted = false;
  rt::Notify news;
};

// A lane loop that ends when its stop is set, with the given result.
rt::Task<Result> until_stop(std::shared_ptr<StopSignal> stop, Result out) {
  co_await stop->wait();
  co_return out;
}

TEST(ForwarderStartup, ALaneLoopResultPassesUnlessRecoveryWasExhausted) {
  struct Case {
    const char* name;
    Result lane;
    bool exhausts;
    Result want;
  };
  const std::vector<Case> cases = {
      {"clean end", Result{}, false, Result{}},
      {"lane error", fail("sid 0: lane write failed"), false, fail("sid 0: lane write failed")},
      {"clean end after exhaustion", Result{}, true, fail(std::string(kDcRecoveryExhausted))},
      {"lane error after exhaustion", fail("sid 0: lane write failed"), true, fail("sid 0: lane write failed")},
  };
  for (const Case& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    Result got = runtime.block_on([](const Case& c) -> rt::Task<Result> {
      auto stop = StopSignal::create();
      auto service = std::make_shared<ScriptedService>();
      service->stop = stop;
      const rt::Instant start = rt::now();
      service->next = start + 5s;
      if (c.exhausts) {
        service->exhaust_at = start + 5s;
      } else {
        // Without exhaustion the owner stops the lane later.
        rt::spawn([](std::shared_ptr<StopSignal> s) -> rt::Task<void> {
          co_await rt::sleep(7s);
          s->trigger();
        }(stop))
            .detach();
      }
      co_return co_await run_beside_recovery_service(until_stop(stop, c.lane), service);
    }(c));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ForwarderStartup, WithoutAPendingDeadlineTheServiceIsStillPolledDaily) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto stop = StopSignal::create();
    auto service = std::make_shared<ScriptedService>();
    const rt::Instant start = rt::now();
    rt::spawn([](std::shared_ptr<StopSignal> s) -> rt::Task<void> {
      co_await rt::sleep(kIdleServicePoll * 2 + 1s);
      s->trigger();
    }(stop))
        .detach();
    Result r = co_await run_beside_recovery_service(until_stop(stop, Result()), service);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(service->polls,
              (std::vector<rt::Instant>{start, start + kIdleServicePoll, start + kIdleServicePoll * 2}));
  }());
}

TEST(ForwarderStartup, NewsFromTheServiceIsPolledAtOnce) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto stop = StopSignal::create();
    auto service = std::make_shared<ScriptedService>();
    service->stop = stop;
    const rt::Instant start = rt::now();
    // News at 3 s: the recovery gave up; the poll it causes sees it.
    rt::spawn([](std::shared_ptr<ScriptedService> s, rt::Instant at) -> rt::Task<void> {
      co_await rt::sleep_until(at);
      s->exhaust_at = at;
      s->news.notify_one();
    }(service, start + 3s))
        .detach();
    Result r = co_await run_beside_recovery_service(until_stop(stop, Result()), service);
    EXPECT_EQ(r, fail(std::string(kDcRecoveryExhausted)));
    EXPECT_EQ(rt::now() - start, 3s);
  }());
}

struct Seen {
  bool ran = false;
  LaneStartupLinks links;
};

LaneLoop recording_loop(const std::shared_ptr<Seen>& seen, const std::shared_ptr<StopSignal>& stop) {
  return [seen, stop](LaneStartupLinks links) -> rt::Task<Result> {
    seen->ran = true;
    seen->links = std::move(links);
    return until_stop(stop, Result());
  };
}

TEST(ForwarderStartup, TheServiceIsMadeOnlyForThePrimaryDataChannelLaneWithFeedback) {
  struct Case {
    const char* name;
    std::uint32_t sid;
    bool data_channel;
    bool feedback;
    bool want_service;
  };
  const std::vector<Case> cases = {
      {"primary data channel", 0, true, true, true},
      {"secondary data channel", 1, true, true, false},
      {"primary without feedback", 0, true, false, false},
      {"primary WebTransport", 0, false, true, false},
  };
  for (const Case& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto stop = StopSignal::create();
      stop->trigger();  // the loop ends at once
      auto book = feedback::SessionFeedback::create();
      std::vector<DcRecoverySetup> made;
      StartupLinksInput in;
      in.sid = c.sid;
      in.epoch = 4;
      in.feedback = c.feedback ? book : nullptr;
      in.frame_pressure_kind = 1;
      in.owner_of = [](std::uint32_t) { return std::shared_ptr<chain_facts::RecoveryOwner>(); };
      if (c.data_channel) {
        in.data_channel =
            DataChannelStartup{"video-0", 7, book->publish_lane(c.sid, 4), stop,
                               [&made](const DcRecoverySetup& setup) -> std::shared_ptr<DcRecoveryService> {
                                 made.push_back(setup);
                                 return std::make_shared<ScriptedService>();
                               }};
      }
      auto seen = std::make_shared<Seen>();
      Result r = co_await run_with_startup(std::move(in), recording_loop(seen, stop));
      EXPECT_TRUE(r.has_value()) << c.name;
      EXPECT_TRUE(seen->ran) << c.name;
      EXPECT_EQ(made.size(), c.want_service ? 1u : 0u) << c.name;
      EXPECT_EQ(seen->links.recovery_service != nullptr, c.want_service) << c.name;
      if (c.want_service) {
        EXPECT_EQ(made[0].label, "video-0");
        EXPECT_EQ(made[0].channel_id, 7);
        EXPECT_EQ(made[0].epoch, 4u);
        EXPECT_EQ(made[0].stop, stop);
      }
      // The lane shares the book's frame-pressure flag for its key.
      if (c.feedback) {
        EXPECT_EQ(seen->links.frame_pressure, book->frame_streams().wt_frame_pressure_handle(c.sid, 4, 1)) << c.name;
      } else {
        EXPECT_EQ(seen->links.frame_pressure, nullptr) << c.name;
      }
    }(c));
  }
}

TEST(ForwarderStartup, ALaneOfAChainWithARecoveryOwnerServesItsDeadlines) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto owner = recovery_publication::Owner::with_clock(
        recovery_publication::Clock{[] { return rt::now(); }, [] { return std::uint64_t{1'000'000}; }});
    auto chain = std::make_shared<chain_facts::ChainRecovery>(owner);
    auto stop = StopSignal::create();
    StartupLinksInput in;
    in.sid = 2;
    in.epoch = 1;
    in.owner_of = [chain](std::uint32_t) { return std::shared_ptr<chain_facts::RecoveryOwner>(chain); };
    auto seen = std::make_shared<Seen>();
    LaneLoop loop = [seen, stop, owner](LaneStartupLinks links) -> rt::Task<Result> {
      seen->links = std::move(links);
      return [](recovery_publication::Owner o, std::shared_ptr<StopSignal> s) -> rt::Task<Result> {
        co_await rt::sleep(1s);
        // A claim opened by the lane's own key request; its deadline passes
        // while the lane keeps running.
        o.request_for_source([] { return 1; }, recovery_publication::RecoveryRequester{},
                             recovery_publication::KeyframeReason::SubscriberJoin, {});
        co_await rt::sleep(30s);
        s->trigger();
        co_return co_await until_stop(s, Result());
      }(owner, stop);
    };
    Result r = co_await run_with_startup(std::move(in), loop);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(seen->links.recovery_owner, chain);
    const auto v = owner.view();
    EXPECT_EQ(v.serviced_count, 1u);
    EXPECT_EQ(v.max_overdue_us, 0u);  // settled the moment it fell due
  }());
}

TEST(ForwarderStartup, AChainWithoutARecoveryOwnerRunsTheLaneDirectly) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto stop = StopSignal::create();
    stop->trigger();
    StartupLinksInput in;
    in.sid = 5;  // no chain fact sink is installed for it
    auto seen = std::make_shared<Seen>();
    Result r = co_await run_with_startup(std::move(in), recording_loop(seen, stop));
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(seen->ran);
    EXPECT_EQ(seen->links.recovery_owner, nullptr);
    EXPECT_EQ(seen->links.recovery_service, nullptr);
  }());
}

// Without an owner lookup a lane asks the chain fact sinks its session's hub
// was given (the host's), and nowhere else: a hub with a table of its own
// knows no chain's owner.
TEST(ForwarderStartup, ALaneFindsItsChainsOwnerInTheSinksItsHubWasGiven) {
  using OwnerSink = chain_facts::testing::OwnerFactSink;

  const auto chain = std::make_shared<chain_facts::ChainRecovery>(recovery_publication::Owner::make());
  const auto host_sinks = std::make_shared<chain_facts::SinkTable>();
  host_sinks->install(3, std::make_shared<OwnerSink>(chain));
  struct Case {
    const char* name;
    std::shared_ptr<chain_facts::SinkTable> sinks;
    std::uint32_t sid;
    bool finds_owner;
  };
  const std::vector<Case> cases = {
      {"the host's table, the chain's stream", host_sinks, 3, true},
      {"the host's table, a stream without a sink", host_sinks, 4, false},
      {"a hub's own table", nullptr, 3, false},
  };
  for (const Case& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([&chain](const Case& c) -> rt::Task<void> {
      auto stop = StopSignal::create();
      stop->trigger();
      StartupLinksInput in;
      in.sid = c.sid;
      in.epoch = 1;
      in.feedback =
          feedback::SessionFeedback::create({}, {}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, c.sinks);
      auto seen = std::make_shared<Seen>();
      Result r = co_await run_with_startup(std::move(in), recording_loop(seen, stop));
      EXPECT_TRUE(r.has_value()) << c.name;
      EXPECT_TRUE(seen->ran) << c.name;
      EXPECT_EQ(seen->links.recovery_owner, c.finds_owner ? chain : nullptr) << c.name;
    }(c));
  }
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
