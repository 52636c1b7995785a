// One client call beside the plainest exchange on the same pooled streams,
// two endpoints on loopback in one process:
//   unary   RpcConnection::unary_once with a 1 KiB request; the server
//           answers with the payload and an OK trailer
//   bare    one 1 KiB frame written on a pair borrowed from the same pool and
//           the same frame read back
// Goals: unary p50 ≤ 1.3× bare p50; with 64 concurrent callers unary calls per
// second ≥ 0.8× bare. From a release build:
//   build/release/bench/velid_rpc_bench [calls]      (default 2000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_set.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/rpc/client/client.h"

namespace {

namespace rt = platform::runtime;
namespace framing = velid_transport_core::framing;
using rt::Task;
using velid_transport_core::Bytes;
using velid_transport_core::CoreRecvStream;
using velid_transport_core::CoreSendStream;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1024;
constexpr int kCallers = 64;

Bytes ok_trailer() {
  return framing::encode_frame(velid_transport_core::envelope::encode_rpc_status({}).value(), framing::FLAG_TRAILER)
      .value();
}

// Echoes bare frames as they came; answers a call's request with its payload and an OK trailer.
Task<void> serve_stream(CoreSendStream send, CoreRecvStream recv) {
  const Bytes trailer = ok_trailer();
  for (;;) {
    auto f = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!f) co_return;
    if ((f->flags & framing::FLAG_HEADER) == 0) {
      if (!co_await send.write_all(framing::encode_frame(f->payload, f->flags).value())) co_return;
      continue;
    }
    auto body = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!body) co_return;
    Bytes out = framing::encode_frame(body->payload, 0).value();
    out.insert(out.end(), trailer.begin(), trailer.end());
    if (!co_await send.write_all(std::move(out))) co_return;
  }
}

Task<void> serve(platform::p2p::Connection conn) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    rt::spawn(serve_stream(CoreSendStream(bi->send), CoreRecvStream(bi->recv))).detach();
  }
}

Task<bool> bare_once(const velid_transport_core::CoreConnection& conn, const Bytes& frame) {
  auto h = co_await conn.pool().acquire(std::nullopt);
  if (!h) co_return false;
  if (!co_await h->item().send.write_all(frame)) co_return false;
  auto back = co_await h->item().recv.read_one_frame_capped(framing::kMaxLengthField);
  co_return back.has_value() && back->payload.size() == kPayload;
}

Task<bool> unary_once(const velid::rpc::client::RpcConnection& rpc,
                      const velid_transport_core::envelope::StreamHeader& h, const Bytes& payload) {
  auto r = co_await rpc.unary_once(h, payload, std::nullopt, nullptr, 1);
  co_return r.has_value() && r->size() == kPayload;
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
Task<double> timed_p50(int calls, F once) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    if (!co_await once()) {
      std::fprintf(stderr, "velid_rpc_bench: a call failed\n");
      std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal set-up failure, nothing to unwind
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return p50(std::move(us));
}

template <typename F>
Task<double> calls_per_second(int calls, F once) {
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  rt::TaskSet<void> set;
  for (int c = 0; c < kCallers; ++c) {
    set.spawn([](int n, F f, std::atomic<int>* failed) -> Task<void> {
      for (int i = 0; i < n; ++i) {
        if (!co_await f()) failed->fetch_add(1);
      }
    }(calls / kCallers, once, &failed));
  }
  for (;;) {
    auto next = co_await set.join_next();
    if (!next) break;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed.load() != 0) std::fprintf(stderr, "velid_rpc_bench: %d calls failed\n", failed.load());
  // Each caller makes the same whole number of calls.
  const int made = (calls / kCallers) * kCallers;
  co_return static_cast<double>(made) / s;
}

Task<void> run(int calls) {
  auto pair = co_await velid_transport_core::testing::EndpointPair::start();
  rt::spawn(serve(pair.b_conn)).detach();
  const velid_transport_core::CoreConnection conn(pair.a_conn);
  const velid::rpc::client::RpcConnection rpc(conn);
  velid_transport_core::envelope::StreamHeader h;
  h.service = "bench.Echo";
  h.method = "echo";
  h.version = 1;
  const Bytes payload(kPayload, 0x5a);
  const Bytes frame = framing::encode_frame(payload, 0).value();
  auto bare = [&conn, &frame] { return bare_once(conn, frame); };
  auto unary = [&rpc, &h, &payload] { return unary_once(rpc, h, payload); };

  (void)co_await timed_p50(200, bare);  // warm the pool and the paths
  (void)co_await timed_p50(200, unary);
  const double bare_p50 = co_await timed_p50(calls, bare);
  const double unary_p50 = co_await timed_p50(calls, unary);
  std::printf("p50 round trip, 1 KiB: unary %.1f us, bare %.1f us, ratio %.2f (goal <= 1.30)\n", unary_p50, bare_p50,
              unary_p50 / bare_p50);
  const double bare_cps = co_await calls_per_second(calls * 4, bare);
  const double unary_cps = co_await calls_per_second(calls * 4, unary);
  std::printf("%d callers: unary %.0f calls/s, bare %.0f calls/s, ratio %.2f (goal >= 0.80)\n", kCallers, unary_cps,
              bare_cps, unary_cps / bare_cps);
  (void)pair.a_conn.close(0, "done");
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(64, std::atoi(argv[1])) : 2000;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on(run(calls));
  return 0;
}
