// A QUIC test server for the browser and ngtcp2-client tests and the
// throughput benchmark. It prints one JSON line ({"port":..,"hash":..}) once
// it listens, then serves until stdin closes.
//
//   quic_test_server [--port N] [--bulk BYTES] [--cert PEM --key PEM] [--driver thread|task]
//
// Requests go through the shared router: "/" answers a small page, and a WebTransport CONNECT to "/wt" runs the
// scripted session the browser test expects. "/bulk" streams BYTES zero bytes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/hex.h"
#include "platform/crypto/x509.h"
#include "platform/env/env.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/quic/router/http_router.h"
#include "platform/quic/server.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace quic = platform::quic;
namespace rt = platform::runtime;
using rt::Task;

namespace {

constexpr const char* kPage = "<!doctype html><title>tavric</title><p>hello over any transport</p>\n";

std::uint64_t g_bulk = std::uint64_t{1024} * 1024;

Task<void> echo_stream(quic::Session::BiStream b) {
  std::string all;
  for (;;) {
    auto r = co_await b.recv.read();
    if (!r || !*r) break;
    all += **r;
  }
  (void)co_await b.send.write(all);
  (void)b.send.finish();
}

Task<void> echo_datagrams(quic::Session s) {
  for (;;) {
    auto d = co_await s.receive_datagram();
    if (!d) co_return;
    std::string reply = "echo:" + *d;
    (void)s.send_datagram(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  }
}

// The scripted session: echo the first bidi stream, then three uni streams
// with priorities, a reset stream, a report of their acknowledgement, and a
// reset of a second bidi stream, and a close with code and reason when the
// page asks for it on a third.
Task<void> run_session(quic::Session s) {
  auto dg = rt::spawn(echo_datagrams(s));
  auto first = co_await s.accept_bi();
  if (auto* b = std::get_if<quic::Session::BiStream>(&first)) {
    co_await echo_stream(*b);
  } else {
    co_return;
  }
  std::vector<quic::SendStream> unis;
  std::string priorities;
  for (int prio : {-10, 0, 10}) {
    auto u = co_await s.open_uni();
    if (!u) co_return;
    (void)u->set_priority(prio);
    priorities += std::to_string(u->priority().value_or(-999)) + ",";
    (void)co_await u->write("priority " + std::to_string(prio));
    (void)u->finish();
    unis.push_back(*u);
  }
  std::string acks;
  for (auto& u : unis) {
    acks += (co_await u.wait_acknowledged()) == quic::Acknowledgement::acknowledged ? "acknowledged," : "lost,";
  }
  auto report = co_await s.open_uni();
  if (report) {
    (void)co_await report->write("acks:" + acks + " priorities:" + priorities);
    (void)report->finish();
  }
  // The page holds this stream already, so the reset reaches it as an error.
  auto doomed = co_await s.accept_bi();
  if (auto* b = std::get_if<quic::Session::BiStream>(&doomed)) {
    (void)co_await b->recv.read();
    (void)co_await b->send.write("partial");
    (void)co_await b->send.flush();
    b->send.reset(7);
  }
  auto second = co_await s.accept_bi();
  if (auto* b = std::get_if<quic::Session::BiStream>(&second)) {
    auto r = co_await b->recv.read();
    (void)r;
    s.close(42, "bye from server");
  }
  (void)co_await dg;
}

// The routes, shared with the TCP side in the product: the same router type.
platform::http::RouterPtr make_router() {
  namespace http = platform::http;
  http::Router root;
  root.push(http::Router("wt").connect(http::handler_fn([](http::Request& req, http::Response& res) -> Task<void> {
    auto s = co_await quic::upgrade_webtransport(req);
    if (!s) {
      res.set_status(400);
      co_return;
    }
    co_await run_session(*s);
  })));
  root.get(http::handler_fn([](http::Request&, http::Response& res) -> Task<void> {
    res.set_body(kPage, "text/html");
    co_return;
  }));
  return std::make_shared<const http::Router>(std::move(root));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  // TAVRIC_LOG turns on the server's own log, on standard error (standard output carries the JSON line).
  // The value owns the text that `filter` views, so it lives as long as the block.
  const platform::env::Value log_value = platform::env::read("TAVRIC_LOG");
  if (auto filter = log_value.text(); filter && !filter->empty()) {
    if (auto f = platform::log::Filter::parse(*filter))
      platform::log::install_global(std::make_shared<platform::log::FormattedReceiver>(stderr, false, nullptr), *f);
  }
  quic::ServerConfig config;
  config.address = "127.0.0.1";
  std::string cert_path, key_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") config.port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    if (a == "--bulk") g_bulk = std::stoull(argv[i + 1]);
    if (a == "--cert") cert_path = argv[i + 1];
    if (a == "--key") key_path = argv[i + 1];
    if (a == "--address") config.address = argv[i + 1];
    if (a == "--driver") config.driver_thread = std::string_view(argv[i + 1]) != "task";
  }
  std::string hash_hex;
  if (!cert_path.empty()) {
    config.certificate_pem = read_file(cert_path);
    config.private_key_pem = read_file(key_path);
    auto parsed = platform::crypto::parse_pem_certificate(config.certificate_pem);
    if (parsed) hash_hex = platform::crypto::hex_encode(parsed->der_sha256);
  } else {
    // Browsers take pinned hashes only for certificates valid under 14 days.
    platform::crypto::CertificateRequest cr;
    cr.common_name = "localhost";
    cr.dns_names = {"localhost"};
    cr.ip_addresses = {"127.0.0.1"};
    cr.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
    cr.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 10);
    auto gen = platform::crypto::generate_self_signed_certificate(cr);
    if (!gen) {
      std::cerr << "certificate generation failed\n";
      return 1;
    }
    config.certificate_pem = gen->certificate_pem;
    config.private_key_pem = gen->private_key_pem;
    hash_hex = platform::crypto::hex_encode(gen->certificate_der_sha256);
  }

  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on([](quic::ServerConfig cfg, std::string hash) -> Task<int> {
    auto router = make_router();
    const std::string cert_pem = cfg.certificate_pem;
    const std::string key_pem = cfg.private_key_pem;
    // "/bulk" streams its body straight onto the QUIC stream (the router's
    // responses are whole strings), so the benchmark measures the transport.
    quic::Handler routed = quic::route_to(router);
    quic::Handler handler = [routed](quic::Request req) -> Task<quic::Response> {
      if (req.method != "GET" || req.path != "/bulk") co_return co_await routed(std::move(req));
      quic::Response resp;
      resp.headers = {{"content-type", "application/octet-stream"}};
      resp.body_writer = [](quic::SendStream out) -> Task<void> {
        const std::string chunk(std::size_t{256} * 1024, '\0');
        std::uint64_t left = g_bulk;
        while (left > 0) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
          if (!co_await out.write(std::string_view(chunk.data(), n))) co_return;
          left -= n;
        }
      };
      co_return resp;
    };
    auto server = quic::Server::bind(std::move(cfg), handler);
    if (!server) {
      std::cerr << server.error().text << "\n";
      co_return 1;
    }
    auto srv = *server;
    auto serving = rt::spawn(srv->serve());
    // The HTTPS listener on the same port number over TCP, same router and
    // certificate, as the host runs them.
    platform::http::TlsConfig tls;
    tls.certificate_pem = cert_pem;
    tls.private_key_pem = key_pem;
    auto tcp = co_await platform::http::Server::bind("127.0.0.1:" + std::to_string(srv->local_port()),
                                                     platform::http::fixed_config_stream(tls), router);
    std::optional<rt::JoinHandle<platform::http::Result<void>>> tcp_serving;
    if (tcp) tcp_serving = rt::spawn(tcp->serve());
    std::cout << "{\"port\":" << srv->local_port() << ",\"tcp\":" << (tcp ? "true" : "false") << ",\"hash\":\"" << hash
              << "\"}" << std::endl;
    // Serve until stdin closes, so a killed parent ends the server too.
    co_await rt::spawn_blocking([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
    });
    srv->stop();
    (void)co_await serving;
    if (tcp) {
      tcp->control().abort();
      (void)co_await std::move(*tcp_serving);
    }
    co_return 0;
  }(std::move(config), hash_hex));
}
