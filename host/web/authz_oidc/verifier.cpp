/*
 * Checks sign-in tokens against a host policy that is refreshed in the background and signing keys
 * that are fetched on demand. EdgePolicy::run keeps replacing the policy list, and
 * OidcVerifier::verify copies the entry it needs, so a refresh during a check does not change that
 * check. Key state per provider sits behind state_mutex_, held for short reads and writes, while a
 * separate gate per provider is held across a download so that one runs at a time. A generation
 * number, raised on every attempt, tells a waiter that someone else has already tried.
 */
#include "host/web/authz_oidc/verifier.h"

#include <limits>

#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::authz_oidc {
namespace {

namespace rt = platform::runtime;
using Kind = OidcErrorKind;

constexpr const char* kTarget = "tavric_host::authz_oidc";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDefaultPasskeyMinutes = 5;
constexpr std::chrono::seconds kPolicyRefresh{300};
constexpr std::chrono::seconds kPolicyRetry{30};

// Adds without wrapping: a sum beyond the maximum becomes the maximum. A wrapped deadline would
// look long past and end a hold or a freshness period at once.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

// Uses the steady clock, so setting the system time neither ages the keys nor shortens a hold.
std::uint64_t SystemMono::now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin_).count());
}

std::uint64_t SystemWall::now_unix() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives the largest value instead of a huge wrapped one by chance. A
  // caller that passes it on to the token check gets Expired, since no expiry can be later.
  if (since.count() < 0) return kMax;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t SystemWall::now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return kMax;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Returns a copy made under the lock, so the caller can go on using it while a refresh replaces
// the list.
std::optional<std::vector<ProviderPolicy>> EdgePolicy::policies() const {
  std::shared_lock lock(mutex_);
  return policies_;
}

void EdgePolicy::set_policies(std::optional<std::vector<ProviderPolicy>> policies) {
  std::unique_lock lock(mutex_);
  policies_ = std::move(policies);
}

// Makes one attempt and returns the wait before the next: 300 seconds after success, 30 after
// failure. `accepted` starts as the error for a missing URL, and the branches below overwrite it.
rt::Task<std::chrono::seconds> EdgePolicy::refresh_once(const std::string& node_id,
                                                        const std::optional<std::string>& bootstrap_url) {
  std::expected<std::vector<ProviderPolicy>, std::string> accepted =
      std::unexpected(std::string("no edge bootstrap URL"));
  if (bootstrap_url) {
    auto url = host_policy_url(*bootstrap_url, node_id);
    if (!url) {
      accepted = std::unexpected(std::move(url.error()));
    } else {
      auto body = co_await http_->get_json(*url);
      if (!body) {
        accepted = std::unexpected("download host policy: " + body.error().full());
      } else if (auto record = parse_host_policy(*body); !record) {
        accepted = std::unexpected(std::move(record.error()));
      } else {
        accepted = provider_policies(*record, issuers_);
      }
    }
  }
  if (accepted) {
    // Both values are read before the list is moved away. An accepted but empty policy reports not
    // ready, yet it is still held, so sign-in then fails with UnknownProvider rather than
    // PolicyUnavailable.
    const bool ready = !accepted->empty();
    const std::size_t issuers = accepted->size();
    set_policies(std::move(*accepted));
    if (on_ready_) on_ready_(ready);
    TAVRIC_DEBUG(kTarget, "Edge host policy accepted", {"issuers", issuers});
    co_return kPolicyRefresh;
  }
  // A failure drops the earlier policy at once instead of keeping the last good one. From here on
  // policy_for answers PolicyUnavailable until a refresh succeeds.
  set_policies(std::nullopt);
  if (on_ready_) on_ready_(false);
  TAVRIC_WARN(kTarget, "Edge host policy unavailable; new remote sign-in is disabled", {"error", accepted.error()});
  co_return kPolicyRetry;
}

// Loops without end, so it stops only with the task that runs it. The URL is asked for on each
// round, which lets one that becomes known later be picked up within a retry period.
rt::Task<void> EdgePolicy::run(std::string node_id, std::function<std::optional<std::string>()> bootstrap_url) {
  for (;;) {
    const std::optional<std::string> bootstrap = bootstrap_url ? bootstrap_url() : std::nullopt;
    const std::chrono::seconds next = co_await refresh_once(node_id, bootstrap);
    co_await rt::sleep(next);
  }
}

