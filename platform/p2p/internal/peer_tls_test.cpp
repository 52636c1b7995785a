/*
 * Runs pairs of TLS sessions against each other over two byte queues, without QUIC or sockets, to
 * check which peers the handshake lets in and what it leaves in each context. Sessions under test
 * come from new_tls_session(); the foreign peers, one with X.509 and one with no key, are built by
 * hand from GnuTLS calls. handshake() connects a pair, lets the two take turns and returns each
 * side's last result. Contexts and credentials have to outlive the sessions that point to them,
 * which sets the order of declarations and clean-up.
 */
#include "platform/p2p/internal/peer_tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace platform::p2p::internal {
namespace {

// One direction of an in-memory transport between two TLS sessions.
struct Pipe {
  // A plain byte stream: record boundaries are not kept, and GnuTLS finds them again itself.
  std::deque<std::uint8_t> bytes;
};

// One session's view of the two pipes; what is `out` for one end is `in` for the other. The
// session is kept so that pull() can set its error number.
struct End {
  gnutls_session_t session = nullptr;
  Pipe* in = nullptr;
  Pipe* out = nullptr;
};

ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t n) {
  auto* end = static_cast<End*>(p);
  const auto* b = static_cast<const std::uint8_t*>(data);
  end->out->bytes.insert(end->out->bytes.end(), b, b + n);
  return static_cast<ssize_t>(n);
}

ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t n) {
  auto* end = static_cast<End*>(p);
  // An empty pipe means "not yet": -1 with EAGAIN makes gnutls_handshake() return GNUTLS_E_AGAIN,
  // so the other side gets its turn. Returning 0 would mean the peer had closed.
  if (end->in->bytes.empty()) {
    gnutls_transport_set_errno(end->session, EAGAIN);
    return -1;
  }
  // A short read is allowed: with 3 bytes queued and 5 asked for, it gives 3 and GnuTLS asks again
  // for the rest.
  n = std::min(n, end->in->bytes.size());
  std::copy_n(end->in->bytes.begin(), n, static_cast<std::uint8_t*>(data));
  end->in->bytes.erase(end->in->bytes.begin(), end->in->bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<ssize_t>(n);
}

struct Outcome {
  // Both start as "still waiting", so the first turn runs each side, and a side that never
  // finishes does not count as ok.
  int client = GNUTLS_E_AGAIN;
  int server = GNUTLS_E_AGAIN;
  bool ok() const { return client == 0 && server == 0; }
};

// Runs both handshakes to their end, turn by turn, over memory.
Outcome handshake(gnutls_session_t client, gnutls_session_t server) {
  // The pipes and ends are local, yet the sessions keep pointers to them. After this returns the
  // sessions may be queried or freed, but must not send or receive.
  Pipe c2s, s2c;
  End ce{client, &s2c, &c2s}, se{server, &c2s, &s2c};
  for (End* e : {&ce, &se}) {
    gnutls_transport_set_ptr(e->session, e);
    gnutls_transport_set_push_function(e->session, push);
    gnutls_transport_set_pull_function(e->session, pull);
  }
  Outcome out;
  const auto step = [](gnutls_session_t s, int& rv) {
    // Only a side that is waiting is called again; one that finished or failed keeps its result.
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) rv = gnutls_handshake(s);
  };
  for (int turn = 0; turn < 50; ++turn) {
    step(client, out.client);
    step(server, out.server);
    // One side failing is not enough to stop: the other still gets turns, so it can read what was
    // sent before the failure.
    if (out.client != GNUTLS_E_AGAIN && out.server != GNUTLS_E_AGAIN) break;
    // Nothing in flight: whoever still waits would wait forever.
    if (c2s.bytes.empty() && s2c.bytes.empty()) break;
  }
  return out;
}

struct Peer {
  SecretKey key = SecretKey::generate().value();
  std::shared_ptr<TlsIdentity> identity = TlsIdentity::create(key).value();
};

