// The access-route gates in front of the viewer's routes, and the state they
// read. The local controls own that state; until they install it, routes are
// not managed and both gates let every request through.
//
//   web_app::install_access_routes(my_controls);     // once the controls manage routes
//   local.gate(web_app::local_route_gate());          // "lan" off: 403 unless loopback
//   remote.gate(web_app::edge_route_gate());          // edge ingress closed: 403
#pragma once

#include <memory>

#include "platform/http/handler.h"

namespace tavric_host::web_app {

// What the gates ask of the local controls, on every request.
class AccessRoutes {
 public:
  virtual ~AccessRoutes() = default;
  // The "lan" switch of the owner's preferences.
  virtual bool lan() = 0;
  // The edge switch is on and from-anywhere access is not locked.
  virtual bool edge_ingress_open() = 0;
};

// Marks routes as managed by `routes` (published with release ordering);
// null returns to unmanaged.
void install_access_routes(std::shared_ptr<AccessRoutes> routes);

// 403 "cache-control: no-store" for a non-loopback peer while routes are
// managed and "lan" is off.
platform::http::GatePtr local_route_gate();
// 403 "cache-control: no-store" while routes are managed and edge ingress is closed.
platform::http::GatePtr edge_route_gate();

}  // namespace tavric_host::web_app
