/*
 * Connects a test client to a served endpoint and checks which routes turn an extended CONNECT
 * into a session. The route handler and the test body share the list of opened sessions, so both
 * take the mutex around it.
 */
#include "platform/quic/router/http_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/quic/testing/served_fixture.h"
#include "platform/quic/testing/test_client.h"

namespace platform::quic {
namespace {

using testing::TestClient;

// The host's shape: a page goal at "/" that answers every method, a "wt"
// route that takes the session over, a "locked" route that refuses with 403.
class RoutedWebTransportTest : public testing::ServedFixture {
 protected:
  void SetUp() override {
    http::Router root;
    root.push(http::Router("wt").goal(
                  http::handler_fn([this](http::Request& req, http::Response& res) -> runtime::Task<void> {
                    auto session = co_await upgrade_webtransport(req);
                    if (!session) {
                      res.set_status(500);
                      co_return;
                    }
                    std::lock_guard lock(mu_);
                    // Keeps a handle to the session after the handler returns and lets the test
                    // count the upgrades.
                    sessions_.push_back(std::move(*session));
                  })))
        .push(http::Router("locked").goal(
            http::handler_fn([](http::Request&, http::Response& res) -> runtime::Task<void> {
              res.set_status(403);
              res.set_text("A ticket is required.");
              co_return;
            })))
        .goal(http::handler_fn([](http::Request&, http::Response& res) -> runtime::Task<void> {
          res.set_body("<!doctype html>", "text/html");
          co_return;
        }));
    // The router becomes const and shared here, so all routes have to be in place before this
    // line.
    serve(local_config(), route_to(std::make_shared<const http::Router>(std::move(root))));
  }

  std::uint16_t port() const { return server_->local_port(); }

  std::mutex mu_;
  std::vector<Session> sessions_;
};

TEST_F(RoutedWebTransportTest, OnlyARouteThatUpgradesOpensASession) {
  struct Case {
    const char* path;
    bool opens;
  };
  // "/" is the page's goal: its 200 to a CONNECT must not read as a session.
  const Case cases[] = {{"/", false}, {"/nowhere", false}, {"/locked", false}, {"/wt", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh connection for each path keeps the cases apart: closed() below can only reflect this
    // path's refusal.
    TestClient client(port());
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.open_webtransport(c.path).has_value(), c.opens);
    if (!c.opens) EXPECT_FALSE(client.closed()) << "a refused session leaves the connection open";
  }
  std::lock_guard lock(mu_);
  // Only "/wt" stores a session, so a count of one also shows that the three refused paths added
  // none.
  EXPECT_EQ(sessions_.size(), 1u);
}

TEST_F(RoutedWebTransportTest, ThePageStillAnswersItsGet) {
  TestClient client(port());
  ASSERT_TRUE(client.connect());
  // The rewrite to 404 is limited to CONNECT with a protocol; a plain GET on the same route keeps
  // its 200.
  EXPECT_EQ(client.get("/"), std::optional<std::string>("200"));
}

}  // namespace
}  // namespace platform::quic
