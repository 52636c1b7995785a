// The OpenID Connect verifier of remote sign-ins: the edge's host policy
// (which providers, which client ids), each provider's signing keys kept
// fresh for an hour with a bounded, rate-limited refresh, and the checks that
// turn an ID token into `VerifiedClaims`.
//
//   auto [verifier, policy] = *OidcVerifier::from_edge();
//   spawn(policy->run(node_id, bootstrap));             // the host-policy refresh loop
//   auto claims = co_await verifier->verify("velid", id_token, wall_now);
//
// Refresh rules per provider: one fetch at a time (callers that waited reuse
// it); a failed fetch holds off the next for 5 s; a token whose key is not in
// the set forces at most one fetch a minute. No request is sent while the
// keys are fresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"

#include "host/web/authz_oidc/http_source.h"
#include "host/web/authz_oidc/id_token.h"
#include "host/web/authz_oidc/provider.h"

namespace tavric_host::authz_oidc {

class MonoClock {
 public:
  virtual ~MonoClock() = default;
  virtual std::uint64_t now_ms() = 0;
};
// Milliseconds since the clock was made.
class SystemMono final : public MonoClock {
 public:
  std::uint64_t now_ms() override;

 private:
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::uint64_t now_unix() = 0;
  virtual std::uint64_t now_unix_ms() = 0;
};
// Before 1970 reads as the largest value; milliseconds saturate.
class SystemWall final : public WallClock {
 public:
  std::uint64_t now_unix() override;
  std::uint64_t now_unix_ms() override;
};

inline constexpr std::uint64_t kKeysFreshMs = 3'600'000;
inline constexpr std::uint64_t kForcedFetchGapMs = 60'000;
inline constexpr std::uint64_t kFailedFetchHoldMs = 5'000;

// The edge's host policy as the verifier reads it and the refresh loop writes it.
class EdgePolicy {
 public:
  // `on_ready` hears after every pass whether a non-empty policy is held
  // (the composition points it at the local controls' `edge_policy_ready`).
  explicit EdgePolicy(std::shared_ptr<HttpJwksSource> http, Issuers issuers, std::function<void(bool)> on_ready = {})
      : http_(std::move(http)), issuers_(std::move(issuers)), on_ready_(std::move(on_ready)) {}

  // Downloads, validates and holds the policy every 300 s, or drops it and
  // tries again after 30 s; never returns. `bootstrap_url` answers the edge
  // bootstrap URL, none when there is none yet.
  platform::runtime::Task<void> run(std::string node_id, std::function<std::optional<std::string>()> bootstrap_url);
  // One pass of the loop: the seconds until the next one.
  platform::runtime::Task<std::chrono::seconds> refresh_once(const std::string& node_id,
                                                             const std::optional<std::string>& bootstrap_url);

  std::optional<std::vector<ProviderPolicy>> policies() const;
  void set_policies(std::optional<std::vector<ProviderPolicy>> policies);
  const Issuers& issuers() const { return issuers_; }

 private:
  std::shared_ptr<HttpJwksSource> http_;
  Issuers issuers_;
  std::function<void(bool)> on_ready_;
  mutable std::shared_mutex mutex_;
  std::optional<std::vector<ProviderPolicy>> policies_;
};

struct ProviderState {
  std::optional<std::uint64_t> last_success_ms;
  std::optional<std::uint64_t> last_forced_ms;
  std::optional<std::uint64_t> last_attempt_ms;
  std::shared_ptr<const KeySet> keys;
  std::uint64_t generation = 0;
  bool last_ok = false;
};

struct OidcOptions {
  std::shared_ptr<EdgePolicy> edge;
  std::shared_ptr<JwksSource> jwks;
  std::shared_ptr<MonoClock> mono = std::make_shared<SystemMono>();
  // The owner's passkey window in minutes (the access preferences); 5 when not given.
  std::function<std::uint64_t()> passkey_minutes;
};

class OidcVerifier {
 public:
  explicit OidcVerifier(OidcOptions options);

  // The verifier with the product's issuers over one HTTP client, and the
  // policy handle its refresh loop runs on.
  static std::pair<std::shared_ptr<OidcVerifier>, std::shared_ptr<EdgePolicy>> from_edge(HttpOptions http = {});

  platform::runtime::Task<std::expected<VerifiedClaims, OidcError>> verify(std::string provider, std::string token,
                                                                           std::uint64_t now_unix);
  std::expected<void, OidcError> require_current_provider(std::string_view provider) const;
  std::expected<ProviderPolicy, OidcError> policy_for(Provider provider) const;
  bool passkey_requirement_met(std::string_view provider, std::string_view issuer,
                               std::optional<std::uint64_t> passkey_at_unix, std::uint64_t now_unix) const;

  ProviderState snapshot(Provider provider) const;

 private:
  struct Keys {
    std::shared_ptr<const KeySet> keys;
    std::uint64_t generation = 0;
  };
  std::expected<Keys, OidcError> outcome(const ProviderState& state, std::uint64_t now_ms) const;
  platform::runtime::Task<std::expected<Keys, OidcError>> ensure_fresh(Provider provider);
  platform::runtime::Task<std::expected<Keys, OidcError>> do_refresh(Provider provider, std::uint64_t seen,
                                                                     bool forced);
  std::uint64_t record_attempt(Provider provider, std::uint64_t now_ms, bool forced,
                               std::shared_ptr<const KeySet> keys);

  std::shared_ptr<EdgePolicy> edge_;
  std::shared_ptr<JwksSource> jwks_;
  std::shared_ptr<MonoClock> mono_;
  std::function<std::uint64_t()> passkey_minutes_;
  std::map<Provider, std::unique_ptr<platform::runtime::Mutex<>>> gates_;
  mutable std::mutex state_mutex_;
  std::map<Provider, ProviderState> state_;
};

}  // namespace tavric_host::authz_oidc
