// A viewer server for the end-to-end tests (curl, headless Chromium): the
// real route table, sign-in endpoints, pages and assets over HTTPS on
// loopback, with the WebTransport certificate of the state folder under
// $HOME. The account is scripted: user "viewer", the password taken from
// TAVRIC_TEST_PASSWORD. It prints one JSON line ({"port":..,"certSha256":..})
// once it listens, then serves until stdin closes. TAVRIC_LOG turns its log
// on, on standard error.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>

#include "host/auth/auth.h"
#include "host/viewer_pages/viewer_pages.h"
#include "host/web_app/router.h"
#include "host/wt_cert/wt_cert.h"
#include "platform/env/env.h"
#include "platform/http/server.h"
#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"

namespace rt = platform::runtime;
namespace http = platform::http;
using namespace tavric_host;

namespace {

http::HandlerPtr not_here() {
  return http::handler_fn([](http::Request&, http::Response& res) -> rt::Task<void> {
    res.set_status(501);
    co_return;
  });
}

}  // namespace

int main() {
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
  return runtime.block_on([](std::shared_ptr<wt_cert::WtCertificate> cert,
                             std::shared_ptr<auth::Auth> a) -> rt::Task<int> {
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    // Live pages, as the actor mode renders them: the certificate in force and the port.
    auto live = [cert, port](unsigned index) -> viewer_pages::PageRenderer {
      return [cert, port, index] { return viewer_pages::render(index, cert->snapshot()->sha256_hex, port->load()); };
    };
    web_app::SignIn sign_in;
    sign_in.auth = [a]() -> auth::Auth& { return *a; };
    auto router =
        web_app::build_router_with_handlers({live(0), live(1), live(2)}, {not_here(), not_here(), not_here()}, sign_in);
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
    std::cout << "{\"port\":" << server->local_port() << ",\"certSha256\":\"" << snap->sha256_hex << "\"}" << std::endl;
    co_await rt::spawn_blocking([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
    });
    server->control().abort();
    (void)co_await serving;
    co_return 0;
  }(*cert, auth));
}
