// The remote-access side on a real node, started by the start core, against
// the fake edge on loopback.
#include "host/web/rpc_side/velid_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/sessions/signaling_expose/admission.h"
#include "host/sessions/signaling_expose/intake.h"
#include "host/web/authz_oidc/verifier.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/serial/baseline/node_identity.h"
#include "tests/fake_edge/fake_edge.h"
#include "tests/support/scratch_dir.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/connect/node_info/node_info_client.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/testing/nodes.h"
#include "velid/rpc/testing/role_stub.h"

namespace tavric_host::rpc_side {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using LoopbackEdge = tavric_test::fake_edge::FakeEdge;

rt::Task<bool> admitted(registration::AdmittedSet set, std::string id) {
  auto held = co_await set->read();
  co_return held->contains(id);
}

// Exposes the relayed signaling on the side's node: the edges of the side's
// roster are admitted while `ingress` is open.
void expose_signaling(VelidSideOptions& options, const signaling_expose::EdgeIngressOpen& ingress) {
  auto exposure = std::make_shared<velid::expose::Expose>();
  exposure->expose_http(std::string(signaling_expose::kServiceName),
                        signaling_expose::admit_known_edges(options.set, ingress),
                        signaling_expose::handler_with({.negotiator = {},
                                                        .cell = std::make_shared<signaling_expose::AuthzStateCell>(),
                                                        .roster = options.set,
                                                        .edge_ingress_open = ingress}));
  options.exposed = {{std::string(signaling_expose::kSignalingAlpn), exposure}};
}

TEST(VelidSideTest, AccessOnRegistersWithTheEdgeAndTheStopClearsEverything) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  test_support::ScratchDir state("tavric-velid-side");
  rt::Runtime::multi_thread(2).block_on([](const std::filesystem::path& dir) -> rt::Task<void> {
    auto edge = co_await LoopbackEdge::start();
    CO_ASSERT(edge != nullptr);
    edge->publish_policy("host-client");
    std::atomic<bool> edge_flag{false};
    std::atomic<bool> policy_flag{false};
    auto [tx, rx] = rt::mpsc::unbounded_channel<bool>();
    auto http = std::make_shared<authz_oidc::HttpJwksSource>(authz_oidc::HttpOptions{.ca_file = edge->ca_file()});
    VelidSideOptions options;
    options.known_peers = {edge->node().addr()};
    options.cycle = {
        .bootstrap_url = [url = edge->bootstrap_url()] { return std::expected<std::string, std::string>(url); },
        .state_dir = dir};
    options.ca_file = edge->ca_file();
    options.policy = std::make_shared<authz_oidc::EdgePolicy>(
        http, authz_oidc::Issuers{edge->https().google_issuer(), edge->https().velid_issuer()},
        [&policy_flag, tx](bool ready) {
          policy_flag = ready;
          (void)tx.send(ready);
        });
    options.edge_ready = [&edge_flag, tx](bool ready) {
      edge_flag = ready;
      (void)tx.send(ready);
    };
    options.edge_policy_ready = [&policy_flag](bool ready) { policy_flag = ready; };
    const registration::AdmittedSet set = options.set;

    rt::CancellationToken stop;
    StartCorePorts ports{.wait_for_edge = [](bool on) -> rt::Task<void> {
                           if (!on) co_await rt::pending();  // access stays on
                         },
                         .start = [options] { return start_velid_side(options); },
                         .edge_ready = [&edge_flag](bool ready) { edge_flag = ready; }};
    auto core = rt::spawn(run_start_core(std::move(ports), stop));
    while (!(edge_flag && policy_flag)) {
      auto report = co_await rt::timeout(30s, rx.recv());
      CO_ASSERT(report.has_value() && report->has_value());
    }
    EXPECT_TRUE(co_await admitted(set, edge->id()));
    EXPECT_EQ(edge->calls().first_launches.load(), 1);
    EXPECT_EQ(test_support::read_file(dir / "host-name"), "calm-heron");

    stop.cancel();
    (void)co_await core;
    EXPECT_FALSE(co_await admitted(set, edge->id())) << "the stop empties the roster";
    EXPECT_FALSE(edge_flag);
    EXPECT_FALSE(policy_flag);
    co_await edge->shutdown();
  }(state.path()));
  EXPECT_EQ(log->count("From-anywhere access is unavailable"), 0U);
  platform::log::testing::reset_global();
}

