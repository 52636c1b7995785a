#include "host/web/web_app/reply.h"

#include <gtest/gtest.h>

#include "host/web/web_app/access_routes.h"
#include "platform/http/router.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::web_app {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::SocketAddress;

TEST(Cookie, FindsTheSessionPairAcrossHeaders) {
  struct Case {
    std::vector<std::string> headers;
    std::string want;
  } cases[] = {
      {{"a=1; tavric_session = abc ; b=2"}, "abc"},
      {{"tavric_session=x=y=z"}, "x=y=z"},
      {{"Tavric_session=abc"}, ""},
      {{"a=1", "b=2; tavric_session=second"}, "second"},
      {{"tavric_session"}, ""},
      {{"tavric_session=\x01"
        "bad",
        "tavric_session=good"},
       "good"},
      {{"tavric_session=first; tavric_session=later"}, "first"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Request req;
    for (const auto& h : c.headers) req.add_header("cookie", h);
    EXPECT_EQ(cookie(req), c.want) << (c.headers.empty() ? "<none>" : c.headers[0]);
  }
}

TEST(Json, SetsNoStoreAppendsCookiesAndKeepsAGivenType) {
  Response res;
  res.set_header("cache-control", "public");
  res.append_header("set-cookie", "a=1");
  json(res, 401, "{}", "tavric_session=x");
  EXPECT_EQ(res.status(), 401U);
  EXPECT_EQ(res.header("cache-control"), "no-store");
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  int cookies = 0;
  for (const auto& h : res.headers()) cookies += h.name == "set-cookie" ? 1 : 0;
  EXPECT_EQ(cookies, 2);
  Response typed;
  typed.set_header("content-type", "text/plain");
  json(typed, 200, "{}", "bad\r\nvalue");  // refused by the stack, reply still written
  EXPECT_EQ(typed.header("content-type"), "text/plain");
  EXPECT_FALSE(typed.header("set-cookie").has_value());
  EXPECT_EQ(typed.body(), "{}");
}

TEST(ViewerRoute, LoopbackHasNoRouteEverythingElseIsLan) {
  struct Case {
    std::optional<std::string> peer;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5", true},          {"127.1.2.3:5", true},     {"[::1]:5", true},     {"[::ffff:127.0.0.1]:5", true},
      {"[::ffff:10.0.0.5]:5", false}, {"192.168.1.20:5", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Request req;
    if (c.peer) req.set_peer_addr(SocketAddress::parse(*c.peer));
    EXPECT_EQ(viewer_route(req).has_value(), !c.loopback) << c.peer.value_or("<none>");
    if (!c.loopback) {
      EXPECT_EQ(viewer_route(req), tavric_tray_ipc::Route::lan);
    }
  }
}

TEST(JsonString, EscapesControlsQuotesAndKeepsUtf8) {
  EXPECT_EQ(json_string("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\u0001é\"");
}

// A name from the account database may hold bytes of another encoding; the
// reply stays UTF-8 (the body says charset=utf-8) and DEL passes as itself.
TEST(JsonString, ReplacesBytesThatAreNotUtf8AndKeepsDelete) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"Jos\xE9", "\"Jos\xEF\xBF\xBD\""},  // Latin-1 é
      {"\xC3\x28", "\"\xEF\xBF\xBD(\""},   // a lead byte without its continuation
      {"a\x7F"
       "b",
       "\"a\x7F"
       "b\""},                                       // DEL
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // four-byte character kept
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.want) << c.text;
}

struct Switches final : AccessRoutes {
  bool lan_on = true;
  bool edge_open = true;
  bool lan() override { return lan_on; }
  bool edge_ingress_open() override { return edge_open; }
};

class GateTest : public ::testing::Test {
 protected:
  // The gates over `routes`, none: unmanaged.
  void build(const std::shared_ptr<AccessRoutes>& routes) {
    auto ok = platform::http::handler_fn([](Request&, Response& res) -> platform::runtime::Task<void> {
      res.set_text("served");
      co_return;
    });
    platform::http::Router root;
    root.push(platform::http::Router("rwt").gate(edge_route_gate(routes)).goal(ok));
    platform::http::Router local;
    local.gate(local_route_gate(routes)).push(platform::http::Router("auth").post(ok)).goal(ok);
    root.push(std::move(local));
    router_ = std::make_shared<const platform::http::Router>(std::move(root));
  }
  unsigned status(std::string_view method, std::string_view path, std::string_view peer) {
    Request req;
    req.set_method(std::string(method));
    req.set_target(path);
    req.set_peer_addr(SocketAddress::parse(peer));
    Response res;
    platform::runtime::Runtime rt = platform::runtime::Runtime::current_thread();
    rt.block_on(router_->dispatch(req, res));
    if (res.status() == 403) {
      EXPECT_EQ(res.header("cache-control"), "no-store");
    }
    return res.status();
  }
  platform::http::RouterPtr router_;
};

TEST_F(GateTest, LanOffRefusesOnlyNonLoopbackPeers) {
  build(nullptr);
  EXPECT_EQ(status("POST", "/auth", "192.168.1.20:1"), 200U);  // unmanaged: everything passes
  EXPECT_EQ(status("GET", "/rwt", "192.168.1.20:1"), 200U);
  auto s = std::make_shared<Switches>();
  s->lan_on = false;
  build(s);
  EXPECT_EQ(status("POST", "/auth", "192.168.1.20:1"), 403U);
  EXPECT_EQ(status("POST", "/auth", "[::ffff:192.168.1.20]:1"), 403U);
  for (const char* peer : {"127.0.0.1:1", "127.1.2.3:1", "[::1]:1", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_EQ(status("POST", "/auth", peer), 200U) << peer;
  }
  EXPECT_EQ(status("GET", "/auth", "127.0.0.1:1"), 404U);  // method mismatch: no route, no gate
}

TEST_F(GateTest, EdgeClosedRefusesRwtEvenFromLoopback) {
  auto s = std::make_shared<Switches>();
  s->edge_open = false;
  build(s);
  EXPECT_EQ(status("GET", "/rwt", "127.0.0.1:1"), 403U);
  EXPECT_EQ(status("GET", "/", "192.168.1.20:1"), 200U);
  // The gates read the routes on every request: opening edge ingress lets
  // the next one through.
  s->edge_open = true;
  EXPECT_EQ(status("GET", "/rwt", "127.0.0.1:1"), 200U);
}

}  // namespace
}  // namespace tavric_host::web_app
