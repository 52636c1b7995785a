// The LAN WebTransport endpoint "wt": a signed-in viewer presents a ticket
// from "wt-ticket" in the query ("wt?ticket=<64 hex>"); the handler consumes
// one use of it, upgrades the extended CONNECT to a WebTransport session and
// hands the session to the session machinery, holding the request open until
// the session ends. Answers before the upgrade are bare status codes (403
// ticket refused, 503 host stopping, 400 upgrade failed); after the upgrade's
// 200, failures are logs and QUIC connection closes.
//
//   WtEndpointDeps deps{.auth = sign_in.auth};             // the sign-in's authenticator, the real upgrade
//   auto wt = std::make_shared<ActorWtHandler>(deps, ingress);
//   auto router = build_router_with_handlers(pages, {offer, wt, rwt});
//
// A viewer that reconnects with the resume token it gave for its ticket
// closes its older session ("session resumed by a newer connection"), but
// only once its own upgrade has succeeded: a request that fails never evicts
// a live session.
//
// The session machinery sits behind two small interfaces: the reference mode
// runs one session body per request (`ReferenceSessionRunner`), the actor
// mode admits the session into its roots (`WtActorIngress`). Both receive the
// session and its connection and wrap them in the media carrier
// (`carrier_web_wt::WebWtCarrier::create(wt_session(s), quic_connection(c))`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/web/auth/auth.h"
#include "host/web/web_app/wt_trace.h"
#include "host/web/wt_resume/wt_resume.h"
#include "platform/http/handler.h"
#include "platform/quic/server.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"
#include "tray-ipc/route.h"

namespace tavric_host::web_app {

// The ticket of a query: the rest of the first "&"-piece that starts with
// "ticket=" (possibly empty), undecoded; nothing without such a piece.
std::optional<std::string_view> ticket_from_query(std::string_view query);
// The same for a request; an empty query counts as none.
std::optional<std::string_view> actor_wt_ticket_from_request(const platform::http::Request& req);

// The value of `key` when it occurs exactly once, is not empty and holds no
// "%"; nothing otherwise (and without a query).
std::optional<std::string> single_query_value(std::optional<std::string_view> query, std::string_view key);

// Whether a resume token may be registered: 8 to 128 bytes of ASCII letters,
// digits, "-" and "_".
bool resume_token_usable(std::string_view token);

inline constexpr std::string_view kResumedReason = "session resumed by a newer connection";
inline constexpr std::string_view kUpgradeCancelledReason = "Actor /wt upgrade cancelled";

using WtUpgrade = std::function<platform::runtime::Task<std::expected<platform::quic::Session, platform::quic::Error>>(
    platform::http::Request&)>;
using ArmPathTelemetry = std::function<void(const platform::quic::Connection&, std::chrono::seconds period)>;

// What both handlers take from the serving path.
using WtSessionClose = std::function<void(const platform::quic::Session&, std::uint32_t, std::string_view)>;

struct WtEndpointDeps {
  // The serving composition's authenticator, the one its sign-in routes use.
  std::function<auth::Auth&()> auth;
  // The HTTP/3 upgrade; the QUIC server's by default.
  WtUpgrade upgrade;
  // Path telemetry of the connection; the WebTransport carrier's path
  // telemetry (a "path_stats" line per period) when none is given.
  ArmPathTelemetry arm_path_telemetry;
  // The host's stamp of its sessions' last accepted link report, which that
  // telemetry reports; none reads as never.
  std::shared_ptr<const std::atomic<std::uint64_t>> last_link_report_us;
  // The host's stamp of its sessions' last audio write; none reads as never.
  std::shared_ptr<const std::atomic<std::uint64_t>> last_audio_write_us;
  // The resume table; the handler's own when null (one handler takes every
  // WebTransport session of the host, so a newer session finds the slot of
  // the one it resumes).
  wt_resume::Table* resume_table = nullptr;
  // Ends an upgraded session the host refused with its close code and
  // reason; the session's own close (its close capsule) when none is given.
  WtSessionClose close_session;
};

// Reference mode: runs one viewer session over the upgraded session to its
// end; an error text when it ended with one.
using ReferenceSessionRunner = std::function<platform::runtime::Task<std::expected<void, std::string>>(
    platform::quic::Session, platform::quic::Connection, std::optional<tavric_tray_ipc::Route>)>;

// Actor mode: a session root that took the session.
class WtRoot {
 public:
  virtual ~WtRoot() = default;
  // Completes when the root ends: nothing when it finished normally, the
  // failure text when its task panicked or was cancelled.
  virtual platform::runtime::Task<std::expected<void, std::string>> finished() = 0;
  // Closes the carrier (after a root failure).
  virtual void close_carrier() = 0;
};

// Actor mode: an ingress the actor accepted.
class WtAcceptedIngress {
 public:
  virtual ~WtAcceptedIngress() = default;
  // Cancelled when the session roots stop.
  virtual platform::runtime::CancellationToken stop_signal() = 0;
  // Builds the carrier and admits it into the session roots; an error text
  // when acceptance was sealed meanwhile or the root never took it.
  virtual platform::runtime::Task<std::expected<std::unique_ptr<WtRoot>, std::string>> start_direct(
      platform::quic::Session session, platform::quic::Connection connection, auth::LanOwner owner) = 0;
};

// Actor mode: the actor's ingress.
class WtActorIngress {
 public:
  virtual ~WtActorIngress() = default;
  // An accepted ingress for a request on `route`; an error once acceptance
  // is sealed for shutdown.
  virtual std::expected<std::unique_ptr<WtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route> route) = 0;
};

class TavricWtHandler final : public platform::http::Handler {
 public:
  TavricWtHandler(WtEndpointDeps deps, ReferenceSessionRunner run);
  platform::runtime::Task<void> handle(platform::http::Request& req, platform::http::Response& res) override;

 private:
  WtEndpointDeps deps_;
  ReferenceSessionRunner run_;
  wt_resume::Table resume_;
};

class ActorWtHandler final : public platform::http::Handler {
 public:
  ActorWtHandler(WtEndpointDeps deps, std::shared_ptr<WtActorIngress> ingress);
  // Takes the process-wide connect trace (if switched on).
  platform::runtime::Task<void> handle(platform::http::Request& req, platform::http::Response& res) override;
  platform::runtime::Task<void> handle_with_trace(platform::http::Request& req, platform::http::Response& res,
                                                  std::shared_ptr<ActorWtTrace> trace);

 private:
  WtEndpointDeps deps_;
  std::shared_ptr<WtActorIngress> ingress_;
  wt_resume::Table resume_;
};

}  // namespace tavric_host::web_app