OidcVerifier::OidcVerifier(OidcOptions options)
    : edge_(std::move(options.edge)),
      jwks_(std::move(options.jwks)),
      mono_(std::move(options.mono)),
      passkey_minutes_(std::move(options.passkey_minutes)) {
  // Both gates are made here and the map is not changed afterwards, so do_refresh can look one up
  // without a lock and at() finds it for either provider.
  gates_.emplace(Provider::Google, std::make_unique<rt::Mutex<>>());
  gates_.emplace(Provider::Velid, std::make_unique<rt::Mutex<>>());
}

// Policy downloads and key fetches share one HTTP source, and the verifier shares the returned
// EdgePolicy. Sign-in stays unavailable until the caller runs its refresh. No passkey setting is
// given, so the default of 5 minutes applies.
std::pair<std::shared_ptr<OidcVerifier>, std::shared_ptr<EdgePolicy>> OidcVerifier::from_edge(HttpOptions http) {
  auto source = std::make_shared<HttpJwksSource>(std::move(http));
  auto edge = std::make_shared<EdgePolicy>(source, built_in_issuers());
  auto verifier = std::make_shared<OidcVerifier>(OidcOptions{edge, source, std::make_shared<SystemMono>(), {}});
  return {std::move(verifier), std::move(edge)};
}

// No policy held and a policy that does not name this provider are told apart: PolicyUnavailable
// for the first, UnknownProvider for the second.
std::expected<ProviderPolicy, OidcError> OidcVerifier::policy_for(Provider provider) const {
  auto held = edge_->policies();
  if (!held) return std::unexpected(OidcError{Kind::PolicyUnavailable, {}});
  for (const auto& policy : *held) {
    if (policy.provider == provider) return policy;
  }
  return std::unexpected(OidcError{Kind::UnknownProvider, {}});
}

std::expected<void, OidcError> OidcVerifier::require_current_provider(std::string_view provider) const {
  auto named = provider_named(provider);
  if (!named) return std::unexpected(OidcError{Kind::UnknownProvider, {}});
  auto policy = policy_for(*named);
  if (!policy) return std::unexpected(policy.error());
  return {};
}

ProviderState OidcVerifier::snapshot(Provider provider) const {
  std::lock_guard lock(state_mutex_);
  auto it = state_.find(provider);
  return it == state_.end() ? ProviderState{} : it->second;
}

// Judges by the age of the last success, not by the last attempt, so keys still within
// kKeysFreshMs are served even after a failed refresh.
std::expected<OidcVerifier::Keys, OidcError> OidcVerifier::outcome(const ProviderState& state,
                                                                   std::uint64_t now_ms) const {
  if (state.keys && state.last_success_ms && now_ms < plus(*state.last_success_ms, kKeysFreshMs)) {
    return Keys{state.keys, state.generation};
  }
  return std::unexpected(OidcError{Kind::JwksFetch, "no fresh JWKS available (refresh failed / backing off)"});
}

// A failure also raises the generation, so callers waiting at the gate take over its result
// instead of repeating the download. Earlier keys and their success time stay as they were.
std::uint64_t OidcVerifier::record_attempt(Provider provider, std::uint64_t now_ms, bool forced,
                                           std::shared_ptr<const KeySet> keys) {
  std::lock_guard lock(state_mutex_);
  ProviderState& state = state_[provider];
  state.generation += 1;
  state.last_attempt_ms = now_ms;
  if (forced) state.last_forced_ms = now_ms;
  if (keys) {
    state.keys = std::move(keys);
    state.last_success_ms = now_ms;
    state.last_ok = true;
  } else {
    state.last_ok = false;
  }
  return state.generation;
}