// An X.509 credential whose certificate holds `key`'s own Ed25519 public
// key: only the certificate type tells it from the raw key.
struct X509Credential {
  gnutls_certificate_credentials_t cred = nullptr;
  // Builds a self-signed certificate by hand: import the raw key, derive its public half, fill in
  // the fields, sign, then move the result into credentials.
  explicit X509Credential(const SecretKey& key) {
    const auto seed = key.export_secret_key();
    const auto id = key.public_id();
    const auto& pub = id.bytes();
    // The datums point into `id` and `seed`, so both are named locals that last until the import
    // below. The casts only satisfy GnuTLS's non-const field.
    gnutls_datum_t x{const_cast<std::uint8_t*>(pub.data()), 32};
    gnutls_datum_t k{const_cast<std::uint8_t*>(seed.data()), 32};
    gnutls_privkey_t priv = nullptr;
    gnutls_pubkey_t pubkey = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    EXPECT_EQ(gnutls_privkey_init(&priv), 0);
    // An Ed25519 public key is a single 32-byte value, passed as x; there is no y, hence the null.
    EXPECT_EQ(gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), 0);
    EXPECT_EQ(gnutls_pubkey_init(&pubkey), 0);
    EXPECT_EQ(gnutls_pubkey_import_privkey(pubkey, priv, 0, 0), 0);
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    gnutls_x509_crt_set_version(crt, 3);
    const unsigned char serial = 1;
    gnutls_x509_crt_set_serial(crt, &serial, 1);
    gnutls_x509_crt_set_activation_time(crt, 0);
    // Valid from the epoch to 4'000'000'000 seconds after it, in 2096, so the certificate's dates
    // do not decide the outcome.
    gnutls_x509_crt_set_expiration_time(crt, 4'000'000'000);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "peer", 4);
    EXPECT_EQ(gnutls_x509_crt_set_pubkey(crt, pubkey), 0);
    // The certificate is passed as its own issuer, which makes it self-signed. Signing comes last
    // because the signature covers the fields set above.
    EXPECT_EQ(gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_SHA512, 0), 0);
    EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
    gnutls_pcert_st pcert;
    EXPECT_EQ(gnutls_pcert_import_x509(&pcert, crt, 0), 0);
    // The credentials own the certificate and key from here on.
    EXPECT_EQ(gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv), 0);
    // The certificate object and public key are freed here, but not `priv`, which now belongs to
    // the credentials.
    gnutls_x509_crt_deinit(crt);
    gnutls_pubkey_deinit(pubkey);
  }
  ~X509Credential() { gnutls_certificate_free_credentials(cred); }
};

// A session speaking X.509 certificates, as a peer outside this system would.
TlsSession x509_session(unsigned role, gnutls_certificate_credentials_t cred) {
  // `role` is passed as the init flags, without GNUTLS_ENABLE_RAWPK, so this session does not
  // negotiate raw keys.
  gnutls_session_t s = nullptr;
  EXPECT_EQ(gnutls_init(&s, role), 0);
  EXPECT_EQ(gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr), 0);
  EXPECT_EQ(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred), 0);
  // Asks for a client certificate without insisting on one, so a missing one would not by itself
  // end the handshake on this side.
  if (role == GNUTLS_SERVER) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
  return TlsSession(s);
}

