// A 64-byte unary call served by the reactor (header and request frames in,
// payload frame and trailer out, answered by the echo stand-in of the RPC
// runtime) beside the same 64 bytes echoed on a bare platform/p2p stream
// between the same two endpoints on loopback:
//   BM_ReactorUnary64   vs BM_BareEcho64        goal ≤ 2× the time per round trip
// Each runs 100,000 round trips, each timed on its own: the counters
// median_us, p10_us and p90_us are over those round trips (the time column
// is their mean). Run from a release build:
// build/release/bench/velid_reactor_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid-transport-core/reactor/testing/echo_stub.h"
#include "velid-transport-core/testing/endpoint_pair.h"

namespace {

using namespace velid_transport_core;
using platform::runtime::Task;

constexpr std::size_t kBytes = 64;
constexpr std::int64_t kRoundTrips = 100'000;

// Round-trip times, one per iteration, reported as quantiles.
class RoundTrips {
 public:
  RoundTrips() { us_.reserve(static_cast<std::size_t>(kRoundTrips)); }
  void start() { t0_ = std::chrono::steady_clock::now(); }
  void stop() {
    us_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0_).count());
  }
  void report(benchmark::State& state) {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    auto at = [&](double q) { return us_[static_cast<std::size_t>(q * static_cast<double>(us_.size() - 1))]; };
    state.counters["p10_us"] = at(0.1);
    state.counters["median_us"] = at(0.5);
    state.counters["p90_us"] = at(0.9);
  }

 private:
  std::vector<double> us_;
  std::chrono::steady_clock::time_point t0_;
};

template <typename Body>
void run(benchmark::State& state, Body body) {
  auto rt = platform::runtime::Runtime::multi_thread(2);
  rt.block_on([](benchmark::State& state, Body body) -> Task<void> {
    auto pair = co_await testing::EndpointPair::start();
    co_await body(state, pair);
  }(state, std::move(body)));
}

Task<bool> read_exact(const platform::p2p::RecvStream& recv, std::size_t n) {
  while (n > 0) {
    auto chunk = co_await recv.read_chunk(n);
    if (!chunk || !*chunk) co_return false;
    n -= (*chunk)->size();
  }
  co_return true;
}

Task<void> echo_raw(platform::p2p::SendStream send, platform::p2p::RecvStream recv) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(kBytes);
    if (!chunk || !*chunk) co_return;
    const std::string data = std::move(**chunk);
    if (!co_await send.write_all(data)) co_return;
  }
}

void BM_BareEcho64(benchmark::State& state) {
  run(state, [](benchmark::State& state, const testing::EndpointPair& pair) -> Task<void> {
    auto s = co_await pair.stream();
    platform::runtime::spawn(echo_raw(s.b_send, s.b_recv)).detach();
    const std::string request(kBytes, 'x');
    RoundTrips times;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
      times.start();
      auto wrote = co_await s.a_send.write_all(request);
      bool ok = wrote.has_value();
      if (ok) ok = co_await read_exact(s.a_recv, kBytes);
      times.stop();
      if (!ok) {
        state.SkipWithError("stream failed");
        break;
      }
    }
    times.report(state);
  });
}
BENCHMARK(BM_BareEcho64)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReactorUnary64(benchmark::State& state) {
  run(state, [](benchmark::State& state, const testing::EndpointPair& pair) -> Task<void> {
    auto node = reactor::ReactorNode::create(false);
    auto control = reactor::ReactorControl::create();
    auto stats = std::make_shared<reactor::testing::EchoStats>();
    auto [events, others] = reactor::start_reactor_with_control(node, 256, nullptr, control).into_parts();
    platform::runtime::spawn(reactor::testing::run_echo(std::move(events), stats, control)).detach();
    reactor::AcceptedPair accepted{std::string(reactor::kRpcAlpn), pair.b_conn};
    (void)co_await node->queue_sender().send(std::move(accepted));

    auto bi = (co_await pair.a_conn.open_bi()).value();
    CoreSendStream send(bi.send);
    CoreRecvStream recv(bi.recv);
    const envelope::StreamHeader header{.service = "svc", .method = "echo", .version = 1};
    Bytes call = framing::encode_frame(envelope::encode_stream_header(header).value(), framing::FLAG_HEADER).value();
    const Bytes request = framing::encode_payload_frame(Bytes(kBytes, 'x'), framing::FLAG_END_STREAM).value();
    call.insert(call.end(), request.begin(), request.end());
    RoundTrips times;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
      times.start();
      Bytes out = call;
      auto wrote = co_await send.write_all(std::move(out));
      bool ok = wrote.has_value();
      if (ok) {
        auto data = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
        ok = data && data->payload.size() == kBytes;
      }
      if (ok) {
        auto trailer = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
        ok = trailer && trailer->flags == framing::FLAG_TRAILER;
      }
      times.stop();
      if (!ok) {
        state.SkipWithError("call failed");
        break;
      }
    }
    times.report(state);
    control->stop_reverse();
  });
}
BENCHMARK(BM_ReactorUnary64)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
