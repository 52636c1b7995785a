// node-demo: two framework nodes on loopback, as two processes.
//
//   node-demo serve (--dir DIR | --memory) [--bind 127.0.0.1:0] [--secs N] [--log FILTER]
//       A node; prints "node <id> <addr>". On every "velid/1" connection a
//       peer dials, it calls the peer's echo service back over that
//       connection every 500 ms and prints each outcome ("reverse call:
//       answered ping", "reverse call: refused …", "reverse call: no answer").
//   node-demo dial --id ID --addr IP:PORT --answer on|off [--hold-ms N] [--log FILTER]
//       A node with an echo service; dials ID for "velid/1" with the
//       answering flag, holds the connection N ms (default 2000), drops it
//       ("released") and waits 2 s more.
//   node-demo config
//       Prints the settings table: each setting and the text it is refused
//       with ("accepted" when it is not).
//
// Relay mode "disabled" throughout: there are no relays yet.
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/signal.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/endpoint_builder/endpoint_builder.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/node/node.h"
#include "velid-transport-core/reactor/testing/echo_stub.h"

namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace vtc = velid_transport_core;
using rt::Task;

class StderrReceiver final : public platform::log::Receiver {
 public:
  void on_event(const platform::log::Event& event) noexcept override {
    std::string line = fmt::format("{} {}: ", platform::log::level_name(event.level), event.target);
    platform::log::append_payload(line, event.message, event.fields);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::map<std::string, std::string> flags(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (!k.starts_with("--")) continue;
    if (i + 1 < argc && !std::string(argv[i + 1]).starts_with("--")) {
      out[k.substr(2)] = argv[++i];
    } else {
      out[k.substr(2)] = "";
    }
  }
  return out;
}

vtc::CoreEndpointConfig direct(const std::string& bind) {
  vtc::CoreEndpointConfig c;
  c.relay_mode = "disabled";
  c.bind_addr = bind;
  c.enable_monitoring = true;
  return c;
}

std::vector<std::string> rpc() { return std::vector<std::string>(1, "velid/1"); }

// An echo call's opening: its header and one request frame.
std::vector<std::uint8_t> echo_call(std::string_view payload) {
  vtc::envelope::StreamHeader h{.service = "svc", .method = "echo", .version = 1};
  auto out =
      vtc::framing::encode_frame(vtc::envelope::encode_stream_header(h).value(), vtc::framing::FLAG_HEADER).value();
  auto req = vtc::framing::encode_payload_frame(std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                                vtc::framing::FLAG_END_STREAM)
                 .value();
  out.insert(out.end(), req.begin(), req.end());
  return out;
}

// One echo call on `conn`: what came of it.
Task<std::string> call_back(vtc::CoreConnection conn) {
  auto opened = co_await conn.p2p().open_bi();
  if (!opened) co_return "reverse call: cannot open a stream";
  vtc::CoreSendStream send(opened->send);
  vtc::CoreRecvStream recv(opened->recv);
  auto bytes = echo_call("ping");
  (void)co_await send.write_all(bytes);
  auto first = co_await rt::timeout(1s, recv.read_one_frame_capped(vtc::framing::kMaxLengthField));
  if (!first || !*first) co_return "reverse call: no answer";
  if ((**first).flags == vtc::framing::FLAG_TRAILER) {
    auto status = vtc::envelope::decode_rpc_status((**first).payload);
    co_return fmt::format("reverse call: refused ({})", status ? status->message : "unreadable trailer");
  }
  auto payload = vtc::framing::payload_of((**first).payload, (**first).flags);
  if (!payload) co_return "reverse call: unreadable answer";
  co_return "reverse call: answered " + std::string(payload->begin(), payload->end());
}

Task<void> call_back_loop(vtc::CoreConnection conn) {
  for (;;) {
    if (conn.close_info()) {
      std::cout << "connection closed" << std::endl;
      co_return;
    }
    auto calling = call_back(conn);
    std::cout << co_await std::move(calling) << std::endl;
    co_await rt::sleep(500ms);
  }
}

Task<int> serve(std::map<std::string, std::string> f) {
  std::optional<vtc::CoreEndpointConfig> config = direct(f.contains("bind") ? f["bind"] : "127.0.0.1:0");
  auto starting = f.contains("memory") ? vtc::CoreNode::memory_with_alpns_and_gc(config, rpc(), false)
                                       : vtc::CoreNode::persistent_with_alpns_and_gc(f["dir"], config, rpc(), false);
  auto node = co_await std::move(starting);
  if (!node) {
    std::cerr << "node-demo: " << node.error().message() << std::endl;
    co_return 1;
  }
  std::cout << "node " << node->node_id() << " " << node->endpoint()->bound_sockets().at(0) << std::endl;
  const rt::Duration run_for = f.contains("secs") ? std::chrono::seconds(std::stoi(f["secs"])) : std::chrono::hours(24);
  rt::SignalStream interrupts(SIGINT);
  rt::SignalStream terms(SIGTERM);
  auto deadline = rt::sleep(run_for);
  for (;;) {
    auto accepting = node->reactor_node()->accept_velid();
    auto ev = co_await rt::select_biased(deadline, interrupts.recv(), terms.recv(), std::move(accepting));
    if (ev.index() != 3) break;
    auto& accepted = std::get<3>(ev);
    if (!accepted) break;
    std::cout << "accepted " << accepted->second.remote_id() << std::endl;
    rt::spawn(call_back_loop(accepted->second)).detach();
  }
  co_await node->close();
  co_return 0;
}

Task<int> dial(std::map<std::string, std::string> f) {
  std::optional<vtc::CoreEndpointConfig> config = direct("127.0.0.1:0");
  auto starting = vtc::CoreNode::memory_with_alpns_and_gc(config, rpc(), false);
  auto node = co_await std::move(starting);
  if (!node) {
    std::cerr << "node-demo: " << node.error().message() << std::endl;
    co_return 1;
  }
  auto control = vtc::reactor::ReactorControl::create();
  auto stats = std::make_shared<vtc::reactor::testing::EchoStats>();
  auto handle = vtc::reactor::start_reactor_with_control(node->reactor_node(), 256, nullptr, control);
  auto [events, others] = std::move(handle).into_parts();
  rt::spawn(vtc::reactor::testing::run_echo(std::move(events), stats, control)).detach();

  node->reverse_calls()->set_default(f["answer"] == "on");
  vtc::CoreNodeAddr peer;
  peer.endpoint_id = f["id"];
  peer.direct_addresses.push_back(f["addr"]);
  if (auto added = node->add_node_addr_info(peer); !added) {
    std::cerr << "node-demo: " << added.error().message() << std::endl;
    co_return 1;
  }
  auto client = node->net_client();
  auto dialling = client.connect_with_answer_calls(f["id"], "velid/1", node->answer_calls_on_dialed_connections());
  std::optional<vtc::Result<vtc::CoreConnection>> conn = co_await std::move(dialling);
  if (!*conn) {
    std::cerr << "node-demo: " << (*conn).error().message() << std::endl;
    co_return 1;
  }
  std::cout << "dialled " << f["id"] << " answer " << f["answer"] << std::endl;
  co_await rt::sleep(std::chrono::milliseconds(f.contains("hold-ms") ? std::stoi(f["hold-ms"]) : 2000));
  conn.reset();
  std::cout << "released" << std::endl;
  co_await rt::sleep(2s);
  control->stop_reverse();
  co_await node->close();
  co_return 0;
}

int config_table() {
  using Edit = std::function<void(vtc::CoreEndpointConfig&)>;
  const std::pair<const char*, Edit> rows[] = {
      {"relay_mode Default", [](auto& c) { c.relay_mode = "Default"; }},
      {"relay_mode custom, no URL", [](auto& c) { c.relay_mode = "custom"; }},
      {"secret_key of 31 bytes", [](auto& c) { c.secret_key = std::string(31, 'k'); }},
      {"bidi streams 2^62", [](auto& c) { c.transport_max_concurrent_bidi_streams = std::uint64_t{1} << 62; }},
      {"bidi streams 2^62 - 1",
       [](auto& c) { c.transport_max_concurrent_bidi_streams = (std::uint64_t{1} << 62) - 1; }},
      {"initial MTU 1199", [](auto& c) { c.transport_initial_mtu = 1199; }},
      {"initial MTU 1200", [](auto& c) { c.transport_initial_mtu = 1200; }},
      {"MTU upper bound 65535", [](auto& c) { c.transport_mtu_discovery_upper_bound = 65535; }},
      {"[::]:0 with bind_addr_v6",
       [](auto& c) {
         c.bind_addr = "[::]:0";
         c.bind_addr_v6 = "[::1]:0";
       }},
      {"bind_addr_v6 \" [::1]:0 \"", [](auto& c) { c.bind_addr_v6 = " [::1]:0 "; }},
      {"bind_addr_v6 127.0.0.1:0", [](auto& c) { c.bind_addr_v6 = "127.0.0.1:0"; }},
      {"advertise 0.0.0.0:4433", [](auto& c) { c.advertise_addrs = {"0.0.0.0:4433"}; }},
      {"advertise 203.0.113.7:0", [](auto& c) { c.advertise_addrs = {"203.0.113.7:0"}; }},
      {"relay_ca_only without files", [](auto& c) { c.relay_ca_only = true; }},
      {"discovery Custom", [](auto& c) { c.discovery = "Custom"; }},
      {"ftp signed-record relay", [](auto& c) { c.discovery_pkarr_relays = {"ftp://pkarr.example/"}; }},
  };
  for (const auto& [name, edit] : rows) {
    vtc::CoreEndpointConfig c;
    c.relay_mode = "disabled";
    edit(c);
    auto r = vtc::endpoint_builder::build_endpoint_config_with_ports(c, {});
    std::string outcome = r ? "accepted" : r.error().message();
    if (r && c.transport_mtu_discovery_upper_bound) {
      outcome += fmt::format(" (upper bound {})",
                             vtc::endpoint_builder::transport_config_from(c)->mtu_discovery_upper_bound.value_or(0));
    }
    std::cout << name << ": " << outcome << "\n";
  }
  vtc::CoreEndpointConfig zero;
  zero.relay_mode = "default";
  zero.online_timeout_ms = 0;
  auto waited = vtc::endpoint_builder::positive_duration_from_millis("online_timeout_ms", zero.online_timeout_ms);
  std::cout << "online_timeout_ms 0: " << (waited ? "accepted" : waited.error().message()) << "\n";
  for (const char* file : {"key.pem", "two.pem"}) {
    if (::access(file, R_OK) != 0) continue;
    vtc::CoreEndpointConfig c;
    c.relay_mode = "disabled";
    c.relay_ca_certs = {file};
    auto r = vtc::endpoint_builder::build_endpoint_config_with_ports(c, {});
    std::cout << "relay_ca_certs " << file << ": " << (r ? "accepted" : r.error().message()) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: node-demo serve|dial|config [flags]\n";
    return 2;
  }
  const std::string cmd = argv[1];
  auto f = flags(argc, argv);
  const std::string filter = f.contains("log") ? f["log"] : "info";
  platform::log::install_global(std::make_shared<StderrReceiver>(), platform::log::Filter::parse(filter).value());
  if (cmd == "config") return config_table();
  auto runtime = rt::Runtime::multi_thread(2);
  if (cmd == "serve") return runtime.block_on(serve(std::move(f)));
  if (cmd == "dial") return runtime.block_on(dial(std::move(f)));
  std::cerr << "node-demo: unknown command " << cmd << "\n";
  return 2;
}
