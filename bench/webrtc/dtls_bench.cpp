// DTLS application data: our transport (a connection task on the runtime,
// the bounded writer queue, custody, datagram link) and our bare session
// beside the same exchange done by plain OpenSSL memory BIOs in a tight loop.
// Round trip: one message each way. Throughput: 64 messages one way per
// write call. Both under ECDHE-ECDSA-AES128-GCM-SHA256. compare.sh prints
// the ratios.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/webrtc/dtls_transport.h"

namespace {

using namespace platform::webrtc;
namespace rt = platform::runtime;

constexpr int kBurst = 64;

// One packet as a write request. (g++ 12 cannot keep a braced list of
// vectors alive across co_await, so no `{packet}` at the call.)
std::vector<Bytes> bench_packets(Bytes packet) {
  std::vector<Bytes> v;
  v.push_back(std::move(packet));
  return v;
}

std::shared_ptr<const DtlsCertificate> cert() {
  static auto c = *DtlsCertificate::generate();
  return c;
}

// ------------------------------------------------------------ plain OpenSSL

struct PlainEnd {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
};

PlainEnd plain_end(bool server) {
  PlainEnd e;
  e.ctx = SSL_CTX_new(DTLS_method());
  SSL_CTX_set_min_proto_version(e.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(e.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(e.ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
  BIO* b = BIO_new_mem_buf(cert()->certificate_pem().data(), static_cast<int>(cert()->certificate_pem().size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(cert()->private_key_pem().data(), static_cast<int>(cert()->private_key_pem().size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  SSL_CTX_use_certificate(e.ctx, x);
  SSL_CTX_use_PrivateKey(e.ctx, k);
  X509_free(x);
  EVP_PKEY_free(k);
  SSL_CTX_set_options(e.ctx, SSL_OP_NO_QUERY_MTU);
  e.ssl = SSL_new(e.ctx);
  e.rbio = BIO_new(BIO_s_mem());
  e.wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(e.rbio, -1);
  BIO_set_mem_eof_return(e.wbio, -1);
  SSL_set_bio(e.ssl, e.rbio, e.wbio);
  SSL_set_mtu(e.ssl, 1200);
  if (server) {
    SSL_set_accept_state(e.ssl);
  } else {
    SSL_set_connect_state(e.ssl);
  }
  return e;
}

// Moves what `from` wrote into `to`'s read BIO, in one piece.
void move_bytes(PlainEnd& from, PlainEnd& to, std::vector<std::uint8_t>& buf) {
  std::size_t n = BIO_ctrl_pending(from.wbio);
  if (n == 0) return;
  buf.resize(n);
  BIO_read(from.wbio, buf.data(), static_cast<int>(n));
  BIO_write(to.rbio, buf.data(), static_cast<int>(n));
}

struct PlainPair {
  PlainEnd c = plain_end(false), s = plain_end(true);
  std::vector<std::uint8_t> scratch;
  PlainPair() {
    for (int i = 0; i < 20 && !(SSL_is_init_finished(c.ssl) && SSL_is_init_finished(s.ssl)); ++i) {
      SSL_do_handshake(c.ssl);
      move_bytes(c, s, scratch);
      SSL_do_handshake(s.ssl);
      move_bytes(s, c, scratch);
    }
    if (!SSL_is_init_finished(c.ssl)) std::abort();
  }
  ~PlainPair() {
    for (PlainEnd* e : {&c, &s}) {
      SSL_free(e->ssl);
      SSL_CTX_free(e->ctx);
    }
  }
};

void BM_PlainOpenSslRoundTrip(benchmark::State& state) {
  PlainPair p;
  std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 7), in(16384);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    SSL_write(p.c.ssl, msg.data(), static_cast<int>(msg.size()));
    move_bytes(p.c, p.s, p.scratch);
    int n = SSL_read(p.s.ssl, in.data(), static_cast<int>(in.size()));
    SSL_write(p.s.ssl, in.data(), n);
    move_bytes(p.s, p.c, p.scratch);
    benchmark::DoNotOptimize(SSL_read(p.c.ssl, in.data(), static_cast<int>(in.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_PlainOpenSslThroughput(benchmark::State& state) {
  PlainPair p;
  std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 7), in(16384);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (int i = 0; i < kBurst; ++i) {
      SSL_write(p.c.ssl, msg.data(), static_cast<int>(msg.size()));
      move_bytes(p.c, p.s, p.scratch);  // one datagram each, as on the wire
      benchmark::DoNotOptimize(SSL_read(p.s.ssl, in.data(), static_cast<int>(in.size())));
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * kBurst);
}

// ------------------------------------------------------------ our session

struct SessionPair {
  std::optional<DtlsSession> c, s;
  SessionPair() {
    c.emplace(*DtlsSession::create({.role = DtlsRole::client, .certificate = cert()}));
    s.emplace(*DtlsSession::create({.role = DtlsRole::server, .certificate = cert()}));
    (void)s->start();
    (void)c->start();
    for (int i = 0; i < 20; ++i) {
      for (auto& d : c->take_outgoing()) (void)s->handle_datagram(d);
      for (auto& d : s->take_outgoing()) (void)c->handle_datagram(d);
    }
    if (c->state() != DtlsState::connected) std::abort();
  }
};

void BM_SessionRoundTrip(benchmark::State& state) {
  SessionPair p;
  Bytes msg(static_cast<std::size_t>(state.range(0)), 7);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    (void)p.c->write(msg);
    for (auto& d : p.c->take_outgoing()) {
      auto in = p.s->handle_datagram(d);
      for (auto& m : *in) (void)p.s->write(m);
    }
    for (auto& d : p.s->take_outgoing()) benchmark::DoNotOptimize(p.c->handle_datagram(d));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// ------------------------------------------------------------ our transport

class BenchLink : public DatagramLink {
 public:
  explicit BenchLink(rt::mpsc::UnboundedSender<Bytes> peer) : peer_(std::move(peer)) {}
  Result<void> send(ByteView d) override {
    (void)peer_.send(Bytes(d.begin(), d.end()));
    return {};
  }

 private:
  rt::mpsc::UnboundedSender<Bytes> peer_;
};

struct TransportPair {
  std::unique_ptr<DtlsTransport> c, s;
};

TransportPair transport_pair() {
  auto [to_c, c_in] = rt::mpsc::unbounded_channel<Bytes>();
  auto [to_s, s_in] = rt::mpsc::unbounded_channel<Bytes>();
  TransportPair p;
  p.c = std::move(*DtlsTransport::start({.dtls = {.role = DtlsRole::client, .certificate = cert()}},
                                        std::make_shared<BenchLink>(to_s), std::move(c_in)));
  p.s = std::move(*DtlsTransport::start(
      {.dtls = {.role = DtlsRole::server, .certificate = cert()}, .receive_queue_capacity = std::size_t{4} * kBurst},
      std::make_shared<BenchLink>(to_c), std::move(s_in)));
  return p;
}

void BM_TransportRoundTrip(benchmark::State& state) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([](benchmark::State& state) -> rt::Task<void> {
    TransportPair p = transport_pair();
    if (!co_await p.c->connected()) std::abort();
    Bytes msg(static_cast<std::size_t>(state.range(0)), 7);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
      (void)co_await p.c->write_packets_with_custody(bench_packets(msg));
      std::optional<Bytes> m = co_await p.s->recv();
      (void)co_await p.s->write_packets_with_custody(bench_packets(std::move(*m)));
      benchmark::DoNotOptimize(co_await p.c->recv());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
  }(state));
}

void BM_TransportThroughput(benchmark::State& state) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([](benchmark::State& state) -> rt::Task<void> {
    TransportPair p = transport_pair();
    if (!co_await p.c->connected()) std::abort();
    std::vector<Bytes> burst(kBurst, Bytes(static_cast<std::size_t>(state.range(0)), 7));
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
      (void)co_await p.c->write_packets_with_custody(burst);
      for (int got = 0; got < kBurst;) {
        benchmark::DoNotOptimize(co_await p.s->recv());
        for (++got; got < kBurst && p.s->try_recv(); ++got) {
        }
      }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * kBurst);
  }(state));
}

}  // namespace

BENCHMARK(BM_PlainOpenSslRoundTrip)->Arg(100)->Arg(1200);
BENCHMARK(BM_SessionRoundTrip)->Arg(100)->Arg(1200);
BENCHMARK(BM_TransportRoundTrip)->Arg(100)->Arg(1200);
BENCHMARK(BM_PlainOpenSslThroughput)->Arg(1200);
BENCHMARK(BM_TransportThroughput)->Arg(1200);
// Fixed counts for instruction profiles (callgrind), run one at a time with
// --benchmark_filter: the difference between a pair is 2,000 round trips or
// 100 bursts, the setup cancels out.
BENCHMARK(BM_PlainOpenSslRoundTrip)->Arg(100)->Iterations(2000);
BENCHMARK(BM_PlainOpenSslRoundTrip)->Arg(100)->Iterations(4000);
BENCHMARK(BM_TransportRoundTrip)->Arg(100)->Iterations(2000);
BENCHMARK(BM_TransportRoundTrip)->Arg(100)->Iterations(4000);
BENCHMARK(BM_PlainOpenSslThroughput)->Arg(1200)->Iterations(100);
BENCHMARK(BM_PlainOpenSslThroughput)->Arg(1200)->Iterations(200);
BENCHMARK(BM_TransportThroughput)->Arg(1200)->Iterations(100);
BENCHMARK(BM_TransportThroughput)->Arg(1200)->Iterations(200);

BENCHMARK_MAIN();
