// Self-signed X.509 certificates for the host's TLS and WebTransport
// listeners (ECDSA P-256, SHA-256), and a strict reader for a stored leaf
// certificate that yields its DER and the DER's SHA-256 (the pinned hash).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/crypto/ecdsa_p256.h"
#include "platform/crypto/error.h"
#include "platform/crypto/hash.h"

namespace platform::crypto {

struct CertificateRequest {
  std::string common_name;                // the subject is exactly this one CN; must not be empty
  std::vector<std::string> dns_names;     // subjectAltName entries, in this order first ...
  std::vector<std::string> ip_addresses;  // ... then IPv4/IPv6 addresses in text form ...
  std::vector<std::string> uris;          // ... then URIs (ASCII only)
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;  // must be after not_before
};

struct GeneratedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;  // unencrypted PKCS#8; store it owner-only
  Bytes certificate_der;
  Sha256Digest certificate_der_sha256;
};

// Self-signs a certificate for `key`. The certificate is X.509 v3 with a
// random positive 128-bit serial, the subjectAltName above, basicConstraints
// CA:FALSE, keyUsage digitalSignature and extendedKeyUsage serverAuth. The
// caller can read key.public_key().spki_der() before calling, for example to
// sign it into one of the URIs.
Result<GeneratedCertificate> generate_self_signed_certificate(const EcdsaP256PrivateKey& key,
                                                              const CertificateRequest& request);
// The same with a freshly generated key.
Result<GeneratedCertificate> generate_self_signed_certificate(const CertificateRequest& request);

struct ParsedCertificate {
  Bytes der;
  Sha256Digest der_sha256;
  Bytes spki_der;  // SubjectPublicKeyInfo, for matching against a key
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// Reads a PEM file holding exactly one certificate (see pem.h for the strict
// form); the DER inside must parse completely as an X.509 certificate.
Result<ParsedCertificate> parse_pem_certificate(std::string_view pem);

// Whether the certificate was issued for `key`: a certificate and key pair
// written at different times must not be used together.
bool certificate_matches_key(const ParsedCertificate& certificate, const EcdsaP256PrivateKey& key);

}  // namespace platform::crypto
