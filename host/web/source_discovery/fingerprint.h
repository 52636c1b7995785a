// What binds a discovery peer's identity token to its connection: the
// browser's certificate fingerprint as its offer states it, a fresh nonce,
// and the challenge the browser's identity provider signs as the token's
// nonce: "tavric-sources-v1." node id "." fingerprint "." nonce.
//
//   auto fp = browser_fingerprint(offer);          // 64 lower-case hex digits
//   auto nonce = new_nonce();                       // 32 random bytes, in hex
//   auto challenge = discovery_challenge(node_id, *fp, *nonce);
#pragma once

#include <string>
#include <string_view>

#include "host/web/source_discovery/error.h"
#include "platform/crypto/bytes.h"

namespace tavric_host::source_discovery {

inline constexpr std::string_view kChallengePrefix = "tavric-sources-v1.";

// The value of the first "a=fingerprint:sha-256 " line (that spelling
// exactly: other hash functions are ignored), colons removed and lower-cased.
// Every later such line must carry the same value byte for byte. Errors:
// "missing browser fingerprint", "ambiguous fingerprint", "invalid fingerprint".
Result<std::string> browser_fingerprint(std::string_view sdp);

// SHA-256 of a DER certificate, as browser_fingerprint normalises it.
Result<std::string> certificate_fingerprint(platform::crypto::ByteView der);

// 32 bytes of the operating system's randomness as 64 lower-case hex digits.
Result<std::string> new_nonce();

std::string discovery_challenge(std::string_view node_id, std::string_view fingerprint, std::string_view nonce);

}  // namespace tavric_host::source_discovery
