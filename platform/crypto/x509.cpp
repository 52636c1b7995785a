/*
 * Creates self-signed P-256 server certificates and reads PEM certificates back into plain values.
 * Generation checks the request, fills an X509 object, signs it last, and then derives the DER,
 * its SHA-256 and the PEM from a single encoding. Parsing goes the other way and also extracts the
 * public key in its DER form, which certificate_matches_key compares with that of a private key.
 * Errors travel up as Result values, and owning handles free the OpenSSL objects on early returns.
 */
#include "platform/crypto/x509.h"

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <algorithm>
#include <ctime>

#include "platform/crypto/internal/openssl.h"
#include "platform/crypto/pem.h"
#include "platform/crypto/random.h"

namespace platform::crypto {
namespace {

using internal::openssl_error;

// Space is excluded, as are DEL and bytes from 0x80 up, whether char is signed or not. An empty
// text passes, so the URI check tests for that itself.
bool is_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Letters, digits, '-', '.', and a leading "*." wildcard label.
bool is_dns_name(std::string_view name) {
  // The limit applies to the whole name, a leading "*." included. "*." alone is empty after the
  // prefix is removed and fails, and so does a '*' anywhere else.
  if (name.empty() || name.size() > 253) return false;
  if (name.starts_with("*.")) name.remove_prefix(2);
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Ownership moves in two steps: str belongs to name after set0_value, and name belongs to the list
// after a successful push. Each failure path therefore frees only what hasn't been handed on. The
// free functions accept null, which covers a failed allocation of either object.
Result<void> add_name(GENERAL_NAMES* names, int type, ByteView value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* str = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (name == nullptr || str == nullptr || ASN1_STRING_set(str, value.data(), static_cast<int>(value.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(str);
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "A subjectAltName entry could not be built"));
  }
  GENERAL_NAME_set0_value(name, type, str);
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "A subjectAltName entry could not be added"));
  }
  return {};
}

Result<internal::GeneralNamesPtr> build_alt_names(const CertificateRequest& request) {
  internal::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names)
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The subjectAltName could not be built"));
  for (const auto& dns : request.dns_names) {
    if (!is_dns_name(dns)) {
      return fail(ErrorCode::invalid_input, "A certificate DNS name holds characters a host name cannot have.");
    }
    if (auto r = add_name(names.get(), GEN_DNS, as_bytes(dns)); !r) return std::unexpected(r.error());
  }
  for (const auto& ip : request.ip_addresses) {
    std::uint8_t addr[16];
    std::size_t len = 0;
    if (inet_pton(AF_INET, ip.c_str(), addr) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), addr) == 1) {
      len = 16;
    } else {
      return fail(ErrorCode::invalid_input, "A certificate IP address is not an IPv4 or IPv6 address.");
    }
    if (auto r = add_name(names.get(), GEN_IPADD, ByteView(addr, len)); !r) return std::unexpected(r.error());
  }
  for (const auto& uri : request.uris) {
    if (uri.empty() || !is_printable_ascii(uri)) {
      return fail(ErrorCode::invalid_input, "A certificate URI must be non-empty printable ASCII.");
    }
    if (auto r = add_name(names.get(), GEN_URI, as_bytes(uri)); !r) return std::unexpected(r.error());
  }
  return names;
}

Result<void> add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  // X509_add_ext stores a copy, so ext is freed on success and failure alike; -1 appends it at the
  // end.
  const bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ok)
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "A certificate extension could not be added"));
  return {};
}

Result<void> set_serial(X509* cert) {
  // Fixing two bits of the first byte leaves 126 random ones. A first byte of 0x80 becomes 0x01
  // and 0xfe becomes 0x7f, so the serial is always 16 bytes long and needs no sign byte in DER.
  auto serial = random_array<16>();
  if (!serial) return std::unexpected(serial.error());
  (*serial)[0] &= 0x7f;  // positive
  (*serial)[0] |= 0x01;  // and never zero
  internal::BignumPtr bn(BN_bin2bn(serial->data(), static_cast<int>(serial->size()), nullptr));
  // Writes into the serial object that the certificate already owns, so there is nothing to attach
  // or free.
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The certificate serial could not be set"));
  }
  return {};
}

Result<std::chrono::system_clock::time_point> time_of(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return std::unexpected(openssl_error(ErrorCode::invalid_encoding, "The certificate validity could not be read"));
  }
  // The fields are in UTC, so timegm is needed; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Result<Bytes> der_of(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0)
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The certificate could not be encoded"));
  // Takes charge of the buffer i2d_X509 allocated before the copy below, which can throw.
  internal::OpensslBytesPtr owner(der);
  return Bytes(der, der + len);
}

}  // namespace

