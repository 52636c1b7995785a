// The remote WebTransport endpoint "rwt": a viewer the edge signed in opens
// "rwt?cap=<capability id>" straight to the host. The handler reserves the
// capability in quarantine (every reservation made here is counted under the
// edge label "__direct-wt__"), upgrades the extended CONNECT and hands the
// session with its reservation to an ingress task of the actor's session
// roots, which waits for the viewer's proof-of-possession claim, asks the
// actor to admit the principal and drives its session root. The request
// stays open until that task has finished.
//
//   auto rwt = std::make_shared<ActorRwtHandler>(deps, installed_authz, rwt_ingress);
//   auto router = build_router_with_handlers(pages, {offer, wt, rwt});
//
// Before the upgrade the answers are bare statuses: 503 when the actor is
// not accepting, no authorisation state is installed, the reservation is
// refused or late, or the host stops during the upgrade; 403 for a missing,
// repeated, empty or percent-encoded "cap"; 400 when the upgrade fails. A
// failed or abandoned upgrade closes the QUIC connection ("Actor /rwt upgrade
// cancelled"). After the upgrade's 200 failures are logs and connection
// closes. One deadline, 30 s after the request arrived, bounds the
// reservation, the upgrade and the whole quarantine.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/web/authz_state/authz_state.h"
#include "host/web/web_app/wt_endpoint.h"
#include "platform/http/handler.h"
#include "platform/quic/server.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "tray-ipc/route.h"

namespace tavric_host::web_app {

// The reserving edge of every direct WebTransport reservation.
inline constexpr std::string_view kDirectWtEdge = "__direct-wt__";
// From the request's arrival to the end of its quarantine.
inline constexpr std::chrono::seconds kRwtRequestDeadline{30};
inline constexpr std::string_view kRwtUpgradeCancelledReason = "Actor /rwt upgrade cancelled";

// An upgraded remote session still in quarantine, as the handler hands it on.
struct RwtQuarantine {
  platform::quic::Session session;
  // The request's QUIC connection; none when the server attached none.
  std::optional<platform::quic::Connection> connection;
  // Held until the ingress task ends: dropped unclaimed, it gives the
  // capability back.
  authz_state::QuarantineReservation reservation;
  std::shared_ptr<authz_state::AuthzState> authz;
  // The request's deadline: the claim must be done by then.
  platform::runtime::Instant deadline;
};

// Actor mode: an ingress the actor accepted for one "rwt" request.
class RwtAcceptedIngress {
 public:
  virtual ~RwtAcceptedIngress() = default;
  // Cancelled when the session roots stop.
  virtual platform::runtime::CancellationToken stop_signal() = 0;
  // Runs the quarantine, the admission and the session root in an ingress
  // task of the roots and completes when that task has finished; an error
  // text when the roots refused the task or it died before it replied.
  virtual platform::runtime::Task<std::expected<void, std::string>> own_quarantine(RwtQuarantine quarantine) = 0;
};

class RwtActorIngress {
 public:
  virtual ~RwtActorIngress() = default;
  // An accepted ingress; an error once acceptance is sealed for shutdown.
  virtual std::expected<std::unique_ptr<RwtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route> route) = 0;
};

class ActorRwtHandler final : public platform::http::Handler {
 public:
  ActorRwtHandler(WtEndpointDeps deps, std::shared_ptr<authz_state::InstalledAuthz> authz,
                  std::shared_ptr<RwtActorIngress> ingress);
  platform::runtime::Task<void> handle(platform::http::Request& req, platform::http::Response& res) override;

 private:
  WtEndpointDeps deps_;
  std::shared_ptr<authz_state::InstalledAuthz> authz_;
  std::shared_ptr<RwtActorIngress> ingress_;
};

}  // namespace tavric_host::web_app
