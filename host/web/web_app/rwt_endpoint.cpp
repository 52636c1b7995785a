#include "host/web/web_app/rwt_endpoint.h"

#include <utility>
#include <variant>

#include "host/carriers/carrier_web_wt/path_telemetry.h"
#include "host/carriers/carrier_web_wt/quic_connection.h"
#include "host/web/web_app/reply.h"
#include "host/web/web_app/wt_trace.h"
#include "platform/log/log.h"
#include "platform/quic/router/http_router.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::web_app {

namespace http = platform::http;
namespace quic = platform::quic;
namespace rt = platform::runtime;

namespace {

std::optional<quic::Connection> rwt_connection(const http::Request& req) {
  if (auto* c = req.extensions().get<quic::Connection>(); c != nullptr && *c) return *c;
  return std::nullopt;
}

rt::Task<std::expected<quic::Session, quic::Error>> rwt_upgrade(const WtUpgrade& upgrade, http::Request& req) {
  if (upgrade) co_return co_await upgrade(req);
  co_return co_await quic::upgrade_webtransport(req);
}

// Closes the connection when the upgrade does not give a session, including
// when the request task is dropped while upgrading.
class RwtUpgradeClose {
 public:
  explicit RwtUpgradeClose(std::optional<quic::Connection> conn) : conn_(std::move(conn)) {}
  RwtUpgradeClose(const RwtUpgradeClose&) = delete;
  RwtUpgradeClose& operator=(const RwtUpgradeClose&) = delete;
  ~RwtUpgradeClose() { fire(); }
  void disarm() noexcept { armed_ = false; }
  void fire() {
    if (!armed_) return;
    armed_ = false;
    if (conn_) conn_->close(0, kRwtUpgradeCancelledReason);
  }

 private:
  std::optional<quic::Connection> conn_;
  bool armed_ = true;
};

enum class UpgradeEnd : std::uint8_t { stopped, elapsed, failed, upgraded };

struct RaceResult {
  UpgradeEnd end = UpgradeEnd::failed;
  std::optional<quic::Session> session;
  std::string error;
};

// The roots' stop, then the host's stop, then the upgrade under the
// request's deadline; a stop already set wins over a ready upgrade.
rt::Task<RaceResult> race_upgrade(const rt::CancellationToken& roots_stop, const rt::CancellationToken& run,
                                  rt::Instant deadline, const WtUpgrade& upgrade, http::Request& req) {
  auto roots_stopped = roots_stop.cancelled();
  auto host_stopped = run.cancelled();
  auto upgrade_task = rwt_upgrade(upgrade, req);
  auto upgrading = rt::timeout_at(deadline, std::move(upgrade_task));
  auto won = co_await rt::select_biased(roots_stopped, host_stopped, upgrading);
  if (won.index() != 2) co_return RaceResult{.end = UpgradeEnd::stopped, .session = std::nullopt, .error = {}};
  auto& timed = std::get<2>(won);
  if (!timed) co_return RaceResult{.end = UpgradeEnd::elapsed, .session = std::nullopt, .error = {}};
  if (!*timed) co_return RaceResult{.end = UpgradeEnd::failed, .session = std::nullopt, .error = timed->error().text};
  co_return RaceResult{.end = UpgradeEnd::upgraded, .session = std::move(**timed), .error = {}};
}

}  // namespace

ActorRwtHandler::ActorRwtHandler(WtEndpointDeps deps, std::shared_ptr<authz_state::InstalledAuthz> authz,
                                 std::shared_ptr<RwtActorIngress> ingress)
    : deps_(std::move(deps)), authz_(std::move(authz)), ingress_(std::move(ingress)) {}

rt::Task<void> ActorRwtHandler::handle(http::Request& req, http::Response& res) {
  auto accepted = ingress_->accepted(viewer_route(req));
  if (!accepted) {
    res.set_status(503);
    co_return;
  }
  const rt::CancellationToken roots_stop = (*accepted)->stop_signal();
  std::shared_ptr<authz_state::AuthzState> state = authz_ ? authz_->get() : nullptr;
  if (!state) {
    TAVRIC_WARN(kWtLogTarget, "/rwt rejected — no AuthzState installed (remote access disabled)");
    res.set_status(503);
    co_return;
  }
  std::optional<std::string_view> query;
  if (!req.query().empty()) query = req.query();
  std::optional<std::string> cap = single_query_value(query, "cap");
  if (!cap) {
    TAVRIC_WARN(kWtLogTarget, "/rwt rejected — missing/duplicate/invalid ?cap");
    res.set_status(403);
    co_return;
  }

  const rt::Instant deadline = rt::now() + kRwtRequestDeadline;
  authz::EdgeId edge;  // named: g++ 12 mishandles a braced temporary across co_await
  edge.id = std::string(kDirectWtEdge);
  auto reserving = state->reserve_quarantine(*cap, std::move(edge));
  auto reserved = co_await rt::timeout_at(deadline, std::move(reserving));
  if (!reserved) {
    TAVRIC_WARN(kWtLogTarget, "/rwt reservation did not complete within the deadline");
    res.set_status(503);
    co_return;
  }
  if (!*reserved) {
    TAVRIC_WARN(kWtLogTarget, "/rwt reservation refused", {"error", reserved->error().debug()});
    res.set_status(503);
    co_return;
  }
  authz_state::QuarantineReservation reservation = std::move(**reserved);

  const std::optional<quic::Connection> conn = rwt_connection(req);
  RwtUpgradeClose close_on_failure(conn);
  const rt::CancellationToken run = reservation.run_token().cancellation();
  auto racing = race_upgrade(roots_stop, run, deadline, deps_.upgrade, req);
  RaceResult raced = co_await std::move(racing);
  switch (raced.end) {
    case UpgradeEnd::failed:
      TAVRIC_WARN(kWtLogTarget, "/rwt WebTransport upgrade failed", {"error", raced.error});
      res.set_status(400);
      co_return;  // the guard closes the connection
    case UpgradeEnd::elapsed:
      TAVRIC_WARN(kWtLogTarget, "/rwt WebTransport upgrade did not complete within the deadline");
      res.set_status(503);
      co_return;
    case UpgradeEnd::stopped:
      TAVRIC_WARN(kWtLogTarget, "/rwt WebTransport upgrade aborted — host stopped");
      res.set_status(503);
      co_return;
    case UpgradeEnd::upgraded: break;
  }
  close_on_failure.disarm();
  if (conn) {
    if (deps_.arm_path_telemetry) {
      deps_.arm_path_telemetry(*conn, std::chrono::seconds(1));
    } else {
      carrier_web_wt::arm_path_telemetry(
          carrier_web_wt::quic_connection(*conn), std::chrono::seconds(1),
          {.last_audio_write_us = deps_.last_audio_write_us, .last_feedback_us = deps_.last_link_report_us});
    }
  } else {
    TAVRIC_DEBUG(kWtLogTarget, "no Actor /rwt quic connection extension — path_stats telemetry off");
  }
  TAVRIC_INFO(kWtLogTarget, "/rwt WebTransport session accepted — quarantined, awaiting PoP claim");

  RwtQuarantine quarantine{.session = std::move(*raced.session),
                           .connection = conn,
                           .reservation = std::move(reservation),
                           .authz = std::move(state),
                           .deadline = deadline};
  auto owning = (*accepted)->own_quarantine(std::move(quarantine));
  auto owned = co_await std::move(owning);
  if (!owned) TAVRIC_WARN(kWtLogTarget, "Actor /rwt ingress task died", {"error", owned.error()});
}

}  // namespace tavric_host::web_app
