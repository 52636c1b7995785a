// A successful pinned call through the channel beside the one unary call it
// wraps, interleaved on the same loopback connection:
//   channel   Channel::unary_marked (policy loop, admission, report-free)
//   unary     RpcConnection::unary_once alone
// Goal: channel median <= 1.1x unary median. Then the allocations of
// Peer::cost over many calls (goal: none). From a release build:
//   build/release/bench/velid_connect_bench [calls]      (default 4000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/allocation_count/allocation_count.h"
#include "bench/velid_echo/echo.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/connect/channel/channel.h"
#include "velid/connect/peers/peers.h"

namespace {

namespace rt = platform::runtime;
using rt::Task;
using velid_transport_core::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1024;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "velid_connect_bench: %s\n", what);
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal set-up failure, nothing to unwind
}

Task<void> run(int calls) {
  auto pair = co_await velid_transport_core::testing::EndpointPair::start();
  auto serving = bench::velid_echo::serve(pair.b_conn);
  rt::spawn(std::move(serving)).detach();
  const velid::rpc::client::RpcConnection rpc{velid_transport_core::CoreConnection(pair.a_conn)};
  const auto channel = velid::connect::channel::Channel::from(rpc);
  velid_transport_core::envelope::StreamHeader h;
  h.service = "bench.Echo";
  h.method = "echo";
  h.version = 1;
  const Bytes payload(kPayload, 0x5a);
  const velid::connect::channel::CallOptions opts;
  std::vector<double> via_channel;
  std::vector<double> bare;
  for (int i = 0; i < calls + 200; ++i) {  // the first 200 of each warm the pool and the paths
    const auto t0 = Clock::now();
    std::atomic<bool> sent{false};
    auto r = co_await rpc.unary_once(h, payload, std::nullopt, &sent, 1);
    const auto t1 = Clock::now();
    auto c = co_await channel.unary_marked(h, payload, opts, 0);
    const auto t2 = Clock::now();
    if (!r || !c || c->size() != kPayload) fail("a call failed");
    if (i < 200) continue;
    bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    via_channel.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double m_bare = median(bare);
  const double m_channel = median(via_channel);
  std::printf("median of %d interleaved 1 KiB calls: channel %.1f us, unary_once %.1f us, ratio %.3f (goal <= 1.10)\n",
              calls, m_channel, m_bare, m_channel / m_bare);

  auto peer = velid::connect::peers::Peer::create("bench");
  peer->record_latency(std::chrono::milliseconds(3));
  double sum = peer->cost();  // the first reading of the clock may set up its thread state
  const std::size_t before = allocations_so_far();
  for (int i = 0; i < 100000; ++i) sum += peer->cost();
  const std::size_t allocated = allocations_so_far() - before;
  std::printf("Peer::cost: %zu allocations in 100000 calls (goal 0; sum %.1f)\n", allocated, sum);
  (void)pair.a_conn.close(0, "done");
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(64, std::atoi(argv[1])) : 4000;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on(run(calls));
  return 0;
}
