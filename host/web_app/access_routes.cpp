#include "host/web_app/access_routes.h"

#include <atomic>

#include "host/web_app/reply.h"

namespace tavric_host::web_app {
namespace {

std::atomic<std::shared_ptr<AccessRoutes>>& slot() {
  static std::atomic<std::shared_ptr<AccessRoutes>> s;
  return s;
}

platform::http::GateDecision refuse(platform::http::Response& res) {
  res.set_status(403);
  (void)res.set_header("cache-control", "no-store");
  return platform::http::GateDecision::stop;
}

}  // namespace

void install_access_routes(std::shared_ptr<AccessRoutes> routes) {
  slot().store(std::move(routes), std::memory_order_release);
}

platform::http::GatePtr local_route_gate() {
  return platform::http::gate_fn(
      [](platform::http::Request& req,
         platform::http::Response& res) -> platform::runtime::Task<platform::http::GateDecision> {
        auto routes = slot().load(std::memory_order_acquire);
        if (!routes || routes->lan() || peer_is_loopback(req)) co_return platform::http::GateDecision::proceed;
        co_return refuse(res);
      });
}

platform::http::GatePtr edge_route_gate() {
  return platform::http::gate_fn(
      [](platform::http::Request&,
         platform::http::Response& res) -> platform::runtime::Task<platform::http::GateDecision> {
        auto routes = slot().load(std::memory_order_acquire);
        if (!routes || routes->edge_ingress_open()) co_return platform::http::GateDecision::proceed;
        co_return refuse(res);
      });
}

}  // namespace tavric_host::web_app
