// The registration cycle and its supervisor over the framework node, against
// the fake edge on loopback: HTTPS bootstrap with a test CA, the edge's
// desktop service on a real node, and the roster document it writes.
#include "host/web/registration/node_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/web/authz_oidc/verifier.h"
#include "host/web/registration/supervisor.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/fake_edge/fake_edge.h"
#include "tests/support/scratch_dir.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/config/velid_config.h"
#include "velid/node/node.h"

namespace tavric_host::registration {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using LoopbackEdge = tavric_test::fake_edge::FakeEdge;

const std::string kOtherEdge(64, 'e');  // NOLINT(cert-err58-cpp): a test constant; a failed allocation ends the run

rt::Task<std::shared_ptr<velid::node::Node>> host_node() {
  auto config = velid::config::VelidConfig::builder()
                    .relay(velid::config::RelayMode::disabled())
                    .bind_addr("127.0.0.1:0")
                    .build();
  auto starting = velid::node::Node::start_with_alpns(std::move(config), {"velid/1"});
  auto node = co_await std::move(starting);
  rt::assert_that(node.has_value(), "a loopback node starts");
  co_return std::move(*node);
}

rt::Task<bool> admits(AdmittedSet set, std::string id) {
  auto admitted = co_await set->read();
  co_return admitted->contains(id);
}

// The host's side: its node, the admitted set, and every edge-ready report
// the reloads give, so a test waits for the roster it expects.
struct HostSide {
  std::shared_ptr<velid::node::Node> node;
  AdmittedSet set = new_set();
  SyncStamp stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::pair<rt::mpsc::UnboundedSender<bool>, rt::mpsc::Receiver<bool>> reports = rt::mpsc::unbounded_channel<bool>();

  std::shared_ptr<NodeEdgePorts> ports(const LoopbackEdge& edge) {
    return std::make_shared<NodeEdgePorts>(
        node, NodePortsOptions{.ca_file = edge.ca_file(),
                               .edge_ready = [tx = reports.first](bool ready) { (void)tx.send(ready); }});
  }
  // Until the set holds (or lacks) `id` after a reload; false when no reload says so within 30 s.
  rt::Task<bool> until(std::string id, bool held) {
    for (;;) {
      if (co_await admits(set, id) == held) co_return true;
      auto next = co_await rt::timeout(30s, reports.second.recv());
      if (!next || !*next) co_return false;
    }
  }
};

CycleSettings edge_settings(const LoopbackEdge& edge, const std::filesystem::path& state) {
  return {.bootstrap_url = [url = edge.bootstrap_url()] { return std::expected<std::string, std::string>(url); },
          .state_dir = state};
}

class NodePortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  test_support::ScratchDir state_{"tavric-registration"};
};

