// NodeInfo's "describe" beside the plainest service call of the same size,
// on one loopback pair and one dispatcher, calls interleaved:
//   describe  routed to the NodeInfo server: a copy of a 20-attribute
//             identity, the pseudo services merged into its services text,
//             the properties laid over, encoded and answered
//   echo      the encoded answer's bytes sent to an echo service and
//             answered unchanged
// Goal: describe median ≤ 1.2× echo median. From a release build:
//   build/release/bench/velid_baseline_bench [calls]      (default 4000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/serial/message.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/rpc/baseline/servers.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/empty.h"
#include "velid/rpc/server/server.h"
#include "velid/rpc/testing/nodes.h"

namespace {

namespace rt = platform::runtime;
namespace envelope = velid_transport_core::envelope;
namespace reactor = velid_transport_core::reactor;
namespace server = velid::rpc::server;
namespace baseline = velid::rpc::baseline;
namespace sb = platform::serial::baseline;
using rt::Task;
using velid_transport_core::Bytes;
using Clock = std::chrono::steady_clock;

Task<void> consume(reactor::EventReceiver events, server::Dispatcher d) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) co_return;
    if (auto* call = std::get_if<reactor::IncomingCall>(&*ev)) server::serve_call(d, std::move(*call));
  }
}

baseline::NodeIdentityHandle twenty_attributes() {
  baseline::NodeIdentity id;
  id.node_id = std::string(64, 'a');
  id.node_name = "bench-node";
  id.tags = {"desk", "eu-west"};
  id.roles = {"velid.internal"};
  for (int i = 0; i < 19; ++i) {
    id.attributes.push_back(
        sb::Attr{"attr." + std::to_string(i), sb::Value{sb::TextValue{"value " + std::to_string(i)}}});
  }
  baseline::NodeIdentityHandle h(std::move(id));
  h.advertise_services({baseline::AdvertisedService{"acme.Echo", std::string(64, 'c'), {"xlang"}, 1, false}});
  h.set_pseudo_services({"http:signaling"});
  h.set_status(baseline::NodeStatus::Ready);
  return h;
}

Task<double> timed(const velid::rpc::client::RpcConnection& rpc, const envelope::StreamHeader& h, Bytes payload,
                   std::size_t want) {
  const auto t0 = Clock::now();
  auto r = co_await rpc.unary_once(h, std::move(payload), std::nullopt, nullptr, 1);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  if (!r || r->size() != want) {
    std::fprintf(stderr, "velid_baseline_bench: a call failed\n");
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal set-up failure, nothing to unwind
  }
  co_return us;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Task<void> run(int calls) {
  auto pair = co_await velid_transport_core::testing::EndpointPair::start();
  auto info =
      std::make_shared<const baseline::LiveNodeInfo>(twenty_attributes(), std::make_shared<baseline::LiveProperties>());
  server::DispatcherConfig config;
  config.shared = std::make_shared<const server::ServiceMap>(server::ServiceMap{
      {{"bench.Echo", 1}, std::make_shared<velid::rpc::testing::EchoService>("bench.Echo", 1, false)},
      {{"velid.ops.NodeInfo", 1}, baseline::guarded_node_info(info, std::nullopt)}});
  server::Dispatcher d(config);
  auto [handle, feeder] = reactor::create_reactor(rt::Handle::current(), 256);
  rt::spawn(consume(std::move(handle.events), d)).detach();
  feeder.feed(velid_transport_core::CoreConnection(pair.b_conn));
  const velid::rpc::client::RpcConnection rpc{velid_transport_core::CoreConnection(pair.a_conn)};

  const Bytes answer = *platform::serial::encode(*baseline::node_info_serialisers()[1], info->assemble());
  const Bytes request = *platform::serial::encode(*baseline::node_info_serialisers()[0], velid::rpc::empty::Empty());
  envelope::StreamHeader describe;
  describe.service = "velid.ops.NodeInfo";
  describe.method = "describe";
  describe.version = 1;
  envelope::StreamHeader echo = describe;
  echo.service = "bench.Echo";
  echo.method = "echo";
  std::vector<double> d_us, e_us;
  d_us.reserve(static_cast<std::size_t>(calls));
  e_us.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls + 200; ++i) {  // the first 200 of each warm the pool and the paths
    // Which call goes first alternates: the first of a pair meets the connection
    // as the previous pair left it.
    double a = 0;
    double b = 0;
    if (i % 2 == 0) {
      a = co_await timed(rpc, describe, request, answer.size());
      b = co_await timed(rpc, echo, answer, answer.size());
    } else {
      b = co_await timed(rpc, echo, answer, answer.size());
      a = co_await timed(rpc, describe, request, answer.size());
    }
    if (i < 200) continue;
    d_us.push_back(a);
    e_us.push_back(b);
  }
  const double dm = median(d_us), em = median(e_us);
  std::printf("median round trip, %zu-byte answer: describe %.1f us, echo %.1f us, ratio %.2f (goal <= 1.20)\n",
              answer.size(), dm, em, dm / em);
  (void)pair.a_conn.close(0, "done");
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(64, std::atoi(argv[1])) : 4000;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on(run(calls));
  return 0;
}
