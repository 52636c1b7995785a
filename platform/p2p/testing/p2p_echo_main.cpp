// Two-process checks of the peer-to-peer endpoint on loopback.
//
//   p2p_echo listen              prints {"id":..,"base32":..,"port":..} and echoes every
//                                stream of every connection until stdin closes
//   p2p_echo sink                like listen, but each stream is read to its end and
//                                answered with its length in decimal (the benchmark's receiver)
//   p2p_echo send ID ADDR BYTES  sends BYTES on one stream to a sink, checks the length it
//                                answers, prints {"seconds":..,"cpu_seconds":..} (its own CPU)
//   p2p_echo dial ID ADDR N BYTES  dials ID (either text form) at ADDR ("127.0.0.1:port"),
//                                echoes BYTES on each of N concurrent streams, checks them,
//                                prints {"ok":true,"remote":..,"streams":N,"bytes":BYTES}
//   p2p_echo dials ID ADDR N     dials ID at ADDR N times in turn from one endpoint, a fresh
//                                connection each (closed before the next), and prints
//                                {"dials":N,"median_ms":..,"min_ms":..,"max_ms":..}: the time
//                                connect() takes, handshake and confirmation
//   p2p_echo flood ID ADDR N     sends N client Initials to ID at ADDR from one socket and
//                                never answers the server (half-open handshakes), in batches
//                                each answered before the next so the socket drops none;
//                                prints {"sent":N,"answered":..,"seconds":..}
//
// Exit status 0 only when every stream came back whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/internal/peer_conn.h"
#include "platform/quic/transport/driver_wait.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace p2p = platform::p2p;
namespace rt = platform::runtime;
using rt::Task;

namespace {

constexpr const char* kAlpn = "tavric/echo/1";
constexpr std::size_t kChunk = std::size_t{64} * 1024;

Task<void> echo_stream(p2p::BiStream st) {
  for (;;) {
    auto chunk = co_await st.recv.read_chunk(kChunk);
    if (!chunk || !*chunk) break;
    auto wrote = co_await st.send.write_all(**chunk);
    if (!wrote) co_return;
  }
  (void)st.send.finish();
}

Task<void> sink_stream(p2p::BiStream st) {
  std::uint64_t n = 0;
  for (;;) {
    auto chunk = co_await st.recv.read_chunk(kChunk);
    if (!chunk || !*chunk) break;
    n += (*chunk)->size();
  }
  auto wrote = co_await st.send.write_all(std::to_string(n));
  if (wrote) (void)st.send.finish();
}

Task<void> echo_connection(p2p::Connection conn, bool sink) {
  for (;;) {
    auto st = co_await conn.accept_bi();
    if (!st) co_return;
    if (sink) {
      (void)rt::spawn(sink_stream(*st));
    } else {
      (void)rt::spawn(echo_stream(*st));
    }
  }
}

double own_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

Task<int> send(std::string id_text, std::string addr, std::size_t bytes) {
  auto id = p2p::EndpointId::parse(id_text);
  if (!id) {
    std::cerr << id.error().message << "\n";
    co_return 2;
  }
  auto ep = p2p::Builder().bind_addr_v4("127.0.0.1:0").bind();
  if (!ep) {
    std::cerr << ep.error().message << "\n";
    co_return 1;
  }
  auto endpoint = *ep;
  (void)endpoint->add_address(*id, addr);
  const double cpu0 = own_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto connecting = endpoint->connect(*id, kAlpn);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    std::cerr << conn.error().message << "\n";
    co_return 1;
  }
  auto st = co_await conn->open_bi();
  if (!st) co_return 1;
  const std::string block(std::size_t{1} << 20, '\0');
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    auto wrote = co_await st->send.write_all(std::string_view(block).substr(0, n));
    if (!wrote) {
      std::cerr << wrote.error().message << "\n";
      co_return 1;
    }
    left -= n;
  }
  (void)st->send.finish();
  auto answer = co_await st->recv.read_to_end(64);
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = own_cpu_seconds();
  const bool ok = answer && *answer == std::to_string(bytes);
  std::cout << R"({"ok":)" << (ok ? "true" : "false") << R"(,"seconds":)"
            << std::chrono::duration<double>(t1 - t0).count() << R"(,"cpu_seconds":)" << (cpu1 - cpu0) << "}"
            << std::endl;
  (void)conn->close(0, "done");
  auto closing = endpoint->close();
  co_await std::move(closing);
  co_return ok ? 0 : 1;
}

