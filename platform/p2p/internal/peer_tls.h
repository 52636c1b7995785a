// TLS 1.3 where each side's certificate is its raw Ed25519 public key
// (RFC 7250, both ways) and the peer is checked against the id that was
// dialled: the handshake itself fails for a peer with another key, an
// X.509 certificate or none, so no stream ever opens to it.
//
//   auto identity = TlsIdentity::create(secret_key).value();   // one per endpoint
//   TlsContext ctx{.expected = dialled_id};                      // lives as long as the session
//   auto tls = new_tls_session(TlsRole::client, *identity, ctx).value();
//   // ... set ALPN, hand tls.get() to the QUIC crypto helper; after the
//   // handshake ctx.peer is the peer's id.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/crypto/bytes.h"
#include "platform/p2p/endpoint_id.h"
#include "platform/p2p/peer_key.h"

namespace platform::p2p::internal {

// An endpoint's credentials: its raw public key and secret key, shared by
// every session it opens or accepts.
class TlsIdentity {
 public:
  static Result<std::shared_ptr<TlsIdentity>> create(const SecretKey& key);
  // For tests against peers that speak only X.509 (ngtcp2's HTTP/3 example
  // client and server): a certificate and its key (PEM) in place of the
  // raw key (none: a client that presents none). A dialled server's chain
  // must verify against `trust_pem`; an accepted client is asked for none. No endpoint a caller
  // builds has one: only the interop test binds with it.
  static Result<std::shared_ptr<TlsIdentity>> create_x509_for_tests(const std::string& cert_pem,
                                                                    const std::string& key_pem,
                                                                    const std::string& trust_pem, const SecretKey& key);
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  ~TlsIdentity();

  gnutls_certificate_credentials_t credentials() const { return cred_; }
  const EndpointId& id() const { return id_; }
  bool x509() const { return x509_; }

 private:
  TlsIdentity(gnutls_certificate_credentials_t cred, const EndpointId& id, bool x509)
      : cred_(cred), id_(id), x509_(x509) {}
  gnutls_certificate_credentials_t cred_;
  EndpointId id_;
  bool x509_ = false;
};

enum class TlsRole : std::uint8_t { client, server };

// What a session's handshake reads and leaves. The session's user pointer
// points here; ngtcp2's crypto helper reads that same pointer as its
// connection reference, so `conn_ref` must stay the first member.
struct TlsContext {
  ngtcp2_crypto_conn_ref conn_ref{};
  // The dialled id; none when accepting (any key is let in, and named).
  std::optional<EndpointId> expected;
  // The peer's id, once its key passed the check.
  std::optional<EndpointId> peer;
  // Why the peer's certificate was refused, for the connect error.
  std::string refusal;
};
static_assert(std::is_standard_layout_v<TlsContext>);

struct TlsSessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
using TlsSession = std::unique_ptr<gnutls_session_int, TlsSessionDeleter>;

// A TLS 1.3 session that offers and takes raw public keys only, requires
// the peer's, and checks it into `ctx` (which must outlive the session).
// With a test identity of X.509 (above) it offers that certificate instead
// and, as a client, takes only a server chain its trust anchors verify.
// The caller sets the ALPN and the transport (or the QUIC crypto helper).
Result<TlsSession> new_tls_session(TlsRole role, const TlsIdentity& identity, TlsContext& ctx);

}  // namespace platform::p2p::internal
