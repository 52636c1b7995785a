#include "host/web/web_app/router.h"

#include <gtest/gtest.h>

#include "host/web/auth/auth.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::web_app {
namespace {

using platform::http::Request;
using platform::http::Response;

platform::http::HandlerPtr named(const std::string& name) {
  return platform::http::handler_fn([name](Request&, Response& res) -> platform::runtime::Task<void> {
    res.set_text(name);
    co_return;
  });
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The composition hands the routes its authenticator ("session-info" asks it who is signed in).
    SignIn sign_in;
    sign_in.auth = [auth = auth_]() -> auth::Auth& { return *auth; };
    router_ = build_router_with_handlers(
        {viewer_pages::fixed_page("page0"), viewer_pages::fixed_page("page1"), viewer_pages::fixed_page("page2")},
        {named("offer"), named("wt"), named("rwt")}, sign_in);
  }
  Response call(std::string_view method, std::string_view path) {
    Request req;
    req.set_method(std::string(method));
    req.set_target(path);
    req.set_peer_addr(platform::http::SocketAddress::parse("10.0.0.5:1"));
    Response res;
    platform::runtime::Runtime rt = platform::runtime::Runtime::multi_thread(1);
    rt.block_on(router_->dispatch(req, res));
    return res;
  }
  std::shared_ptr<auth::Auth> auth_ = std::make_shared<auth::Auth>(auth::system_options());
  platform::http::RouterPtr router_;
};

TEST_F(RouterTest, TableMapsPathsAndMethods) {
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* body;  // null: not checked
  } cases[] = {
      {"GET", "/", 200, "page0"},
      {"POST", "/", 200, "page0"},
      {"GET", "/webrtc", 200, "page1"},
      {"GET", "/webrtc.html", 200, "page1"},
      {"GET", "/xr", 200, "page2"},
      {"GET", "/xr.html", 200, "page2"},
      {"POST", "/webrtc/offer", 200, "offer"},
      {"GET", "/webrtc/offer", 404, nullptr},
      {"CONNECT", "/wt", 200, "wt"},
      {"GET", "/rwt", 200, "rwt"},
      {"GET", "/auth", 404, nullptr},
      {"POST", "/session-info", 404, nullptr},
      {"GET", "/session-info", 200, nullptr},
      {"GET", "/nope", 404, nullptr},
      {"GET", "/icons/tavric-192.png", 200, nullptr},
      {"GET", "/manifest.webmanifest", 200, nullptr},
      {"GET", "/dictation-worklet.js", 200, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status(), c.status) << c.method << " " << c.path;
    if (c.body) {
      EXPECT_EQ(r.body(), c.body) << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(call("GET", "/icons/tavric-512.png").header("content-type"), "image/png");
}

}  // namespace
}  // namespace tavric_host::web_app
