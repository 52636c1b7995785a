// The actor-mode route table on the listening port, and the live page
// renderers it hands the page handlers: each render takes the WebTransport
// certificate's snapshot at that moment, so a page served after a rotation
// pins the new certificate's hash without a restart.
//
//   auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
//   auto router = actor_listener::router({.sign_in = sign_in, .slots = {offer, wt, rwt}, .cert = cert, .port = port});
//   port->store(bound_port);   // before the first request
//
// The table itself, its order and its gates are web_app's
// (`build_router_with_handlers`); the page answers carry viewer_pages'
// content-security policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "host/web/viewer_pages/viewer_pages.h"
#include "host/web/web_app/router.h"
#include "host/web/web_app/signin.h"
#include "host/web/wt_cert/wt_cert.h"
#include "platform/http/router.h"

namespace tavric_host::actor_listener {

// The port the pages embed: set once the listener is bound, before serving.
using PortCell = std::shared_ptr<const std::atomic<std::uint16_t>>;

// Page kinds: 0 the viewer page ("/"), 1 the WebRTC page, 2 the XR page.
viewer_pages::PageRenderer page_renderer(std::shared_ptr<wt_cert::WtCertificate> cert, PortCell port,
                                         std::uint8_t kind);

struct RouterParts {
  web_app::SignIn sign_in;
  // "webrtc/offer", "wt" and "rwt", built by the serving loop from the
  // actor's ingress.
  web_app::SlotHandlers slots;
  std::shared_ptr<wt_cert::WtCertificate> cert;
  PortCell port;
  // The owner's access routes the "lan" and "rwt" gates ask; none leaves the
  // routes unmanaged.
  std::shared_ptr<web_app::AccessRoutes> access_routes;
};

platform::http::RouterPtr router(const RouterParts& parts);

}  // namespace tavric_host::actor_listener
