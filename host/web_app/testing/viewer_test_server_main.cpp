// A viewer server for the end-to-end tests (curl, headless Chromium): the
// real route table, sign-in endpoints, pages and assets over HTTPS on
// loopback, with the WebTransport certificate of the state folder under
// $HOME. The account is scripted: user "viewer", the password taken from
// TAVRIC_TEST_PASSWORD. It prints one JSON line ({"port":..,"certSha256":..})
// once it listens, then serves until stdin closes. TAVRIC_LOG turns its log
// on, on standard error.
//
// With "--wt" it also listens for QUIC on the same port number and mounts
// the actor-mode "wt" endpoint, whose session roots hold every admitted
// session until its connection closes (no media is sent).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "host/auth/auth.h"
#include "host/viewer_pages/viewer_pages.h"
#include "host/web_app/router.h"
#include "host/web_app/wt_endpoint.h"
#include "host/wt_cert/wt_cert.h"
#include "platform/env/env.h"
#include "platform/http/server.h"
#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "platform/quic/router/http_router.h"
#include "platform/quic/server.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"

namespace rt = platform::runtime;
namespace http = platform::http;
namespace quic = platform::quic;
using namespace tavric_host;

namespace {

http::HandlerPtr not_here() {
  return http::handler_fn([](http::Request&, http::Response& res) -> rt::Task<void> {
    res.set_status(501);
    co_return;
  });
}

// Session roots that keep each admitted session until its connection closes.
class HoldingRoots final : public web_app::WtActorIngress {
 public:
  std::expected<std::unique_ptr<web_app::WtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route>) override {
    return std::make_unique<Accepted>(stop_);
  }
  void stop() { stop_.cancel(); }

 private:
  class Root final : public web_app::WtRoot {
   public:
    Root(quic::Session s, quic::Connection c) : session_(std::move(s)), conn_(std::move(c)) {}
    rt::Task<std::expected<void, std::string>> finished() override {
      if (conn_) co_await conn_.closed();
      co_return std::expected<void, std::string>{};
    }
    void close_carrier() override { session_.close(0, ""); }

   private:
    quic::Session session_;
    quic::Connection conn_;
  };
  class Accepted final : public web_app::WtAcceptedIngress {
   public:
    explicit Accepted(rt::CancellationToken stop) : stop_(std::move(stop)) {}
    rt::CancellationToken stop_signal() override { return stop_; }
    rt::Task<std::expected<std::unique_ptr<web_app::WtRoot>, std::string>> start_direct(quic::Session s,
                                                                                        quic::Connection c,
                                                                                        auth::LanOwner) override {
      co_return std::make_unique<Root>(std::move(s), std::move(c));
    }

   private:
    rt::CancellationToken stop_;
  };
  rt::CancellationToken stop_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool with_wt = argc > 1 && std::strcmp(argv[1], "--wt") == 0;
  const platform::env::Value log_filter = platform::env::read("TAVRIC_LOG");
  if (auto filter = log_filter.text(); filter && !filter->empty()) {
    if (auto f = platform::log::Filter::parse(*filter)) {
      platform::log::install_global(std::make_shared<platform::log::FormattedReceiver>(stderr, false, nullptr), *f);
    }
  }
  const platform::env::Value password = platform::env::read("TAVRIC_TEST_PASSWORD");
  if (!password.text() || password.text()->empty()) {
    std::cerr << "TAVRIC_TEST_PASSWORD must be set\n";
    return 2;
  }
  auto cert = wt_cert::WtCertificate::load_or_create();
  if (!cert) {
    std::cerr << cert.error() << "\n";
    return 1;
  }
  auth::Options o;
  o.directory = std::make_shared<platform::mac::opendirectory::testing::ScriptedDirectory>(
      "viewer", "Viewer Test", std::string(*password.text()));
  const platform::env::Value home = platform::env::read("HOME");
  if (auto h = home.bytes()) o.home = std::string(*h);
  auto auth = std::make_shared<auth::Auth>(std::move(o));

  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on([](std::shared_ptr<wt_cert::WtCertificate> cert, std::shared_ptr<auth::Auth> a,
                             bool wt) -> rt::Task<int> {
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    // Live pages, as the actor mode renders them: the certificate in force and the port.
    auto live = [cert, port](unsigned index) -> viewer_pages::PageRenderer {
      return [cert, port, index] { return viewer_pages::render(index, cert->snapshot()->sha256_hex, port->load()); };
    };
    web_app::SignIn sign_in;
    sign_in.auth = [a]() -> auth::Auth& { return *a; };
    auto roots = std::make_shared<HoldingRoots>();
    web_app::WtEndpointDeps deps;
    deps.auth = sign_in.auth;
    http::HandlerPtr wt_slot = wt ? std::make_shared<web_app::ActorWtHandler>(deps, roots) : not_here();
    auto router =
        web_app::build_router_with_handlers({live(0), live(1), live(2)}, {not_here(), wt_slot, not_here()}, sign_in);
    const auto snap = cert->snapshot();
    http::TlsConfig tls;
    tls.certificate_pem = snap->cert_pem;
    tls.private_key_pem = snap->key_pem;
    auto server = co_await http::Server::bind("127.0.0.1:0", http::fixed_config_stream(tls), router);
    if (!server) {
      std::cerr << "bind failed\n";
      co_return 1;
    }
    port->store(server->local_port());
    auto serving = rt::spawn(server->serve());
    std::shared_ptr<quic::Server> quic_server;
    std::optional<rt::JoinHandle<void>> quic_serving;
    if (wt) {
      quic::ServerConfig qc;
      qc.address = "127.0.0.1";
      qc.port = server->local_port();
      qc.certificate_pem = snap->cert_pem;
      qc.private_key_pem = snap->key_pem;
      auto bound = quic::Server::bind(qc, quic::route_to(router));
      if (!bound) {
        std::cerr << "quic bind failed: " << bound.error().text << "\n";
        server->control().abort();
        (void)co_await serving;
        co_return 1;
      }
      quic_server = *bound;
      quic_serving.emplace(rt::spawn(quic_server->serve()));
    }
    std::cout << "{\"port\":" << server->local_port() << ",\"certSha256\":\"" << snap->sha256_hex << "\"}" << std::endl;
    co_await rt::spawn_blocking([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
    });
    roots->stop();
    if (quic_server) {
      quic_server->stop();
      (void)co_await std::move(*quic_serving);
    }
    server->control().abort();
    (void)co_await serving;
    co_return 0;
  }(*cert, auth, with_wt));
}
