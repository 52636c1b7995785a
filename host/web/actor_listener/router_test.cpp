#include "host/web/actor_listener/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "host/web/web_app/access_routes.h"
#include "platform/http/handler.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::actor_listener {
namespace {

namespace rt = platform::runtime;
using platform::http::Request;
using platform::http::Response;
using platform::http::SocketAddress;

struct Switches final : web_app::AccessRoutes {
  bool lan_on = true;
  bool edge_open = true;
  bool lan() override { return lan_on; }
  bool edge_ingress_open() override { return edge_open; }
};

// The actor's route table over the given access routes, with slots that
// answer 501 once a request gets past the gates.
platform::http::RouterPtr table(std::shared_ptr<web_app::AccessRoutes> routes) {
  auto slot = platform::http::handler_fn([](Request&, Response& res) -> rt::Task<void> {
    res.set_status(501);
    co_return;
  });
  return router({.slots = {slot, slot, slot},
                 .cert = nullptr,
                 .port = std::make_shared<std::atomic<std::uint16_t>>(0),
                 .access_routes = std::move(routes)});
}

unsigned status(const platform::http::RouterPtr& r, std::string_view path, std::string_view peer) {
  Request req;
  req.set_method("GET");
  req.set_target(path);
  req.set_peer_addr(SocketAddress::parse(peer));
  Response res;
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on(r->dispatch(req, res));
  return res.status();
}

TEST(ActorRouter, TheGatesAskTheAccessRoutesTheCompositionGives) {
  const auto unmanaged = table(nullptr);
  EXPECT_EQ(status(unmanaged, "/wt", "192.168.1.20:1"), 501U);
  EXPECT_EQ(status(unmanaged, "/rwt", "192.168.1.20:1"), 501U);

  auto s = std::make_shared<Switches>();
  s->lan_on = false;
  s->edge_open = false;
  const auto managed = table(s);
  EXPECT_EQ(status(managed, "/wt", "192.168.1.20:1"), 403U);  // "lan" off
  EXPECT_EQ(status(managed, "/wt", "127.0.0.1:1"), 501U);     // loopback still passes
  EXPECT_EQ(status(managed, "/rwt", "127.0.0.1:1"), 403U);    // edge ingress closed
  s->lan_on = true;
  s->edge_open = true;
  EXPECT_EQ(status(managed, "/wt", "192.168.1.20:1"), 501U);
  EXPECT_EQ(status(managed, "/rwt", "127.0.0.1:1"), 501U);
}

}  // namespace
}  // namespace tavric_host::actor_listener