Task<int> listen(bool sink) {
  auto ep = p2p::Builder().alpns({kAlpn}).bind_addr_v4("127.0.0.1:0").bind();
  if (!ep) {
    std::cerr << ep.error().message << "\n";
    co_return 1;
  }
  auto endpoint = *ep;
  std::cout << R"({"id":")" << endpoint->id().to_string() << R"(","base32":")" << endpoint->id().to_base32()
            << R"(","port":)" << endpoint->local_port() << "}" << std::endl;
  auto accepting = rt::spawn([](std::shared_ptr<p2p::Endpoint> ep, bool sink) -> Task<void> {
    for (;;) {
      auto conn = co_await ep->accept();
      if (!conn) co_return;
      (void)rt::spawn(echo_connection(*conn, sink));
    }
  }(endpoint, sink));
  // Until stdin closes.
  auto waiting = rt::spawn_blocking([] {
    char c = 0;
    while (::read(0, &c, 1) > 0) {
    }
  });
  (void)co_await waiting;
  auto closing = endpoint->close();
  co_await std::move(closing);
  (void)co_await accepting;
  co_return 0;
}

Task<int> dial(std::string id_text, std::string addr, int streams, std::size_t bytes) {
  auto id = p2p::EndpointId::parse(id_text);
  if (!id) {
    std::cerr << id.error().message << "\n";
    co_return 2;
  }
  auto ep = p2p::Builder().bind_addr_v4("127.0.0.1:0").bind();
  if (!ep) {
    std::cerr << ep.error().message << "\n";
    co_return 1;
  }
  auto endpoint = *ep;
  (void)endpoint->add_address(*id, addr);
  auto connecting = endpoint->connect(*id, kAlpn);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    std::cerr << conn.error().message << "\n";
    co_return 1;
  }
  std::atomic<int> good{0};
  std::vector<rt::JoinHandle<void>> running;
  running.reserve(static_cast<std::size_t>(streams));
  for (int i = 0; i < streams; ++i) {
    running.push_back(
        rt::spawn([](p2p::Connection conn, int i, std::size_t bytes, std::atomic<int>* good) -> Task<void> {
          auto st = co_await conn.open_bi();
          if (!st) co_return;
          std::string payload(bytes, '\0');
          for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>((k * 131 + i) & 0xff);
          auto writer = rt::spawn([](p2p::SendStream s, std::string p) -> Task<void> {
            auto wrote = co_await s.write_all(p);
            if (wrote) (void)s.finish();
          }(st->send, payload));
          auto back = co_await st->recv.read_to_end(bytes + 1);
          (void)co_await writer;
          if (back && *back == payload) ++*good;
        }(*conn, i, bytes, &good)));
  }
  for (auto& h : running) (void)co_await h;
  const bool ok = good.load() == streams;
  std::cout << R"({"ok":)" << (ok ? "true" : "false") << R"(,"remote":")" << conn->remote_id().to_string()
            << R"(","streams":)" << good.load() << R"(,"bytes":)" << bytes << "}" << std::endl;
  (void)conn->close(0, "done");
  auto closing = endpoint->close();
  co_await std::move(closing);
  co_return ok ? 0 : 1;
}