// The roster the registration keeps is the one the relayed signaling
// admits by: the registered edge's relayed offer reaches the intake (503
// while authorisation is not ready), an edge off the roster is refused at
// the stream, and so is every edge once access from anywhere is off.
TEST(VelidSideTest, RelayedOffersAreAdmittedByTheRegisteredRoster) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    test_support::ScratchDir dir("tavric-velid-relay");
    auto edge = co_await LoopbackEdge::start();
    auto stranger = co_await LoopbackEdge::start();
    CO_ASSERT(edge != nullptr && stranger != nullptr);
    auto [tx, rx] = rt::mpsc::unbounded_channel<bool>();
    VelidSideOptions options;
    options.known_peers = {edge->node().addr()};
    options.cycle = {
        .bootstrap_url = [url = edge->bootstrap_url()] { return std::expected<std::string, std::string>(url); },
        .state_dir = dir.path()};
    options.ca_file = edge->ca_file();
    options.edge_ready = [tx](bool ready) { (void)tx.send(ready); };
    auto open = std::make_shared<std::atomic<bool>>(true);
    signaling_expose::EdgeIngressOpen ingress = [open] { return open->load(); };
    expose_signaling(options, ingress);
    std::optional<velid::id::NodeAddr> host;
    options.started = [&host](const velid::node::Node& node) { host = node.addr(); };

    auto starting = start_velid_side(options);
    auto side = co_await std::move(starting);
    CO_ASSERT(side.has_value() && host.has_value());
    for (;;) {
      auto checking = admitted(options.set, edge->id());
      if (co_await std::move(checking)) break;
      auto report = co_await rt::timeout(30s, rx.recv());
      CO_ASSERT(report.has_value() && report->has_value());
    }
    CO_ASSERT(edge->node().add_node_addr(*host).has_value());
    CO_ASSERT(stranger->node().add_node_addr(*host).has_value());
    const std::string capability(64, 'e');

    auto relayed = co_await edge->relay_offer(host->node_id, capability, "v=0");
    EXPECT_FALSE(relayed.refused) << relayed.failure;
    EXPECT_EQ(relayed.status(), 503);
    EXPECT_EQ(relayed.tail(23), "authorization not ready");
    auto foreign = co_await stranger->relay_offer(host->node_id, capability, "v=0");
    EXPECT_TRUE(foreign.refused) << "an edge off the roster is refused";
    open->store(false);
    auto closed = co_await edge->relay_offer(host->node_id, capability, "v=0");
    EXPECT_TRUE(closed.refused || closed.status() == 403) << "access from anywhere is off";

    auto closing = side->shutdown();
    co_await std::move(closing);
    co_await stranger->shutdown();
    co_await edge->shutdown();
  }());
}

