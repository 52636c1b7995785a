#include "host/web/registration/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tavric-saas-rpc/names.h"

namespace tavric_host::registration {
namespace {

namespace rt = platform::runtime;
namespace rpc = tavric_saas_rpc;
using namespace std::chrono_literals;

constexpr const char* kSupervisedEdge = "edge-node-1";

// An edge whose roster admits it at the join and then stays quiet; it
// counts live desk connections.
struct Edge {
  int live_desks = 0;
  std::function<void(bool)> edge_ready;
};

class QuietFeed final : public RosterFeed {
 public:
  explicit QuietFeed(Edge& edge) : edge_(edge) {}
  rt::Task<RosterEvent> next() override {
    auto quiet = rt::sleep_forever();
    co_await std::move(quiet);
    co_return RosterEvent{};
  }
  rt::Task<void> reload(AdmittedSet set, SyncStamp stamp) override {
    {
      auto admitted = co_await set->write();
      admitted->insert(kSupervisedEdge);
    }
    stamp->store(now_unix());
    edge_.edge_ready(true);
  }

 private:
  Edge& edge_;
};

class LiveDesk final : public EdgeDesk {
 public:
  explicit LiveDesk(Edge& edge) : edge_(edge) { ++edge_.live_desks; }
  ~LiveDesk() override { --edge_.live_desks; }
  CycleResult<rpc::FirstLaunchResp> first_launch(rpc::FirstLaunchReq) override {
    co_return rpc::FirstLaunchResp{.friendly_name = "calm-heron", .access_domain = "calm-heron.tavric.app"};
  }
  CycleResult<rpc::StartupResp> startup(rpc::StartupReq) override {
    co_return rpc::StartupResp{.edge_docs_ns_id = std::vector<std::uint8_t>(32, 1), .access_domain = "x.tavric.app"};
  }

 private:
  Edge& edge_;
};

class Ports final : public EdgePorts {
 public:
  explicit Ports(Edge& edge) : edge_(edge) {}
  CycleResult<BootstrapReply> get(std::string) override {
    co_return BootstrapReply{200, R"({"node_id":"edge-node-1"})"};
  }
  CycleResult<std::unique_ptr<EdgeDesk>> dial(std::string) override { co_return std::make_unique<LiveDesk>(edge_); }
  CycleResult<std::unique_ptr<RosterFeed>> join(std::array<std::uint8_t, 32>, std::string) override {
    co_return std::make_unique<QuietFeed>(edge_);
  }

 private:
  Edge& edge_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    edge_.edge_ready = [this](bool ready) { edge_flag_ = ready; };
  }
  Supervisor parts(std::string own_id) {
    return {.own_id = std::move(own_id),
            .ports = std::make_shared<Ports>(edge_),
            .set = set_,
            .settings = {.bootstrap_url = [] { return std::expected<std::string, std::string>("https://e.example"); },
                         .state_dir = std::nullopt},
            .policy_refresh = [this](std::string name) -> rt::Task<void> {
              policy_name_ = name;
              policy_flag_ = true;
              auto quiet = rt::sleep_forever();
              co_await std::move(quiet);
            },
            .edge_ready = [this](bool ready) { edge_flag_ = ready; },
            .edge_policy_ready = [this](bool ready) { policy_flag_ = ready; }};
  }
  std::size_t admitted() {
    return runtime_.block_on([](AdmittedSet set) -> rt::Task<std::size_t> {
      auto held = co_await set->read();
      co_return held->size();
    }(set_));
  }

  rt::Runtime runtime_ = rt::Runtime::virtual_time();
  Edge edge_;
  AdmittedSet set_ = new_set();
  bool edge_flag_ = false;
  bool policy_flag_ = false;
  std::string policy_name_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(SupervisorTest, TheStopEmptiesTheRosterClosesTheEdgeAndClearsBothFlags) {
  rt::CancellationToken stop;
  auto running = runtime_.spawn(run_owned(parts(std::string(64, 'c')), stop));
  runtime_.block_on([]() -> rt::Task<void> {
    auto pause = rt::sleep(5s);
    co_await std::move(pause);
  }());
  EXPECT_EQ(admitted(), 1U);
  EXPECT_TRUE(edge_flag_);
  EXPECT_TRUE(policy_flag_);
  EXPECT_EQ(edge_.live_desks, 1) << "the cycle holds its edge connection";
  EXPECT_EQ(policy_name_, rpc::friendly_name(std::array<std::uint8_t, 32>{[] {
              std::array<std::uint8_t, 32> key{};
              key.fill(0xcc);
              return key;
            }()}));

  stop.cancel();
  runtime_.block_on([](rt::JoinHandle<void> handle) -> rt::Task<void> {
    auto ended = co_await handle;
    (void)ended;
  }(std::move(running)));
  EXPECT_EQ(admitted(), 0U);
  EXPECT_FALSE(edge_flag_);
  EXPECT_FALSE(policy_flag_);
  EXPECT_EQ(edge_.live_desks, 0) << "the stop closed the edge connection";
}

TEST_F(SupervisorTest, AStopDuringTheBackOffEndsAtOnce) {
  rt::CancellationToken stop;
  auto failing = parts(std::string(64, 'c'));
  failing.settings.bootstrap_url = [] { return std::expected<std::string, std::string>(std::unexpected("no edge")); };
  auto running = runtime_.spawn(run_owned(std::move(failing), stop));
  runtime_.block_on([]() -> rt::Task<void> {
    auto pause = rt::sleep(10s);  // failures at 0, 4 and 12 s: the loop is in its 8 s pause
    co_await std::move(pause);
  }());
  const rt::Instant stopped_at = runtime_.handle().now();
  stop.cancel();
  runtime_.block_on([](rt::JoinHandle<void> handle) -> rt::Task<void> {
    auto ended = co_await handle;
    (void)ended;
  }(std::move(running)));
  EXPECT_EQ(runtime_.handle().now(), stopped_at) << "the pause did not hold the stop";
  EXPECT_EQ(log_->count("host registration cycle failed; retrying"), 2U);
  EXPECT_FALSE(policy_flag_);
}

TEST_F(SupervisorTest, ABadOwnIdStartsNothing) {
  for (const std::string& id : {std::string(63, 'a'), std::string(63, 'a') + "z", std::string()}) {
    SCOPED_TRACE(id);
    edge_flag_ = true;
    policy_flag_ = true;
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    rt::CancellationToken stop;
    runtime_.block_on(run_owned(parts(id), stop));
    EXPECT_EQ(log_->count("registration: invalid local node id"), 1U);
    EXPECT_EQ(edge_.live_desks, 0);
    EXPECT_TRUE(policy_name_.empty()) << "the policy refresher never started";
    EXPECT_TRUE(edge_flag_ && policy_flag_) << "the flags are left alone";
  }
}

}  // namespace
}  // namespace tavric_host::registration
