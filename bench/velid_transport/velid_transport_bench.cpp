// Side by side, each transport-core path with the same bytes on an open
// bare platform/p2p stream between two endpoints on loopback:
//   BM_PooledCall64K     vs BM_BareStream64K         goal ≤ 1.2× the time
//     (/0 random bytes, /1 text-like; BM_EncodePayloadFrame64K is the
//     frame writer's share, zstd tried on every payload above 4 KiB)
//   BM_TcpTunnel         vs BM_BareStreamBulk        goal ≥ 0.8× the throughput
// The bulk runs move 1 GiB each (VELID_BENCH_BULK_BYTES to change it).
// Run from a release build: build/release/bench/velid_transport_bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/testing/endpoint_pair.h"

namespace {

using namespace velid_transport_core;
using platform::runtime::Task;

constexpr std::size_t kCallBytes = std::size_t{64} * 1024;
constexpr std::size_t kChunk = std::size_t{64} * 1024;

std::size_t bulk_bytes() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets the environment while the bench runs
  const char* v = std::getenv("VELID_BENCH_BULK_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : std::size_t{1} << 30;
}

Bytes random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A call's payload: argument 0 random bytes (zstd is tried and the frame
// goes plain), 1 text-like records that zstd shrinks.
Bytes call_payload(const benchmark::State& state) {
  if (state.range(0) == 0) return random_bytes(kCallBytes);
  Bytes b;
  for (std::uint64_t i = 0; b.size() < kCallBytes; ++i) {
    const std::string rec =
        "{\"id\":" + std::to_string(i * 7919 % 100003) + ",\"name\":\"item-" + std::to_string(i) + "\",\"ok\":true},";
    b.insert(b.end(), rec.begin(), rec.end());
  }
  b.resize(kCallBytes);
  return b;
}

// Runs the benchmark loop inside one task on a two-worker runtime.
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

// ---- a 64 KiB request and response ----

// The serving side of a call stream: each call's header is taken off, its
// request comes back as the response.
Task<void> echo_frames(StreamPair s) {
  for (;;) {
    auto f = co_await s.recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!f) co_return;
    if (f->flags & framing::FLAG_HEADER) continue;
    auto payload = framing::payload_of(std::move(f->payload), f->flags);
    if (!payload) co_return;
    auto out = framing::encode_payload_frame(*payload, 0);
    if (!out) co_return;
    auto wrote = co_await s.send.write_all(std::move(*out));
    if (!wrote) co_return;
  }
}

Task<void> serve_calls(CoreConnection conn) {
  for (;;) {
    auto call = co_await conn.accept_velid_bi();
    if (!call) co_return;
    platform::runtime::spawn(echo_frames(std::move(*call))).detach();
  }
}

void BM_PooledCall64K(benchmark::State& state) {
  run(state, [](benchmark::State& state, const testing::EndpointPair& pair) -> Task<void> {
    CoreConnection a(pair.a_conn);
    platform::runtime::spawn(serve_calls(CoreConnection(pair.b_conn))).detach();
    const Bytes request = call_payload(state);
    envelope::StreamHeader header;
    header.service = "bench.Echo";
    header.method = "echo";
    const Bytes header_bytes = *envelope::encode_stream_header(header);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
      auto h = co_await a.pool().acquire(std::nullopt);
      if (!h) {
        state.SkipWithError(h.error().message().c_str());
        break;
      }
      const StreamPair& s = h->item();
      Bytes frame_bytes = *framing::encode_frame(header_bytes, framing::FLAG_HEADER);
      auto body_frame = framing::encode_payload_frame(request, framing::FLAG_END_STREAM);
      if (body_frame) frame_bytes.insert(frame_bytes.end(), body_frame->begin(), body_frame->end());
      auto frame = body_frame ? Result<Bytes>(std::move(frame_bytes)) : Result<Bytes>(fail("encode"));
      auto wrote = frame ? co_await s.send.write_all(std::move(*frame)) : Result<void>(fail("encode"));
      if (!wrote) {
        state.SkipWithError("write failed");
        break;
      }
      auto reply = co_await s.recv.read_one_frame_capped(framing::kMaxLengthField);
      auto body = reply ? framing::payload_of(std::move(reply->payload), reply->flags)
                        : Result<Bytes>(std::unexpected(reply.error()));
      if (!body || body->size() != kCallBytes) {
        state.SkipWithError(body ? "short reply" : body.error().message().c_str());
        break;
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCallBytes * 2));
  });
}
BENCHMARK(BM_PooledCall64K)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

Task<void> echo_raw(platform::p2p::SendStream send, platform::p2p::RecvStream recv) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(kChunk);
    if (!chunk || !*chunk) co_return;
    auto wrote = co_await send.write_all(**chunk);
    if (!wrote) co_return;
  }
}

