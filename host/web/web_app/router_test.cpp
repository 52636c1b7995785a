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

// The transfer bench's route is there only while its test switch names an
// absolute file: it answers that file and stores a posted body beside it, for
// callers on this machine only (it asks for no sign-in).
TEST_F(RouterTest, TheTransferProbeRouteIsThereOnlyUnderItsTestSwitchAndOnlyForThisMachine) {
  test_support::ScratchDir dir("tavric-transfer-probe");
  const std::string file = dir.write("blob.bin", std::string("\0probe\xFF", 7));
  const auto rebuild = [&] {
    router_ = build_router_with_handlers(
        {viewer_pages::fixed_page("page0"), viewer_pages::fixed_page("page1"), viewer_pages::fixed_page("page2")},
        {named("offer"), named("wt"), named("rwt")});
  };
  const auto probe = [&](std::string_view method, std::string_view peer, std::string body = {}) {
    Request req;
    req.set_method(std::string(method));
    req.set_target("/transfer-probe");
    req.set_peer_addr(platform::http::SocketAddress::parse(peer));
    if (!body.empty()) req.set_body(std::make_unique<platform::http::StringBodySource>(std::move(body)));
    Response res;
    platform::runtime::Runtime rt = platform::runtime::Runtime::multi_thread(1);
    rt.block_on(router_->dispatch(req, res));
    return res;
  };
  for (const std::optional<std::string>& off : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                std::optional<std::string>{"relative/blob.bin"}}) {
    platform::env::ScopedVar set("TAVRIC_TEST_TRANSFER_FILE", off);
    rebuild();
    EXPECT_EQ(probe("GET", "127.0.0.1:1").status(), 404U) << off.value_or("unset");
  }

  platform::env::ScopedVar set("TAVRIC_TEST_TRANSFER_FILE", file);
  rebuild();
  const auto got = probe("GET", "127.0.0.1:1");
  EXPECT_EQ(got.status(), 200U);
  EXPECT_EQ(got.body(), std::string("\0probe\xFF", 7));
  EXPECT_EQ(got.header("content-type"), "application/octet-stream");

  EXPECT_EQ(probe("GET", "10.0.0.5:1").status(), 403U);
  EXPECT_EQ(probe("POST", "10.0.0.5:1", "elsewhere").status(), 403U);
  EXPECT_FALSE(std::filesystem::exists(file + ".posted")) << "a refused post writes nothing";

  const std::string body(3'000'000, 'p');
  const auto posted = probe("POST", "[::1]:1", body);
  EXPECT_EQ(posted.status(), 200U);
  EXPECT_EQ(posted.body(), "3000000");
  EXPECT_EQ(test_support::read_file(file + ".posted"), body);
  EXPECT_EQ(test_support::read_file(file), std::string("\0probe\xFF", 7)) << "the answered file stays as it was";

  std::filesystem::remove(file);
  EXPECT_EQ(probe("GET", "127.0.0.1:1").status(), 404U) << "a file that cannot be read";
}

}  // namespace
}  // namespace tavric_host::web_app