// The raw client of the flood: each Initial comes from a connection made
// for it alone and forgotten once sent. A batch waits (up to a few
// seconds) for the server's first answer to each of its Initials, matched
// by the connection id the answer is sent to.
Task<int> flood(std::string id_text, std::string addr, std::size_t count) {
  auto id = p2p::EndpointId::parse(id_text);
  const auto colon = addr.rfind(':');
  if (!id || colon == std::string::npos) {
    std::cerr << "bad id or address\n";
    co_return 2;
  }
  auto identity = p2p::internal::TlsIdentity::create(p2p::SecretKey::generate().value());
  if (!identity) co_return 1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (fd < 0 || ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr) != 1) co_return 2;
  // Connected, so the socket has its local address before the first send
  // and takes datagrams from the server alone.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) co_return 1;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  sockaddr_storage remote{};
  std::memcpy(&remote, &to, sizeof to);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof to;

  constexpr std::size_t kBatch = 16;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t answered = 0;
  std::array<std::uint8_t, 1500> buf{};
  for (std::size_t sent = 0; sent < count;) {
    std::unordered_set<std::string> waiting;
    for (std::size_t i = 0; i < kBatch && sent < count; ++i, ++sent) {
      auto c = p2p::internal::PeerConn::dial(**identity, *id, kAlpn, path, platform::quic::transport::timestamp());
      if (!c) co_return 1;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const ngtcp2_ssize n = (*c)->write(ps, buf.data(), buf.size(), platform::quic::transport::timestamp());
      if (n <= 0) co_return 1;
      std::array<ngtcp2_cid, 4> scids{};
      if (ngtcp2_conn_get_scid((*c)->conn(), scids.data()) > 0)
        waiting.emplace(reinterpret_cast<const char*>(scids[0].data), scids[0].datalen);
      (void)::send(fd, buf.data(), static_cast<std::size_t>(n), 0);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!waiting.empty() && std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
      if (got <= 0) continue;
      ngtcp2_version_cid vc{};
      if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), static_cast<std::size_t>(got), 18) != 0) continue;
      if (waiting.erase(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen)) > 0) ++answered;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << R"({"sent":)" << count << R"(,"answered":)" << answered << R"(,"seconds":)" << seconds << "}"
            << std::endl;
  ::close(fd);
  co_return 0;
}

// `n` dials in turn, each timed from connect() to the connection in hand.
Task<int> dials(std::string id_text, std::string addr, int n) {
  auto id = p2p::EndpointId::parse(id_text);
  if (!id || n <= 0) {
    std::cerr << (id ? std::string("N must be positive") : id.error().message) << "\n";
    co_return 2;
  }
  auto ep = p2p::Builder().bind_addr_v4("127.0.0.1:0").bind();
  if (!ep) {
    std::cerr << ep.error().message << "\n";
    co_return 1;
  }
  auto endpoint = *ep;
  (void)endpoint->add_address(*id, addr);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto connecting = endpoint->connect(*id, kAlpn);
    auto conn = co_await std::move(connecting);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!conn) {
      std::cerr << conn.error().message << "\n";
      co_return 1;
    }
    (void)conn->close(0, "next");
  }
  std::sort(ms.begin(), ms.end());
  std::cout << R"({"dials":)" << n << R"(,"median_ms":)" << ms[ms.size() / 2] << R"(,"min_ms":)" << ms.front()
            << R"(,"max_ms":)" << ms.back() << "}" << std::endl;
  auto closing = endpoint->close();
  co_await std::move(closing);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  if (args.size() == 4 && args[0] == "flood") {
    return runtime.block_on(
        flood(args[1], args[2], static_cast<std::size_t>(std::strtoull(args[3].c_str(), nullptr, 10))));
  }
  if (args.size() == 1 && (args[0] == "listen" || args[0] == "sink"))
    return runtime.block_on(listen(args[0] == "sink"));
  if (args.size() == 4 && args[0] == "send") {
    return runtime.block_on(
        send(args[1], args[2], static_cast<std::size_t>(std::strtoull(args[3].c_str(), nullptr, 10))));
  }
  if (args.size() == 5 && args[0] == "dial") {
    return runtime.block_on(dial(args[1], args[2], std::atoi(args[3].c_str()),
                                 static_cast<std::size_t>(std::strtoull(args[4].c_str(), nullptr, 10))));
  }
  if (args.size() == 4 && args[0] == "dials") {
    return runtime.block_on(dials(args[1], args[2], std::atoi(args[3].c_str())));
  }
  std::cerr << "usage: p2p_echo listen | sink | send ID ADDR BYTES | dial ID ADDR STREAMS BYTES | dials ID ADDR N | "
               "flood ID ADDR N\n";
  return 2;
}
