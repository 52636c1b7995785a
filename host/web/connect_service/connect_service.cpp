/*
 * Turns TavricConnect requests into operations on the host's authorisation state, and their
 * outcomes into a reply or a fixed status. The four service methods share one path: check the
 * request, take the state from the cell, await the operation, and pass a refusal through map_err.
 * Both minting methods end in conn_capability_for_account, which adds the WebTransport endpoints
 * and a matching saved device link. Callers are vetted separately by EdgeRosterAuthenticator, and
 * server joins it with the service in one builder.
 */
#include "host/web/connect_service/connect_service.h"

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::connect_service {

namespace {

namespace rt = platform::runtime;
namespace rpc = tavric_saas_rpc;
using authz_connect::ConnectError;
using Kind = authz_state::AuthzError::Kind;
using velid::error::Error;

constexpr const char* kTarget = "tavric_host::connect_service";

// Gives a bare unexpected, which converts to an expected of whatever value type the caller
// returns.
std::unexpected<Error> status(std::int32_t code, std::string message) {
  return std::unexpected(Error::rpc(code, std::move(message)));
}

struct Mapped {
  std::int32_t code;
  const char* message;
};

// Several kinds share a code and differ in the sentence: Stopping, Reserve and Admit all give 14.
// The switch has no default, so a compiler that checks enum switches can point out a kind without
// a case; the return after it covers a value outside the enumerators.
Mapped mapped(const authz_state::AuthzError& error) {
  switch (error.kind) {
    case Kind::Stopping: return {14, "host is not accepting connections"};
    case Kind::LifecycleChanged: return {10, "host lifecycle changed; retry"};
    case Kind::Identity: return {9, "identity transaction not usable"};
    case Kind::Establish: return {16, "identity verification failed"};
    case Kind::Connect: {
      const auto* failure = error.connect_failure();
      // A Connect error that carries no failure is answered as a denial by the owner, 7. Failures
      // other than the two named below, such as a grant store error, share the 9.
      const ConnectError inner = failure ? failure->error : ConnectError::ConsentDenied;
      if (inner == ConnectError::ConsentDenied) return {7, "owner denied access"};
      if (inner == ConnectError::PasskeyRequired) return {16, "verified passkey sign-in required"};
      return {9, "connect precondition failed"};
    }
    case Kind::Reserve: return {14, "quarantine admission unavailable"};
    case Kind::WrongState:
    case Kind::Csprng: return {13, "internal error"};
    case Kind::Admit: return {14, "admission unavailable"};
    case Kind::DeviceAccessDenied: return {7, "device access denied"};
    case Kind::DeviceConsoleUnavailable: return {14, "console sign-in is unavailable"};
  }
  return {13, "internal error"};
}

// 1 is Control and every other number is View, so 0 and 2 both give View.
authz::AccessMode mode_of(std::uint32_t requested_mode) {
  return requested_mode == 1 ? authz::AccessMode::Control : authz::AccessMode::View;
}

}  // namespace

Error map_err(const authz_state::AuthzError& error) {
  TAVRIC_INFO(kTarget, "TavricConnect: request rejected", {"error", error.debug()});
  const Mapped m = mapped(error);
  return Error::rpc(m.code, m.message);
}

std::expected<std::shared_ptr<authz_state::AuthzState>, Error> Impl::state() const {
  auto state = cell_->get();
  if (!state) return status(14, "host authorization not ready");
  return state;
}

Impl::Reply<rpc::BeginIdentityResp> Impl::begin_identity(rpc::BeginIdentityReq req) {
  // The request is checked before the cell is read, so a malformed one gets its own error even
  // while authorisation is not ready. The other service methods keep this order.
  if (auto refused = rpc::check_request(req)) co_return std::unexpected(std::move(*refused));
  // The shared pointer stays in the coroutine's frame and keeps the state alive across the await.
  // this-> is needed because the new variable already hides the method in its own initialiser.
  auto state = this->state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  auto begun =
      co_await (*state)->begin_identity(req.edge_session_id, req.pop_key_thumbprint, mode_of(req.requested_mode));
  if (!begun) co_return std::unexpected(map_err(begun.error()));
  rpc::BeginIdentityResp resp;
  resp.txn_id = std::move(begun->txn_id);
  resp.oidc_nonce = std::move(begun->nonce);
  resp.txn_expiry_unix = begun->expires_at_unix;
  co_return resp;
}

Impl::Reply<rpc::EstablishIdentityResp> Impl::establish_identity(rpc::EstablishIdentityReq req) {
  if (auto refused = rpc::check_request(req)) co_return std::unexpected(std::move(*refused));
  auto state = this->state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  auto established = co_await (*state)->establish_identity(req.txn_id, req.provider_label, req.id_token);
  if (!established) co_return std::unexpected(map_err(established.error()));
  rpc::EstablishIdentityResp resp;
  resp.ok = true;
  co_return resp;
}

Impl::Reply<rpc::ConnCapability> Impl::authorize_and_mint(rpc::AuthorizeAndMintReq req) {
  if (auto refused = rpc::check_request(req)) co_return std::unexpected(std::move(*refused));
  auto state = this->state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  const bool control = req.requested_mode == 1;
  auto minted = co_await (*state)->authorize_and_mint(req.txn_id, req, control, req.offer_device_link, req.attempt_id);
  if (!minted) co_return std::unexpected(map_err(minted.error()));
  // Reached only after a successful mint for this provider. The sweep is not awaited, so the reply
  // does not depend on its result.
  if (req.provider == "velid") authz_state::AuthzState::schedule_expired_velid_grant_sweep(*state);
  co_return conn_capability_for_account(*minted, req.provider, req.subject);
}

Impl::Reply<rpc::ConnCapability> Impl::mint_connect(rpc::MintConnectReq req) {
  if (auto refused = rpc::check_request(req)) co_return std::unexpected(std::move(*refused));
  auto state = this->state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  authz::GrantId::Bytes bytes{};
  // Copies as many bytes as the request holds, so it relies on check_request having refused a
  // length other than 16; a grant_id of 15 bytes does not get here.
  std::copy(req.grant_id.begin(), req.grant_id.end(), bytes.begin());
  const bool control = req.requested_mode == 1;
  auto minted = co_await (*state)->mint_connect(authz::GrantId(bytes), req, control, req.attempt_id);
  if (!minted) co_return std::unexpected(map_err(minted.error()));
  co_return conn_capability_for_account(*minted, req.provider, req.subject);
}

std::expected<rpc::ConnCapability, Error> Impl::conn_capability_for_account(const authz::PendingCapability& capability,
                                                                            const std::string& provider,
                                                                            const std::string& subject) const {
  // Has to come first, because the reply dereferences the thumbprint further down.
  if (!capability.pop_key_thumbprint) {
    return status(13, "minted capability lacks a PoP thumbprint (durable grants are always PoP-backed)");
  }
  rpc::ConnCapability reply;
  reply.capability = capability.capability_id;
  reply.challenge.assign(capability.challenge.begin(), capability.challenge.end());
  reply.host_node_id = capability.edge.id;
  reply.attempt_id = capability.attempt_id;
  const auto& grant = capability.grant_id.bytes();
  reply.grant_id.assign(grant.begin(), grant.end());
  reply.issued_mode = capability.issued_mode == authz::AccessMode::Control ? 1 : 0;
  reply.pop_key_thumbprint = *capability.pop_key_thumbprint;
  reply.reserve_by_unix = capability.reserve_by_unix;
  // Asked anew for each reply, so the endpoints are those of the moment. Without the callback both
  // fields keep their defaults.
  if (options_.wt_endpoints) {
    WtEndpoints wt = options_.wt_endpoints();
    reply.wt_candidates = std::move(wt.candidates);
    reply.wt_cert_sha256 = std::move(wt.cert_sha256);
  }
  // Must follow the assignment of host_node_id, which is compared with the link's host key.
  reply.device_link = saved_link_for(reply.host_node_id, provider, subject);
  return reply;
}

// Gives the saved link as JSON only when host, subject and issuer all match. The other outcomes, a
// failed read included, give an empty string, so a missing link does not fail the mint. The issuer
// counts because a subject is unique only within its issuer: "user-1" from velid is not the google
// "user-1".
std::string Impl::saved_link_for(const std::string& host_node_id, const std::string& provider,
                                 const std::string& subject) const {
  if (!options_.links) return {};
  const std::string* issuer = provider == "google"  ? &options_.google_issuer
                              : provider == "velid" ? &options_.velid_issuer
                                                    : nullptr;
  if (!issuer || issuer->empty()) return {};
  auto saved = options_.links->saved();
  if (!saved || !*saved) return {};
  const auto& link = **saved;
  if (link.host_public_key != host_node_id || link.subject != subject || link.issuer != *issuer) return {};
  return tavric_saas_rpc::device_link::to_json(link);
}

rt::Task<std::expected<velid::rpc::auth::AuthOutcome, velid_transport_core::envelope::RpcStatus>>
EdgeRosterAuthenticator::authenticate(velid::rpc::auth::AuthContext context) {
  using velid_transport_core::envelope::RpcStatus;
  // An unset callback skips this test and leaves the roster to decide. With access off, the call
  // ends before the roster is read.
  if (edge_ingress_open_ && !edge_ingress_open_()) {
    co_return std::unexpected(RpcStatus{16, "From-anywhere access is off", {}, {}});
  }
  bool admitted = false;
  {
    // The enclosing block ends the read access before the logging and the reply.
    auto edges = co_await edges_->read();
    admitted = edges->contains(context.peer);
  }
  if (admitted) {
    TAVRIC_INFO(kTarget, "RPC admitted — edge in roster", {"peer", context.peer}, {"service", context.service},
                {"method", context.method});
    co_return velid::rpc::auth::AuthOutcome{};
  }
  TAVRIC_WARN(kTarget, "RPC DENIED — caller not in edge roster", {"peer", context.peer}, {"service", context.service});
  co_return std::unexpected(RpcStatus{16, "edge " + context.peer + " not in admitted roster", {}, {}});
}

velid::rpc::runtime::VelidServerBuilder server(velid::rpc::runtime::StartSettings settings,
                                               std::shared_ptr<AuthzStateCell> cell, registration::AdmittedSet edges,
                                               ImplOptions options, std::function<bool()> edge_ingress_open) {
  velid::rpc::runtime::VelidServerBuilder builder;
  builder.config(std::move(settings))
      .service(std::make_shared<rpc::TavricConnectServer>(std::make_shared<Impl>(std::move(cell), std::move(options))))
      .authenticator(std::make_shared<EdgeRosterAuthenticator>(std::move(edges), std::move(edge_ingress_open)));
  return builder;
}

}  // namespace tavric_host::connect_service