rt::Task<std::expected<OidcVerifier::Keys, OidcError>> OidcVerifier::do_refresh(Provider provider, std::uint64_t seen,
                                                                                bool forced) {
  // The gate is held until this coroutine ends, download included. Time and state are read after
  // it is won, because both may have changed during the wait.
  auto gate = co_await gates_.at(provider)->lock();
  const std::uint64_t now = mono_->now_ms();
  const ProviderState s = snapshot(provider);
  // Someone finished an attempt after the caller took its snapshot. If the caller saw generation 3
  // and the state now says 4, that result is used and nothing is fetched.
  if (s.generation > seen) co_return outcome(s, now);
  // Limits downloads caused by tokens that name unknown key ids: within the gap a forced call gets
  // the keys already held.
  if (forced && s.last_forced_ms && now < plus(*s.last_forced_ms, kForcedFetchGapMs)) co_return outcome(s, now);
  // After a failure both kinds of refresh wait out the hold, so a failing issuer is not asked
  // again for every sign-in.
  if (!s.last_ok && s.last_attempt_ms && now < plus(*s.last_attempt_ms, kFailedFetchHoldMs)) {
    co_return outcome(s, now);
  }
  auto fetched = co_await jwks_->fetch(edge_->issuers().of(provider));
  // Read again because the download takes time; freshness and holds count from its end.
  const std::uint64_t after = mono_->now_ms();
  if (!fetched) {
    record_attempt(provider, after, forced, nullptr);
    // Passes on the outermost step alone; the inner causes in the chain are left out of the error.
    co_return std::unexpected(OidcError{Kind::JwksFetch, fetched.error().outermost()});
  }
  auto keys = std::make_shared<const KeySet>(std::move(*fetched));
  const std::uint64_t generation = record_attempt(provider, after, forced, keys);
  co_return Keys{std::move(keys), generation};
}

// The generation comes from the same snapshot that was judged stale, so do_refresh can notice a
// refresh that happened in between.
rt::Task<std::expected<OidcVerifier::Keys, OidcError>> OidcVerifier::ensure_fresh(Provider provider) {
  const ProviderState s = snapshot(provider);
  auto fresh = outcome(s, mono_->now_ms());
  if (fresh) co_return fresh;
  co_return co_await do_refresh(provider, s.generation, false);
}

rt::Task<std::expected<VerifiedClaims, OidcError>> OidcVerifier::verify(std::string provider_name, std::string token,
                                                                        std::uint64_t now_unix) {
  auto provider = provider_named(provider_name);
  if (!provider) co_return std::unexpected(OidcError{Kind::UnknownProvider, {}});
  auto policy = policy_for(*provider);
  if (!policy) co_return std::unexpected(policy.error());
  // Policy and token form are checked before any keys are fetched, so a malformed token causes no
  // download.
  auto parsed = parse_token(token);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto keys = co_await ensure_fresh(*provider);
  if (!keys) co_return std::unexpected(keys.error());
  const std::string& issuer = edge_->issuers().of(*provider);
  auto claims = check(*provider, issuer, *policy, *parsed, *keys->keys, now_unix);
  // Only an unknown key leads to a second try, which covers an issuer that has changed keys since
  // the last fetch. Passing the generation just used lets a newer set fetched by another caller
  // serve instead. The second result is final, so there is no loop.
  if (claims || claims.error().kind != Kind::NoMatchingKey) co_return claims;
  auto forced = co_await do_refresh(*provider, keys->generation, true);
  if (!forced) co_return std::unexpected(forced.error());
  co_return check(*provider, issuer, *policy, *parsed, *forced->keys, now_unix);
}

bool OidcVerifier::passkey_requirement_met(std::string_view provider, std::string_view issuer,
                                           std::optional<std::uint64_t> passkey_at_unix, std::uint64_t now_unix) const {
  // Either the provider name or the issuer is enough to bring the rule into force; the requirement
  // is waived when neither is Velid's.
  if (provider != "velid" && issuer != edge_->issuers().velid) return true;
  const std::uint64_t minutes = passkey_minutes_ ? passkey_minutes_() : kDefaultPasskeyMinutes;
  // A time in the future is refused first, which also keeps the unsigned subtraction below from
  // wrapping. With 5 minutes, an age of 300 seconds passes and 301 fails.
  if (!passkey_at_unix || *passkey_at_unix > now_unix) return false;
  return now_unix - *passkey_at_unix <= minutes * 60;
}

}  // namespace tavric_host::authz_oidc
