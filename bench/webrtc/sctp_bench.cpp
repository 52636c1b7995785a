// SCTP association throughput in memory: our two associations joined
// through the packet codec (CRC32c both ways), beside two usrsctp sockets
// joined through AF_CONN in one thread (usrsctp_init_nothreads, timers run
// by hand), the way usrsctp's own loop example joins them. Both move the
// same bytes in 16 KiB ordered messages on one stream, with packets of at
// most 1,163 bytes (what a 1,200-byte DTLS datagram leaves) and a 1 MiB
// receive window. The argument is the MiB moved per iteration; the CPU time
// per iteration is the CPU per that many MiB.
//
// BM_OursAccountedInMemory moves the same messages through the data-channel
// carrier's accounted path: each message reserved and charged per fragment
// to a media unit of a committed work, each packet priced by the custody the
// SCTP hook and the DTLS write give it (its datagram: the packet plus a
// 29-byte AES-GCM record, plus 28 of path), every charge ended Written.
// Goals: at most 1.1x BM_OursInMemory's CPU and at most 1.0x
// BM_UsrsctpInMemory's, in the same run.
//
//   build/release/bench/sctp_bench --benchmark_filter='/1024'
#include <benchmark/benchmark.h>
#include <usrsctp.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "host/carriers/carrier_web_dc/admission.h"
#include "host/carriers/carrier_web_dc/custody.h"
#include "host/carriers/carrier_web_dc/physical.h"
#include "host/carriers/carrier_web_dc/testing/fakes.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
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

// ------------------------------------------------------- the accounted path

namespace cwd = tavric_host::carrier_web_dc;

// A DTLS 1.2 AES-GCM record around each packet: header 13, nonce 8, tag 16.
constexpr std::size_t kRecordOverhead = 29;
// Messages one media unit (one committed work) carries: about a frame.
constexpr std::size_t kUnitMessages = 16;

// Encodes, prices and delivers every packet waiting on `from`, each under the
// custody the transport would give it.
void carry_accounted(Association& from, Association& to, std::uint64_t now, cwd::custody::AccountingSlot& slot) {
  for (const auto& p : from.take_outgoing()) {
    auto wire = encode_packet(p);
    ++g_packets;
    g_largest = std::max(g_largest, wire->size());
    cwd::custody::SctpPacketObserver custody(cwd::custody::PacketCustody::from_packet(p), slot.get());
    const std::size_t datagram[1] = {wire->size() + kRecordOverhead};
    if (!custody.prepare(datagram)) std::abort();
    custody.finish(platform::webrtc::WriteOutcome::written);
    auto back = decode_packet(*wire);
    to.handle(*back, now);
  }
}

void BM_OursAccountedInMemory(benchmark::State& state) {
  namespace rt = platform::runtime;
  using namespace std::chrono_literals;
  auto runtime = rt::Runtime::current_thread();
  auto entered = runtime.handle().enter();
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  const std::vector<std::uint8_t> message(kMessage, 0x5a);
  auto port = std::make_shared<cwd::testing::FakePort>();
  auto adm = cwd::AssociationAdmission::create(port);
  auto route = std::make_shared<cwd::SelectedRoute>();
  adm->bind_route(route);
  route->note_pair("(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2");
  adm->refresh_physical_accounting();
  cwd::custody::AccountingSlot slot;
  slot.set(*port->installed);
  const auto geometry = *message_geometry(kMessage);
  std::vector<std::uint64_t> quotes;
  std::uint64_t unit_bytes = 0;
  for (const auto& f : geometry) {
    quotes.push_back(f.chunk_bytes + 45);
    unit_bytes += quotes.back();
  }
  unit_bytes *= kUnitMessages;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    Association a(bench_config(0x1111), CookieSigner(Bytes(32, 1)));
    Association b(bench_config(0x2222), CookieSigner(Bytes(32, 2)));
    std::uint64_t now = 0;
    (void)a.connect(now);
    for (int i = 0; i < 8; ++i) {
      carry_accounted(a, b, now, slot);
      carry(b, a, now);  // the viewer's side keeps no books of ours
    }
    // The units in flight; the oldest go once newer ones follow (a frame's
    // work ends long before the frame is acknowledged).
    std::deque<std::pair<cwd::WorkReservation, cwd::physical::Unit>> units;
    std::size_t in_unit = kUnitMessages;
    std::size_t sent = 0;
    std::size_t received = 0;
    while (received < total) {
      while (sent < total && a.data()->queued_bytes() < kWindow) {
        if (in_unit == kUnitMessages) {
          if (units.size() >= 8) units.pop_front();
          auto work = adm->commit(unit_bytes, std::nullopt);
          if (!work) {
            state.SkipWithError("work refused");
            return;
          }
          auto unit = cwd::physical::physical_unit(
              *work, [] { return true; }, 0, std::nullopt, rt::now() + 60s, 150ms);
          if (!unit || !*unit) {
            state.SkipWithError("no physical unit");
            return;
          }
          units.emplace_back(std::move(*work), std::move(**unit));
          in_unit = 0;
        }
        auto account = units.back().second->prepare(kMessage, geometry, quotes);
        if (!account) break;
        auto custody = cwd::custody::prepare_fragments(*account, geometry);
        if (!custody) break;
        if (!a.send(1, 53, message, false, now, {}, false, *custody)) break;
        ++in_unit;
        sent += kMessage;
      }
      bool moved = a.has_outgoing() || b.has_outgoing();
      carry_accounted(a, b, now, slot);
      carry(b, a, now);
      for (const auto& m : b.take_messages()) received += m.data.size();
      if (!moved) {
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
  auto c = adm->counters();
  if (c.stats[0].failed + c.stats[0].dropped + c.stats[0].abandoned != 0)
    state.SkipWithError("a charge did not end Written");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_OursAccountedInMemory)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);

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