TEST_F(NodePortsTest, ACycleNamesTheHostAndFollowsTheEdgesRoster) {
  rt::Runtime::multi_thread(2).block_on([](const std::filesystem::path& state) -> rt::Task<void> {
    auto edge = co_await LoopbackEdge::start();
    CO_ASSERT(edge != nullptr);
    auto host_started = host_node();
    HostSide host;
    host.node = co_await std::move(host_started);
    CO_ASSERT(host.node->add_node_addr(edge->node().addr()).has_value());
    CO_ASSERT(edge->node().add_node_addr(host.node->addr()).has_value());

    auto cycle = rt::spawn(run(host.ports(*edge), host.set, host.stamp, edge_settings(*edge, state)));
    EXPECT_TRUE(co_await host.until(edge->id(), true)) << "the joined roster admits the edge";
    EXPECT_GT(host.stamp->load(), 0U);
    EXPECT_EQ(test_support::read_file(state / "host-name"), "calm-heron");
    EXPECT_EQ(test_support::read_file(state / "access-domain"), "calm-heron.tavric.test");
    EXPECT_EQ(std::filesystem::status(state / "host-name").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(edge->calls().first_launches.load(), 1);
    EXPECT_EQ(edge->calls().startups.load(), 1);

    // Roster changes reach the host as document events, each followed by a reload.
    EXPECT_TRUE(co_await edge->admit(kOtherEdge));
    EXPECT_TRUE(co_await host.until(kOtherEdge, true)) << "an edge the roster gains is admitted";
    EXPECT_TRUE(co_await edge->remove(kOtherEdge));
    EXPECT_TRUE(co_await host.until(kOtherEdge, false)) << "an edge the roster loses is refused again";
    EXPECT_TRUE(co_await admits(host.set, edge->id()));

    cycle.abort();
    (void)co_await cycle;
    co_await host.node->shutdown();
    co_await edge->shutdown();
  }(state_.path()));
  // A registration that goes well logs nothing at warning level or above.
  for (const auto& event : log_->events()) {
    if (event.target.starts_with("tavric_host::registration")) {
      EXPECT_GT(event.level, platform::log::Level::warn) << event.payload;
    }
  }
  EXPECT_EQ(log_->count("startup: subscribing to edge roster namespace"), 1U);
  EXPECT_EQ(log_->count("first_launch: name allocated + cached"), 1U);
}

// An edge that restarts with a new node key is the edge again: the host's
// registration follows the bootstrap to the new node and its roster, and
// admits it without a restart of the host.
TEST_F(NodePortsTest, AnEdgeRestartedWithANewKeyIsAdmittedAgain) {
  rt::Runtime::multi_thread(2).block_on([](const std::filesystem::path& state) -> rt::Task<void> {
    auto edge = co_await LoopbackEdge::start();
    CO_ASSERT(edge != nullptr);
    auto host_started = host_node();
    HostSide host;
    host.node = co_await std::move(host_started);
    CO_ASSERT(host.node->add_node_addr(edge->node().addr()).has_value());
    CO_ASSERT(edge->node().add_node_addr(host.node->addr()).has_value());
    CycleSettings settings = edge_settings(*edge, state);
    settings.edge_check_every = 1s;  // the bootstrap is re-read every second here
    auto loop = rt::spawn(registration_loop(host.ports(*edge), host.set, host.stamp, settings));
    const std::string before = edge->id();
    CO_ASSERT(co_await host.until(before, true));

    CO_ASSERT(co_await edge->restart());
    CO_ASSERT(edge->id() != before);
    CO_ASSERT(host.node->add_node_addr(edge->node().addr()).has_value());
    CO_ASSERT(edge->node().add_node_addr(host.node->addr()).has_value());
    EXPECT_TRUE(co_await host.until(edge->id(), true)) << "the restarted edge is admitted";
    EXPECT_FALSE(co_await admits(host.set, before)) << "the node it replaced is not";

    loop.abort();
    (void)co_await loop;
    co_await host.node->shutdown();
    co_await edge->shutdown();
  }(state_.path()));
  EXPECT_EQ(log_->count("registration: the edge is another node now — re-bootstrapping"), 1U);
}

// The composition's supervisor on real ports and the real host-policy
// refresher: both flags rise, the stop clears them and empties the roster,
// and a restart names the host from the cache without `first_launch`.
TEST_F(NodePortsTest, TheSupervisorRegistersStopsCleanAndARestartUsesTheCachedName) {
  rt::Runtime::multi_thread(2).block_on([](const std::filesystem::path& state, const auto& log) -> rt::Task<void> {
    auto edge = co_await LoopbackEdge::start();
    CO_ASSERT(edge != nullptr);
    edge->publish_policy("host-client");
    auto host_started = host_node();
    HostSide host;
    host.node = co_await std::move(host_started);
    CO_ASSERT(host.node->add_node_addr(edge->node().addr()).has_value());
    std::atomic<bool> edge_ready{false};
    std::atomic<bool> policy_ready{false};
    auto reports = host.reports.first;
    auto http = std::make_shared<authz_oidc::HttpJwksSource>(authz_oidc::HttpOptions{.ca_file = edge->ca_file()});
    auto policy = std::make_shared<authz_oidc::EdgePolicy>(
        http, authz_oidc::Issuers{edge->https().google_issuer(), edge->https().velid_issuer()},
        [&policy_ready, reports](bool ready) {
          policy_ready = ready;
          (void)reports.send(ready);
        });
    auto supervise = [&](rt::CancellationToken stop) {
      return run_owned(Supervisor{.own_id = host.node->id(),
                                  .ports = host.ports(*edge),
                                  .set = host.set,
                                  .settings = edge_settings(*edge, state),
                                  .policy_refresh =
                                      [policy, url = edge->bootstrap_url()](std::string name) {
                                        return policy->run(std::move(name),
                                                           [url] { return std::optional<std::string>(url); });
                                      },
                                  .edge_ready = [&edge_ready](bool ready) { edge_ready = ready; },
                                  .edge_policy_ready = [&policy_ready](bool ready) { policy_ready = ready; }},
                       std::move(stop));
    };

    for (int start = 0; start < 2; ++start) {
      rt::CancellationToken stop;
      auto running = rt::spawn(supervise(stop));
      CO_ASSERT(co_await host.until(edge->id(), true));
      for (int i = 0; i < 100 && !policy_ready; ++i) {
        auto report = co_await rt::timeout(30s, host.reports.second.recv());
        if (!report || !*report) break;
      }
      EXPECT_TRUE(policy_ready) << "the edge's host policy is held";
      stop.cancel();
      (void)co_await running;
      EXPECT_FALSE(co_await admits(host.set, edge->id())) << "the stop empties the roster";
      EXPECT_FALSE(edge_ready);
      EXPECT_FALSE(policy_ready);
    }
    EXPECT_EQ(edge->calls().first_launches.load(), 1) << "the restart names the host from the cache";
    EXPECT_EQ(edge->calls().startups.load(), 2);
    EXPECT_EQ(log->count("registration: using cached name"), 1U);
    bool asked_policy = false;
    for (const auto& path : edge->https().requests()) {
      asked_policy = asked_policy || path.starts_with("/_velid/host-policy.json?host=");
    }
    EXPECT_TRUE(asked_policy);
    co_await host.node->shutdown();
    co_await edge->shutdown();
  }(state_.path(), log_));
}

// What the bootstrap document can get wrong over real HTTPS: each fails the cycle before anything is dialled.
TEST_F(NodePortsTest, ABadBootstrapFailsTheCycle) {
  rt::Runtime::multi_thread(2).block_on([](const std::filesystem::path& state) -> rt::Task<void> {
    auto edge = co_await LoopbackEdge::start();
    CO_ASSERT(edge != nullptr);
    auto host_started = host_node();
    HostSide host;
    host.node = co_await std::move(host_started);
    struct Case {
      const char* name;
      std::function<void()> arrange;
      std::string error;
    };
    const Case cases[] = {
        {"a redirect", [&] { edge->https().answer_status("/_velid/node.json", 302); },
         "node.json fetch: the response is not one JSON document"},
        {"an error page", [&] { edge->https().answer_status("/_velid/node.json", 503, "<html>down</html>"); },
         "node.json fetch: the response is not one JSON document"},
        {"no node_id", [&] { edge->https().serve("/_velid/node.json", R"({"id":"x"})"); }, "node.json missing node_id"},
        {"a numeric node_id", [&] { edge->https().serve("/_velid/node.json", R"({"node_id":7})"); },
         "node.json missing node_id"},
        {"not JSON", [&] { edge->https().serve("/_velid/node.json", "node"); },
         "node.json fetch: the response is not one JSON document"},
    };
    for (const auto& c : cases) {
      c.arrange();
      auto cycle = co_await run(host.ports(*edge), host.set, host.stamp, edge_settings(*edge, state));
      CO_ASSERT(!cycle.has_value());
      EXPECT_EQ(cycle.error(), c.error) << c.name;
    }
    // A server the test CA did not sign is refused.
    auto untrusted = std::make_shared<NodeEdgePorts>(host.node, NodePortsOptions{});
    auto refused = co_await run(untrusted, host.set, host.stamp, edge_settings(*edge, state));
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(edge->calls().startups.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(state / "host-name"));

    // The status does not matter: an error status with a document naming the edge is still the edge.
    edge->https().answer_status("/_velid/node.json", 503, R"({"node_id":")" + edge->id() + R"("})");
    CO_ASSERT(host.node->add_node_addr(edge->node().addr()).has_value());
    CO_ASSERT(edge->node().add_node_addr(host.node->addr()).has_value());
    auto cycle = rt::spawn(run(host.ports(*edge), host.set, host.stamp, edge_settings(*edge, state)));
    EXPECT_TRUE(co_await host.until(edge->id(), true)) << "the edge behind a 503 bootstrap is registered with";
    EXPECT_EQ(edge->calls().startups.load(), 1);
    cycle.abort();
    (void)co_await cycle;
    co_await host.node->shutdown();
    co_await edge->shutdown();
  }(state_.path()));
}

}  // namespace
}  // namespace tavric_host::registration
