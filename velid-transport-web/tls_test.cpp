/*
 * Checks the generated certificates and keys by reading them back in two ways: through the
 * platform's PEM and X.509 parsers, and through the text that the openssl command prints. Names,
 * extensions and algorithms are looked up in that text, so those tests need the command to be
 * available and depend on its exact wording. Validity times, digests and signatures go through the
 * platform code instead.
 */
#include "velid-transport-web/tls.h"

#include <gtest/gtest.h>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/pem.h"
#include "platform/crypto/x509.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace velid_transport_web::tls {
namespace {

using namespace std::chrono;
namespace crypto = platform::crypto;

// The certificate goes through a scratch file because -in takes a path. A non-zero exit is
// reported but does not stop the caller, which still gets whatever was printed.
std::string openssl_text(const std::string& pem) {
  test_support::ScratchDir dir("tavric-tls");
  const std::string path = dir.write("cert.pem", pem);
  auto r = test_support::run_command({"openssl", "x509", "-in", path, "-noout", "-text"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The window opens one hour before now and closes 13 days after it. For now = 2027-01-01 00:30
// that is 2026-12-31 23:30 to 2027-01-14 00:30. The whole span stays below the two weeks browsers
// accept for a WebTransport certificate pinned by its hash.
TEST(WebTransportCert, ValidityWindowAcrossYearEnds) {
  struct Case {
    sys_seconds now;
    sys_seconds not_before;
    sys_seconds not_after;
  } cases[] = {
      {sys_days(year(2027) / January / 1) + minutes(30), sys_days(year(2026) / December / 31) + hours(23) + minutes(30),
       sys_days(year(2027) / January / 14) + minutes(30)},
      {sys_days(year(2026) / December / 25) + hours(12), sys_days(year(2026) / December / 25) + hours(11),
       sys_days(year(2027) / January / 7) + hours(12)},
  };
  for (const auto& c : cases) {
    auto m = generate_webtransport_cert_at("tavric-desktop", std::nullopt, {}, c.now);
    ASSERT_TRUE(m.has_value()) << m.error();
    auto parsed = crypto::parse_pem_certificate(m->cert_pem);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->not_before, c.not_before);
    EXPECT_EQ(parsed->not_after, c.not_after);
  }
}

TEST(WebTransportCert, SubjectNamesKeyAndDigest) {
  auto m = generate_webtransport_cert("tavric-desktop", std::nullopt, {"host.example", "10.0.0.5"});
  ASSERT_TRUE(m.has_value()) << m.error();
  // The digest is SHA-256 of the DER inside the returned PEM.
  auto der = crypto::pem_decode(m->cert_pem, "CERTIFICATE");
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(crypto::sha256(*der).value(), m->sha256);
  const std::string text = openssl_text(m->cert_pem);
  EXPECT_NE(text.find("Subject: CN = velid-node/tavric-desktop"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = velid-node/tavric-desktop"), std::string::npos);
  EXPECT_NE(text.find("prime256v1"), std::string::npos);
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
  // localhost comes first although the caller did not pass it, and the address is written as an IP
  // entry because clients do not match IP hosts against DNS entries.
  EXPECT_NE(text.find("DNS:localhost, DNS:host.example, IP Address:10.0.0.5"), std::string::npos) << text;
  EXPECT_EQ(text.find("URI:"), std::string::npos);
  EXPECT_TRUE(crypto::EcdsaP256PrivateKey::from_pkcs8_pem(m->key_pem).has_value());

  // The name lists differ here, so a new digest alone would not show a fresh key; comparing the
  // key PEMs does.
  auto other = generate_webtransport_cert("tavric-desktop", std::nullopt, {});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->sha256, m->sha256);
  EXPECT_NE(other->key_pem, m->key_pem);
}

// The signature covers the certificate's public key in SPKI DER form, so it cannot be carried over
// to a certificate with another key.
TEST(NodeBinding, SecretKeySignatureVerifiesOverTheCertificatesOwnKey) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  auto m = generate_webtransport_cert("n", SecretKeyBinding{seed}, {});
  ASSERT_TRUE(m.has_value()) << m.error();
  const std::string text = openssl_text(m->cert_pem);
  const auto pub = crypto::Ed25519PrivateKey::from_seed(seed)->public_key();
  const std::string id_uri = "URI:velid://" + crypto::hex_encode(pub);
  const auto at = text.find(id_uri);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string sig_tag = "URI:velid-sig:ed25519:";
  // Searching from the identity URI onward also requires the signature to come after it.
  const auto sig_at = text.find(sig_tag, at);
  ASSERT_NE(sig_at, std::string::npos);
  // An Ed25519 signature is 64 bytes, so 128 hex digits are cut out and whatever follows is left
  // behind.
  auto sig = crypto::hex_decode(text.substr(sig_at + sig_tag.size(), 128));
  ASSERT_TRUE(sig.has_value());
  auto parsed = crypto::parse_pem_certificate(m->cert_pem);
  EXPECT_TRUE(crypto::ed25519_verify(pub, parsed->spki_der, *sig).has_value());

  // A bare node id brings no secret key to sign with, so the certificate carries the id alone.
  auto by_id = generate_webtransport_cert("n", NodeIdBinding{"abc"}, {});
  ASSERT_TRUE(by_id.has_value());
  const std::string id_text = openssl_text(by_id->cert_pem);
  EXPECT_NE(id_text.find("URI:velid://abc"), std::string::npos);
  EXPECT_EQ(id_text.find("velid-sig"), std::string::npos);

  // The two bytes are a non-ASCII letter in UTF-8, and URI names in a certificate hold ASCII only.
  auto bad = generate_webtransport_cert("n", NodeIdBinding{"n\xC3\xA9"}, {});
  EXPECT_FALSE(bad.has_value());
}

TEST(SelfSigned, NamesDefaultToLocalhostAlone) {
  auto none = generate_self_signed(std::nullopt, {});
  ASSERT_TRUE(none.has_value());
  const std::string t1 = openssl_text(none->cert_pem);
  // The newline in the searched text proves that no further name follows.
  EXPECT_NE(t1.find("DNS:localhost\n"), std::string::npos) << t1;
  auto two = generate_self_signed(std::nullopt, {"box.lan", "192.168.1.2"});
  ASSERT_TRUE(two.has_value());
  const std::string t2 = openssl_text(two->cert_pem);
  // Names that are passed replace the localhost default here, whereas the WebTransport certificate
  // keeps it in front.
  EXPECT_NE(t2.find("DNS:box.lan, IP Address:192.168.1.2\n"), std::string::npos) << t2;
  EXPECT_EQ(t2.find("localhost"), std::string::npos);
}

TEST(TlsServerConfig, PemIsTakenAsGivenWithAlpn) {
  auto c = tls_server_config(PemMaterial{"not pem", "nor this"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->certificate_pem, "not pem");
  EXPECT_EQ(c->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  auto s = tls_server_config(SelfSignedMaterial{"node", {}});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(crypto::parse_pem_certificate(s->certificate_pem).has_value());
}

}  // namespace
}  // namespace velid_transport_web::tls
