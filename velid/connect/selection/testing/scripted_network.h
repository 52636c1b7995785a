// A scripted network for selection tests on virtual time: each dial takes
// `delay`, fails for the listed nodes, and hands out a clone of one open
// connection; "describe" answers by the node's script (status, or failure).
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>

#include "platform/runtime/time.h"
#include "velid/connect/selection/selection.h"

namespace velid::connect::selection::testing {

using platform::serial::baseline::NodeIdentity;

class ScriptedNet : public Network {
 public:
  platform::p2p::Connection open;  // every connection handed out is a clone of one real, open one
  Duration delay = std::chrono::milliseconds(10);
  std::set<std::string> refuse;
  std::set<std::string> no_describe;
  std::map<std::string, std::string> status;
  // Counted atomically: concurrency tests dial from several threads.
  std::atomic<int> connects{0};
  std::atomic<int> describes{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};

  std::expected<void, Error> add_node_addr(const velid_transport_core::CoreNodeAddr& /*addr*/) override { return {}; }
  Task<std::expected<RpcConnection, Error>> connect(std::string node_id) override {
    ++connects;
    const int now_running = ++running;
    int seen = most_running.load();
    while (seen < now_running && !most_running.compare_exchange_weak(seen, now_running)) {
    }
    co_await platform::runtime::sleep(delay);
    --running;
    if (refuse.contains(node_id)) co_return std::unexpected(Error::transport("connection refused"));
    co_return RpcConnection(velid_transport_core::CoreConnection(open));
  }
  Task<std::expected<NodeIdentity, Error>> describe(std::string node_id, RpcConnection /*conn*/) override {
    ++describes;
    if (no_describe.contains(node_id)) co_return std::unexpected(Error::rpc(12, "unimplemented"));
    NodeIdentity id;
    id.node_name = "n";
    auto s = status.find(node_id);
    id.status = s == status.end() ? "ready" : s->second;
    co_return id;
  }
};

}  // namespace velid::connect::selection::testing
