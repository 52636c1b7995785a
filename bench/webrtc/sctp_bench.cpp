// SCTP association throughput in memory: our two associations joined
// through the packet codec (CRC32c both ways), beside two usrsctp sockets
// joined through AF_CONN in one thread (usrsctp_init_nothreads, timers run
// by hand), the way usrsctp's own loop example joins them. Both move the
// same bytes in 16 KiB ordered messages on one stream, with packets of at
// most 1,163 bytes (what a 1,200-byte DTLS datagram leaves) and a 1 MiB
// receive window. The argument is the MiB moved per iteration; the CPU time
// per iteration is the CPU per that many MiB.
//
//   build/release/bench/sctp_bench --benchmark_filter='/1024'
#include <benchmark/benchmark.h>
#include <usrsctp.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "platform/webrtc/sctp/association.h"

namespace {

using namespace platform::webrtc::sctp;

constexpr std::size_t kMessage = std::size_t{16} * 1024;
constexpr std::size_t kWindow = 1 << 20;

AssociationConfig bench_config(std::uint32_t tag) {
  AssociationConfig c;
  c.handshake.local_tag = tag;
  c.handshake.local_initial_tsn = tag;
  c.handshake.a_rwnd = kWindow;
  return c;
}

// Moves every packet waiting on either side through encode and decode.
std::size_t g_packets = 0, g_largest = 0;

void carry(Association& from, Association& to, std::uint64_t now) {
  for (const auto& p : from.take_outgoing()) {
    auto wire = encode_packet(p);
    ++g_packets;
    g_largest = std::max(g_largest, wire->size());
    auto back = decode_packet(*wire);
    to.handle(*back, now);
  }
}

void BM_OursInMemory(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  const std::vector<std::uint8_t> message(kMessage, 0x5a);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    Association a(bench_config(0x1111), CookieSigner(Bytes(32, 1)));
    Association b(bench_config(0x2222), CookieSigner(Bytes(32, 2)));
    std::uint64_t now = 0;
    (void)a.connect(now);
    for (int i = 0; i < 8; ++i) {
      carry(a, b, now);
      carry(b, a, now);
    }
    std::size_t sent = 0;
    std::size_t received = 0;
    while (received < total) {
      // Keep about one window queued, as a writer held back by admission would.
      while (sent < total && a.data()->queued_bytes() < kWindow) {
        if (!a.send(1, 53, message, false, now)) break;
        sent += kMessage;
      }
      bool moved = a.has_outgoing() || b.has_outgoing();
      carry(a, b, now);
      carry(b, a, now);
      for (const auto& m : b.take_messages()) received += m.data.size();
      if (!moved) {
        // Only the delayed SACK is left: let its timer run.
        now += 200;
        a.on_timer(now);
        b.on_timer(now);
      }
    }
    benchmark::DoNotOptimize(received);
    state.counters["packets"] = static_cast<double>(std::exchange(g_packets, 0));
    state.counters["largest"] = static_cast<double>(std::exchange(g_largest, 0));
    if (a.data()->t3_expiries() != 0) state.SkipWithError("T3 expired in memory");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_OursInMemory)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);

// ------------------------------------------------------------------ usrsctp

struct Wire {
  std::deque<std::vector<std::uint8_t>> to_a, to_b;
  std::size_t packets = 0, largest = 0;
};
Wire* g_wire = nullptr;
// AF_CONN addresses: each end names the peer by its own pointer, as
// usrsctp's loop example does (a packet's address is the pipe it takes).
int g_a = 1, g_b = 2;

int conn_output(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  ++g_wire->packets;
  g_wire->largest = std::max(g_wire->largest, length);
  // Queued, not fed back from inside usrsctp's own call.
  (addr == &g_a ? g_wire->to_b : g_wire->to_a).emplace_back(p, p + length);
  return 0;
}

void set_int(struct socket* s, int level, int opt, int v) { usrsctp_setsockopt(s, level, opt, &v, sizeof v); }

sockaddr_conn conn_of(int* end) {
  sockaddr_conn c{};
  c.sconn_family = AF_CONN;
  c.sconn_port = htons(5000);
  c.sconn_addr = end;
  return c;
}

