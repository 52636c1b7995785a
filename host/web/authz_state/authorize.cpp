// The two ways a capability is minted: from the owner's fresh approval
// (`authorize_and_mint`, in three phases so the prompt holds no lock) and
// from a standing grant (`mint_connect`).
#include <algorithm>

#include "platform/log/log.h"

#include "host/web/authz_state/authz_state.h"

namespace tavric_host::authz_state {

namespace {

using authz::AccessMode;
using authz_connect::ConnectError;
using Kind = AuthzError::Kind;

constexpr const char* kAuthorizeTarget = "tavric_host::authz_state";

// Lets a plain `AuthzError` be returned from functions whose expected value types differ, since
// `std::unexpected` converts to each of them.
std::unexpected<AuthzError> deny(AuthzError error) { return std::unexpected(std::move(error)); }

// A template because the approval request and the connect request are separate types with the same
// four fields. The result is filled by position, so the order here must follow `EdgeRequest`.
template <typename Request>
authz_connect::EdgeRequest edge_request(const Request& request) {
  return {request.edge_session_id, request.provider, request.subject, request.session_exp_unix};
}

}  // namespace

// What is carried across the owner's prompt: the epoch and revision that `authorize_recheck`
// compares later, the prepared authorization, and the token handed to the prompt.
struct AuthzState::Phase1 {
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  authz_connect::PreparedAuthorization prepared;
  consent::RunToken run;
};

// Runs under the caller's read lock and refuses early, before the owner is bothered. The
// transaction is not consumed here, only after the approval.
std::expected<AuthzState::Phase1, AuthzError> AuthzState::authorize_phase1(
    const std::string& txn_id, const tavric_saas_rpc::AuthorizeAndMintReq& request, bool control_requested) {
  const auto epoch = registry_->claim_epoch_if_running();
  if (!epoch) return deny(AuthzError{Kind::Stopping});
  if (auto current = verifier_->require_current_provider(request.provider); !current) {
    return deny(AuthzError::establish(EstablishError(EstablishError::Kind::Oidc, current.error())));
  }
  auto prepared = authz_connect::prepare_authorization(identities_, txn_id, node_id_, edge_request(request),
                                                       control_requested, wall_->now_unix(), passkey_check());
  if (!prepared) return deny(AuthzError::connect(std::move(prepared.error())));
  const auto& identity = prepared->identity;
  // Counts as control only when the identity asked for that mode and the caller requested it too;
  // either one alone is judged as less.
  if (auto denied = device_access(identity.issuer, identity.subject,
                                  identity.requested_mode == AccessMode::Control && control_requested)) {
    return deny(std::move(*denied));
  }
  consent::RunToken run = current_token();
  // One reading of the revision goes into both the run token and `Phase1`, so the prompt and the
  // later recheck refer to the same value.
  const std::uint64_t revision = revision_.load(std::memory_order_seq_cst);
  run.set_epoch(revision);
  // `identity` refers into `prepared`, so this move has to stay after its last use.
  return Phase1{*epoch, revision, std::move(*prepared), std::move(run)};
}

// Repeats the checks whose answer may have changed while the prompt was open; an empty result
// means they all still hold.
std::optional<AuthzError> AuthzState::authorize_recheck(std::uint64_t epoch, std::uint64_t revision,
                                                        const std::string& provider,
                                                        const authz::VerifiedIdentity& identity,
                                                        bool control_requested) const {
  const auto now_epoch = registry_->claim_epoch_if_running();
  if (!now_epoch) return AuthzError{Kind::Stopping};
  // Running now is not enough. If the first phase saw epoch 4 and this one sees 5, the approval
  // belongs to an earlier run and is refused.
  if (*now_epoch != epoch) return AuthzError{Kind::LifecycleChanged};
  // An owner revocation ran while the owner was being asked.
  if (revision_.load(std::memory_order_seq_cst) != revision) return AuthzError::connect(ConnectError::ConsentDenied);
  if (auto current = verifier_->require_current_provider(provider); !current) {
    return AuthzError::establish(EstablishError(EstablishError::Kind::Oidc, current.error()));
  }
  return device_access(identity.issuer, identity.subject,
                       identity.requested_mode == AccessMode::Control && control_requested);
}

AuthzState::Result<authz::PendingCapability> AuthzState::authorize_and_mint(
    std::string txn_id, tavric_saas_rpc::AuthorizeAndMintReq request, bool control_requested, bool link_offered,
    std::uint64_t attempt_id) {
  // Keeps this object alive while the coroutine is suspended, even if other owners let go of it.
  // The parameters are taken by value for the same reason.
  auto self = shared_from_this();
  // Declared outside the block so that the result outlives the lock. The initial error is
  // overwritten before anything reads it.
  std::expected<Phase1, AuthzError> phase1 = deny(AuthzError{Kind::Stopping});
  {
    auto read = co_await lifecycle_.read();
    phase1 = authorize_phase1(txn_id, request, control_requested);
  }
  if (!phase1) co_return std::unexpected(std::move(phase1.error()));
  authz_connect::PreparedAuthorization& prepared = phase1->prepared;

  // The owner's prompt, which may last minutes, holds no lock.
  authz_connect::ConsentContext context = prepared.consent_context();
  // The link is offered only if the caller allows it and none is saved yet.
  context.offer_link = link_offered && !link_saved();
  const bool skip_owner = static_cast<bool>(device_access_);
  // Used as it stands when `device_access_` is set: the owner is not asked and the decision counts
  // as approved with control. The `device_access` checks before and after still apply.
  authz_consent::ConsentDecision decision{.approved = true, .mode = AccessMode::Control};
  if (!skip_owner) decision = co_await consent_->decide(context, phase1->run);

  // Taken again before the recheck and held to the end of the coroutine, so recheck, consumption
  // and commit share one lock.
  auto read = co_await lifecycle_.read();
  if (auto changed =
          authorize_recheck(phase1->epoch, phase1->revision, request.provider, prepared.identity, control_requested)) {
    co_return deny(std::move(*changed));
  }
  // Read anew, since the prompt may have used up the time. With a 5 minute window, a passkey 4
  // minutes old at the start is too old after a 2 minute prompt.
  const std::uint64_t now = wall_->now_unix();
  std::optional<authz::VerifiedIdentity> link_identity;
  if (context.offer_link && decision.link_device) link_identity = prepared.identity;
  if (!decision.approved) co_return deny(AuthzError::connect(ConnectError::ConsentDenied));
  // The end is exclusive: a session expiring in this very second is refused.
  if (now >= request.session_exp_unix) co_return deny(AuthzError::connect(ConnectError::SessionExpired));
  const auto& identity = prepared.identity;
  if (!verifier_->passkey_requirement_met(identity.provider, identity.issuer, identity.passkey_verified_at_unix, now)) {
    co_return deny(AuthzError::connect(ConnectError::PasskeyRequired));
  }
  // Comes after the other checks, so a refusal above leaves the transaction unused. Nothing below
  // gives it back if the commit fails.
  if (!identities_.consume(txn_id, now)) {
    co_return deny(AuthzError::connect(ConnectError::TransactionNotConsumable));
  }
  // A new grant ends with the edge's sign-in, and within the hour.
  prepared.session_exp_unix = std::min(request.session_exp_unix, authz::saturating_add(now, kGrantMaxSecs));
  authz_connect::GrantDecision granted;  // named: g++ 12 mishandles a braced temporary across co_await
  granted.mode = decision.mode;
  granted.audio = decision.audio;
  auto minted = co_await authz_connect::commit_authorization(*store_, capabilities_, *rng_, prepared, granted, node_id_,
                                                             attempt_id, now);
  if (!minted) co_return deny(AuthzError::connect(std::move(minted.error())));
  // Reached only once the commit has succeeded, so a refused or failed attempt leaves no
  // remembered access and no device link.
  after_commit(context, decision, link_identity, skip_owner, now);
  co_return std::move(*minted);
}

// Cannot undo the grant: a link that fails to save is only logged. Access is remembered only if
// the owner was really asked, not for the preset decision.
void AuthzState::after_commit(const authz_connect::ConsentContext& context,
                              const authz_consent::ConsentDecision& decision,
                              const std::optional<authz::VerifiedIdentity>& link_identity, bool skipped_owner,
                              std::uint64_t now) {
  if (!skipped_owner) consent_->remember_committed_access(context, decision);
  if (!link_identity || !links_) return;
  if (auto saved = links_->save(*link_identity, now); !saved) {
    TAVRIC_WARN(kAuthorizeTarget, "local approval could not save the device link", {"error", saved.error()});
  }
}

// With no prompt to wait for, a single read lock covers the whole path and no recheck is needed.
AuthzState::Result<authz::PendingCapability> AuthzState::mint_connect(authz::GrantId grant_id,
                                                                      tavric_saas_rpc::MintConnectReq request,
                                                                      bool control_requested,
                                                                      std::uint64_t attempt_id) {
  auto self = shared_from_this();
  auto read = co_await lifecycle_.read();
  if (registry_->is_stopping()) co_return deny(AuthzError{Kind::Stopping});
  if (auto current = verifier_->require_current_provider(request.provider); !current) {
    co_return deny(AuthzError::establish(EstablishError(EstablishError::Kind::Oidc, current.error())));
  }
  // One reading serves both the grant check and the mint, so they judge by the same second
  // although the store is awaited in between.
  const std::uint64_t now = wall_->now_unix();
  auto grant =
      co_await authz_connect::checked_connect_grant(*store_, grant_id, edge_request(request), now, passkey_check());
  if (!grant) co_return deny(AuthzError::connect(std::move(grant.error())));
  // Has to follow the grant check, because issuer and subject come from the grant. Its mode
  // ceiling takes the place of a requested mode: below control, the request's wish for control has
  // no effect here.
  if (auto denied = device_access(grant->issuer, grant->subject,
                                  grant->mode_ceiling == AccessMode::Control && control_requested)) {
    co_return deny(std::move(*denied));
  }
  auto minted = authz_connect::mint_checked_grant(capabilities_, *grant, node_id_, control_requested, attempt_id, now);
  if (!minted) co_return deny(AuthzError::connect(std::move(minted.error())));
  co_return std::move(*minted);
}

}  // namespace tavric_host::authz_state
