#include "host/web/web_app/router.h"

#include "host/web/web_app/access_routes.h"
#include "host/web/web_app/transfer_probe.h"

namespace tavric_host::web_app {

platform::http::RouterPtr build_router_with_handlers(PageRenderers pages, const SlotHandlers& slots,
                                                     const SignIn& sign_in,
                                                     const std::shared_ptr<AccessRoutes>& routes) {
  using platform::http::Router;
  namespace vp = viewer_pages;
  auto facts = sign_in.facts;
  auto page1 = pages.page1;
  auto page2 = pages.page2;

  Router root;
  root.push(Router("rwt").gate(edge_route_gate(routes)).goal(slots.rwt));
  Router local;
  local.gate(local_route_gate(routes))
      .push(Router("auth").post(auth_handler(sign_in)))
      .push(Router("logout").post(logout_handler(sign_in)))
      .push(Router("session-info").get(session_info_handler(sign_in)))
      .push(Router("wt-ticket").get(wt_ticket_handler(sign_in)))
      .push(Router("webrtc/offer").post(slots.webrtc_offer))
      .push(Router("webrtc").get(vp::page_handler(page1)))
      .push(Router("webrtc.html").get(vp::page_handler(page1)))
      .push(Router("xr").get(vp::page_handler(page2)))
      .push(Router("v/{name}").get(vp::viewer_asset_handler()))
      .push(Router("dictation-worklet.js").get(vp::dictation_worklet()))
      .push(Router("xr.html").get(vp::page_handler(page2)))
      .push(Router("manifest.webmanifest").get(vp::manifest_handler([facts] { return facts->device_label(); })))
      .push(Router("icons/tavric-192.png").get(vp::icon_handler(vp::Icon::size192)))
      .push(Router("icons/tavric-512.png").get(vp::icon_handler(vp::Icon::size512)))
      .push(Router("wt").goal(slots.wt));
  if (auto probe = transfer_probe_file(platform::env::read("TAVRIC_TEST_TRANSFER_FILE")))
    local.push(Router("transfer-probe").get(transfer_probe_get(*probe)).post(transfer_probe_post(*probe)));
  local.goal(vp::page_handler(std::move(pages.page0)));
  root.push(std::move(local));
  return std::make_shared<const Router>(std::move(root));
}

}  // namespace tavric_host::web_app
