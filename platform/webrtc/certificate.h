// The DTLS identity of one endpoint: a self-signed ECDSA P-256 certificate,
// its private key and the SHA-256 fingerprint a session description carries
// ("a=fingerprint:sha-256 AB:CD:..."), which the peer checks the handshake's
// certificate against.
//
//   auto cert = DtlsCertificate::generate();          // Result<shared_ptr<const ...>>
//   sdp += "a=fingerprint:" + (*cert)->fingerprint().to_sdp() + "\r\n";
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc {

using platform::crypto::Bytes;
using platform::crypto::ByteView;

// A certificate fingerprint. Only sha-256 is produced and accepted: it is what
// every browser sends and the weaker hashes are not worth the attack surface.
struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // upper-case hex pairs joined by ':' (95 characters)

  std::string to_sdp() const { return algorithm + " " + value; }
  // Reads "sha-256 ab:cd:..." (either case); other algorithms are refused.
  static Result<Fingerprint> parse_sdp(std::string_view text);
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// The sha-256 fingerprint of a DER certificate.
Fingerprint fingerprint_of_der(ByteView der);

class DtlsCertificate {
 public:
  static Result<std::shared_ptr<const DtlsCertificate>> generate();

  const std::string& certificate_pem() const noexcept { return certificate_pem_; }
  const std::string& private_key_pem() const noexcept { return private_key_pem_; }
  const Bytes& certificate_der() const noexcept { return certificate_der_; }
  const Fingerprint& fingerprint() const noexcept { return fingerprint_; }

 private:
  std::string certificate_pem_;
  std::string private_key_pem_;
  Bytes certificate_der_;
  Fingerprint fingerprint_;
};

}  // namespace platform::webrtc
