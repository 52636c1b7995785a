#include "host/web/actor_quic/owned_quic.h"

#include <gtest/gtest.h>

#include "platform/crypto/x509.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/quic/testing/test_client.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::actor_quic {
namespace {

namespace rt = platform::runtime;
namespace quic = platform::quic;

std::string der_of(const std::string& pem) {
  auto parsed = platform::crypto::parse_pem_certificate(pem);
  return parsed ? std::string(parsed->der.begin(), parsed->der.end()) : std::string();
}

class OwnedQuicTest : public ::testing::Test {
 protected:
  OwnedQuicTest() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  ~OwnedQuicTest() override {
    if (quic_) (void)join();
    platform::log::testing::reset_global();
  }

  // A certificate made long ago, so the next check rotates it.
  std::shared_ptr<wt_cert::WtCertificate> old_certificate() {
    auto m = wt_cert::generate_wt_cert_material();
    EXPECT_TRUE(m.has_value());
    return std::make_shared<wt_cert::WtCertificate>(std::make_shared<const wt_cert::WtCertSnapshot>(
        wt_cert::WtCertSnapshot::make(m->cert_pem, m->key_pem, m->sha256, 1)));
  }

  void bind(const std::shared_ptr<wt_cert::WtCertificate>& cert) {
    quic::ServerConfig c;
    c.address = "127.0.0.1";
    c.certificate_pem = cert->snapshot()->cert_pem;
    c.private_key_pem = cert->snapshot()->key_pem;
    auto bound = rt_.block_on([](quic::ServerConfig c) -> rt::Task<std::expected<OwnedQuic, std::string>> {
      co_return OwnedQuic::bind(
          std::move(c), [](quic::Request) -> rt::Task<quic::Response> { co_return {}; }, 0, false, true);
    }(std::move(c)));
    ASSERT_TRUE(bound.has_value()) << bound.error();
    quic_.emplace(std::move(*bound));
  }

  std::expected<void, std::string> join() {
    auto q = std::move(*quic_);
    quic_.reset();
    return rt_.block_on(std::move(q).join());
  }

  bool logged(std::string_view text) const {
    for (const auto& l : log_->lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  test_support::ScratchDir home_{"tavric-actor-quic"};
  platform::env::ScopedVar home_var_{"HOME", home_.path().string()};
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  rt::Runtime rt_ = rt::Runtime::multi_thread(2);
  std::optional<OwnedQuic> quic_;
};

TEST_F(OwnedQuicTest, NewHandshakesUseTheRotatedCertificateWithoutARestart) {
  auto cert = old_certificate();
  bind(cert);
  EXPECT_TRUE(logged("Actor QUIC listener bound: congestion control in force"));
  EXPECT_TRUE(logged("congestion=\"cubic\""));
  EXPECT_TRUE(logged("bbr_loss_threshold=\"n/a\""));
  const std::uint16_t port = quic_->endpoint()->local_port();
  rt_.block_on([](const OwnedQuic& q, std::shared_ptr<wt_cert::WtCertificate> c) -> rt::Task<void> {
    q.spawn_certificate_rotation(c);
    co_return;
  }(*quic_, cert));
  const std::string first = cert->snapshot()->cert_pem;

  quic::testing::TestClient before(port);
  ASSERT_TRUE(before.connect());
  EXPECT_EQ(before.peer_certificate_der(), der_of(first));

  auto installed = quic_->installed_rotations();
  ASSERT_TRUE(cert->rotate_if_due(10'000'000).value());
  rt_.block_on([](rt::watch::Receiver<std::uint64_t> rx) -> rt::Task<void> {
    EXPECT_TRUE((co_await rx.changed()).has_value());
  }(std::move(installed)));
  EXPECT_NE(cert->snapshot()->cert_pem, first);
  EXPECT_TRUE(logged("QUIC listener swapped to the rotated WT certificate; new handshakes use it"));

  quic::testing::TestClient after(port);
  ASSERT_TRUE(after.connect());
  EXPECT_EQ(after.peer_certificate_der(), der_of(cert->snapshot()->cert_pem));
  EXPECT_EQ(before.get("/"), "200");  // the open connection keeps its certificate
}

TEST_F(OwnedQuicTest, JoinClosesConnectionsWithTheListenerReasonAndWaitsForTheDriver) {
  bind(old_certificate());
  quic::testing::TestClient client(quic_->endpoint()->local_port());
  ASSERT_TRUE(client.connect());
  auto runtime = quic_->runtime();
  auto joined = join();
  EXPECT_TRUE(joined.has_value()) << joined.error();
  EXPECT_EQ(runtime->recorded(), 0U);
  ASSERT_TRUE(client.run_until([&] { return client.closed(); }));
  EXPECT_EQ(client.close_code(), kJoinCloseCode);
}

TEST_F(OwnedQuicTest, ADriverThatFailedWhileServingFailsTheJoin) {
  bind(old_certificate());
  rt_.block_on([](std::shared_ptr<OwnedRuntime> r) -> rt::Task<void> {
    r->spawn([]() -> rt::Task<void> {
      rt::panic("connection driver broke");
      co_return;
    }());
    co_return;
  }(quic_->runtime()));
  auto joined = join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), "Actor QUIC driver failed during join");
  EXPECT_TRUE(logged("Actor QUIC driver failed"));
}

}  // namespace
}  // namespace tavric_host::actor_quic
