// The access-route gates in front of the viewer's routes, and the state they
// read. The local controls own that state and the composition hands it to
// the gates it builds; gates built without it leave routes unmanaged and let
// every request through.
//
//   auto routes = local_control::web_access_routes(controls);
//   local.gate(web_app::local_route_gate(routes));    // "lan" off: 403 unless loopback
//   remote.gate(web_app::edge_route_gate(routes));    // edge ingress closed: 403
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

// 403 "cache-control: no-store" for a non-loopback peer when `routes` says
// "lan" is off; every request passes without `routes`.
platform::http::GatePtr local_route_gate(std::shared_ptr<AccessRoutes> routes);
// 403 "cache-control: no-store" when `routes` says edge ingress is closed;
// every request passes without `routes`.
platform::http::GatePtr edge_route_gate(std::shared_ptr<AccessRoutes> routes);

}  // namespace tavric_host::web_app
