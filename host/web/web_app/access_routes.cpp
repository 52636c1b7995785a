#include "host/web/web_app/access_routes.h"

#include <memory>
#include <utility>

#include "host/web/web_app/reply.h"

namespace tavric_host::web_app {
namespace {

platform::http::GateDecision refuse(platform::http::Response& res) {
  res.set_status(403);
  (void)res.set_header("cache-control", "no-store");
  return platform::http::GateDecision::stop;
}

}  // namespace

platform::http::GatePtr local_route_gate(std::shared_ptr<AccessRoutes> routes) {
  return platform::http::gate_fn(
      [routes = std::move(routes)](
          platform::http::Request& req,
          platform::http::Response& res) -> platform::runtime::Task<platform::http::GateDecision> {
        if (!routes || routes->lan() || peer_is_loopback(req)) co_return platform::http::GateDecision::proceed;
        co_return refuse(res);
      });
}

platform::http::GatePtr edge_route_gate(std::shared_ptr<AccessRoutes> routes) {
  return platform::http::gate_fn([routes = std::move(routes)](platform::http::Request&, platform::http::Response& res)
                                     -> platform::runtime::Task<platform::http::GateDecision> {
    if (!routes || routes->edge_ingress_open()) co_return platform::http::GateDecision::proceed;
    co_return refuse(res);
  });
}

}  // namespace tavric_host::web_app
