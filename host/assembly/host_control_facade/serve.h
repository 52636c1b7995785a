// The actor-mode serving loop: installs the local host controls, binds one
// port for TCP (TLS: HTTP/1.1, HTTP/2) and UDP (QUIC: HTTP/3, WebTransport)
// with the composed host behind the listener, then waits in one biased
// select on the listener, the remote-access side, the interrupt (SIGINT or
// the caller's token) and the diagnostics runner. When the select ends it
// asks the actor to shut down, clears the published port and joins the
// listener and the remote-access side.
//
//   auto served = co_await serve_actor(*host, {.cert = cert, .port = 0, .bound = print_address});
//   auto report = co_await ActorHost::drain(std::move(host), DrainReason::ServingEnded);
//
// Without a remote-access side (the program's settings name no edge,
// remote_side.h) access from anywhere stays off and that branch ends with
// the roots' stop signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/web/local_control/routes.h"
#include "host/web/rpc_side/start_core.h"
#include "host/web/web_app/access_routes.h"
#include "host/web/web_app/signin.h"
#include "host/web/wt_cert/wt_cert.h"
#include "platform/http/router.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace tavric_host::host_control_facade {

using RemoteSideStart = std::function<platform::runtime::Task<std::expected<rpc_side::StartedSide, std::string>>()>;

struct ServeOptions {
  // "::" is dual-stack.
  std::string address = "::";
  // 0: the system picks a free port (the same number for TCP and UDP).
  std::uint16_t port = 0;
  std::shared_ptr<wt_cert::WtCertificate> cert;
  web_app::SignIn sign_in;
  // The owner's access routes the "lan" and "rwt" gates ask; none leaves the
  // routes unmanaged (every request passes both gates).
  std::shared_ptr<web_app::AccessRoutes> access_routes;
  // The host's local controls (the composition's one, its routes managed
  // before serving): the serving loop registers its authorisation cell and
  // its port there and waits on its edge route. None: serving makes its own
  // from the process's options.
  std::shared_ptr<local_control::LocalControl> local_control;
  // The "wt" endpoint over the actor's ingress; none answers 501.
  std::function<platform::http::HandlerPtr(const HostContext&)> wt;
  // The "webrtc/offer" endpoint over the actor's ingress
  // (web_app::ActorWebRtcOfferHandler over webrtc_session::actor_webrtc_offers);
  // none answers 501.
  std::function<platform::http::HandlerPtr(const HostContext&)> webrtc_offer;
  // The "rwt" endpoint over the actor's ingress
  // (web_app::ActorRwtHandler over wt_session::actor_rwt_sessions); none
  // answers 501.
  std::function<platform::http::HandlerPtr(const HostContext&)> rwt;
  // Given the actor's ingress once, before the listener serves: puts the
  // relayed signaling's negotiator over it
  // (wt_session::actor_relayed_negotiator) where the remote-access side
  // finds it; none: relayed offers are not answered.
  std::function<void(const HostContext&)> relayed;
  // Ends serving like SIGINT (tests, or a shell without signals).
  std::optional<platform::runtime::CancellationToken> interrupt;
  // Whether SIGINT ends serving.
  bool sigint = true;
  // Told the bound port once the listener serves.
  std::function<void(std::uint16_t)> bound;
  // Starts the remote-access side (`rpc_side::start_velid_side`) each time
  // access from anywhere comes on; none: access from anywhere is not
  // available and serving keeps to the LAN.
  RemoteSideStart remote_side;
  // Set by the tray when it asks the host to stop; the loop never changes it.
  std::shared_ptr<std::atomic<bool>> tray_exited = std::make_shared<std::atomic<bool>>(false);
};

platform::runtime::Task<std::expected<void, std::string>> serve_actor(ActorHost& host, ServeOptions options);

// The remote-access side of serving until the roots stop. With a side to
// start, the start core runs it whenever access from anywhere is on (the
// edge-ready flag of `controls` follows its failures); without one, access
// from anywhere is not available in this build, so it only waits for the
// roots to stop and logs a switch to on.
platform::runtime::Task<std::expected<void, std::string>> remote_access_side(
    std::shared_ptr<stream_supervisor::StopSignal> stop, std::shared_ptr<local_control::LocalControl> controls,
    RemoteSideStart start);

}  // namespace tavric_host::host_control_facade
