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
//
// Exit status 0 only when every stream came back whole.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/p2p/endpoint.h"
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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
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
  std::cerr << "usage: p2p_echo listen | sink | send ID ADDR BYTES | dial ID ADDR STREAMS BYTES\n";
  return 2;
}
