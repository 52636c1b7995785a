// Routing cost beside what it cannot avoid, in one process:
//   route   Dispatcher::route_unstamped of a 4-pair header to a SHARED
//           service (decode, checks, identity, deadline, drain ticket)
//   decode  decode_stream_header of the same bytes alone
// Goal: route ≤ 3× decode per call. From a release build:
//   build/release/bench/velid_rpc_route_bench [calls]      (default 200000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid/rpc/server/dispatcher.h"

namespace {

namespace rt = platform::runtime;
namespace server = velid::rpc::server;
namespace envelope = velid_transport_core::envelope;
using Clock = std::chrono::steady_clock;

// Registered in measure under the key {"bench.Echo", 1}, the same pair that name() and version()
// return; change them together with the header built there. dispatch finishes at once without
// touching the call.
class Echo final : public server::ServiceDispatch {
 public:
  std::string name() const override { return "bench.Echo"; }
  std::int32_t version() const override { return 1; }
  rt::Task<void> dispatch(std::string /*method*/, server::Call /*call*/) override { co_return; }
};

// The division is done in doubles, so fractions of a nanosecond survive: 90,000,100 ns over
// 200,000 calls gives 450.0005.
double per_call_ns(Clock::duration d, long calls) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
         static_cast<double>(calls);
}

rt::Task<void> measure(long calls) {
  server::DispatcherConfig config;
  config.shared =
      std::make_shared<const server::ServiceMap>(server::ServiceMap{{{"bench.Echo", 1}, std::make_shared<Echo>()}});
  const server::Dispatcher d(config);
  envelope::StreamHeader h{.service = "bench.Echo", .method = "echo", .version = 1, .call_id = 7, .deadline = 5};
  // Keys and values pair up by index ("tenant" with "acme"), so both lists must keep the same
  // length.
  h.metadata_keys = {"trace", "tenant", "region", "attempt"};
  h.metadata_values = {"abc123", "acme", "eu-1", "1"};
  const auto bytes = envelope::encode_stream_header(h).value();
  // rx is never read; naming it keeps the receiving end alive until measure returns, through the
  // whole route loop.
  auto [tx, rx] = velid_transport_core::reactor::response_channel_with_limits(4, 1 << 20);

  // Both loops add to sink and the printf shows it, so the compiler cannot drop their work as
  // unused.
  std::size_t sink = 0;
  const auto t0 = Clock::now();
  for (long i = 0; i < calls; ++i) sink += envelope::decode_stream_header(bytes)->metadata_keys.size();
  const auto decode = Clock::now() - t0;

  // Built once before t1, which keeps its construction out of the route time.
  server::CallParts parts{.connection_id = 1, .peer = "node-a", .header_bytes = bytes, .responses = tx};
  const auto t1 = Clock::now();
  for (long i = 0; i < calls; ++i) {
    // r is destroyed at the end of each pass, so releasing what the route holds is part of the
    // measured time.
    server::Route r = d.route_unstamped(parts);
    sink += r.index();
  }
  const auto route = Clock::now() - t1;
  const double dn = per_call_ns(decode, calls);
  const double rn = per_call_ns(route, calls);
  std::printf("decode %.0f ns/call, route %.0f ns/call, ratio %.2f (goal <= 3.00) [%zu]\n", dn, rn, rn / dn, sink);
  // Nothing above awaits; this statement is what makes the function a coroutine that block_on can
  // run.
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200'000;
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(measure(calls));
  return 0;
}