TEST(PeerTls, EachSideLearnsTheOthersKey) {
  Peer dialler, acceptor;
  // Declared before the sessions, so the contexts are destroyed after them. `sctx` has no expected
  // id, as an acceptor cannot know who will call.
  TlsContext cctx{.expected = acceptor.key.public_id()}, sctx;
  auto client = new_tls_session(TlsRole::client, *dialler.identity, cctx).value();
  auto server = new_tls_session(TlsRole::server, *acceptor.identity, sctx).value();
  const auto out = handshake(client.get(), server.get());
  ASSERT_TRUE(out.ok()) << gnutls_strerror(out.client) << " / " << gnutls_strerror(out.server) << " " << cctx.refusal
                        << sctx.refusal;
  EXPECT_EQ(cctx.peer, acceptor.key.public_id());
  EXPECT_EQ(sctx.peer, dialler.key.public_id());
  EXPECT_EQ(gnutls_protocol_get_version(client.get()), GNUTLS_TLS1_3);
  // The types are asked for by side, so the client's session alone shows that both directions used
  // raw keys.
  EXPECT_EQ(gnutls_certificate_type_get2(client.get(), GNUTLS_CTYPE_SERVER), GNUTLS_CRT_RAWPK);
  EXPECT_EQ(gnutls_certificate_type_get2(client.get(), GNUTLS_CTYPE_CLIENT), GNUTLS_CRT_RAWPK);
}

TEST(PeerTls, ADialledKeyOtherThanThePeersFailsTheHandshake) {
  Peer dialler, acceptor, someone_else;
  TlsContext cctx{.expected = someone_else.key.public_id()}, sctx;
  auto client = new_tls_session(TlsRole::client, *dialler.identity, cctx).value();
  auto server = new_tls_session(TlsRole::server, *acceptor.identity, sctx).value();
  const auto out = handshake(client.get(), server.get());
  EXPECT_LT(out.client, 0);
  // The server only has to be unfinished: the client refuses before sending its own last message,
  // so the server may have an error or still be waiting.
  EXPECT_NE(out.server, 0);
  EXPECT_FALSE(cctx.peer);
  // The wording comes from check_peer_key(); matching it shows that the key comparison refused the
  // peer, not an earlier check.
  EXPECT_NE(cctx.refusal.find("not of the dialled"), std::string::npos) << cctx.refusal;
}

// An X.509 certificate fails the handshake on either side, even one that
// carries the very key that was dialled.
TEST(PeerTls, AnX509PeerFailsTheHandshakeEitherWay) {
  Peer ours, theirs;
  // Declared outside both blocks, because the sessions in each refer to its credentials.
  X509Credential x509(theirs.key);
  {
    TlsContext cctx{.expected = theirs.key.public_id()};
    auto client = new_tls_session(TlsRole::client, *ours.identity, cctx).value();
    auto server = x509_session(GNUTLS_SERVER, x509.cred);
    const auto out = handshake(client.get(), server.get());
    // Only our own side is required to report an error, since the refusal must not depend on what
    // the foreign peer does.
    EXPECT_LT(out.client, 0) << "dialling an X.509 server";
    EXPECT_FALSE(cctx.peer);
  }
  {
    TlsContext sctx;
    auto client = x509_session(GNUTLS_CLIENT, x509.cred);
    auto server = new_tls_session(TlsRole::server, *ours.identity, sctx).value();
    const auto out = handshake(client.get(), server.get());
    EXPECT_LT(out.server, 0) << "accepting an X.509 client";
    EXPECT_FALSE(sctx.peer);
  }
}

TEST(PeerTls, ADiallerWithoutAKeyIsRefused) {
  Peer acceptor;
  gnutls_certificate_credentials_t none = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&none), 0);
  gnutls_session_t raw = nullptr;
  // This client speaks raw keys like a proper dialler, but its credentials are empty, so the
  // missing key is what sets it apart.
  ASSERT_EQ(gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK), 0);
  TlsSession client(raw);
  ASSERT_EQ(gnutls_priority_set_direct(
                raw, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK", nullptr),
            0);
  gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, none);
  TlsContext sctx;
  auto server = new_tls_session(TlsRole::server, *acceptor.identity, sctx).value();
  const auto out = handshake(client.get(), server.get());
  EXPECT_LT(out.server, 0);
  EXPECT_FALSE(sctx.peer);
  // The session refers to the credentials, so it is released before they are freed.
  client.reset();
  gnutls_certificate_free_credentials(none);
}

}  // namespace
}  // namespace platform::p2p::internal
