// The checks that bind a remote viewer's connection to its sign-in and its
// key, called by the authorisation state under its own locks; none keeps
// state or logs.
//
//   auto prepared = prepare_authorization(identities, txn, node_id, request, control, now, passkey_met);
//   auto grant = co_await checked_connect_grant(store, grant_id, request, now, passkey_met);
//   auto cap = mint_checked_grant(capabilities, *grant, node_id, control, attempt, now);
//   auto claimed = co_await claim_capability(store, capabilities, cap_id, reservation, claim, false,
//                                            session_id, epoch, now);
//
// A claim without proof of possession is refused unless the caller allows
// it; the authorisation state never does, so every admitted remote session
// has proved it holds the key its grant names.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"

#include "host/web/authz/capability_table.h"
#include "host/web/authz/grant.h"
#include "host/web/authz/grant_store.h"
#include "host/web/authz/id_gen.h"
#include "host/web/authz/identity_table.h"
#include "host/web/authz/principal_registry.h"
#include "host/web/authz_connect/pop.h"

namespace tavric_host::authz_connect {

// The fields read of the edge's authorise-and-mint or mint-connect request.
struct EdgeRequest {
  std::string edge_session_id;
  std::string provider;
  std::string subject;
  std::uint64_t session_exp_unix = 0;
};

// Whether a sign-in meets the owner's passkey requirement: provider, issuer,
// passkey time, now (the OpenID Connect verifier's rule).
using PasskeyCheck =
    std::function<bool(std::string_view, std::string_view, std::optional<std::uint64_t>, std::uint64_t)>;

struct ConsentContext {
  std::string provider;
  std::string subject;
  std::string email;
  authz::AccessMode requested_mode = authz::AccessMode::View;
  bool offer_link = false;
  friend bool operator==(const ConsentContext&, const ConsentContext&) = default;
};

struct PreparedAuthorization {
  authz::VerifiedIdentity identity;
  std::string transaction_id;
  std::uint64_t session_exp_unix = 0;
  bool control_requested = false;
  // offer_link is false; the authorisation state sets it.
  ConsentContext consent_context() const;
};

struct ClaimedAuthorization {
  authz::GrantRecord grant;
  authz::PendingCapability capability;
  std::uint64_t session_id = 0;
  std::uint64_t claimed_at_unix = 0;
  std::uint64_t epoch = 0;
};

// What the owner decided for a new grant.
struct GrantDecision {
  authz::AccessMode mode = authz::AccessMode::View;
  bool audio = false;
};

std::expected<PreparedAuthorization, ConnectFailure> prepare_authorization(
    authz::IdentityTable& identities, std::string_view transaction_id, std::string_view node_id,
    const EdgeRequest& request, bool control_requested, std::uint64_t now_unix, const PasskeyCheck& passkey_met);

platform::runtime::Task<std::expected<authz::GrantRecord, ConnectFailure>> checked_connect_grant(
    authz::GrantStore& store, authz::GrantId grant_id, EdgeRequest request, std::uint64_t now_unix,
    PasskeyCheck passkey_met);

std::expected<authz::PendingCapability, ConnectFailure> mint_checked_grant(
    authz::CapabilityTable& capabilities, const authz::GrantRecord& grant, std::string_view node_id,
    bool control_requested, std::uint64_t attempt_id, std::uint64_t now_unix);

// Writes a new grant for the prepared identity and mints its first
// capability; a grant id drawn before is drawn again, eight times at most.
platform::runtime::Task<std::expected<authz::PendingCapability, ConnectFailure>> commit_authorization(
    authz::GrantStore& store, authz::CapabilityTable& capabilities, authz::IdGen& generator,
    PreparedAuthorization prepared, GrantDecision decision, std::string node_id, std::uint64_t attempt_id,
    std::uint64_t now_unix);

platform::runtime::Task<std::expected<ClaimedAuthorization, ConnectFailure>> claim_capability(
    authz::GrantStore& store, authz::CapabilityTable& capabilities, std::string capability_id,
    authz::ReservationId reservation, std::optional<PopClaim> claim, bool allow_non_pop, std::uint64_t session_id,
    std::uint64_t epoch, std::uint64_t now_unix);

// The principal the registry keeps for a claimed authorisation.
authz::SessionPrincipal principal_from_claim(const ClaimedAuthorization& claimed);

}  // namespace tavric_host::authz_connect
