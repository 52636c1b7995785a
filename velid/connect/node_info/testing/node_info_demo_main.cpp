// node-info-demo: one node asks another who it is and how it sees the
// network, as two processes on loopback.
//
//   node-info-demo serve [--bind 127.0.0.1:0]
//       A framework server with an echo service ("acme.Echo"), the pseudo
//       service "http:signaling", monitoring and the Topology service; prints
//       "node <id> <addr>" and "status <text>". On SIGINT or SIGTERM it takes
//       its surface down and prints what its identity holds afterwards:
//       "status <text>" and "services <text>" ("services none" once withdrawn).
//   node-info-demo describe --id ID --addr IP:PORT
//       Dials ID and prints its answer to "describe": "node_id <hex>",
//       "status <text>", "services <json>", "body <first two bytes>", then
//       "Describe <status>" for the method name in another case, then one
//       "peer …" line per view of the peer's "peers" answer, once the peer has
//       measured this node (up to 10 s).
//
// No authenticator: every key-checked peer holds "velid.internal".
#include <fmt/format.h>
#include <csignal>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/signal.h"
#include "platform/runtime/time.h"
#include "platform/serial/message.h"
#include "velid/connect/node_info/node_info_client.h"
#include "velid/rpc/empty.h"
#include "velid/rpc/runtime.h"
#include "velid/rpc/testing/dial.h"
#include "velid/rpc/testing/nodes.h"

namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace vtc = velid_transport_core;
namespace baseline = velid::rpc::baseline;
using rt::Task;
using Bytes = std::vector<std::uint8_t>;

std::string services_of(const baseline::NodeIdentity& id) {
  for (const auto& a : id.attributes) {
    if (a.name != baseline::kServicesAttr || !a.value) continue;
    if (const auto* t = std::get_if<platform::serial::baseline::TextValue>(&a.value->alt)) return t->value;
  }
  return "none";
}

Task<int> serve(std::map<std::string, std::string> f) {
  velid::rpc::runtime::StartSettings st;
  st.monitoring = true;
  vtc::CoreEndpointConfig endpoint;
  endpoint.relay_mode = "disabled";
  endpoint.bind_addr = f.contains("bind") ? f["bind"] : "127.0.0.1:0";
  st.endpoint = endpoint;
  velid::rpc::runtime::VelidServerBuilder builder;
  builder.config(st).service(std::make_shared<velid::rpc::testing::EchoService>("acme.Echo", 1)).builtin_topology(true);
  auto started = co_await std::move(builder).start();
  if (!started) {
    std::cerr << "node-info-demo: " << started.error().display() << std::endl;
    co_return 1;
  }
  velid::rpc::runtime::VelidServer server = std::move(*started);
  auto identity = server.parts()->identity;
  // The HTTP exposure's advertiser sets these when it publishes its routes.
  identity->set_pseudo_services({"http:signaling"});
  const auto& core = server.node().core();
  std::cout << "node " << core.node_id() << " " << core.endpoint()->bound_sockets().at(0) << std::endl;
  std::cout << "status " << identity->get().status << std::endl;
  rt::SignalStream interrupts(SIGINT);
  rt::SignalStream terms(SIGTERM);
  (void)co_await rt::select_biased(interrupts.recv(), terms.recv());
  co_await std::move(server).shutdown();
  const baseline::NodeIdentity after = identity->get();
  std::cout << "status " << after.status << std::endl;
  std::cout << "services " << services_of(after) << std::endl;
  co_return 0;
}

Task<std::expected<Bytes, velid::error::Error>> call(const velid::rpc::client::RpcConnection& rpc, std::string service,
                                                     std::string method, Bytes body) {
  velid::rpc::client::StreamHeader h;
  h.service = std::move(service);
  h.method = std::move(method);
  h.version = 1;
  rpc.start_obs(h);
  co_return co_await rpc.unary_once(h, std::move(body), std::chrono::nanoseconds(5s), nullptr, 1);
}

// The peer's "peers" answer once it holds a view of `self` with a measured round trip.
Task<std::vector<baseline::PeerView>> measured_peers(const velid::rpc::client::RpcConnection& rpc,
                                                     const std::string& self) {
  const auto& lists = baseline::topology_serialisers();
  std::vector<baseline::PeerView> views;
  for (int i = 0; i < 40; ++i) {
    auto reply = co_await call(rpc, "velid.net.Topology", "peers",
                               *platform::serial::encode(*lists[0], velid::rpc::empty::Empty()));
    if (!reply) {
      std::cout << "peers " << reply.error().display() << std::endl;
      co_return views;
    }
    auto list = platform::serial::decode<baseline::PeerList>(*lists[1], *reply);
    if (list) views = list->peers;
    for (const auto& v : views) {
      if (v.node_id == self && v.rtt_us > 0) co_return views;
    }
    co_await rt::sleep(250ms);  // the peer's monitor samples once a second
  }
  co_return views;
}

Task<int> describe(std::map<std::string, std::string> f) {
  auto node = co_await velid::rpc::testing::loopback_node();
  auto dialled = co_await velid::rpc::testing::dial_addr(*node, f["id"], f["addr"]);
  if (!dialled) {
    std::cerr << "node-info-demo: " << dialled.error() << std::endl;
    co_return 1;
  }
  velid::rpc::client::RpcConnection rpc = std::move(*dialled);
  velid::connect::node_info::NodeInfoClient client(rpc);
  auto who = co_await client.describe();
  if (!who) {
    std::cout << "describe " << who.error().display() << std::endl;
    co_return 1;
  }
  std::cout << "node_id " << who->node_id << "\nstatus " << who->status << "\nservices " << services_of(*who)
            << std::endl;
  auto raw = co_await call(rpc, "velid.ops.NodeInfo", "describe", Bytes());
  if (raw && raw->size() >= 2) std::cout << fmt::format("body {:02x} {:02x}", (*raw)[0], (*raw)[1]) << std::endl;
  auto upper = co_await call(rpc, "velid.ops.NodeInfo", "Describe", Bytes());
  std::cout << "Describe " << (upper ? std::string("answered") : upper.error().display()) << std::endl;
  auto measuring = measured_peers(rpc, node->id());
  const std::vector<baseline::PeerView> views = co_await std::move(measuring);
  for (const auto& v : views) {
    std::cout << fmt::format("peer {} level {} \"{}\" rtt_us {} connected {} relay_url \"{}\"", v.node_id, v.level,
                             v.level_reason, v.rtt_us, v.is_connected, v.relay_url)
              << std::endl;
  }
  co_await node->shutdown();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto f = velid::rpc::testing::flag_pairs(argc, argv);
  if (mode != "serve" && mode != "describe") {
    std::cerr << "usage: node-info-demo serve [--bind ADDR] | describe --id ID --addr IP:PORT" << std::endl;
    return 2;
  }
  return rt::Runtime::multi_thread(2).block_on(mode == "serve" ? serve(std::move(f)) : describe(std::move(f)));
}
