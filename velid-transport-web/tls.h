// Self-signed certificates for the host's HTTPS and WebTransport listeners,
// and the web server's TLS configuration.
//
// The WebTransport certificate is short-lived (one hour before now to 13 days
// after) and comes with the SHA-256 of its DER, which browsers pin. A
// certificate can carry proof that it belongs to a framework node: the node's
// public key and its Ed25519 signature over the certificate's own
// SubjectPublicKeyInfo, as URI subject alternative names.
//
//   auto m = tls::generate_webtransport_cert("tavric-desktop", std::nullopt, {});
//   if (!m) return m.error();                  // the generator's text
//   pin(m->sha256);                            // SHA-256 of the certificate's DER
//
// Nothing here writes files; errors are plain texts that callers wrap.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/crypto/hash.h"
#include "platform/http/tls_config.h"

namespace velid_transport_web::tls {

template <typename T>
using Result = std::expected<T, std::string>;

// How a certificate is tied to a node.
struct NodeIdBinding {
  std::string node_id;  // asserted without proof
};
struct SecretKeyBinding {
  std::array<std::uint8_t, 32> secret_key;  // Ed25519 seed; signs the certificate's key
};
using NodeBinding = std::variant<NodeIdBinding, SecretKeyBinding>;

// What a TLS listener is to use.
struct PemMaterial {
  std::string cert_chain_pem;
  std::string private_key_pem;
};
struct SelfSignedMaterial {
  std::optional<std::string> node_id;
  std::vector<std::string> names;
};
using TlsMaterial = std::variant<PemMaterial, SelfSignedMaterial>;

struct GeneratedMaterial {
  std::string cert_pem;
  std::string key_pem;                      // PKCS#8
  platform::crypto::Sha256Digest sha256{};  // of the certificate's DER
};

// "velid://<id>" for a node id; for a secret key "velid://<public key hex>"
// then "velid-sig:ed25519:<signature hex>" over `spki_der`.
Result<std::vector<std::string>> binding_sans(const NodeBinding& binding, platform::crypto::ByteView spki_der);

// Subject CN "velid-node/<label>", SANs "localhost", the extra names, then
// the binding URIs; valid from now - 1 h to now + 13 days.
Result<GeneratedMaterial> generate_webtransport_cert(const std::string& label,
                                                     const std::optional<NodeBinding>& binding,
                                                     const std::vector<std::string>& extra_names);
// The same at a given time (tests).
Result<GeneratedMaterial> generate_webtransport_cert_at(const std::string& label,
                                                        const std::optional<NodeBinding>& binding,
                                                        const std::vector<std::string>& extra_names,
                                                        std::chrono::system_clock::time_point now);

// The names (or "localhost" alone when none), then the binding URIs; the
// generator's fixed subject and a validity from 1975 to 2262 (the end of the
// clock's range).
Result<GeneratedMaterial> generate_self_signed(const std::optional<NodeBinding>& binding,
                                               const std::vector<std::string>& names);

// The listener configuration: the pair as the certificate for every server
// name, ALPN "h2" then "http/1.1". PEM texts are not parsed here; a listener
// built from them reports bad ones.
Result<platform::http::TlsConfig> tls_server_config(const TlsMaterial& material);

}  // namespace velid_transport_web::tls
