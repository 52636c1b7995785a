// A test fixture that serves one QUIC server on 127.0.0.1 with a fresh
// self-signed certificate, on its own two-worker runtime, until the test
// ends. Tests build the configuration with local_config(), adjust it, and
// call serve() with their handler.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/crypto/x509.h"
#include "platform/quic/server.h"
#include "platform/runtime/runtime.h"

namespace platform::quic::testing {

class ServedFixture : public ::testing::Test {
 protected:
  // 127.0.0.1, port 0, and a certificate for "localhost" valid from an hour
  // ago for a day. Empty PEM texts if the certificate could not be made
  // (the bind then fails and the test says so).
  static ServerConfig local_config() {
    crypto::CertificateRequest cr;
    cr.common_name = "localhost";
    cr.dns_names = {"localhost"};
    cr.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
    cr.not_after = std::chrono::system_clock::now() + std::chrono::hours(24);
    ServerConfig cfg;
    cfg.address = "127.0.0.1";
    if (auto cert = crypto::generate_self_signed_certificate(cr)) {
      cfg.certificate_pem = cert->certificate_pem;
      cfg.private_key_pem = cert->private_key_pem;
    }
    return cfg;
  }

  // Binds and starts serving; a failed bind fails the test.
  void serve(ServerConfig cfg, Handler handler) {
    auto bound =
        rt_.block_on([](ServerConfig c, Handler h) -> runtime::Task<std::expected<std::shared_ptr<Server>, Error>> {
          co_return Server::bind(std::move(c), std::move(h));
        }(std::move(cfg), std::move(handler)));
    ASSERT_TRUE(bound) << bound.error().text;
    server_ = *bound;
    serving_.emplace(rt_.spawn(server_->serve()));
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (serving_)
      rt_.block_on([](runtime::JoinHandle<void> h) -> runtime::Task<void> { (void)co_await h; }(std::move(*serving_)));
  }

  runtime::Runtime rt_ = runtime::Runtime::multi_thread(2);
  std::shared_ptr<Server> server_;
  std::optional<runtime::JoinHandle<void>> serving_;
};

}  // namespace platform::quic::testing
