// A node's dial beside the bare endpoint's connect to the same peer on
// loopback:
//   connect_with_answer_calls (monitor, hook adapter answered at once, reverse
//   calls attached)   vs   platform::p2p::Endpoint::connect
//                                                goal ≤ 1.1× the median dial
// The two dials alternate, 400 each (after 20 of each to warm up), each timed
// on its own; each connection is closed before the next dial. Prints both
// medians, p10/p90 and the ratio. Run from a release build:
// build/release/bench/velid_node_bench [dials]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-transport-core/node/node.h"

namespace {

using namespace velid_transport_core;
namespace rt = platform::runtime;
using rt::Task;

struct Times {
  std::vector<double> us;
  double at(double q) {
    std::sort(us.begin(), us.end());
    return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))];
  }
};

std::vector<std::string> rpc() { return std::vector<std::string>(1, "velid/1"); }

Task<int> bench(int dials) {
  std::optional<CoreEndpointConfig> listen(std::in_place);
  listen->relay_mode = "disabled";
  listen->bind_addr = "127.0.0.1:0";
  auto a_start = CoreNode::memory_with_alpns_and_gc(listen, rpc(), false);
  auto a = co_await std::move(a_start);
  std::optional<CoreEndpointConfig> dialler = listen;
  dialler->enable_monitoring = true;
  dialler->enable_hooks = true;
  auto b_start = CoreNode::memory_with_alpns_and_gc(dialler, rpc(), false);
  auto b = co_await std::move(b_start);
  if (!a || !b) co_return 1;
  // The application side of the hook adapter: every dial allowed at once.
  std::optional<trust::CoreHookReceiver> receiver;
  {
    std::lock_guard lock(b->hook_slot()->mu);
    receiver = std::move(b->hook_slot()->receiver);
  }
  rt::AbortOnDrop<void> answerer(rt::spawn([](rt::mpsc::Receiver<trust::ConnectQuestion> rx) -> Task<void> {
    for (;;) {
      auto q = co_await rx.recv();
      if (!q) break;
      q->second.send(true);
    }
  }(std::move(receiver->before_connect))));
  // Accepted connections are drained so the queue never fills.
  rt::AbortOnDrop<void> drain(rt::spawn([](std::shared_ptr<reactor::ReactorNode> node) -> Task<void> {
    for (;;) {
      auto next = node->accept_velid();
      auto got = co_await std::move(next);
      if (!got) co_return;
    }
  }(a->reactor_node())));
  platform::p2p::Builder bare_builder;
  bare_builder.alpns(rpc()).bind_addr_v4("127.0.0.1:0");
  auto bare = bare_builder.bind();
  if (!bare) co_return 1;
  const std::string addr = a->endpoint()->bound_sockets().at(0);
  (void)(*bare)->add_address(a->endpoint()->id(), addr);
  CoreNodeAddr peer;
  peer.endpoint_id = a->node_id();
  peer.direct_addresses.push_back(addr);
  if (!b->add_node_addr_info(peer)) co_return 1;
  auto client = b->net_client();

  Times node_times;
  Times bare_times;
  for (int i = 0; i < dials + 20; ++i) {
    const bool keep = i >= 20;
    auto t0 = std::chrono::steady_clock::now();
    auto dialling = (*bare)->connect(a->endpoint()->id(), "velid/1");
    auto conn = co_await std::move(dialling);
    auto t1 = std::chrono::steady_clock::now();
    if (!conn) co_return 1;
    (void)conn->close(0, "bench");
    if (keep) bare_times.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

    t0 = std::chrono::steady_clock::now();
    auto node_dialling = client.connect_with_answer_calls(a->node_id(), "velid/1", true);
    auto core = co_await std::move(node_dialling);
    t1 = std::chrono::steady_clock::now();
    if (!core) co_return 1;
    (void)core->close(0, {});
    if (keep) node_times.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const double node_median = node_times.at(0.5);
  const double bare_median = bare_times.at(0.5);
  std::printf("%s\n", fmt::format("connect_with_answer_calls  median {:.0f} us  p10 {:.0f}  p90 {:.0f}", node_median,
                                  node_times.at(0.1), node_times.at(0.9))
                          .c_str());
  std::printf("%s\n", fmt::format("bare connect               median {:.0f} us  p10 {:.0f}  p90 {:.0f}", bare_median,
                                  bare_times.at(0.1), bare_times.at(0.9))
                          .c_str());
  std::printf("%s\n", fmt::format("ratio {:.3f} (goal <= 1.1)", node_median / bare_median).c_str());
  co_await (*bare)->close();
  co_await a->close();
  co_await b->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int dials = argc > 1 ? std::atoi(argv[1]) : 400;
  auto runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on(bench(dials));
}
