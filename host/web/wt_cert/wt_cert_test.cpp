#include "host/web/wt_cert/wt_cert.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include "platform/crypto/ecdsa_p256.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/x509.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::wt_cert {
namespace {

namespace fs = std::filesystem;

class WtCertTest : public ::testing::Test {
 protected:
  WtCertTest() : home_("tavric-wtcert"), var_("HOME", home_.path().string()) {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  ~WtCertTest() override { platform::log::testing::reset_global(); }
  fs::path dir() const { return home_.path() / "Library/Application Support/com.ilvex.tavric-desktop"; }
  std::string file(const char* name) const { return test_support::read_file(dir() / name); }
  void write(const char* name, std::string_view text) const {
    std::ofstream(dir() / name, std::ios::binary | std::ios::trunc) << text;
  }
  WtCertMaterial fresh() {
    auto m = generate_wt_cert_material();
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  test_support::ScratchDir home_;
  platform::env::ScopedVar var_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(WtCertTest, GeneratedCertificateAsOpensslSeesItAndRestartReusesIt) {
  const auto m = fresh();
  EXPECT_EQ(log_->count("generated + persisted a new WebTransport cert (valid 13 days)"), 1U);
  auto r = test_support::run_command({"openssl", "x509", "-in", (dir() / "wt-cert.pem").string(), "-noout", "-text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Subject: CN = velid-node/tavric-desktop"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Public-Key: (256 bit)"), std::string::npos);
  EXPECT_NE(r.out.find("NIST CURVE: P-256"), std::string::npos);
  EXPECT_NE(r.out.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(r.out.find("DNS:localhost"), std::string::npos);
  auto parsed = platform::crypto::parse_pem_certificate(m.cert_pem);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->not_after - parsed->not_before, std::chrono::hours(13 * 24 + 1));
  EXPECT_EQ(parsed->der_sha256, m.sha256);

  struct stat st {};
  ASSERT_EQ(::stat((dir() / "wt-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(file("wt-cert.sha256"), platform::crypto::hex_encode(m.sha256));
  EXPECT_EQ(file("wt-cert.created"), std::to_string(m.created));
  EXPECT_EQ(file("wt-cert.ver"), "1");

  auto again = load_or_create_wt_cert_timed(m.created + 10);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->sha256, m.sha256);
  EXPECT_EQ(again->key_pem, m.key_pem);
  EXPECT_EQ(log_->count("reusing persisted WebTransport cert (fingerprint recomputed from PEM)"), 1U);
}

TEST_F(WtCertTest, StoredFilesDecideReuse) {
  const auto m = fresh();
  const std::string t = std::to_string(m.created);
  struct Case {
    const char* created;
    const char* ver;
    std::int64_t age;
    bool reused;
  } cases[] = {
      {nullptr, "1", 0, true},       {" +CREATED \n", "1", 0, true},
      {"-5", "1", 0, false},         {"", "1", 0, false},
      {"CREATED.5", "1", 0, false},  {nullptr, "1\n", 0, true},
      {nullptr, "01", 0, false},     {nullptr, "2", 0, false},
      {nullptr, "1", 863'999, true}, {nullptr, "1", 864'000, false},
      {nullptr, "1", -5000, true},  // a creation time in the future is age 0
  };
  for (const auto& c : cases) {
    // Restore the original set, then apply the case's changes.
    write("wt-cert.pem", m.cert_pem);
    write("wt-key.pem", m.key_pem);
    std::string created = c.created ? c.created : t;
    if (auto at = created.find("CREATED"); at != std::string::npos) created.replace(at, 7, t);
    write("wt-cert.created", created);
    write("wt-cert.ver", c.ver);
    write("wt-cert.sha256", std::string(64, '0'));  // never consulted
    auto got = load_or_create_wt_cert_timed(static_cast<std::uint64_t>(static_cast<std::int64_t>(m.created) + c.age));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->sha256 == m.sha256, c.reused) << "created=" << created << " ver=" << c.ver << " age=" << c.age;
  }
}

TEST_F(WtCertTest, UnparseableOrMismatchedStoredPairsAreRegenerated) {
  const auto m = fresh();
  const auto other = fresh();
  const std::string body = m.cert_pem.substr(28, m.cert_pem.size() - 28 - 26);
  struct Case {
    std::string cert;
    std::string key;
    const char* warning;
  } cases[] = {
      {"-----END CERTIFICATE-----\n" + body + "-----BEGIN CERTIFICATE-----\n", m.key_pem,
       "persisted WT cert unparseable — regenerating"},
      {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", m.key_pem,
       "persisted WT cert unparseable — regenerating"},
      // A new key beside the old certificate (a write cut short between them).
      {m.cert_pem, other.key_pem, "persisted WT key does not belong to its certificate — regenerating"},
      {m.cert_pem, "not a key", "persisted WT key does not belong to its certificate — regenerating"},
  };
  for (const auto& c : cases) {
    write("wt-cert.pem", c.cert);
    write("wt-key.pem", c.key);
    write("wt-cert.created", std::to_string(m.created));
    write("wt-cert.ver", "1");
    const auto before = log_->count(c.warning);
    auto got = load_or_create_wt_cert_timed(m.created);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(log_->count(c.warning), before + 1) << c.warning;
    EXPECT_NE(got->sha256, m.sha256);
    auto cert = platform::crypto::parse_pem_certificate(got->cert_pem);
    auto key = platform::crypto::EcdsaP256PrivateKey::from_pkcs8_pem(got->key_pem);
    ASSERT_TRUE(cert && key);
    EXPECT_TRUE(platform::crypto::certificate_matches_key(*cert, *key));
  }
}

TEST(WtCertNoHome, EveryStartMakesANewUnsavedCertificate) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  platform::env::ScopedVar no_home("HOME", std::nullopt);
  const CertPublication published;
  EXPECT_FALSE(published.cert_fingerprint().has_value());  // nothing published yet
  EXPECT_FALSE(published.wt_cert_sha256_hex().has_value());
  auto a = load_or_create_wt_cert();
  auto b = load_or_create_wt_cert();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->sha256, b->sha256);
  EXPECT_EQ(log->count("generated"), 0U);
  platform::log::testing::reset_global();
}

TEST_F(WtCertTest, RotationAtTheTenDayBoundaryPublishesAndCounts) {
  const auto published = std::make_shared<CertPublication>();
  auto cert = WtCertificate::load_or_create(published);
  ASSERT_TRUE(cert.has_value()) << cert.error();
  auto first = (*cert)->snapshot();
  EXPECT_EQ(published->wt_cert_sha256_hex(), first->sha256_hex);
  EXPECT_EQ(published->cert_fingerprint(), first->fingerprint);
  EXPECT_EQ(first->fingerprint.size(), 95U);
  EXPECT_EQ(
      first->fingerprint.substr(0, 3),
      platform::crypto::hex_encode_upper(platform::crypto::hex_decode(first->sha256_hex.substr(0, 2)).value()) + ":");

  EXPECT_EQ((*cert)->rotate_if_due(first->created + kRotationAgeSecs - 1), false);
  EXPECT_EQ((*cert)->rotations(), 0U);
  EXPECT_EQ((*cert)->rotate_if_due(first->created + kRotationAgeSecs), true);  // no subscriber
  EXPECT_EQ((*cert)->rotations(), 1U);
  auto second = (*cert)->snapshot();
  EXPECT_NE(second->sha256_hex, first->sha256_hex);
  EXPECT_EQ(first->cert_pem.empty(), false);  // a reader keeps the snapshot it took
  EXPECT_EQ(published->wt_cert_sha256_hex(), second->sha256_hex);
  EXPECT_EQ(file("wt-cert.sha256"), second->sha256_hex);
  EXPECT_EQ(log_->count("WebTransport certificate rotated in place (day-10 rule); new handshakes use it"), 1U);
  auto rx = (*cert)->subscribe();
  EXPECT_EQ(*rx.borrow(), 1U);
  EXPECT_FALSE(rx.has_changed().value());
}

// The kill -9 demonstration for the certificate files: a generator killed at
// any point leaves a set that the next start either reuses as a matching
// pair or replaces; never a key that does not fit the certificate served.
TEST_F(WtCertTest, KillNineWhileWritingNeverServesAMismatchedPair) {
  (void)fresh();
  for (int round = 1; round <= 8; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (;;) {
        (void)generate_wt_cert_material();
        const char c = 'x';
        if (::write(fds[1], &c, 1) != 1) ::_exit(1);
      }
    }
    ::close(fds[1]);
    char c = 0;
    for (int seen = 0; seen < round; ++seen) ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    for (const char* name : {"wt-cert.pem", "wt-key.pem"}) {
      const std::string text = file(name);
      EXPECT_TRUE(text.starts_with("-----BEGIN ") && text.ends_with("-----\n")) << name << " torn: " << text.size();
    }
    auto got = load_or_create_wt_cert();
    ASSERT_TRUE(got.has_value());
    auto cert = platform::crypto::parse_pem_certificate(got->cert_pem);
    auto key = platform::crypto::EcdsaP256PrivateKey::from_pkcs8_pem(got->key_pem);
    ASSERT_TRUE(cert && key);
    EXPECT_TRUE(platform::crypto::certificate_matches_key(*cert, *key)) << "round " << round;
  }
}

TEST(LeafCertSha256, FirstBlockOnly) {
  EXPECT_FALSE(leaf_cert_sha256_from_pem("").has_value());
  EXPECT_FALSE(leaf_cert_sha256_from_pem("-----BEGIN CERTIFICATE-----\nAAA=\n").has_value());
  EXPECT_FALSE(leaf_cert_sha256_from_pem("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----").has_value());
  auto h = leaf_cert_sha256_from_pem("x\n-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(h.has_value());
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(*h, platform::crypto::sha256(bytes).value());
}

}  // namespace
}  // namespace tavric_host::wt_cert
