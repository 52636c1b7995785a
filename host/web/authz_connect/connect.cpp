#include "host/web/authz_connect/connect.h"

namespace tavric_host::authz_connect {
namespace {

using authz::AccessMode;
using authz::GrantRecord;

constexpr int kGrantIdDraws = 8;
constexpr std::uint64_t kCapabilityTtlSecs = 60;

std::unexpected<ConnectFailure> refuse(ConnectError error, std::string text = {}) {
  return std::unexpected(ConnectFailure{error, std::move(text)});
}

// The request names the same edge session, provider and subject.
std::optional<ConnectError> request_mismatch(const EdgeRequest& request, std::string_view edge_session_id,
                                             std::string_view provider, std::string_view subject) {
  if (request.edge_session_id != edge_session_id) return ConnectError::EdgeSessionMismatch;
  if (request.provider != provider) return ConnectError::ProviderMismatch;
  if (request.subject != subject) return ConnectError::SubjectMismatch;
  return std::nullopt;
}

}  // namespace

ConsentContext PreparedAuthorization::consent_context() const {
  return ConsentContext{identity.provider, identity.subject, identity.email, identity.requested_mode, false};
}

std::expected<PreparedAuthorization, ConnectFailure> prepare_authorization(
    authz::IdentityTable& identities, std::string_view transaction_id, std::string_view node_id,
    const EdgeRequest& request, bool control_requested, std::uint64_t now_unix, const PasskeyCheck& passkey_met) {
  auto identity = identities.peek_verified(transaction_id, now_unix);
  if (!identity) return refuse(ConnectError::TransactionNotConsumable);
  if (identity->host_node_id != node_id) return refuse(ConnectError::HostMismatch);
  if (auto mismatch = request_mismatch(request, identity->edge_session_id, identity->provider, identity->subject)) {
    return refuse(*mismatch);
  }
  if (now_unix >= request.session_exp_unix) return refuse(ConnectError::SessionExpired);
  if (!passkey_met(identity->provider, identity->issuer, identity->passkey_verified_at_unix, now_unix)) {
    return refuse(ConnectError::PasskeyRequired);
  }
  return PreparedAuthorization{std::move(*identity), std::string(transaction_id), request.session_exp_unix,
                               control_requested};
}

platform::runtime::Task<std::expected<GrantRecord, ConnectFailure>> checked_connect_grant(authz::GrantStore& store,
                                                                                          authz::GrantId grant_id,
                                                                                          EdgeRequest request,
                                                                                          std::uint64_t now_unix,
                                                                                          PasskeyCheck passkey_met) {
  auto stored = co_await store.get(grant_id);
  if (!stored) co_return refuse(ConnectError::GrantStore, std::move(stored.error()));
  if (!*stored) co_return refuse(ConnectError::GrantNotFound);
  GrantRecord& grant = **stored;
  if (now_unix >= grant.absolute_expiry_unix) co_return refuse(ConnectError::GrantExpired);
  if (auto mismatch = request_mismatch(request, grant.edge_session_id, grant.provider, grant.subject)) {
    co_return refuse(*mismatch);
  }
  if (now_unix >= request.session_exp_unix) co_return refuse(ConnectError::SessionExpired);
  if (!passkey_met(grant.provider, grant.issuer, grant.passkey_verified_at_unix, now_unix)) {
    co_return refuse(ConnectError::PasskeyRequired);
  }
  co_return std::move(grant);
}

std::expected<authz::PendingCapability, ConnectFailure> mint_checked_grant(
    authz::CapabilityTable& capabilities, const GrantRecord& grant, std::string_view node_id, bool control_requested,
    std::uint64_t attempt_id, std::uint64_t now_unix) {
  auto minted = capabilities.mint(grant, authz::EdgeId{std::string(node_id)},
                                  control_requested ? AccessMode::Control : AccessMode::View, attempt_id, now_unix,
                                  kCapabilityTtlSecs);
  if (!minted) return refuse(ConnectError::CapacityOrEntropy, std::move(minted.error()));
  return std::move(*minted);
}

platform::runtime::Task<std::expected<authz::PendingCapability, ConnectFailure>> commit_authorization(
    authz::GrantStore& store, authz::CapabilityTable& capabilities, authz::IdGen& generator,
    PreparedAuthorization prepared, GrantDecision decision, std::string node_id, std::uint64_t attempt_id,
    std::uint64_t now_unix) {
  const authz::VerifiedIdentity& identity = prepared.identity;
  for (int attempt = 0; attempt < kGrantIdDraws; ++attempt) {
    authz::GrantId::Bytes bytes{};
    if (auto filled = generator.fill(bytes); !filled) {
      co_return refuse(ConnectError::CapacityOrEntropy, std::move(filled.error()));
    }
    const AccessMode ceiling = identity.requested_mode == AccessMode::Control && decision.mode == AccessMode::Control
                                   ? AccessMode::Control
                                   : AccessMode::View;
    auto grant =
        GrantRecord::create(authz::GrantId(bytes), identity.provider, identity.issuer, identity.subject,
                            identity.edge_session_id, ceiling, decision.audio, true, identity.pop_key_thumbprint,
                            now_unix, prepared.session_exp_unix, prepared.session_exp_unix, 1);
    if (!grant) co_return refuse(ConnectError::GrantStore, std::move(grant.error()));
    grant->passkey_verified_at_unix = identity.passkey_verified_at_unix;
    auto capability =
        mint_checked_grant(capabilities, *grant, node_id, prepared.control_requested, attempt_id, now_unix);
    if (!capability) co_return std::unexpected(std::move(capability.error()));
    auto written = co_await store.put_new(*grant);
    if (!written) {
      capabilities.discard(capability->capability_id);
      co_return refuse(ConnectError::GrantStore, std::move(written.error()));
    }
    if (*written) co_return std::move(*capability);
    capabilities.discard(capability->capability_id);
  }
  co_return refuse(ConnectError::GrantIdCollision);
}

platform::runtime::Task<std::expected<ClaimedAuthorization, ConnectFailure>> claim_capability(
    authz::GrantStore& store, authz::CapabilityTable& capabilities, std::string capability_id,
    authz::ReservationId reservation, std::optional<PopClaim> claim, bool allow_non_pop, std::uint64_t session_id,
    std::uint64_t epoch, std::uint64_t now_unix) {
  auto capability = capabilities.snapshot(capability_id, reservation);
  if (!capability) co_return refuse(ConnectError::CapabilityNotFoundOrExpired);
  if (!claim) {
    if (!allow_non_pop) co_return refuse(ConnectError::NonPopDenied);
    if (capability->pop_key_thumbprint) co_return refuse(ConnectError::PopRequiredForCapability);
  } else {
    if (!capability->pop_key_thumbprint) co_return refuse(ConnectError::PopOnNonPopCapability);
    if (auto verified = verify_pop(claim->jwk, claim->signature, *capability->pop_key_thumbprint, *capability);
        !verified) {
      co_return std::unexpected(std::move(verified.error()));
    }
  }
  auto stored = co_await store.get(capability->grant_id);
  if (!stored) co_return refuse(ConnectError::GrantStore, std::move(stored.error()));
  if (!*stored) co_return refuse(ConnectError::GrantRevoked);
  GrantRecord& grant = **stored;
  if (now_unix >= grant.absolute_expiry_unix) co_return refuse(ConnectError::GrantExpired);
  if (grant.security_digest() != capability->grant_digest || capability->issued_mode > grant.mode_ceiling) {
    co_return refuse(ConnectError::GrantChanged);
  }
  auto claimed = capabilities.claim(capability_id, session_id, reservation);
  if (!claimed) {
    co_return refuse(claimed.error() == authz::ClaimError::AlreadyClaimed ? ConnectError::AlreadyClaimed
                                                                          : ConnectError::CapabilityNotFoundOrExpired);
  }
  co_return ClaimedAuthorization{std::move(grant), std::move(*claimed), session_id, now_unix, epoch};
}

authz::SessionPrincipal principal_from_claim(const ClaimedAuthorization& claimed) {
  const auto& cap = claimed.capability;
  authz::SessionPrincipal principal;
  principal.session_id = claimed.session_id;
  principal.provider = claimed.grant.provider;
  principal.subject = claimed.grant.subject;
  principal.grant_id = cap.grant_id.to_hex();
  principal.grant_digest = authz::hex(cap.grant_digest);
  principal.grant_expiry_unix = claimed.grant.absolute_expiry_unix;
  principal.issued_mode = cap.issued_mode;
  principal.audio_receive_allowed = claimed.grant.audio_receive_allowed;
  principal.epoch = claimed.epoch;
  principal.lease_deadline_ms = 0;
  principal.edge = cap.edge.id;
  principal.edge_session_id = cap.edge_session_id;
  principal.pop_key_thumbprint = cap.pop_key_thumbprint;
  principal.issuer = claimed.grant.issuer;
  principal.claimed_at_unix = claimed.claimed_at_unix;
  principal.requested_mode = cap.requested_mode;
  return principal;
}

}  // namespace tavric_host::authz_connect
