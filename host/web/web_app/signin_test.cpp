#include "host/web/web_app/signin.h"

#include <gtest/gtest.h>

#include "host/web/auth/testing/fake_clock_random.h"
#include "platform/http/body.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::web_app {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::SocketAddress;

struct Facts final : HostFacts {
  std::string label = "studio";
  std::string device_label() override { return label; }
  bool eco_default() override { return false; }
};

class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    auth::Options o;
    o.directory = dir_;
    o.clock = clock_;
    o.random = std::make_shared<auth::testing::FakeRandom>();
    auth_ = std::make_unique<auth::Auth>(std::move(o));
    s_.auth = [this]() -> auth::Auth& { return *auth_; };
    s_.facts = facts_;
  }
  Response call(const platform::http::HandlerPtr& h, Request& req) {
    Response res;
    platform::runtime::Runtime rt = platform::runtime::Runtime::multi_thread(1);
    rt.block_on(h->handle(req, res));
    return res;
  }
  Response login(std::string body, std::string_view peer = "192.168.1.7:9") {
    Request req;
    req.set_method("POST");
    if (!peer.empty()) req.set_peer_addr(SocketAddress::parse(peer));
    req.set_body(std::make_unique<platform::http::StringBodySource>(std::move(body)));
    return call(auth_handler(s_), req);
  }
  Request with_cookie(std::string_view token) {
    Request req;
    if (!token.empty()) req.add_header("cookie", "tavric_session=" + std::string(token));
    return req;
  }
  static std::string token_of(const Response& res) {
    auto v = res.header("set-cookie");
    EXPECT_TRUE(v.has_value());
    return std::string(v->substr(15, 64));
  }

  std::shared_ptr<platform::mac::opendirectory::testing::ScriptedDirectory> dir_ =
      std::make_shared<platform::mac::opendirectory::testing::ScriptedDirectory>("ana", "", "right");
  std::shared_ptr<auth::testing::FakeClock> clock_ = std::make_shared<auth::testing::FakeClock>();
  std::shared_ptr<Facts> facts_ = std::make_shared<Facts>();
  std::unique_ptr<auth::Auth> auth_;
  SignIn s_;
};

