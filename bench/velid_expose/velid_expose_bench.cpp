// A 64 MiB POST through the HTTP exposure (open frame, request head, the
// handler reading the body in chunks, a response head) beside the same bytes
// over a bare stream between the same two nodes on loopback (written, read
// to the end, one byte answered):      goal: exposure ≥ 0.8× the bare rate
// The two alternate, 7 rounds each after one of each to warm up. Prints both
// median rates and their ratio. Run from a release build:
// build/release/bench/velid_expose_bench [MiB] [rounds]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-transport-core/framing/framing.h"
#include "velid/expose/expose.h"
#include "velid/node/node.h"

namespace {

namespace rt = platform::runtime;
namespace core = velid_transport_core;
namespace gate = velid_expose::gate;
using core::Bytes;
using rt::Task;

constexpr const char* kExposure = "bench/expose/1";
constexpr const char* kBare = "bench/bare/1";
constexpr std::size_t kWrite = 1 << 20;

std::vector<std::string> served() { return std::vector<std::string>{"velid/1", kExposure, kBare}; }
// The dialling node takes no bench connections, so it lists neither bench protocol.
std::vector<std::string> rpc_only() { return std::vector<std::string>(1, "velid/1"); }

// Port 0 lets the system pick a free port, so two nodes can run side by side in one process. A
// failed start ends the whole program, so callers get a node without checking.
Task<std::shared_ptr<velid::node::Node>> start(std::vector<std::string> alpns) {
  auto c = velid::config::VelidConfig::builder()
               .relay(velid::config::RelayMode::disabled())
               .bind_addr("127.0.0.1:0")
               .build();
  auto starting = velid::node::Node::start_with_alpns(std::move(c), std::move(alpns));
  auto n = co_await std::move(starting);
  if (!n) {
    std::fprintf(stderr, "node: %s\n", n.error().display().c_str());
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal set-up failure, nothing to unwind
  }
  co_return *n;
}

// The bare side: every stream read to its end, then one byte back.
Task<void> drain_stream(core::CoreSendStream send, core::CoreRecvStream recv) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(1 << 20);
    // A read error ends the loop just as the end of the stream does, and the answer byte is
    // attempted either way.
    if (!chunk || !*chunk) break;
  }
  auto w = send.write_all(Bytes(1, 1));
  (void)co_await std::move(w);
  auto f = send.finish();
  (void)co_await std::move(f);
}

Task<void> serve_bare(core::CoreConnection conn) {
  for (;;) {
    auto bi = co_await conn.p2p().accept_bi();
    if (!bi) co_return;
    rt::spawn(drain_stream(core::CoreSendStream(bi->send), core::CoreRecvStream(bi->recv))).detach();
  }
}

// Routes each connection by its negotiated protocol until accepting fails. Bare connections get
// their own task because serve_bare loops for as long as its connection lasts. A connection under
// neither bench protocol is dropped.
Task<void> accept_all(std::shared_ptr<velid::node::Node> a, std::shared_ptr<velid::expose::Expose> e) {
  for (;;) {
    auto accepting = a->core().reactor_node()->accept_velid();
    auto accepted = co_await std::move(accepting);
    if (!accepted) co_return;
    if (accepted->first == kExposure) e->handle(std::move(accepted->second));
    if (accepted->first == kBare) rt::spawn(serve_bare(std::move(accepted->second))).detach();
  }
}

// The name spelled in the payload is the one bench() passes to expose_http. After that frame comes
// the request head behind its own length, four bytes with the lowest first: the 19 bytes of head
// give 19, 0, 0, 0.
Bytes relay_prefix() {
  Bytes payload{1, 4, 0, 's', 'i', 'n', 'k', 0, 0};
  Bytes out = core::framing::encode_frame(payload, core::framing::FLAG_TUNNEL).value();
  Bytes head{1, 2, 4, 0, 0, 0, 'P', 'O', 'S', 'T', 1, 0, 0, 0, '/', 0, 0, 0, 0};
  const auto n = static_cast<std::uint32_t>(head.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), head.begin(), head.end());
  return out;
}

