#include "platform/crypto/x509.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "platform/crypto/hex.h"
#include "platform/crypto/pem.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::crypto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A WebTransport listener's certificate: valid from an hour ago for 13 days.
CertificateRequest webtransport_request(Clock::time_point now) {
  CertificateRequest request;
  request.common_name = "velid-node/tavric-desktop";
  request.dns_names = {"localhost", "host.example"};
  request.ip_addresses = {"127.0.0.1", "::1"};
  request.uris = {"velid://node-id"};
  request.not_before = now - 1h;
  request.not_after = now + 13 * 24h;
  return request;
}

// How `openssl x509 -text` prints a time: "Dec  6 20:41:00 2026 GMT".
std::string openssl_time(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
  return buf;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(X509, GeneratedCertificateReadsBackInOpenssl) {
  if (!test_support::tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  const auto request = webtransport_request(now);
  const auto generated = generate_self_signed_certificate(request).value();

  test_support::ScratchDir dir;
  const std::string cert_file = dir.write("cert.pem", generated.certificate_pem);
  const std::string key_file = dir.write("key.pem", generated.private_key_pem);
  const auto text = test_support::run_command({"openssl", "x509", "-in", cert_file, "-noout", "-text"},
                                              test_support::Stderr::into_out);
  ASSERT_EQ(text.exit_code, 0) << text.out;
  const std::string& out = text.out;
  EXPECT_TRUE(contains(out, "Version: 3 (0x2)")) << out;
  EXPECT_TRUE(contains(out, "Subject: CN = velid-node/tavric-desktop")) << out;
  EXPECT_TRUE(contains(out, "Issuer: CN = velid-node/tavric-desktop")) << out;
  EXPECT_TRUE(contains(out,
                       "DNS:localhost, DNS:host.example, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, "
                       "URI:velid://node-id"))
      << out;
  EXPECT_TRUE(contains(out, "Not Before: " + openssl_time(now - 1h))) << out;
  EXPECT_TRUE(contains(out, "Not After : " + openssl_time(now + 13 * 24h))) << out;
  EXPECT_TRUE(contains(out, "Public Key Algorithm: id-ecPublicKey")) << out;
  EXPECT_TRUE(contains(out, "NIST CURVE: P-256")) << out;
  EXPECT_TRUE(contains(out, "Signature Algorithm: ecdsa-with-SHA256")) << out;
  EXPECT_TRUE(contains(out, "CA:FALSE")) << out;
  EXPECT_TRUE(contains(out, "TLS Web Server Authentication")) << out;

  // The pinned hash is the SHA-256 of the DER, as the tool computes it.
  const auto fp = test_support::run_command({"openssl", "x509", "-in", cert_file, "-noout", "-fingerprint", "-sha256"});
  std::string expected_fp;
  for (std::uint8_t b : generated.certificate_der_sha256) {
    if (!expected_fp.empty()) expected_fp += ':';
    expected_fp += hex_encode_upper(ByteView(&b, 1));
  }
  EXPECT_EQ(fp.out, "sha256 Fingerprint=" + expected_fp + "\n");

  // The key file holds the certificate's key.
  const auto cert_pub = test_support::run_command({"openssl", "x509", "-in", cert_file, "-noout", "-pubkey"});
  const auto key_pub = test_support::run_command({"openssl", "pkey", "-in", key_file, "-pubout"});
  EXPECT_EQ(cert_pub.out, key_pub.out);
  EXPECT_TRUE(generated.private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
}

TEST(X509, ParsesItsOwnCertificateAndChecksTheKeyPair) {
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  const auto key = EcdsaP256PrivateKey::generate().value();
  const auto generated = generate_self_signed_certificate(key, webtransport_request(now)).value();
  const auto parsed = parse_pem_certificate(generated.certificate_pem).value();
  EXPECT_EQ(parsed.der, generated.certificate_der);
  EXPECT_EQ(parsed.der_sha256, generated.certificate_der_sha256);
  EXPECT_EQ(parsed.spki_der, key.public_key().spki_der().value());
  EXPECT_EQ(parsed.not_before, now - 1h);
  EXPECT_EQ(parsed.not_after, now + 13 * 24h);

  // The certificate's signature checks out under its own key.
  const unsigned char* p = parsed.der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(parsed.der.size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_verify(x, key.native()), 1);
  X509_free(x);

  EXPECT_TRUE(certificate_matches_key(parsed, key));
  EXPECT_TRUE(certificate_matches_key(parsed, EcdsaP256PrivateKey::from_pkcs8_pem(generated.private_key_pem).value()));
  EXPECT_FALSE(certificate_matches_key(parsed, EcdsaP256PrivateKey::generate().value()));
}

// The QUIC endpoint loads the same PEM files through GnuTLS, which also
// checks that the key belongs to the certificate.
TEST(X509, CertificateAndKeyLoadInGnutls) {
  CertificateRequest request = webtransport_request(Clock::now());
  const auto generated = generate_self_signed_certificate(request).value();
  const auto other = generate_self_signed_certificate(request).value();

  const auto load = [](const std::string& cert, const std::string& key) {
    gnutls_certificate_credentials_t cred = nullptr;
    EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred), GNUTLS_E_SUCCESS);
    const gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                           static_cast<unsigned>(cert.size())};
    const gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                           static_cast<unsigned>(key.size())};
    const int rc = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_certificate_free_credentials(cred);
    return rc;
  };
  EXPECT_GE(load(generated.certificate_pem, generated.private_key_pem), 0);
  EXPECT_EQ(load(generated.certificate_pem, other.private_key_pem), GNUTLS_E_CERTIFICATE_KEY_MISMATCH);
}

