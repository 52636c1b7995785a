// The viewer's route table: every HTTP request on the listening port (TLS or
// QUIC) goes through it. Two groups, tried in order: "rwt" behind the edge
// gate, then the local group behind the LAN gate, whose own target "/" is the
// WebTransport viewer page.
//
//   auto router = web_app::build_router_with_handlers(
//       {viewer_pages::fixed_page(p0), viewer_pages::fixed_page(p1), viewer_pages::fixed_page(p2)},
//       {offer, wt, rwt});
//   auto server = co_await Server::bind("[::]:8443", fixed_config_stream(tls), router);
//
// The three mode-specific handlers ("webrtc/offer", "wt", "rwt") are slots;
// everything else is the same in both host-control modes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/web/viewer_pages/viewer_pages.h"
#include "host/web/web_app/access_routes.h"
#include "host/web/web_app/signin.h"
#include "platform/http/router.h"

namespace tavric_host::web_app {

struct PageRenderers {
  viewer_pages::PageRenderer page0;  // WebTransport viewer, "/"
  viewer_pages::PageRenderer page1;  // WebRTC viewer
  viewer_pages::PageRenderer page2;  // XR viewer
};

struct SlotHandlers {
  platform::http::HandlerPtr webrtc_offer;
  platform::http::HandlerPtr wt;
  platform::http::HandlerPtr rwt;
};

// The gates ask `routes` (the owner's access routes); without them routes
// are unmanaged and both gates let every request through.
platform::http::RouterPtr build_router_with_handlers(PageRenderers pages, const SlotHandlers& slots,
                                                     const SignIn& sign_in = {},
                                                     const std::shared_ptr<AccessRoutes>& routes = nullptr);

}  // namespace tavric_host::web_app