TEST_F(SignInTest, AnswersForEachLoginOutcome) {
  for (unsigned left = 4; left >= 1; --left) {
    auto r = login(R"({"password":"bad"})");
    EXPECT_EQ(r.status(), 401U);
    EXPECT_EQ(r.body(), R"({"error":"bad_password","attemptsLeft":)" + std::to_string(left) + "}");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_FALSE(r.header("set-cookie").has_value());
  }
  auto blocked = login(R"({"password":"bad"})");
  EXPECT_EQ(blocked.status(), 429U);
  EXPECT_EQ(blocked.body(), R"({"error":"blocked","retryAfter":900})");
  EXPECT_EQ(blocked.header("retry-after"), "900");
  clock_->advance(std::chrono::milliseconds(400));
  const auto later = login(R"({"password":"right"})");
  EXPECT_EQ(later.body(), R"({"error":"blocked","retryAfter":899})");
  // The header is whole seconds rounded up: waiting that long clears the lockout.
  EXPECT_EQ(later.header("retry-after"), "900");
  // The IPv4-mapped form counts against the same address.
  EXPECT_EQ(login(R"({"password":"right"})", "[::ffff:192.168.1.7]:9").status(), 429U);

  auto ok = login(R"({"password":"right","extra":1})", "10.1.1.1:2");
  EXPECT_EQ(ok.status(), 200U);
  EXPECT_EQ(ok.body(), R"({"user":"ana","fullName":"ana","os":"mac","host":"studio","ecoDefault":false})");
  const std::string set_cookie(*ok.header("set-cookie"));
  const std::string token = token_of(ok);
  EXPECT_EQ(set_cookie, "tavric_session=" + token + "; HttpOnly; Secure; SameSite=Strict; Max-Age=43200; Path=/");
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(SignInTest, MalformedBodiesAreRefusedWithoutCounting) {
  for (const char* body : {R"({"password":"x","password":"y"})", "not json", R"({"password":""})", "{}"}) {
    auto r = login(body, "");
    EXPECT_EQ(r.status(), 400U) << body;
    EXPECT_EQ(r.body(), R"({"error":"bad_request"})");
  }
  // None of them counted against 127.0.0.1 (the address of a peerless request).
  EXPECT_EQ(login(R"({"password":"bad"})", "").body(), R"({"error":"bad_password","attemptsLeft":4})");
  EXPECT_EQ(dir_->checks(), 1);
}

TEST_F(SignInTest, BodyLimit) {
  std::string exact = R"({"password":"right","pad":")";
  exact += std::string(262'144 - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 262'144U);
  EXPECT_EQ(login(exact).status(), 200U);
  auto big = login(std::string(262'145, ' '));
  EXPECT_EQ(big.status(), 413U);
  EXPECT_EQ(big.body(), "body too large");
  EXPECT_EQ(big.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(big.header("cache-control"), "no-store");
}

TEST_F(SignInTest, SessionInfoLogoutAndTickets) {
  const std::string token = token_of(login(R"({"password":"right"})"));
  auto info_req = with_cookie(token);
  EXPECT_EQ(call(session_info_handler(s_), info_req).body(),
            R"({"user":"ana","fullName":"ana","os":"mac","host":"studio","ecoDefault":false,"authed":true})");

  auto ticket_req = with_cookie(token);
  ticket_req.set_target("/wt-ticket?resume=abcdefgh1");
  auto ticket = call(wt_ticket_handler(s_), ticket_req);
  EXPECT_EQ(ticket.status(), 200U);
  ASSERT_EQ(ticket.body().size(), std::string(R"({"ticket":""})").size() + 64);
  const std::string t = ticket.body().substr(11, 64);
  EXPECT_EQ(auth_->resume_token_for_ticket(t), "abcdefgh1");

  auto no_cookie = with_cookie("");
  auto refused = call(wt_ticket_handler(s_), no_cookie);
  EXPECT_EQ(refused.status(), 401U);
  EXPECT_EQ(refused.body(), R"({"error":"auth"})");

  auto out_req = with_cookie(token);
  auto out = call(logout_handler(s_), out_req);
  EXPECT_EQ(out.status(), 200U);
  EXPECT_EQ(out.body(), "{}");
  EXPECT_EQ(out.header("set-cookie"), "tavric_session=; HttpOnly; Secure; SameSite=Strict; Max-Age=0; Path=/");
  auto again = with_cookie(token);
  EXPECT_EQ(call(session_info_handler(s_), again).body(), R"({"user":null,"fullName":null,"os":"mac","authed":false})");
  auto anonymous = with_cookie("");
  EXPECT_EQ(call(logout_handler(s_), anonymous).status(), 200U);
}

TEST_F(SignInTest, PausedAccessRefusesSignInAndTicketsWithoutCheckingThePassword) {
  const std::string token = token_of(login(R"({"password":"right"})"));
  bool on = false;
  s_.access_on = [&on] { return on; };
  constexpr std::string_view kPaused = R"({"error":"paused","message":"Remote access to this Mac is paused."})";
  const int checks = dir_->checks();
  auto refused = login(R"({"password":"right"})");
  EXPECT_EQ(refused.status(), 503U);
  EXPECT_EQ(refused.body(), kPaused);
  EXPECT_FALSE(refused.header("set-cookie").has_value());
  EXPECT_EQ(dir_->checks(), checks);  // neither checked nor counted as a failure
  auto ticket_req = with_cookie(token);
  auto ticket = call(wt_ticket_handler(s_), ticket_req);
  EXPECT_EQ(ticket.status(), 503U);
  EXPECT_EQ(ticket.body(), kPaused);

  on = true;
  EXPECT_EQ(login(R"({"password":"right"})").status(), 200U);
  auto resumed = with_cookie(token);
  EXPECT_EQ(call(wt_ticket_handler(s_), resumed).status(), 200U);
}

TEST(ResumeFromQuery, FirstPieceStartingResumeEquals) {
  struct Case {
    std::string query;
    std::optional<std::string> want;
  } cases[] = {
      {"x=1&resume=first&resume=second", "first"},
      {"myresume=abc", std::nullopt},
      {"resume%3Dabc", std::nullopt},
      {"resume=", ""},
      {"resume=a%20b", "a%20b"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_from_query(c.query), c.want) << c.query;
}

}  // namespace
}  // namespace tavric_host::web_app
