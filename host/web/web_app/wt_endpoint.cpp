#include "host/web/web_app/wt_endpoint.h"

#include <utility>

#include "host/carriers/carrier_web_wt/path_telemetry.h"
#include "host/carriers/carrier_web_wt/quic_connection.h"
#include "host/carriers/carrier_web_wt/wt_session.h"
#include "host/web/web_app/reply.h"
#include "platform/log/log.h"
#include "platform/quic/router/http_router.h"
#include "platform/runtime/select.h"

namespace tavric_host::web_app {

namespace http = platform::http;
namespace quic = platform::quic;
namespace rt = platform::runtime;

namespace {

std::optional<quic::Connection> request_connection(const http::Request& req) {
  if (auto* c = req.extensions().get<quic::Connection>(); c != nullptr && *c) return *c;
  return std::nullopt;
}

std::string_view version_text(http::Version v) {
  switch (v) {
    case http::Version::http1_0: return "HTTP/1.0";
    case http::Version::http1_1: return "HTTP/1.1";
    case http::Version::http2: return "HTTP/2.0";
    case http::Version::http3: return "HTTP/3.0";
  }
  return "HTTP/1.1";
}

void arm_telemetry(const WtEndpointDeps& deps, const quic::Connection& conn, std::chrono::seconds period) {
  if (deps.arm_path_telemetry) {
    deps.arm_path_telemetry(conn, period);
  } else {
    carrier_web_wt::arm_path_telemetry(
        carrier_web_wt::quic_connection(conn), period,
        {.last_audio_write_us = deps.last_audio_write_us, .last_feedback_us = deps.last_link_report_us});
  }
}

rt::Task<std::expected<quic::Session, quic::Error>> run_upgrade(const WtUpgrade& upgrade, http::Request& req) {
  if (upgrade) co_return co_await upgrade(req);
  co_return co_await quic::upgrade_webtransport(req);
}

// Registers the viewer's resume token once its session is upgraded. A newer
// session with the same token then closes this one's QUIC connection.
std::optional<wt_resume::Registration> register_resume(wt_resume::Table& table, const std::optional<std::string>& token,
                                                       const std::optional<quic::Connection>& conn) {
  if (!token || !resume_token_usable(*token)) return std::nullopt;
  wt_resume::EvictAction evict = [] {};
  if (conn) evict = [c = *conn] { c.close(0, kResumedReason); };
  return table.resume(*token, std::move(evict));
}

void close_refused(const WtEndpointDeps& deps, const quic::Session& session, std::string_view error) {
  const std::string reason = carrier_web_wt::refusal_reason(error);
  if (deps.close_session) {
    deps.close_session(session, carrier_web_wt::kRefusedCloseCode, reason);
  } else if (session) {
    session.close(carrier_web_wt::kRefusedCloseCode, reason);
  }
}

// Closes the request's connection when the upgrade fails or the request is
// dropped while upgrading; disarmed once the upgrade has succeeded.
class ActorUpgradeClose {
 public:
  explicit ActorUpgradeClose(std::optional<quic::Connection> conn) : conn_(std::move(conn)) {}
  ActorUpgradeClose(const ActorUpgradeClose&) = delete;
  ActorUpgradeClose& operator=(const ActorUpgradeClose&) = delete;
  ~ActorUpgradeClose() { fire(); }
  void arm() noexcept { armed_ = true; }
  void disarm() noexcept { armed_ = false; }
  void fire() {
    if (!armed_) return;
    armed_ = false;
    if (conn_) conn_->close(0, kUpgradeCancelledReason);
  }

