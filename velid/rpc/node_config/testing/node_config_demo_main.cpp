// node-config-demo: the remote node configuration between processes on
// loopback, with a node that keeps its documents in a data directory.
//
//   node-config-demo seed --data-dir DIR --key-file KEY --record FILE [--namespace-file NS] [--pending yes]
//       Writes FILE's bytes as the stored override record of DIR's node, then stops.
//       KEY holds the node's 32 secret key bytes (its namespace follows from them).
//       With NS the record goes into the namespace whose 32 secret bytes NS holds
//       instead, so a test can derive the node's namespace on its own. With
//       --pending the record's content leaves the blob store: the entry stays,
//       as on a node that synced the entry before its content.
//   node-config-demo serve --data-dir DIR --key-file KEY [--lock SECTION[,SECTION]] [--admin yes] [--bind ADDR]
//       A framework server with [remote_config] on; every caller holds
//       "velid.config-admin" and "velid.internal". With --admin a test enrollment lookup grants the
//       role to every caller, so changes are accepted (never the host's
//       setting). Prints "node <id> <addr>", logs to stderr, runs until SIGINT
//       or SIGTERM.
//   node-config-demo get|set|clear|ack|describe --id ID --addr IP:PORT [--name N] [--leeway SECS]
//                    [--expected G] [--generation G] [--timeout-ms T]
//       One call; prints its answer, one "key value" line per field or setting,
//       or "status <code> <message>".
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/signal.h"
#include "platform/serial/message.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/node_config/effect.h"
#include "velid/rpc/node_config/opener.h"
#include "velid/rpc/node_config/server.h"
#include "velid/rpc/node_config/testing/enrollment.h"
#include "velid/rpc/runtime.h"
#include "velid/rpc/testing/dial.h"
#include "velid/rpc/testing/nodes.h"

namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace vtc = velid_transport_core;
namespace nc = velid::rpc::node_config;
namespace serial = platform::serial;
using rt::Task;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

class EveryoneIsAdmin final : public velid::rpc::auth::Authenticator {
 public:
  Task<std::expected<velid::rpc::auth::AuthOutcome, vtc::envelope::RpcStatus>> authenticate(
      velid::rpc::auth::AuthContext /*context*/) override {
    velid::rpc::auth::AuthOutcome out;
    out.attributes["velid.role"] = "velid.config-admin,velid.internal";
    co_return out;
  }
};

