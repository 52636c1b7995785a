/*
 * Builds the GnuTLS credentials and sessions behind a peer connection, and decides in the
 * handshake whether the other side's key is acceptable. An identity loads the key once;
 * new_tls_session() then ties a session to those credentials, to a verify callback and to the
 * caller's TlsContext. During the handshake GnuTLS calls back with only the session, so the
 * callback finds the context through the session's user pointer and leaves there either the peer's
 * id or the reason for refusal. A non-zero return from the callback makes the handshake fail.
 */
#include "platform/p2p/internal/peer_tls.h"

#include <gnutls/abstract.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace platform::p2p::internal {
namespace {

std::unexpected<Error> tls_failure(std::string_view what, int rv) {
  return std::unexpected(Error{ErrorKind::internal, std::string(what) + ": " + gnutls_strerror(rv)});
}

// TLS 1.3 only, raw public keys only (either direction), no middlebox
// compatibility records (QUIC has no place for them).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// The interop tests' X.509 peers: TLS 1.3, certificates as GnuTLS offers them.
constexpr const char* kX509Priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// A dialled X.509 server: its chain must verify against the identity's
// trust anchors (the name is not checked: the tests dial an address).
int verify_x509_server(gnutls_session_t session) {
  auto* ctx = static_cast<TlsContext*>(gnutls_session_get_ptr(session));
  // With no context there is nothing to check against and nowhere to put a reason, so the
  // handshake fails closed.
  if (ctx == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    ctx->refusal = "the peer presented no X.509 certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  unsigned status = 0;
  // Two results have to be good: `rv` says whether the check could run, `status` what it found. A
  // chain that does not verify can come with an `rv` of 0 and bits set in `status`.
  if (int rv = gnutls_certificate_verify_peers2(session, &status); rv < 0 || status != 0) {
    ctx->refusal = "the peer's certificate did not verify";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Checks the certificate type, then the count, then the key. `peer` is written last, so a context
// with a peer set has passed all three.
int verify_peer(gnutls_session_t session) {
  auto* ctx = static_cast<TlsContext*>(gnutls_session_get_ptr(session));
  if (ctx == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    ctx->refusal = "the peer presented a certificate, not a raw public key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  // A raw public key has no chain, so exactly one entry is expected.
  if (certs == nullptr || count != 1) {
    ctx->refusal = "the peer presented no public key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // `expected` is empty on the accepting side, so there the peer is named without being compared
  // with a dialled id.
  auto id = check_peer_key({certs[0].data, certs[0].size}, ctx->expected);
  if (!id) {
    ctx->refusal = id.error().message;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  ctx->peer = *id;
  return 0;
}

}  // namespace

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const SecretKey& key) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0) return tls_failure("TLS credentials", rv);
  auto spki = spki_of(key.public_id());
  // PKCS #8 for an Ed25519 seed: a fixed header, then the 32 secret bytes.
  std::array<std::uint8_t, 48> pkcs8 = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  const auto seed = key.export_secret_key();
  // The header fills the first 16 bytes and the seed the other 32, which makes the 48 of the
  // array.
  std::copy(seed.begin(), seed.end(), pkcs8.begin() + 16);
  gnutls_datum_t pub{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_datum_t priv{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  // The result is held rather than tested at once, so that the wipe below runs whether or not
  // loading worked.
  const int rv =
      gnutls_certificate_set_rawpk_key_mem(cred, &pub, &priv, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  // Written through a volatile pointer because the array is not read again, and the compiler could
  // otherwise drop the writes and leave the secret on the stack.
  volatile std::uint8_t* wipe = pkcs8.data();
  for (std::size_t i = 0; i < pkcs8.size(); ++i) wipe[i] = 0;
  if (rv < 0) {
    // No TlsIdentity owns the credentials yet, so each failure path has to free them itself.
    gnutls_certificate_free_credentials(cred);
    return tls_failure("the endpoint's key could not be loaded into TLS", rv);
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<TlsIdentity>(new TlsIdentity(cred, key.public_id(), false));
}

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create_x509_for_tests(const std::string& cert_pem,
                                                                        const std::string& key_pem,
                                                                        const std::string& trust_pem,
                                                                        const SecretKey& key) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0) return tls_failure("TLS credentials", rv);
  // The datum points into the string without copying; the cast is needed only because GnuTLS
  // declares the field non-const.
  auto datum = [](const std::string& s) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                          static_cast<unsigned>(s.size())};
  };
  const gnutls_datum_t cert = datum(cert_pem);
  const gnutls_datum_t priv = datum(key_pem);
  const gnutls_datum_t trust = datum(trust_pem);
  // An empty certificate skips loading and counts as success, which gives a client that presents
  // none.
  if (int rv = cert_pem.empty() ? 0 : gnutls_certificate_set_x509_key_mem(cred, &cert, &priv, GNUTLS_X509_FMT_PEM);
      rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return tls_failure("the test certificate could not be loaded", rv);
  }
  // This call returns how many certificates it took, so 0 is a failure too. As 0 is no error code
  // and would print as success, the message uses GNUTLS_E_NO_CERTIFICATE_FOUND instead.
  if (int rv = gnutls_certificate_set_x509_trust_mem(cred, &trust, GNUTLS_X509_FMT_PEM); rv <= 0) {
    gnutls_certificate_free_credentials(cred);
    return tls_failure("the test trust anchors could not be loaded", rv < 0 ? rv : GNUTLS_E_NO_CERTIFICATE_FOUND);
  }
  // `key` supplies only the id here; the TLS credentials come from the PEM strings.
  return std::shared_ptr<TlsIdentity>(new TlsIdentity(cred, key.public_id(), true));
}

TlsIdentity::~TlsIdentity() { gnutls_certificate_free_credentials(cred_); }

Result<TlsSession> new_tls_session(TlsRole role, const TlsIdentity& identity, TlsContext& ctx) {
  gnutls_session_t raw = nullptr;
  const bool x509 = identity.x509();
  // Raw keys must be enabled at init, or the certificate types in kPriority would not take effect.
  // The server flag stops GnuTLS from sending session tickets by itself after the handshake.
  const unsigned flags = (role == TlsRole::server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         (x509 ? 0U : static_cast<unsigned>(GNUTLS_ENABLE_RAWPK));
  if (int rv = gnutls_init(&raw, flags); rv < 0) return tls_failure("TLS session", rv);
  // Owned from here on, so the error returns below release the session.
  TlsSession session(raw);
  if (int rv = gnutls_priority_set_direct(raw, x509 ? kX509Priority : kPriority, nullptr); rv < 0) {
    return tls_failure("TLS priority", rv);
  }
  // GnuTLS keeps a reference to the credentials and does not copy them, so the identity must
  // outlive the session.
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, identity.credentials()); rv < 0) {
    return tls_failure("TLS credentials", rv);
  }
  if (x509) {
    // Only the client gets a verify callback: an X.509 server asks its client for no certificate,
    // so it has nothing to check.
    if (role == TlsRole::client) gnutls_session_set_verify_function(raw, verify_x509_server);
    gnutls_session_set_ptr(raw, &ctx);
    return session;
  }
  // A TLS server does not ask for a client certificate by default. Requiring one makes a dialler
  // without a key fail instead of passing unnamed.
  if (role == TlsRole::server) gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(raw, verify_peer);
  gnutls_session_set_ptr(raw, &ctx);
  return session;
}

}  // namespace platform::p2p::internal
