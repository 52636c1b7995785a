// select-demo: nodes serving "svc.echo" and a caller that picks among them
// through a selecting channel, each node its own process on loopback.
//
//   select-demo serve --name NAME --dir DIR [--bind 127.0.0.1:0]
//       A node keeping its key ("node.key") and ports in DIR (started
//       again from DIR it has the same id and port); "svc.echo" answers every call with NAME.
//       Prints "node NAME ID PORT"; runs until SIGINT or SIGTERM.
//   select-demo call --zone ID:PORT --region ID:PORT --far ID:PORT [--every-ms 100]
//       A node in zone "eu-1" of region "eu" that admits the three nodes
//       with locality claims (the first in its zone, the second in its
//       region, the third in "us"), ranks by locality then observed
//       latency, opens a node's breaker after 3 failures for 10 s, and
//       makes one idempotent "svc.echo" call after another, printing
//       "call N NAME MS" or "call N failed TEXT". First it writes a lease of
//       "svc.forged" in the first node's name into its own registry
//       document and calls it once: "forged: TEXT". Runs until SIGINT or
//       SIGTERM, then prints "calls N failed F".
#include <fmt/format.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/signal.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/records.h"
#include "velid/config/velid_config.h"
#include "velid/connect/registry/registry.h"
#include "velid/connect/registry/testing/blob_docs.h"
#include "velid/connect/selecting/node_network.h"
#include "velid/connect/selecting/selecting.h"
#include "velid/node/node.h"
#include "velid/rpc/runtime.h"
#include "velid/rpc/server/call.h"
#include "velid/rpc/server/service.h"
#include "velid/ticket/testing/ticket_text.h"

namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace vtc = velid_transport_core;
namespace connect = velid::connect;
namespace cfg = velid::config::connect;
using rt::Task;
using Bytes = std::vector<std::uint8_t>;

// "--name value" pairs after the mode.
std::map<std::string, std::string> options(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i + 1 < argc; i += 2) out[std::string(argv[i]).substr(2)] = argv[i + 1];
  return out;
}

// Answers every call with the node's name.
class NamedEcho final : public velid::rpc::server::ServiceDispatch {
 public:
  explicit NamedEcho(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return "svc.echo"; }
  std::int32_t version() const override { return 1; }
  Task<void> dispatch(std::string /*method*/, velid::rpc::server::Call call) override {
    (void)co_await call.recv_request();
    Bytes reply(name_.begin(), name_.end());
    vtc::envelope::RpcStatus ok;
    (void)co_await velid::rpc::server::Call::respond(std::move(call), std::move(reply), std::move(ok));
  }

 private:
  std::string name_;
};

Task<void> until_stopped() {
  rt::SignalStream interrupts(SIGINT);
  rt::SignalStream terms(SIGTERM);
  (void)co_await rt::select_biased(interrupts.recv(), terms.recv());
}

Task<int> serve(std::map<std::string, std::string> f) {
  const std::filesystem::path dir = f["dir"];
  auto config = velid::config::VelidConfig::builder()
                    .relay(velid::config::RelayMode::disabled())
                    .data_dir(dir)
                    .secret_key_file(dir / "node.key")
                    .bind_addr(f.contains("bind") ? f["bind"] : "127.0.0.1:0")
                    .build();
  if (auto key = config.resolve_secret_key_file(); !key) {
    std::cerr << "select-demo: " << key.error().display() << std::endl;
    co_return 1;
  }
  velid::rpc::runtime::StartSettings st;
  st.endpoint = config.to_core_endpoint_config();
  st.data_dir = dir;
  velid::rpc::runtime::VelidServerBuilder builder;
  builder.config(st).service(std::make_shared<NamedEcho>(f["name"]));
  auto started = co_await std::move(builder).start();
  if (!started) {
    std::cerr << "select-demo: " << started.error().display() << std::endl;
    co_return 1;
  }
  velid::rpc::runtime::VelidServer server = std::move(*started);
  std::string port;
  for (const auto& a : server.node().addr().direct_addresses) {
    if (a.starts_with("127.0.0.1:")) port = a.substr(a.find(':') + 1);
  }
  std::cout << "node " << f["name"] << " " << server.node().id() << " " << port << std::endl;
  co_await until_stopped();
  co_await std::move(server).shutdown();
  co_return 0;
}

