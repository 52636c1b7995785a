#include "velid-transport-web/tls.h"

#include <arpa/inet.h>

#include "platform/crypto/ecdsa_p256.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/x509.h"
#include "platform/runtime/panic.h"

namespace velid_transport_web::tls {
namespace {

namespace crypto = platform::crypto;
using namespace std::chrono;

bool is_ip_address(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

void add_names(crypto::CertificateRequest& req, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    (is_ip_address(n) ? req.ip_addresses : req.dns_names).push_back(n);
  }
}

Result<GeneratedMaterial> sign(const crypto::CertificateRequest& base, const std::optional<NodeBinding>& binding) {
  auto key = crypto::EcdsaP256PrivateKey::generate();
  if (!key) return std::unexpected(key.error().message);
  crypto::CertificateRequest req = base;
  if (binding) {
    auto spki = key->public_key().spki_der();
    if (!spki) return std::unexpected(spki.error().message);
    auto uris = binding_sans(*binding, *spki);
    if (!uris) return std::unexpected(uris.error());
    req.uris.insert(req.uris.end(), uris->begin(), uris->end());
  }
  auto cert = crypto::generate_self_signed_certificate(*key, req);
  if (!cert) return std::unexpected(cert.error().message);
  return GeneratedMaterial{std::move(cert->certificate_pem), std::move(cert->private_key_pem),
                           cert->certificate_der_sha256};
}

}  // namespace

Result<std::vector<std::string>> binding_sans(const NodeBinding& binding, crypto::ByteView spki_der) {
  if (const auto* id = std::get_if<NodeIdBinding>(&binding)) {
    for (const char c : id->node_id) {
      if (static_cast<unsigned char>(c) > 0x7E || static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected("the node id cannot be written as an IA5 string");
      }
    }
    return std::vector<std::string>{"velid://" + id->node_id};
  }
  const auto& sk = std::get<SecretKeyBinding>(binding);
  auto key = crypto::Ed25519PrivateKey::from_seed(sk.secret_key);
  if (!key) return std::unexpected(key.error().message);
  auto sig = key->sign(spki_der);
  if (!sig) platform::runtime::panic("signature operation failed");
  return std::vector<std::string>{"velid://" + crypto::hex_encode(key->public_key()),
                                  "velid-sig:ed25519:" + crypto::hex_encode(*sig)};
}

Result<GeneratedMaterial> generate_webtransport_cert(const std::string& label,
                                                     const std::optional<NodeBinding>& binding,
                                                     const std::vector<std::string>& extra_names) {
  return generate_webtransport_cert_at(label, binding, extra_names, system_clock::now());
}

Result<GeneratedMaterial> generate_webtransport_cert_at(const std::string& label,
                                                        const std::optional<NodeBinding>& binding,
                                                        const std::vector<std::string>& extra_names,
                                                        system_clock::time_point now) {
  crypto::CertificateRequest req;
  req.common_name = "velid-node/" + label;
  std::vector<std::string> names{"localhost"};
  names.insert(names.end(), extra_names.begin(), extra_names.end());
  add_names(req, names);
  // Whole seconds: X.509 times carry no fraction.
  const auto t = time_point_cast<seconds>(now);
  req.not_before = t - hours(1);
  req.not_after = t + days(13);
  return sign(req, binding);
}

Result<GeneratedMaterial> generate_self_signed(const std::optional<NodeBinding>& binding,
                                               const std::vector<std::string>& names) {
  crypto::CertificateRequest req;
  req.common_name = "velid self-signed";
  add_names(req, names.empty() ? std::vector<std::string>{"localhost"} : names);
  req.not_before = sys_days(year(1975) / January / 1);
  req.not_after = sys_days(year(2262) / January / 1);
  return sign(req, binding);
}

Result<platform::http::TlsConfig> tls_server_config(const TlsMaterial& material) {
  platform::http::TlsConfig config;
  if (const auto* pem = std::get_if<PemMaterial>(&material)) {
    config.certificate_pem = pem->cert_chain_pem;
    config.private_key_pem = pem->private_key_pem;
  } else {
    const auto& ss = std::get<SelfSignedMaterial>(material);
    std::optional<NodeBinding> binding;
    if (ss.node_id) binding = NodeIdBinding{*ss.node_id};
    auto m = generate_self_signed(binding, ss.names);
    if (!m) return std::unexpected(m.error());
    config.certificate_pem = std::move(m->cert_pem);
    config.private_key_pem = std::move(m->key_pem);
  }
  config.alpn = {"h2", "http/1.1"};
  return config;
}

}  // namespace velid_transport_web::tls
