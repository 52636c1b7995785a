#include "host/web/actor_listener/router.h"

namespace tavric_host::actor_listener {

viewer_pages::PageRenderer page_renderer(std::shared_ptr<wt_cert::WtCertificate> cert, PortCell port,
                                         std::uint8_t kind) {
  return [cert = std::move(cert), port = std::move(port), kind] {
    // The snapshot is copied under the certificate's read lock; rendering
    // happens outside it.
    const std::shared_ptr<const wt_cert::WtCertSnapshot> snap = cert->snapshot();
    return viewer_pages::render(kind, snap->sha256_hex, port->load(std::memory_order_acquire));
  };
}

platform::http::RouterPtr router(const RouterParts& parts) {
  web_app::PageRenderers pages;
  pages.page0 = page_renderer(parts.cert, parts.port, 0);
  pages.page1 = page_renderer(parts.cert, parts.port, 1);
  pages.page2 = page_renderer(parts.cert, parts.port, 2);
  return web_app::build_router_with_handlers(std::move(pages), parts.slots, parts.sign_in, parts.access_routes);
}

}  // namespace tavric_host::actor_listener
