// A routed call beside the reactor's plainest answer, on one endpoint:
//   routed  route_unstamped, call completion, the service's recv_request
//           and respond: 1 KiB echoed with an OK trailer stamped by the clock
//   stub    the same call answered straight from the reactor's event (its
//           first payload and an OK trailer in one item), as the reactor's
//           echo stub does
// Goal: routed p50 ≤ 1.2× stub p50. From a release build:
//   build/release/bench/velid_rpc_routed_bench [calls]      (default 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/server/server.h"

namespace {

namespace rt = platform::runtime;
namespace framing = velid_transport_core::framing;
namespace envelope = velid_transport_core::envelope;
namespace reactor = velid_transport_core::reactor;
namespace server = velid::rpc::server;
using rt::Task;
using velid_transport_core::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1024;

class Echo final : public server::ServiceDispatch {
 public:
  std::string name() const override { return "bench.Echo"; }
  std::int32_t version() const override { return 1; }
  Task<void> dispatch(std::string /*method*/, server::Call call) override {
    auto payload = co_await call.recv_request();
    Bytes reply = payload.value_or(Bytes{});
    server::RpcStatus ok;
    (void)co_await server::Call::respond(std::move(call), std::move(reply), std::move(ok));
  }
};

// Calls of "bench.Stub" are answered from the event; every other call is routed.
Task<void> consume(reactor::EventReceiver events, server::Dispatcher d) {
  const Bytes trailer = framing::encode_frame(envelope::encode_rpc_status({}).value(), framing::FLAG_TRAILER).value();
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) co_return;
    auto* call = std::get_if<reactor::IncomingCall>(&*ev);
    if (call == nullptr) continue;
    auto h = envelope::decode_stream_header(call->header);
    if (h && h->service == "bench.Stub") {
      Bytes out = framing::encode_frame(call->first_payload, 0).value();
      out.insert(out.end(), trailer.begin(), trailer.end());
      (void)co_await call->responses.send(reactor::ResponseItem::final_(std::move(out)));
      continue;
    }
    velid::rpc::server::serve_call(d, std::move(*call));
  }
}

Task<bool> once(const velid::rpc::client::RpcConnection& rpc, const envelope::StreamHeader& h, const Bytes& payload) {
  auto r = co_await rpc.unary_once(h, payload, std::nullopt, nullptr, 1);
  co_return r.has_value() && r->size() == kPayload;
}

Task<double> p50(int calls, const velid::rpc::client::RpcConnection& rpc, const envelope::StreamHeader& h,
                 const Bytes& payload) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    if (!co_await once(rpc, h, payload)) {
      std::fprintf(stderr, "velid_rpc_routed_bench: a call failed\n");
      std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal set-up failure, nothing to unwind
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  co_return us[us.size() / 2];
}

Task<void> run(int calls) {
  auto pair = co_await velid_transport_core::testing::EndpointPair::start();
  server::DispatcherConfig config;
  config.shared =
      std::make_shared<const server::ServiceMap>(server::ServiceMap{{{"bench.Echo", 1}, std::make_shared<Echo>()}});
  server::Dispatcher d(config);
  auto [handle, feeder] = reactor::create_reactor(rt::Handle::current(), 256);
  rt::spawn(consume(std::move(handle.events), d)).detach();
  feeder.feed(velid_transport_core::CoreConnection(pair.b_conn));
  const velid::rpc::client::RpcConnection rpc{velid_transport_core::CoreConnection(pair.a_conn)};
  envelope::StreamHeader routed;
  routed.service = "bench.Echo";
  routed.method = "echo";
  routed.version = 1;
  envelope::StreamHeader stub = routed;
  stub.service = "bench.Stub";
  const Bytes payload(kPayload, 0x5a);
  (void)co_await p50(200, rpc, stub, payload);  // warm the pool and the paths
  (void)co_await p50(200, rpc, routed, payload);
  const double stub_p50 = co_await p50(calls, rpc, stub, payload);
  const double routed_p50 = co_await p50(calls, rpc, routed, payload);
  std::printf("p50 round trip, 1 KiB: routed %.1f us, reactor stub %.1f us, ratio %.2f (goal <= 1.20)\n", routed_p50,
              stub_p50, routed_p50 / stub_p50);
  (void)pair.a_conn.close(0, "done");
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(64, std::atoi(argv[1])) : 2000;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on(run(calls));
  return 0;
}
