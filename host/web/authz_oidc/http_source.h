// Where the verifier gets an issuer's signing keys, and the bounded JSON
// download it and the host-policy refresh use.
//
//   HttpJwksSource source({.ca_file = test_ca});          // system roots when none
//   auto keys = co_await source.fetch("https://issuer.example");
//   // discovery, then jwks_uri; the whole fetch within 4 s
//
// Downloads follow no redirect (a 3xx fails with "endpoint returned 302
// Found"), read at most 65,536 bytes ("JSON exceeds 65536 bytes" beyond) and
// accept one JSON document followed only by white space.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/rsa.h"
#include "platform/runtime/task.h"

namespace tavric_host::authz_oidc {

// An error with the steps it failed under, outermost first:
// {"fetch OpenID Connect discovery", "endpoint returned 302 Found"}.
struct FetchError {
  std::vector<std::string> chain;
  const std::string& outermost() const { return chain.front(); }
  std::string full() const;  // "outer: inner: ..."
  FetchError context(std::string outer) &&;
};

// One key of a JSON Web Key Set, with its RSA key when it is a usable one.
struct Jwk {
  std::string kid;  // empty when the key has none
  std::string kty;
  std::string alg;
  std::string use;
  std::optional<platform::crypto::RsaPublicKey> rsa;
};
using KeySet = std::vector<Jwk>;

// A JSON Web Key Set ("keys" required; keys of other types kept without an RSA key).
std::expected<KeySet, std::string> parse_jwks(std::string_view json);

class JwksSource {
 public:
  virtual ~JwksSource() = default;
  virtual platform::runtime::Task<std::expected<KeySet, FetchError>> fetch(std::string issuer) = 0;
};

struct HttpOptions {
  std::optional<std::string> ca_file;  // PEM roots to trust; none: the system's
  std::chrono::milliseconds bound{4000};
};

inline constexpr std::size_t kMaxJsonBytes = 65'536;

// A JSON document and the status it came with.
struct JsonReply {
  std::uint16_t status = 0;
  std::string body;
};

class HttpJwksSource final : public JwksSource {
 public:
  explicit HttpJwksSource(HttpOptions options = {}) : options_(std::move(options)) {}

  platform::runtime::Task<std::expected<KeySet, FetchError>> fetch(std::string issuer) override;
  // One bounded GET of a JSON document; the body text.
  platform::runtime::Task<std::expected<std::string, FetchError>> get_json(std::string url);
  // The same download with the status it came with, whatever that status is:
  // for a document that counts for its content alone (the edge's bootstrap).
  platform::runtime::Task<std::expected<JsonReply, FetchError>> get_json_any_status(std::string url);

 private:
  HttpOptions options_;
};

}  // namespace tavric_host::authz_oidc