void BM_BareStream64K(benchmark::State& state) {
  run(state, [](benchmark::State& state, const testing::EndpointPair& pair) -> Task<void> {
    auto s = co_await pair.stream();
    platform::runtime::spawn(echo_raw(s.b_send, s.b_recv)).detach();
    const Bytes request = call_payload(state);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
      auto wrote = co_await s.a_send.write_all(request);
      const bool ok = wrote ? co_await read_exact(s.a_recv, kCallBytes) : false;
      if (!ok) {
        state.SkipWithError("stream failed");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCallBytes * 2));
  });
}
BENCHMARK(BM_BareStream64K)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What the pooled call spends on its two payload frames alone.
void BM_EncodePayloadFrame64K(benchmark::State& state) {
  const Bytes payload = call_payload(state);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(framing::encode_payload_frame(payload, framing::FLAG_END_STREAM));
  }
}
BENCHMARK(BM_EncodePayloadFrame64K)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- bulk: a TCP tunnel against the bare stream ----

// A TCP target on loopback that reads each connection to its end, then
// answers one byte and closes.
class TcpSink {
 public:
  TcpSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    (void)::listen(fd_, 4);
    socklen_t len = sizeof sa;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void serve() const {
    std::vector<char> buf(1 << 20);
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      while (::read(c, buf.data(), buf.size()) > 0) {
      }
      (void)::write(c, "k", 1);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Task<bool> send_bulk(const CoreSendStream& send, std::size_t total, const Bytes& chunk) {
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    Bytes piece(chunk.begin(), chunk.begin() + static_cast<long>(std::min(chunk.size(), total - sent)));
    auto wrote = co_await send.write_all(std::move(piece));
    if (!wrote) co_return false;
  }
  co_return static_cast<bool>(co_await send.finish());
}

void BM_TcpTunnel(benchmark::State& state) {
  TcpSink sink;
  run(state, [&sink](benchmark::State& state, const testing::EndpointPair& pair) -> Task<void> {
    CoreConnection b(pair.b_conn);
    platform::runtime::spawn(serve_calls(b)).detach();
    const std::size_t total = bulk_bytes();
    const Bytes chunk = random_bytes(kChunk);
    std::uint8_t seed = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
      tunnel::TunnelTicket ticket{};
      ticket.fill(++seed);
      b.tunnels()->insert(ticket, {{"127.0.0.1", sink.port()}}, platform::runtime::now() + std::chrono::seconds(120));
      auto bi = co_await pair.a_conn.open_bi();
      if (!bi) {
        state.SkipWithError("open failed");
        break;
      }
      CoreSendStream send(bi->send);
      CoreRecvStream recv(bi->recv);
      Bytes open(1, 0);
      open.insert(open.end(), ticket.begin(), ticket.end());
      Bytes ack(1);
      auto opened = co_await send.write_all(*framing::encode_frame(open, framing::FLAG_TUNNEL));
      const bool sent = opened ? co_await send_bulk(send, total, chunk) : false;
      auto acked = sent ? co_await recv.read_exact_into(ack) : Result<void>(fail("send"));
      if (!acked) {
        state.SkipWithError("tunnel failed");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  });
}
BENCHMARK(BM_TcpTunnel)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

Task<void> drain_then_ack(platform::p2p::SendStream send, platform::p2p::RecvStream recv) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(kChunk);
    if (!chunk) co_return;
    if (!*chunk) break;
  }
  auto wrote = co_await send.write_all(std::string_view("k"));
  if (wrote) (void)send.finish();
}

Task<bool> send_bulk_bare(platform::p2p::SendStream send, std::size_t total, const Bytes& chunk) {
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    const std::span<const std::uint8_t> piece(chunk.data(), std::min(chunk.size(), total - sent));
    auto wrote = co_await send.write_all(piece);
    if (!wrote) co_return false;
  }
  co_return static_cast<bool>(send.finish());
}

void BM_BareStreamBulk(benchmark::State& state) {
  run(state, [](benchmark::State& state, const testing::EndpointPair& pair) -> Task<void> {
    const std::size_t total = bulk_bytes();
    const Bytes chunk = random_bytes(kChunk);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
      auto s = co_await pair.stream();
      platform::runtime::spawn(drain_then_ack(s.b_send, s.b_recv)).detach();
      const bool sent = co_await send_bulk_bare(s.a_send, total, chunk);
      const bool acked = sent ? co_await read_exact(s.a_recv, 1) : false;
      if (!acked) {
        state.SkipWithError("stream failed");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  });
}
BENCHMARK(BM_BareStreamBulk)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