// The 32 bytes of the key file: the node keeps its id, and so its namespace, across restarts.
std::optional<std::string> key_of(std::map<std::string, std::string>& f) {
  if (!f.contains("key-file")) return std::nullopt;
  std::ifstream in(f["key-file"], std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Task<std::expected<vtc::CoreNode, vtc::Error>> persistent(const std::string& dir, std::optional<std::string> key) {
  std::optional<vtc::CoreEndpointConfig> endpoint(std::in_place);
  endpoint->relay_mode = "disabled";
  endpoint->bind_addr = "127.0.0.1:0";
  endpoint->secret_key = std::move(key);
  co_return co_await vtc::CoreNode::persistent_with_alpns_and_gc(dir, endpoint, std::vector<std::string>(1, "velid/1"),
                                                                 false);
}

// The node's own store, or the namespace whose secret the namespace file holds.
Task<std::expected<nc::Store, velid::error::Error>> store_of(const velid::node::Node& node,
                                                             std::map<std::string, std::string>& f) {
  if (!f.contains("namespace-file")) co_return co_await nc::Store::open(node);
  std::ifstream in(f["namespace-file"], std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  velid::id::Bytes32 secret{};
  if (raw.size() != secret.size()) {
    co_return std::unexpected(velid::error::Error(velid::error::InvalidArgument{"namespace file is not 32 bytes"}));
  }
  std::copy(raw.begin(), raw.end(), secret.begin());
  velid::docs::Docs docs = node.docs();
  auto doc = co_await docs.open_or_import_write_namespace(velid::id::NamespaceSecret(secret));
  if (!doc) co_return std::unexpected(doc.error());
  auto author = docs.default_author();
  if (!author) co_return std::unexpected(author.error());
  co_return nc::Store{std::move(*doc), std::move(*author), std::make_shared<nc::Store::Known>()};
}

Task<int> seed(std::map<std::string, std::string> f) {
  std::ifstream in(f["record"], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto core = co_await persistent(f["data-dir"], key_of(f));
  if (!core) {
    std::cerr << "node-config-demo: " << core.error().message() << std::endl;
    co_return 1;
  }
  velid::node::Node node(std::move(*core));
  auto store = co_await store_of(node, f);
  if (!store) {
    std::cerr << "node-config-demo: " << store.error().display() << std::endl;
    co_await node.shutdown();
    co_return 1;
  }
  std::vector<std::pair<Bytes, Bytes>> items;
  items.emplace_back(Bytes(nc::kRecordKey.begin(), nc::kRecordKey.end()), Bytes(bytes.begin(), bytes.end()));
  std::string author = store->author;
  auto written = co_await store->doc.set_bytes_many_durable(std::move(author), std::move(items));
  std::cout << (written ? fmt::format("seeded {} bytes", bytes.size()) : written.error().display()) << std::endl;
  if (written && f["pending"] == "yes") {
    auto dropped = node.blobs()->collect_garbage();
    std::cout << "content dropped " << (dropped ? dropped->removed : 0) << std::endl;
  }
  co_await node.shutdown();
  co_return written ? 0 : 1;
}

Task<int> serve(std::map<std::string, std::string> f) {
  velid::rpc::runtime::StartSettings st;
  vtc::CoreEndpointConfig endpoint;
  endpoint.relay_mode = "disabled";
  endpoint.bind_addr = f.contains("bind") ? f["bind"] : "127.0.0.1:0";
  endpoint.secret_key = key_of(f);
  st.endpoint = endpoint;
  st.data_dir = f["data-dir"];
  st.remote_config.enabled = true;
  st.remote_config.lock = split(f["lock"]);
  nc::OpenerSettings settings;
  if (f["admin"] == "yes") settings.enrollment = nc::testing::FixedLookup::roles("velid.config-admin");
  auto opener = std::make_shared<nc::NodeConfigOpener>(std::move(settings));
  velid::rpc::runtime::VelidServerBuilder builder;
  builder.config(st).remote_config(opener).authenticator(std::make_shared<EveryoneIsAdmin>());
  auto started = co_await std::move(builder).start();
  if (!started) {
    std::cerr << "node-config-demo: " << started.error().display() << std::endl;
    co_return 1;
  }
  velid::rpc::runtime::VelidServer server = std::move(*started);
  const auto& core = server.node().core();
  std::cout << "node " << core.node_id() << " " << core.endpoint()->bound_sockets().at(0) << std::endl;
  rt::SignalStream interrupts(SIGINT);
  rt::SignalStream terms(SIGTERM);
  (void)co_await rt::select_biased(interrupts.recv(), terms.recv());
  co_await std::move(server).shutdown();
  co_return 0;
}

void print(const nc::NodeConfigAck& ack) {
  std::cout << "generation " << ack.generation << "\napplied_generation " << ack.applied_generation << "\ncomplete "
            << (ack.complete ? "true" : "false") << std::endl;
  for (const auto& o : ack.outstanding)
    std::cout << "outstanding " << o.part << " " << o.state << " " << o.detail << "\n";
}

void print(const nc::NodeConfigView& v) {
  std::cout << "node_id " << v.node_id << "\ngeneration " << v.generation << "\napplied_generation "
            << v.applied_generation << "\nchange " << v.change << "\nname " << v.name << "\n";
  for (const auto& t : v.tags) std::cout << "tag " << t << "\n";
  for (const auto& s : v.sections) std::cout << "section " << s.section << " " << s.settings_json << "\n";
  for (const auto& s : v.ignored_sections) std::cout << "ignored " << s << "\n";
  for (const auto& s : v.settings)
    std::cout << "setting " << s.key << " " << nc::shown(s.value) << " " << s.source << "\n";
  for (const auto& s : v.overridable_sections) std::cout << "overridable " << s << "\n";
  for (const auto& s : v.locked_sections) std::cout << "locked " << s << "\n";
  std::cout.flush();
}

Bytes request_of(const std::string& method, std::map<std::string, std::string>& f) {
  const auto& lists = nc::node_config_serialisers();
  auto number = [&f](const char* key) { return f.contains(key) ? std::stoll(f[key]) : 0LL; };
  if (method == "set") {
    nc::NodeConfigSetRequest r;
    r.expected_generation = number("expected");
    r.name = f["name"];
    if (f.contains("leeway")) {
      nc::SectionItem s;
      s.section = "identity";
      s.settings_json = fmt::format(R"({{"clock_leeway_secs":{}}})", f["leeway"]);
      r.sections.push_back(std::move(s));
    }
    return *serial::encode(*lists[2], r);
  }
  if (method == "clear") {
    nc::NodeConfigClearRequest r;
    r.expected_generation = number("expected");
    return *serial::encode(*lists[4], r);
  }
  if (method == "ack") {
    nc::NodeConfigAckRequest r;
    r.generation = number("generation");
    r.timeout_ms = number("timeout-ms");
    return *serial::encode(*lists[5], r);
  }
  return {};
}

Task<int> call(std::string method, std::map<std::string, std::string> f) {
  auto node = co_await velid::rpc::testing::loopback_node();
  auto dialled = co_await velid::rpc::testing::dial_addr(*node, f["id"], f["addr"]);
  if (!dialled) {
    std::cerr << "node-config-demo: " << dialled.error() << std::endl;
    co_return 1;
  }
  velid::rpc::client::RpcConnection rpc = std::move(*dialled);
  velid::rpc::client::StreamHeader h;
  h.service =
      method == "describe" ? std::string(velid::rpc::baseline::kNodeInfoService) : std::string(nc::kNodeConfigService);
  h.method = method;
  h.version = 1;
  rpc.start_obs(h);
  Bytes body = request_of(method, f);
  auto reply = co_await rpc.unary_once(h, std::move(body), std::chrono::nanoseconds(70s), nullptr, 1);
  const auto& lists = nc::node_config_serialisers();
  if (!reply) {
    const auto* status = reply.error().get<velid::error::Rpc>();
    std::cout << "status " << (status ? fmt::format("{} {}", status->code, status->message) : reply.error().display())
              << std::endl;
  } else if (method == "describe") {
    auto who =
        serial::decode<velid::rpc::baseline::NodeIdentity>(*velid::rpc::baseline::node_info_serialisers()[1], *reply);
    if (who) {
      std::cout << "node_name " << who->node_name << std::endl;
      for (const auto& t : who->tags) std::cout << "tag " << t << std::endl;
      for (const auto& a : who->attributes) std::cout << "attribute " << a.name << std::endl;
    }
  } else if (method == "get") {
    auto view = serial::decode<nc::NodeConfigView>(*lists[1], *reply);
    if (view) print(*view);
  } else {
    auto ack = serial::decode<nc::NodeConfigAck>(*lists[3], *reply);
    if (ack) print(*ack);
  }
  co_await node->shutdown();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto f = velid::rpc::testing::flag_pairs(argc, argv);
  platform::log::install_global(std::make_shared<platform::log::FormattedReceiver>(stderr, false, nullptr),
                                platform::log::Filter::parse("info").value());
  auto rtm = rt::Runtime::multi_thread(2);
  if (mode == "seed") return rtm.block_on(seed(std::move(f)));
  if (mode == "serve") return rtm.block_on(serve(std::move(f)));
  if (mode == "get" || mode == "set" || mode == "clear" || mode == "ack" || mode == "Get" || mode == "describe") {
    return rtm.block_on(call(mode, std::move(f)));
  }
  std::cerr << "usage: node-config-demo seed|serve|get|set|clear|ack --name value ..." << std::endl;
  return 2;
}
