// The host's side of "TavricConnect", the service the edge calls for a
// viewer who wants to reach this Mac from anywhere: begin a sign-in,
// establish it from the viewer's ID token, have the owner authorise it and
// mint a connection capability, or mint one from a standing grant. Every
// refusal of the authorisation state becomes one fixed status (`map_err`);
// only edges of the admitted roster may call (`EdgeRosterAuthenticator`).
//
//   auto cell = std::make_shared<AuthzStateCell>();        // filled once authorisation is ready
//   auto impl = std::make_shared<Impl>(cell, ImplOptions{...});
//   builder.service(std::make_shared<tavric_saas_rpc::TavricConnectServer>(impl));
//   builder.authenticator(std::make_shared<EdgeRosterAuthenticator>(edges, ingress_open));
//
// Statuses carry a code and a sentence, never details and never the inner
// error; the inner error is logged at info level.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/task.h"

#include "host/web/authz/authz_cell.h"
#include "host/web/authz/capability_table.h"
#include "host/web/authz_state/authz_state.h"
#include "host/web/authz_state/device_links.h"
#include "host/web/registration/roster.h"
#include "tavric-saas-rpc/connect.h"
#include "velid/rpc/auth.h"
#include "velid/rpc/runtime.h"

namespace tavric_host::connect_service {

// The serving loop's slot for the host's authorisation state: empty until
// authorisation is ready, then set once.
using AuthzStateCell = authz::FirstSetCell<authz_state::AuthzState>;

// Where a viewer can open WebTransport to this host right now.
struct WtEndpoints {
  std::vector<std::string> candidates;
  std::string cert_sha256;
};

struct ImplOptions {
  std::function<WtEndpoints()> wt_endpoints;
  std::shared_ptr<authz_state::DeviceLinks> links;
  // The fixed issuers a saved device link is matched against, per provider.
  std::string google_issuer;
  std::string velid_issuer;
};

// The status of a refusal of the authorisation state, logged once.
velid::error::Error map_err(const authz_state::AuthzError& error);

class Impl final : public tavric_saas_rpc::TavricConnect {
 public:
  Impl(std::shared_ptr<AuthzStateCell> cell, ImplOptions options)
      : cell_(std::move(cell)), options_(std::move(options)) {}

  // The state, or 14 "host authorization not ready".
  std::expected<std::shared_ptr<authz_state::AuthzState>, velid::error::Error> state() const;

  Reply<tavric_saas_rpc::BeginIdentityResp> begin_identity(tavric_saas_rpc::BeginIdentityReq req) override;
  Reply<tavric_saas_rpc::EstablishIdentityResp> establish_identity(tavric_saas_rpc::EstablishIdentityReq req) override;
  Reply<tavric_saas_rpc::ConnCapability> authorize_and_mint(tavric_saas_rpc::AuthorizeAndMintReq req) override;
  Reply<tavric_saas_rpc::ConnCapability> mint_connect(tavric_saas_rpc::MintConnectReq req) override;

  // The reply for a minted capability; the account is the request's edge
  // session, provider, subject and session expiry.
  std::expected<tavric_saas_rpc::ConnCapability, velid::error::Error> conn_capability_for_account(
      const authz::PendingCapability& capability, const std::string& provider, const std::string& subject) const;

 private:
  std::string saved_link_for(const std::string& host_node_id, const std::string& provider,
                             const std::string& subject) const;

  std::shared_ptr<AuthzStateCell> cell_;
  ImplOptions options_;
};

// Admits an RPC caller only while from-anywhere access is on and its node id
// is on the admitted edge roster.
class EdgeRosterAuthenticator final : public velid::rpc::auth::Authenticator {
 public:
  EdgeRosterAuthenticator(registration::AdmittedSet edges, std::function<bool()> edge_ingress_open)
      : edges_(std::move(edges)), edge_ingress_open_(std::move(edge_ingress_open)) {}

  platform::runtime::Task<std::expected<velid::rpc::auth::AuthOutcome, velid_transport_core::envelope::RpcStatus>>
  authenticate(velid::rpc::auth::AuthContext context) override;

 private:
  registration::AdmittedSet edges_;
  std::function<bool()> edge_ingress_open_;
};

// The RPC server builder of the host's edge side: the node settings, the
// connect service over the cell, and the roster authenticator.
velid::rpc::runtime::VelidServerBuilder server(velid::rpc::runtime::StartSettings settings,
                                               std::shared_ptr<AuthzStateCell> cell, registration::AdmittedSet edges,
                                               ImplOptions options, std::function<bool()> edge_ingress_open);

}  // namespace tavric_host::connect_service