struct Peer {
  std::string id;
  std::string ticket;
};

Peer peer(const std::string& id_port) {
  const auto colon = id_port.find(':');
  const std::string id = id_port.substr(0, colon);
  return Peer{id,
              velid::ticket::testing::ticket_at(id, static_cast<std::uint16_t>(std::stoi(id_port.substr(colon + 1))))};
}

cfg::ConnectConfig section(const std::vector<Peer>& peers) {
  cfg::ConnectConfig c;
  c.rank = std::vector<cfg::RankBy>{cfg::RankBy::Locality, cfg::RankBy::Observed};
  c.breaker.after_failures = 3;
  c.breaker.open_for = std::chrono::milliseconds(10'000);
  c.retry.attempt_timeout = std::chrono::milliseconds(1'000);
  c.retry.max_attempts = 4;
  cfg::TargetConfig echo;
  echo.services = {"svc.echo"};
  echo.sources = std::vector<cfg::CandidateSource>{cfg::CandidateSource::Static};
  echo.endpoint_addrs = std::vector<std::string>{};
  for (const auto& p : peers) echo.endpoint_addrs->push_back(p.ticket);
  c.targets.emplace("echo", echo);
  cfg::TargetConfig forged;
  forged.services = {"svc.forged"};
  forged.sources = std::vector<cfg::CandidateSource>{cfg::CandidateSource::Registry};
  c.targets.emplace("forged", forged);
  return c;
}

connect::selection::Admission locality(std::string zone, std::string region) {
  connect::selection::Admission admission;
  admission.hook = [zone = std::move(zone), region = std::move(region)](
                       vtc::CoreNodeAddr addr) -> Task<std::expected<connect::peers::Admitted, velid::error::Error>> {
    connect::peers::Admitted granted;
    const bool near = addr.endpoint_id == zone;
    const bool regional = addr.endpoint_id == region;
    granted.claims["velid.locality.region"] = {near || regional ? "eu" : "us"};
    granted.claims["velid.locality.zone"] = {near ? "eu-1" : (regional ? "eu-2" : "us-1")};
    co_return granted;
  };
  return admission;
}

// A lease of "svc.forged" naming `endpoint`, written by the document's own author.
std::string forged_lease(const std::string& endpoint) {
  vtc::registry::EndpointLease l;
  l.endpoint_id = endpoint;
  l.contract_id = "c1";
  l.service = "svc.forged";
  l.version = 1;
  l.lease_seq = 1;
  l.alpn = "velid/1";
  l.velid_version = "1";
  l.health_status = "ready";
  l.updated_at_epoch_ms = vtc::registry::now_epoch_ms();
  l.lease_expires_epoch_ms = l.updated_at_epoch_ms + 3'600'000;
  std::string out;
  vtc::registry::write_lease(l, out);
  return out;
}

Task<std::expected<Bytes, velid::error::Error>> call(const connect::channel::Channel& ch, std::string service) {
  velid::rpc::client::StreamHeader h;
  h.service = std::move(service);
  h.method = "echo";
  h.version = 1;
  connect::channel::CallOptions options;
  options.timeout = 10s;
  Bytes request(3, 0x2a);
  co_return co_await ch.unary_marked(h, std::move(request), options, 1);
}

Task<std::shared_ptr<connect::registry::RegistryCache>> forged_registry(const std::string& in_name_of) {
  auto docs = connect::registry::testing::BlobDocs::open();
  velid::docs::Doc doc = docs.create();
  const std::string key = connect::registry::service_prefix("svc.forged") + "c1/endpoints/" + in_name_of + "/";
  const std::string value = forged_lease(in_name_of);
  auto written = co_await doc.set_bytes(docs.author(), velid::docs::Bytes(key.begin(), key.end()),
                                        velid::docs::Bytes(value.begin(), value.end()));
  if (!written) std::cerr << "select-demo: forged lease not written: " << written.error().display() << std::endl;
  auto cache = std::make_shared<connect::registry::RegistryCache>(doc, 60);
  cache->mark_loaded();
  co_return cache;
}

Task<void> calls(connect::channel::Channel ch, std::shared_ptr<bool> stop, int every_ms) {
  int n = 0;
  int failed = 0;
  while (!*stop) {
    const auto started = rt::now();
    auto r = co_await call(ch, "svc.echo");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::now() - started).count();
    ++n;
    if (r) {
      std::cout << "call " << n << " " << std::string(r->begin(), r->end()) << " " << ms << std::endl;
    } else {
      ++failed;
      std::cout << "call " << n << " failed " << r.error().display() << std::endl;
    }
    co_await rt::sleep(std::chrono::milliseconds(every_ms));
  }
  std::cout << "calls " << n << " failed " << failed << std::endl;
}

Task<int> run_calls(std::map<std::string, std::string> f) {
  const std::vector<Peer> peers{peer(f["zone"]), peer(f["region"]), peer(f["far"])};
  // The transport's own idle time-out: an ejected node's cached connection
  // is dropped, so the node started again is dialled afresh once its breaker
  // lets it be tried.
  std::optional<vtc::CoreEndpointConfig> endpoint(std::in_place);
  endpoint->relay_mode = "disabled";
  endpoint->bind_addr = "127.0.0.1:0";
  auto core = co_await vtc::CoreNode::memory_with_alpns_and_gc(endpoint, std::vector<std::string>(1, "velid/1"), false);
  if (!core) {
    std::cerr << "select-demo: " << core.error().message() << std::endl;
    co_return 1;
  }
  auto d = std::make_shared<velid::node::Node>(std::move(*core));
  connect::selection::SelectionOptions o;
  o.node_id = d->id();
  o.live = cfg::LiveConnect::fixed(section(peers));
  o.network = std::make_shared<connect::selecting::NodeNetwork>(
      d, [](vtc::CoreConnection conn) { return velid::rpc::client::RpcConnection(std::move(conn)); }, false);
  o.admission = locality(peers[0].id, peers[1].id);
  o.region = "eu";
  o.zone = "eu-1";
  o.registry = co_await forged_registry(peers[0].id);
  auto registry = o.registry;
  auto state = connect::selecting::SelectingChannel::create(connect::selection::Selection::create(std::move(o)));
  const connect::channel::Channel ch = state->channel();

  auto listed = co_await registry->list("svc.forged");
  auto forged = co_await call(ch, "svc.forged");
  std::cout << "forged: listed " << (listed ? listed->size() : 0) << ", "
            << (forged ? "answered by " + std::string(forged->begin(), forged->end()) : forged.error().display())
            << std::endl;

  auto stop = std::make_shared<bool>(false);
  auto loop = rt::spawn(calls(ch, stop, f.contains("every-ms") ? std::stoi(f["every-ms"]) : 100));
  co_await until_stopped();
  *stop = true;
  (void)co_await std::move(loop);
  co_await d->shutdown();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto f = options(argc, argv);
  if (mode != "serve" && mode != "call") {
    std::cerr << "usage: select-demo serve --name NAME --dir DIR | call --zone ID:PORT --region ID:PORT --far ID:PORT"
              << std::endl;
    return 2;
  }
  platform::log::install_global(std::make_shared<platform::log::FormattedReceiver>(stderr, false, nullptr),
                                platform::log::Filter::parse("info").value());
  return rt::Runtime::multi_thread(2).block_on(mode == "serve" ? serve(std::move(f)) : run_calls(std::move(f)));
}