 private:
  std::optional<quic::Connection> conn_;
  bool armed_ = false;
};

}  // namespace

std::optional<std::string_view> ticket_from_query(std::string_view query) {
  constexpr std::string_view kKey = "ticket=";
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    if (piece.starts_with(kKey)) return piece.substr(kKey.size());
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> actor_wt_ticket_from_request(const http::Request& req) {
  if (req.query().empty()) return std::nullopt;
  return ticket_from_query(req.query());
}

std::optional<std::string> single_query_value(std::optional<std::string_view> query, std::string_view key) {
  if (!query) return std::nullopt;
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= query->size()) {
    const std::size_t end = std::min(query->find('&', start), query->size());
    const std::string_view piece = query->substr(start, end - start);
    start = end + 1;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    if (name != key) continue;
    if (found) return std::nullopt;  // a second occurrence
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view value = piece.substr(eq + 1);
    if (value.empty() || value.find('%') != std::string_view::npos) return std::nullopt;
    found = std::string(value);
  }
  return found;
}

bool resume_token_usable(std::string_view token) {
  if (token.size() < 8 || token.size() > 128) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TavricWtHandler::TavricWtHandler(WtEndpointDeps deps, ReferenceSessionRunner run)
    : deps_(std::move(deps)), run_(std::move(run)) {}

rt::Task<void> TavricWtHandler::handle(http::Request& req, http::Response& res) {
  const std::string ticket(actor_wt_ticket_from_request(req).value_or(""));
  auth::Auth& a = deps_.auth();
  if (!a.consume_ticket(ticket)) {
    TAVRIC_WARN(kWtLogTarget, "web WT session rejected — missing/invalid connect ticket");
    res.set_status(403);
    co_return;
  }
  const std::optional<std::string> resume_token = a.resume_token_for_ticket(ticket);
  const std::optional<quic::Connection> conn = request_connection(req);
  auto session = co_await run_upgrade(deps_.upgrade, req);
  if (!session) {
    TAVRIC_WARN(kWtLogTarget, "WebTransport upgrade failed", {"error", session.error().text});
    res.set_status(400);
    co_return;
  }
  // Only a session that really started may evict the one holding its token.
  std::optional<wt_resume::Registration> registration =
      register_resume(deps_.resume_table != nullptr ? *deps_.resume_table : resume_, resume_token, conn);
  TAVRIC_INFO(kWtLogTarget, "web WebTransport session accepted — pumping video");
  if (conn) {
    arm_telemetry(deps_, *conn, std::chrono::seconds(5));
  } else {
    TAVRIC_DEBUG(kWtLogTarget, "no quic connection extension — path_stats telemetry off");
  }
  auto running = run_(std::move(*session), conn.value_or(quic::Connection{}), viewer_route(req));
  auto ended = co_await std::move(running);
  if (!ended) TAVRIC_WARN(kWtLogTarget, "web WebTransport session ended with error", {"error", ended.error()});
}

ActorWtHandler::ActorWtHandler(WtEndpointDeps deps, std::shared_ptr<WtActorIngress> ingress)
    : deps_(std::move(deps)), ingress_(std::move(ingress)) {}

rt::Task<void> ActorWtHandler::handle(http::Request& req, http::Response& res) {
  co_await handle_with_trace(req, res, actor_wt_trace());
}

rt::Task<void> ActorWtHandler::handle_with_trace(http::Request& req, http::Response& res,
                                                 std::shared_ptr<ActorWtTrace> trace) {
  const std::optional<quic::Connection> conn = request_connection(req);
  std::optional<ActorWtTraceGuard> guard;
  if (trace) guard.emplace(trace->entry(req.method(), req.path(), version_text(req.version()), conn.has_value()));
  auto record = [&guard](std::string_view stage) {
    if (guard) guard->stage(stage);
  };
  auto finish = [&guard](std::string_view stage) {
    if (guard) guard->finish(stage);
  };

  auto accepted = ingress_->accepted(viewer_route(req));
  if (!accepted) {
    finish(kStageIngressRefused503);
    res.set_status(503);
    co_return;
  }
  record(kStageIngressAccepted);
  const rt::CancellationToken stop = (*accepted)->stop_signal();

  const std::optional<std::string_view> found = actor_wt_ticket_from_request(req);
  const std::string_view ticket = found.value_or("");
  auth::Auth& a = deps_.auth();
  std::optional<auth::LanOwner> owner;
  if (guard) {
    auto [o, cls] = a.owner_from_ticket_classified(ticket);
    owner = std::move(o);
    guard->ticket_detail(!req.query().empty(), found.has_value(), ticket, cls);
  } else {
    owner = a.owner_from_ticket(ticket);
  }
  if (!owner) {
    finish(kStageTicketRefused403);
    res.set_status(403);
    co_return;
  }
  record(kStageTicketAccepted);
  const std::optional<std::string> resume_token = a.resume_token_for_ticket(ticket);

  ActorUpgradeClose close_on_failure(conn);
  close_on_failure.arm();
  record(kStageUpgradeBegin);
  // The stop signal is polled first: a host that is stopping wins a tie.
  auto raced = co_await rt::select_biased(stop.cancelled(), run_upgrade(deps_.upgrade, req));
  if (raced.index() == 0) {
    finish(kStageUpgradeHostStop503);
    res.set_status(503);
    close_on_failure.fire();
    co_return;
  }
  auto& session = std::get<1>(raced);
  if (!session) {
    finish(kStageUpgradeError400);
    TAVRIC_WARN(kWtLogTarget, "Actor WT upgrade failed", {"error", session.error().text});
    res.set_status(400);
    close_on_failure.fire();
    co_return;
  }
  record(kStageUpgradeSuccess);
  close_on_failure.disarm();
  // Only a session that really started may evict the one holding its token.
  std::optional<wt_resume::Registration> registration =
      register_resume(deps_.resume_table != nullptr ? *deps_.resume_table : resume_, resume_token, conn);

  if (conn) {
    arm_telemetry(deps_, *conn, std::chrono::seconds(1));
  } else {
    TAVRIC_WARN(kWtLogTarget, "Actor /wt has no quic connection extension — path_stats telemetry off");
  }
  record(kStageStartDirectBegin);
  // Kept to say why, should the session be refused.
  const quic::Session upgraded = *session;
  auto starting = (*accepted)->start_direct(std::move(*session), conn.value_or(quic::Connection{}), std::move(*owner));
  auto root = co_await std::move(starting);
  if (!root) {
    TAVRIC_WARN(kWtLogTarget, "Actor WT admission failed", {"error", root.error()});
    // The page was answered 200 already: the refusal's words go on the
    // session's close, where the page reads them.
    close_refused(deps_, upgraded, root.error());
    finish(kStageStartDirectError);
    co_return;
  }
  record(kStageStartDirectAccepted);
  auto ended = co_await (*root)->finished();
  if (ended) {
    finish(kStageRootFinished);
  } else {
    (*root)->close_carrier();
    TAVRIC_WARN(kWtLogTarget, "Actor WT root died", {"error", ended.error()});
    finish(kStageRootError);
  }
}

}  // namespace tavric_host::web_app
