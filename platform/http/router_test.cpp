/*
 * Builds small route tables and checks them by matching paths and by running whole requests on a
 * current-thread runtime. Handlers made by named write their name and the parameters they received
 * into the body, so one string comparison shows which route won and what it captured. ViewerTable
 * adds gates that count their runs and can be switched from proceeding to answering 403. Where no
 * response is needed, find and split_path are called directly.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/runtime.h"

namespace platform::http {
namespace {

using runtime::Task;

// Each parameter is appended as " key=value": the route "v/{name}" asked for "/v/app.js" answers
// "asset name=app.js". An empty rest still prints its key, which gives "files rest=".
HandlerPtr named(std::string name) {
  return handler_fn([name](Request& req, Response& res) -> Task<void> {
    std::string text = name;
    for (const auto& [k, v] : req.params()) text += " " + k + "=" + v;
    res.set_text(std::move(text));
    co_return;
  });
}

std::shared_ptr<std::atomic<int>> counter() { return std::make_shared<std::atomic<int>>(0); }

// The viewer's table shape: a gated remote group, then a gated local group
// whose own goal is the root page.
struct ViewerTable {
  std::shared_ptr<std::atomic<int>> local_gate_runs = counter();
  std::shared_ptr<std::atomic<int>> edge_gate_runs = counter();
  bool lan_on = true;
  bool edge_on = true;
  Router root;

  // The gates capture this, so a table has to stay at the address where it was built. They read
  // the flags on each call, so a test can change them between runs.
  ViewerTable() {
    auto local = gate_fn([this](Request& req, Response& res) -> Task<GateDecision> {
      ++*local_gate_runs;
      // With lan_on false, only a known loopback peer passes; a missing address is treated like a
      // remote one.
      if (lan_on || (req.peer_addr() && req.peer_addr()->is_loopback())) co_return GateDecision::proceed;
      res.set_status(403);
      res.set_header("cache-control", "no-store");
      co_return GateDecision::stop;
    });
    auto edge = gate_fn([this](Request&, Response& res) -> Task<GateDecision> {
      ++*edge_gate_runs;
      if (edge_on) co_return GateDecision::proceed;
      res.set_status(403);
      res.set_header("cache-control", "no-store");
      co_return GateDecision::stop;
    });
    root.push(Router("rwt").gate(edge).goal(named("rwt")));
    // This group has no pattern, so it is entered for any path that "rwt" declined. Its gate is
    // noted on entry and dropped again when none of its routes fits.
    Router l;
    l.gate(local)
        .push(Router("auth").post(named("auth")))
        .push(Router("session-info").get(named("session-info")))
        .push(Router("webrtc/offer").post(named("offer")))
        .push(Router("webrtc").get(named("page1")))
        .push(Router("webrtc.html").get(named("page1")))
        .push(Router("v/{name}").get(named("asset")))
        .push(Router("icons/tavric-192.png").get(named("icon192")))
        .push(Router("wt").goal(named("wt")))
        .push(Router("files/{**rest}").get(named("files")))
        .goal(named("page0"));
    root.push(std::move(l));
  }

  struct Out {
    bool matched;
    unsigned status;
    std::string body;
    std::optional<std::string> cache_control;
  };
  // Each run gets a fresh runtime, request and response, so only the gate counters and the flags
  // carry over. The header comes back as a view and is copied into a string before res goes away.
  Out run(std::string method, std::string target, std::optional<SocketAddress> peer = std::nullopt) {
    runtime::Runtime rt = runtime::Runtime::current_thread();
    Request req;
    req.set_method(std::move(method));
    req.set_target(target);
    req.set_peer_addr(peer);
    Response res;
    bool matched = rt.block_on(root.dispatch(req, res));
    auto cc = res.header("cache-control");
    return Out{matched, res.status(), res.body(), cc ? std::optional<std::string>(*cc) : std::nullopt};
  }
};

// GET on "/webrtc/offer" shows the backtracking: the POST child of "webrtc/offer" refuses the
// method, then "webrtc" consumes one of the two segments and nothing below it takes the second, so
// the answer is 404.
TEST(Router, RoutesByPathAndMethod) {
  ViewerTable t;
  struct Case {
    const char* method;
    const char* target;
    bool matched;
    const char* body;
  } cases[] = {
      {"GET", "/", true, "page0"},
      {"POST", "/", true, "page0"},
      {"POST", "/auth", true, "auth"},
      {"GET", "/auth", false, ""},  // method mismatch is no route
      {"POST", "/session-info", false, ""},
      {"GET", "/session-info?x=1", true, "session-info"},
      {"POST", "/webrtc/offer", true, "offer"},
      {"GET", "/webrtc/offer", false, ""},
      {"GET", "/webrtc", true, "page1"},
      {"GET", "/webrtc.html", true, "page1"},
      {"GET", "/v/app.js", true, "asset name=app.js"},
      {"GET", "/v/a%20b.js", true, "asset name=a b.js"},
      {"GET", "/v/", false, ""},  // a parameter needs a segment
      {"GET", "/v/a/b", false, ""},
      {"GET", "/icons/tavric-192.png", true, "icon192"},
      {"GET", "/icons", false, ""},
      {"CONNECT", "/wt", true, "wt"},
      {"GET", "//wt/", true, "wt"},
      {"GET", "/rwt", true, "rwt"},
      {"GET", "/files", true, "files rest="},
      {"GET", "/files/a/b/c.txt", true, "files rest=a/b/c.txt"},
      {"GET", "/nothing", false, ""},
      {"GET", "/v/%zz", false, ""},  // bad escape
      {"GET", "/v/%00", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto out = t.run(c.method, c.target);
    EXPECT_EQ(out.matched, c.matched);
    if (c.matched) {
      EXPECT_EQ(out.status, 200u);
      EXPECT_EQ(out.body, c.body);
    } else {
      EXPECT_EQ(out.status, 404u);
      EXPECT_EQ(out.body, "");
    }
  }
}

TEST(Router, GateStopsTheRouteAndTheHandlerNeverRuns) {
  ViewerTable t;
  t.lan_on = false;
  auto lan = SocketAddress::parse("192.168.1.20:5000");
  auto out = t.run("POST", "/auth", lan);
  EXPECT_TRUE(out.matched);
  EXPECT_EQ(out.status, 403u);
  EXPECT_EQ(out.body, "");  // the handler wrote nothing
  EXPECT_EQ(out.cache_control, "no-store");

  // Covers two IPv4 loopback addresses, the IPv6 one, and an IPv4 address mapped into IPv6, the
  // form in which a dual-stack socket reports IPv4 peers.
  for (const char* ok : {"127.0.0.1:1", "127.1.2.3:1", "[::1]:1", "[::ffff:127.0.0.1]:1"}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(t.run("POST", "/auth", SocketAddress::parse(ok)).body, "auth");
  }
  EXPECT_EQ(t.run("POST", "/auth", SocketAddress::parse("[::ffff:192.168.1.20]:1")).status, 403u);
  EXPECT_EQ(t.run("POST", "/auth").status, 403u);  // no peer address is not loopback

  // The remote group has its own gate only.
  EXPECT_EQ(t.run("GET", "/rwt", lan).body, "rwt");
  // The edge gate looks only at its flag, so even a loopback peer is refused.
  t.edge_on = false;
  EXPECT_EQ(t.run("GET", "/rwt", SocketAddress::parse("127.0.0.1:1")).status, 403u);
}

TEST(Router, NoGateRunsWhenNothingMatches) {
  ViewerTable t;
  // Both requests enter the local group and note its gate before they fail. The count stays 0
  // because noting a gate does not run it.
  t.run("GET", "/auth");
  t.run("GET", "/nothing");
  EXPECT_EQ(*t.local_gate_runs, 0);
  EXPECT_EQ(*t.edge_gate_runs, 0);
  t.run("POST", "/auth");
  EXPECT_EQ(*t.local_gate_runs, 1);
  EXPECT_EQ(*t.edge_gate_runs, 0);
}

TEST(Router, GatesRunRootFirstAndChildrenInPushOrder) {
  std::vector<std::string> order;
  auto rec = [&order](std::string n) {
    return gate_fn([&order, n](Request&, Response&) -> Task<GateDecision> {
      order.push_back(n);
      co_return GateDecision::proceed;
    });
  };
  Router root;
  root.gate(rec("root"));
  Router group;
  group.gate(rec("group")).push(Router("{any}").goal(named("param"))).push(Router("fixed").goal(named("fixed")));
  root.push(std::move(group));
  // find runs no gate, so order is still empty when dispatch starts.
  auto m = root.find("GET", "/fixed");
  ASSERT_TRUE(m);
  // The first pushed child that matches wins, even over a literal later.
  runtime::Runtime rt = runtime::Runtime::current_thread();
  Request req;
  // The method is left unset, since no node in this tree has a method filter.
  req.set_target("/fixed");
  Response res;
  rt.block_on(root.dispatch(req, res));
  EXPECT_EQ(res.body(), "param any=fixed");
  EXPECT_EQ(order, (std::vector<std::string>{"root", "group"}));
}

TEST(Router, BacktrackingDropsParamsOfFailedBranches) {
  Router root;
  // For "/a/b/d" the first pattern captures x=b and then fails on "c" against "d". That x has to
  // be gone before the second pattern captures y=b and its child takes "d".
  root.push(Router("a/{x}/c").goal(named("c"))).push(Router("a/{y}").push(Router("d").goal(named("d"))));
  auto m = root.find("GET", "/a/b/d");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->params.size(), 1u);
  EXPECT_EQ(m->params[0].first, "y");
}

TEST(SplitPath, DecodesAndDropsEmptySegments) {
  EXPECT_EQ(split_path("/"), std::vector<std::string>{});
  EXPECT_EQ(split_path("/a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_path("/a%2Fb"), (std::vector<std::string>{"a/b"}));  // stays one segment
  // In "a%2" the percent sign is at index 1, and 1 + 2 reaches the size 3, so the escape is cut
  // short and the whole path is refused.
  EXPECT_FALSE(split_path("/a%2"));
  EXPECT_FALSE(split_path("/a%"));
}

}  // namespace
}  // namespace platform::http
