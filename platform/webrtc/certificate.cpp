/*
 * Produces a self-signed DTLS certificate together with its fingerprint, and reads a fingerprint
 * back from session description text. Generation hashes the DER bytes it stores. Parsing
 * normalises the peer's text to that same form, so the two compare with plain string equality.
 */
#include "platform/webrtc/certificate.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "platform/crypto/hash.h"
#include "platform/crypto/x509.h"

namespace platform::webrtc {

Fingerprint fingerprint_of_der(ByteView der) {
  auto digest = platform::crypto::sha256(der);
  std::string value;
  // Without a digest the value stays empty, which equals nothing parse_sdp returns.
  if (digest) {
    // 32 bytes give 64 hex digits and 31 colons: 95 characters.
    value.reserve(95);
    for (std::uint8_t b : *digest) {
      if (!value.empty()) value += ':';
      value += fmt::format("{:02X}", b);
    }
  }
  return Fingerprint{"sha-256", std::move(value)};
}

Result<Fingerprint> Fingerprint::parse_sdp(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) {
    return fail(ErrorCode::invalid_input, "The fingerprint has no algorithm and value separated by a space.");
  }
  std::string algorithm(text.substr(0, space));
  // The unsigned char cast matters: tolower is undefined for negative char values.
  for (char& c : algorithm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (algorithm != "sha-256") {
    return fail(ErrorCode::invalid_input, fmt::format("The fingerprint algorithm \"{}\" is not supported.", algorithm));
  }
  // Only the first space separates, so a second space or a trailing CR counts towards the length
  // and is refused.
  std::string_view v = text.substr(space + 1);
  if (v.size() != 95) return fail(ErrorCode::invalid_input, "The sha-256 fingerprint does not have 32 hex pairs.");
  std::string value(v);
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // Colons sit at 2, 5, ... 92; the last index, 94, gives remainder 1 and must be a hex digit.
    bool ok = i % 3 == 2 ? c == ':' : std::isxdigit(c) != 0;
    if (!ok) return fail(ErrorCode::invalid_input, "The sha-256 fingerprint is not hex pairs joined by ':'.");
    value[i] = static_cast<char>(std::toupper(c));
  }
  return Fingerprint{std::move(algorithm), std::move(value)};
}

Result<std::shared_ptr<const DtlsCertificate>> DtlsCertificate::generate() {
  using namespace std::chrono_literals;
  auto now = std::chrono::system_clock::now();
  // Valid from a day ago, so a peer whose clock runs behind still accepts it, until 30 days ahead.
  platform::crypto::CertificateRequest request{
      .common_name = "WebRTC",
      .dns_names = {},
      .ip_addresses = {},
      .uris = {},
      .not_before = now - 24h,
      .not_after = now + 24h * 30,
  };
  auto generated = platform::crypto::generate_self_signed_certificate(request);
  if (!generated) {
    return fail(ErrorCode::backend_failure,
                "The DTLS certificate could not be generated: " + generated.error().message);
  }
  auto cert = std::make_shared<DtlsCertificate>();
  cert->certificate_pem_ = std::move(generated->certificate_pem);
  cert->private_key_pem_ = std::move(generated->private_key_pem);
  cert->certificate_der_ = std::move(generated->certificate_der);
  // Hash the stored member: generated->certificate_der has already been moved from.
  cert->fingerprint_ = fingerprint_of_der(cert->certificate_der_);
  return std::shared_ptr<const DtlsCertificate>(std::move(cert));
}

}  // namespace platform::webrtc
