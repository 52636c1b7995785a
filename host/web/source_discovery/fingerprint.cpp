#include "host/web/source_discovery/fingerprint.h"

#include <optional>

#include "platform/crypto/hash.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/random.h"

namespace tavric_host::source_discovery {
namespace {

constexpr std::string_view kFingerprintLine = "a=fingerprint:sha-256 ";
constexpr std::size_t kFingerprintDigits = 64;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

Result<std::string> browser_fingerprint(std::string_view sdp) {
  std::optional<std::string_view> first;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kFingerprintLine)) continue;
    const auto value = line.substr(kFingerprintLine.size());
    if (!first) {
      first = value;
    } else if (value != *first) {
      return fail("ambiguous fingerprint");
    }
  }
  if (!first) return fail("missing browser fingerprint");
  std::string out;
  out.reserve(kFingerprintDigits);
  for (char c : *first) {
    if (c == ':') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!lower_hex(c) || out.size() == kFingerprintDigits) return fail("invalid fingerprint");
    out.push_back(c);
  }
  if (out.size() != kFingerprintDigits) return fail("invalid fingerprint");
  return out;
}

Result<std::string> certificate_fingerprint(platform::crypto::ByteView der) {
  auto digest = platform::crypto::sha256(der);
  if (!digest) return fail(digest.error().message);
  return platform::crypto::hex_encode(*digest);
}

Result<std::string> new_nonce() {
  auto bytes = platform::crypto::random_bytes(32);
  if (!bytes) return fail(bytes.error().message);
  return platform::crypto::hex_encode(*bytes);
}

std::string discovery_challenge(std::string_view node_id, std::string_view fingerprint, std::string_view nonce) {
  std::string out;
  out.reserve(kChallengePrefix.size() + node_id.size() + fingerprint.size() + nonce.size() + 2);
  out.append(kChallengePrefix).append(node_id).append(".").append(fingerprint).append(".").append(nonce);
  return out;
}

}  // namespace tavric_host::source_discovery