// Seconds for one stream: `prefix`, `total` bytes, finish, the answer read to the end.
Task<double> one_stream(const platform::p2p::Connection& conn, Bytes prefix, std::size_t total) {
  // The clock starts before the stream is opened, so opening it and sending the prefix count
  // towards the result. Failures return -1, which no elapsed time can equal.
  const auto t0 = std::chrono::steady_clock::now();
  auto bi = co_await conn.open_bi();
  if (!bi) co_return -1;
  core::CoreSendStream send(bi->send);
  core::CoreRecvStream recv(bi->recv);
  if (!prefix.empty()) {
    auto w = send.write_all(std::move(prefix));
    (void)co_await std::move(w);
  }
  const Bytes block(kWrite, 0x5A);
  // Only whole blocks are sent, so total has to be a multiple of kWrite to be exact. The caller's
  // shift by 20 ensures that: 64 MiB goes out as 64 writes.
  for (std::size_t sent = 0; sent < total; sent += kWrite) {
    auto w = send.write_all(block);
    if (!co_await std::move(w)) co_return -1;
  }
  // Both receivers read until the body ends before they answer, so without this finish the loop
  // below would wait for an answer that never comes.
  auto f = send.finish();
  (void)co_await std::move(f);
  for (;;) {
    auto chunk = co_await recv.read_chunk(65536);
    if (!chunk) co_return -1;
    if (!*chunk) break;
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so the caller's order is kept. An even count gives the upper of the two middle
// values: index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Task<int> bench(std::size_t mib, int rounds) {
  auto a = co_await start(served());
  auto b = co_await start(rpc_only());
  auto e = std::make_shared<velid::expose::Expose>();
  e->expose_http(
      "sink", [](core::tunnel::PeerContext) -> Task<gate::Approval> { co_return gate::Approval{}; },
      [](platform::http::Request req) -> Task<gate::HandlerResult> {
        auto body = req.take_body();
        std::uint64_t n = 0;
        for (;;) {
          auto chunk = co_await body->next_chunk(1 << 20);
          if (!chunk || !*chunk) break;
          n += (*chunk)->size();
        }
        // The response is built only after the body loop has ended, so the time measured by the
        // client includes the handler's reading.
        gate::RelayResponse r;
        r.head.set_body(std::to_string(n));
        co_return r;
      });
  auto serving = rt::spawn(accept_all(a, e));
  // The connects below name the peer by id alone and relays are disabled, so the address has to be
  // registered first.
  if (!b->add_node_addr(a->addr())) co_return 1;
  const auto peer = platform::p2p::EndpointId::parse(a->id()).value();
  auto exposure = co_await b->core().endpoint()->connect(peer, kExposure);
  auto bare = co_await b->core().endpoint()->connect(peer, kBare);
  if (!exposure || !bare) co_return 1;
  const std::size_t total = mib << 20;
  std::vector<double> via_exposure, via_bare;
  // Round 0 is the extra warm-up, so 7 rounds make 8 passes and keep 7 samples of each side.
  for (int i = 0; i <= rounds; ++i) {
    const double x = co_await one_stream(*exposure, relay_prefix(), total);
    auto bare_run = one_stream(*bare, Bytes(), total);
    const double y = co_await std::move(bare_run);
    if (x < 0 || y < 0) co_return 1;
    if (i == 0) continue;  // warm-up
    via_exposure.push_back(x);
    via_bare.push_back(y);
  }
  // Rates use decimal megabytes: 64 MiB is 67.1 MB, so a median of 0.1 s prints as 671.1 MB/s.
  const double mb = static_cast<double>(total) / 1e6;
  const double rate_x = mb / median(via_exposure);
  const double rate_y = mb / median(via_bare);
  fmt::print("{} MiB POST, {} rounds: exposure {:.1f} MB/s, bare stream {:.1f} MB/s, ratio {:.3f} (goal >= 0.8)\n", mib,
             rounds, rate_x, rate_y, rate_x / rate_y);
  // The accept loop shares ownership of node a and of the exposure, so it is stopped before either
  // node shuts down.
  serving.abort();
  auto cb = b->shutdown();
  co_await std::move(cb);
  auto ca = a->shutdown();
  co_await std::move(ca);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  // The result of bench() becomes the exit status: 0 once the figures are printed, 1 if a connect
  // or a transfer failed.
  return rt::Runtime::multi_thread(2).block_on(bench(mib, rounds));
}
