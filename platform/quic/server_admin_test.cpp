/*
 * Checks, against a listener that is already serving, that its certificate can be swapped and its
 * connections closed while it goes on accepting new ones. The fixture keeps the configuration the
 * server started with, so a test can compare the certificate a client was shown, in DER form, with
 * the old or the new one. Clients opened before and after each operation show which connections it
 * affects.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/x509.h"
#include "platform/quic/server.h"
#include "platform/quic/testing/served_fixture.h"
#include "platform/quic/testing/test_client.h"

namespace platform::quic {
namespace {

class RunningListenerTest : public testing::ServedFixture {
 protected:
  void SetUp() override {
    first_ = local_config();
    serve(first_, [](Request) -> runtime::Task<Response> { co_return Response{}; });
  }
  // PEM that does not parse gives an empty string, not a failure at this point.
  static std::string der_of(const std::string& pem) {
    auto parsed = crypto::parse_pem_certificate(pem);
    return parsed ? std::string(parsed->der.begin(), parsed->der.end()) : std::string();
  }
  ServerConfig first_;
};

TEST_F(RunningListenerTest, NewHandshakesGetTheReplacedCertificateAndOpenOnesStay) {
  testing::TestClient before(server_->local_port());
  ASSERT_TRUE(before.connect());
  EXPECT_EQ(before.peer_certificate_der(), der_of(first_.certificate_pem));

  // The test proves something only if this call yields a different certificate from the one in
  // first_.
  const ServerConfig second = local_config();
  ASSERT_TRUE(server_->replace_certificate(second.certificate_pem, second.private_key_pem).has_value());
  testing::TestClient after(server_->local_port());
  ASSERT_TRUE(after.connect());
  EXPECT_EQ(after.peer_certificate_der(), der_of(second.certificate_pem));
  EXPECT_EQ(before.get("/still"), "200");
}

TEST_F(RunningListenerTest, AnUnusablePairIsRefusedAndTheCertificateInForceStays) {
  const ServerConfig other = local_config();
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  } cases[] = {
      {"key of another certificate", other.certificate_pem, first_.private_key_pem},
      {"not PEM", "certificate", "key"},
      {"empty", "", ""},
  };
  // The cases run against one server in turn, so the connection made after the loop shows that
  // none of them changed the certificate.
  for (const auto& c : cases) {
    auto r = server_->replace_certificate(c.cert, c.key);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().text.find("could not be loaded"), std::string::npos) << c.name;
  }
  testing::TestClient client(server_->local_port());
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.peer_certificate_der(), der_of(first_.certificate_pem));
}

TEST_F(RunningListenerTest, ClosingConnectionsSendsTheCodeAndKeepsListening) {
  testing::TestClient open(server_->local_port());
  ASSERT_TRUE(open.connect());
  // This call only files the request, so the client has to be run until the close reaches it.
  server_->close_connections(0, "Actor listener joined");
  ASSERT_TRUE(open.run_until([&] { return open.closed(); }));
  EXPECT_EQ(open.close_code(), 0U);
  testing::TestClient later(server_->local_port());
  EXPECT_TRUE(later.connect());
}

}  // namespace
}  // namespace platform::quic