Result<GeneratedCertificate> generate_self_signed_certificate(const EcdsaP256PrivateKey& key,
                                                              const CertificateRequest& request) {
  if (request.common_name.empty()) return fail(ErrorCode::invalid_input, "The certificate needs a common name.");
  if (request.not_after <= request.not_before) {
    return fail(ErrorCode::invalid_input, "The certificate validity must end after it starts.");
  }
  // Built before the certificate, so a bad name is reported before any serial or signature is
  // made.
  auto alt_names = build_alt_names(request);
  if (!alt_names) return std::unexpected(alt_names.error());

  internal::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The certificate could not be created"));
  }
  if (auto r = set_serial(cert.get()); !r) return std::unexpected(r.error());

  X509_NAME* name = X509_get_subject_name(cert.get());
  // OpenSSL checks the name itself and refuses invalid UTF-8, hence invalid_input. Using the same
  // name as issuer is what makes the certificate self-issued.
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(request.common_name.data()),
                                 static_cast<int>(request.common_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return std::unexpected(openssl_error(ErrorCode::invalid_input, "The certificate common name could not be set"));
  }

  // ASN1_TIME_set picks UTCTime or GeneralizedTime by year, as RFC 5280 asks.
  const std::time_t from = std::chrono::system_clock::to_time_t(request.not_before);
  const std::time_t to = std::chrono::system_clock::to_time_t(request.not_after);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), to) == nullptr) {
    return std::unexpected(openssl_error(ErrorCode::invalid_input, "The certificate validity could not be set"));
  }
  // Must come before the extensions: the subject key identifier "hash" is computed from the public
  // key already in the certificate.
  if (X509_set_pubkey(cert.get(), key.native()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The certificate key could not be set"));
  }

  // Without names the extension is left out, because a subjectAltName must hold at least one
  // entry.
  if (sk_GENERAL_NAME_num(alt_names->get()) > 0 &&
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt_names->get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The subjectAltName could not be added"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The result is a leaf for TLS servers: it can't issue other certificates, and its key may only
  // make signatures.
  for (const auto& [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"}, std::pair{NID_key_usage, "critical,digitalSignature"},
        std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto r = add_extension(cert.get(), &ctx, nid, value); !r) return std::unexpected(r.error());
  }

  // The signature covers all fields above, so nothing in cert may change after this. X509_sign
  // returns the signature length, so success is any positive number, not 1.
  if (X509_sign(cert.get(), key.native(), EVP_sha256()) <= 0) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The certificate could not be signed"));
  }

  GeneratedCertificate out;
  auto der = der_of(cert.get());
  if (!der) return std::unexpected(der.error());
  out.certificate_der = std::move(*der);
  // Hashes the stored copy, since der was moved from on the line above.
  auto digest = sha256(out.certificate_der);
  if (!digest) return std::unexpected(digest.error());
  out.certificate_der_sha256 = *digest;
  out.certificate_pem = pem_encode("CERTIFICATE", out.certificate_der);
  auto key_pem = key.to_pkcs8_pem();
  if (!key_pem) return std::unexpected(key_pem.error());
  out.private_key_pem = std::move(*key_pem);
  return out;
}

// The fresh key object ends with this call, so private_key_pem in the result is how the caller
// keeps it.
Result<GeneratedCertificate> generate_self_signed_certificate(const CertificateRequest& request) {
  auto key = EcdsaP256PrivateKey::generate();
  if (!key) return std::unexpected(key.error());
  return generate_self_signed_certificate(*key, request);
}

Result<ParsedCertificate> parse_pem_certificate(std::string_view pem) {
  auto der = pem_decode(pem, "CERTIFICATE");
  if (!der) return std::unexpected(der.error());

  const unsigned char* p = der->data();
  internal::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // d2i_X509 moves p past what it read. If p stops short of the end, extra bytes follow the
  // certificate and the input is refused.
  if (!cert || p != der->data() + der->size()) {
    return std::unexpected(openssl_error(ErrorCode::invalid_encoding, "The certificate is not valid DER X.509"));
  }

  ParsedCertificate out;
  // The digest has to be taken before der is moved into out.
  auto digest = sha256(*der);
  if (!digest) return std::unexpected(digest.error());
  out.der_sha256 = *digest;
  out.der = std::move(*der);

  unsigned char* spki = nullptr;
  // This is the whole SubjectPublicKeyInfo, algorithm identifier included, not just the key bits.
  const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (spki_len <= 0) {
    return std::unexpected(openssl_error(ErrorCode::invalid_encoding, "The certificate public key could not be read"));
  }
  internal::OpensslBytesPtr spki_owner(spki);
  out.spki_der.assign(spki, spki + spki_len);

  // The dates are returned as they stand and not compared with the clock, so an expired
  // certificate still parses.
  auto from = time_of(X509_get0_notBefore(cert.get()));
  auto to = time_of(X509_get0_notAfter(cert.get()));
  if (!from) return std::unexpected(from.error());
  if (!to) return std::unexpected(to.error());
  out.not_before = *from;
  out.not_after = *to;
  return out;
}

// Compares public halves byte by byte; if the key's own encoding fails, the answer is false rather
// than an error.
bool certificate_matches_key(const ParsedCertificate& certificate, const EcdsaP256PrivateKey& key) {
  auto spki = key.public_key().spki_der();
  return spki && *spki == certificate.spki_der;
}

}  // namespace platform::crypto