// What the side installs on its node runs before the registration and stops
// before the node does; an install that fails shuts the node down and is the
// start's error.
TEST(VelidSideTest, TheInstalledPartStopsFirstAndAFailedInstallFailsTheStart) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  rt::Runtime::multi_thread(2).block_on([log]() -> rt::Task<void> {
    auto order = std::make_shared<std::vector<std::string>>();
    VelidSideOptions options;
    options.install = [order,
                       log](std::shared_ptr<velid::node::Node> node) -> rt::Task<std::expected<SideStop, std::string>> {
      order->push_back(node->id().empty() ? "no node" : "installed");
      co_return [order, log]() -> rt::Task<void> {
        order->push_back(log->count("velid server shutting down") == 0 ? "stopped" : "stopped after the node");
        co_return;
      };
    };
    options.started = [order](const velid::node::Node&) { order->push_back("started"); };
    auto starting = start_velid_side(options);
    auto side = co_await std::move(starting);
    CO_ASSERT(side.has_value());
    auto closing = side->shutdown();
    co_await std::move(closing);
    EXPECT_EQ(*order, (std::vector<std::string>{"installed", "started", "stopped"}));

    VelidSideOptions failing;
    failing.install = [](std::shared_ptr<velid::node::Node>) -> rt::Task<std::expected<SideStop, std::string>> {
      co_return std::unexpected(std::string("namespace secret must be 32 bytes"));
    };
    failing.started = [order](const velid::node::Node&) { order->push_back("started again"); };
    const std::size_t shut_before = log->count("velid server shutting down");
    auto refusing = start_velid_side(failing);
    auto refused = co_await std::move(refusing);
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error(), "namespace secret must be 32 bytes");
    EXPECT_EQ(log->count("velid server shutting down"), shut_before + 1) << "the node is shut down";
    EXPECT_EQ(order->size(), 3U) << "nothing started after a failed install";
  }());
  platform::log::testing::reset_global();
}

// The text of the identity's "velid.services" attribute; empty without one.
std::string services_text(const platform::serial::baseline::NodeIdentity& who) {
  for (const auto& attr : who.attributes) {
    if (attr.name != velid::rpc::baseline::kServicesAttr || !attr.value) continue;
    if (const auto* text = std::get_if<platform::serial::baseline::TextValue>(&attr.value->alt)) return text->value;
  }
  return {};
}

// The side's node answers the built-in NodeInfo service beside the side's own
// services: the runtime gives every key-checked caller "velid.internal", the
// role NodeInfo's guard asks for, also when the side's authenticator grants
// nothing more (as the host's edge roster does). Its description lists the
// exposed signaling as the pseudo service "http:signaling".
TEST(VelidSideTest, NodeInfoAnswersBesideTheSideServices) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto edge = co_await LoopbackEdge::start();
    CO_ASSERT(edge != nullptr);
    VelidSideOptions options;
    options.services = {std::make_shared<velid::rpc::testing::EchoService>("tavric.test.Echo", 1, false)};
    options.authenticator = std::make_shared<velid::rpc::testing::RoleStub>();
    signaling_expose::EdgeIngressOpen ingress = [] { return true; };
    expose_signaling(options, ingress);
    std::optional<velid::id::NodeAddr> host;
    options.started = [&host](const velid::node::Node& node) { host = node.addr(); };
    auto starting = start_velid_side(options);
    auto side = co_await std::move(starting);
    CO_ASSERT(side.has_value() && host.has_value());
    CO_ASSERT(edge->node().add_node_addr(*host).has_value());
    auto dialling = edge->node().rpc_connect(host->node_id);
    auto conn = co_await rt::timeout(30s, std::move(dialling));
    CO_ASSERT(conn.has_value() && conn->has_value());
    const velid::connect::node_info::NodeInfoClient client{velid::rpc::client::RpcConnection(std::move(**conn))};
    auto describing = client.describe();
    auto who = co_await std::move(describing);
    CO_ASSERT(who.has_value());
    EXPECT_EQ(who->node_id, host->node_id);
    EXPECT_NE(services_text(*who).find(R"("name":"http:signaling")"), std::string::npos) << services_text(*who);
    auto closing = side->shutdown();
    co_await std::move(closing);
    co_await edge->shutdown();
  }());
}

// A node that cannot start is the start's error, which the core reports as access unavailable.
TEST(VelidSideTest, ANodeThatCannotStartIsReported) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    VelidSideOptions options;
    options.settings.endpoint_lease_refresh = std::chrono::seconds(0);
    auto starting = start_velid_side(options);
    auto started = co_await std::move(starting);
    CO_ASSERT(!started.has_value());
    EXPECT_EQ(started.error(), "invalid argument: endpoint_lease_refresh must be greater than zero");
  }());
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::rpc_side