// Times after 2049 are GeneralizedTime, before 2050 UTCTime; both read back exactly.
TEST(X509, ValidityAcrossTheUtcTimeBoundary) {
  CertificateRequest request;
  request.common_name = "boundary";
  request.not_before = Clock::from_time_t(2524607999);  // 2049-12-31T23:59:59Z
  request.not_after = Clock::from_time_t(2556144000);   // 2051-01-01T00:00:00Z
  const auto parsed = parse_pem_certificate(generate_self_signed_certificate(request).value().certificate_pem).value();
  EXPECT_EQ(parsed.not_before, request.not_before);
  EXPECT_EQ(parsed.not_after, request.not_after);
}

TEST(X509, RefusesBadRequests) {
  const auto now = Clock::now();
  const auto bad = [&](auto change) {
    auto request = webtransport_request(now);
    change(request);
    auto r = generate_self_signed_certificate(request);
    return r ? ErrorCode::backend_failure : r.error().code;
  };
  EXPECT_EQ(bad([](auto& r) { r.common_name.clear(); }), ErrorCode::invalid_input);
  EXPECT_EQ(bad([](auto& r) { r.not_after = r.not_before; }), ErrorCode::invalid_input);
  EXPECT_EQ(bad([](auto& r) { r.dns_names.push_back("two words"); }), ErrorCode::invalid_input);
  EXPECT_EQ(bad([](auto& r) { r.dns_names.push_back(""); }), ErrorCode::invalid_input);
  EXPECT_EQ(bad([](auto& r) { r.ip_addresses.push_back("localhost"); }), ErrorCode::invalid_input);
  EXPECT_EQ(bad([](auto& r) { r.uris.push_back("velid://caf\xc3\xa9"); }), ErrorCode::invalid_input);
}

TEST(Pem, StrictReaderTable) {
  CertificateRequest request;
  request.common_name = "pem";
  request.not_before = Clock::now();
  request.not_after = request.not_before + 24h;
  const std::string pem = generate_self_signed_certificate(request).value().certificate_pem;
  ASSERT_TRUE(parse_pem_certificate(pem));

  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(parse_pem_certificate(crlf));
  EXPECT_TRUE(parse_pem_certificate(pem.substr(0, pem.size() - 1)));  // no final line end

  const std::string body_start = "-----BEGIN CERTIFICATE-----\n";
  const std::string refused[] = {
      "",
      "text before\n" + pem,
      pem + "text after\n",
      pem + pem,
      pem + "\n",
      " " + pem,
      std::string(pem).replace(pem.find("CERTIFICATE"), 11, "PRIVATE KEY"),
      std::string(pem).insert(body_start.size() + 64, "A"),   // a 65-character line
      std::string(pem).insert(body_start.size() + 10, " "),   // whitespace in the base64
      std::string(pem).insert(body_start.size() + 65, "\n"),  // an empty line
      std::string(pem).erase(body_start.size() + 64, 1),      // lines joined
      std::string(pem).erase(pem.find("-----END")),           // no END line
      body_start + "-----END CERTIFICATE-----\n",             // no content
      pem_encode("CERTIFICATE", as_bytes("not DER")),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_pem_certificate(text)) << text;
  }

  // DER with a trailing byte is refused even though its certificate parses.
  auto der = pem_decode(pem, "CERTIFICATE").value();
  der.push_back(0);
  EXPECT_EQ(parse_pem_certificate(pem_encode("CERTIFICATE", der)).error().code, ErrorCode::invalid_encoding);
}

}  // namespace
}  // namespace platform::crypto