void tune(struct socket* s) {
  usrsctp_set_non_blocking(s, 1);
  set_int(s, IPPROTO_SCTP, SCTP_NODELAY, 1);
  set_int(s, SOL_SOCKET, SO_SNDBUF, static_cast<int>(kWindow));
  set_int(s, SOL_SOCKET, SO_RCVBUF, static_cast<int>(kWindow));
}

void set_mtu(struct socket* s, int* peer) {
  sctp_paddrparams p{};
  sockaddr_conn c = conn_of(peer);
  std::memcpy(&p.spp_address, &c, sizeof c);
  p.spp_flags = SPP_PMTUD_DISABLE;
  p.spp_pathmtu = 1163;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &p, sizeof p);
}

// Delivers what is queued each way; answers whether anything moved.
bool pump() {
  bool moved = false;
  while (!g_wire->to_a.empty() || !g_wire->to_b.empty()) {
    moved = true;
    while (!g_wire->to_b.empty()) {
      auto p = std::move(g_wire->to_b.front());
      g_wire->to_b.pop_front();
      usrsctp_conninput(&g_b, p.data(), p.size(), 0);
    }
    while (!g_wire->to_a.empty()) {
      auto p = std::move(g_wire->to_a.front());
      g_wire->to_a.pop_front();
      usrsctp_conninput(&g_a, p.data(), p.size(), 0);
    }
  }
  return moved;
}

void BM_UsrsctpInMemory(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  static bool initialised = false;
  if (!initialised) {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_register_address(&g_a);
    usrsctp_register_address(&g_b);
    initialised = true;
  }
  Wire wire;
  g_wire = &wire;
  std::vector<std::uint8_t> message(kMessage, 0x5a);
  std::vector<std::uint8_t> in(1 << 17);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    struct socket* listener = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    struct socket* a = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    tune(listener);
    tune(a);
    sockaddr_conn la = conn_of(&g_b);
    usrsctp_bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la);
    usrsctp_listen(listener, 1);
    sockaddr_conn ca = conn_of(&g_a);
    usrsctp_bind(a, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
    sockaddr_conn to = conn_of(&g_a);
    usrsctp_connect(a, reinterpret_cast<sockaddr*>(&to), sizeof to);
    struct socket* b = nullptr;
    for (int i = 0; i < 1000 && b == nullptr; ++i) {
      pump();
      b = usrsctp_accept(listener, nullptr, nullptr);
    }
    if (b == nullptr) {
      state.SkipWithError("usrsctp did not connect");
      break;
    }
    tune(b);
    set_mtu(a, &g_a);
    set_mtu(b, &g_b);
    std::size_t sent = 0;
    std::size_t received = 0;
    std::size_t partial = 0;  // bytes of a message read so far
    while (received < total) {
      while (sent < total) {
        sctp_sndinfo info{};
        info.snd_sid = 1;
        info.snd_ppid = htonl(53);
        auto n =
            usrsctp_sendv(a, message.data(), message.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
        if (n < 0) break;  // EWOULDBLOCK: the send buffer is full
        sent += kMessage;
      }
      bool moved = pump();
      for (;;) {
        sctp_rcvinfo rcv{};
        socklen_t len = sizeof rcv;
        unsigned int type = 0;
        int flags = 0;
        auto n = usrsctp_recvv(b, in.data(), in.size(), nullptr, nullptr, &rcv, &len, &type, &flags);
        if (n <= 0) break;
        partial += static_cast<std::size_t>(n);
        if ((flags & MSG_EOR) != 0) {
          received += partial;
          partial = 0;
        }
        moved = true;
      }
      moved = pump() || moved;
      if (!moved) usrsctp_handle_timers(200);  // the delayed SACK
    }
    benchmark::DoNotOptimize(received);
    state.counters["packets"] = static_cast<double>(wire.packets);
    state.counters["largest"] = static_cast<double>(wire.largest);
    usrsctp_close(a);
    usrsctp_close(b);
    usrsctp_close(listener);
    for (int i = 0; i < 100; ++i) {
      pump();
      usrsctp_handle_timers(100);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_UsrsctpInMemory)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
