#include "host/web/web_app/webrtc_offer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/web/auth/testing/fake_clock_random.h"
#include "platform/http/body.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::web_app {
namespace {

namespace rt = platform::runtime;
using platform::http::Request;
using platform::http::Response;

TEST(OfferPayloadFlags, NativeQueryAndSafari) {
  for (const char* q : {"native", "native=1", "a=2&native", "native=1&x"}) EXPECT_TRUE(native_from_query(q)) << q;
  for (const char* q : {"", "native=0", "native=true", "native%3D1", "%6Eative", "nativ", "native=1 ", "x=native"})
    EXPECT_FALSE(native_from_query(q)) << q;
  const char* safari = "Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15";
  const char* chrome = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
  EXPECT_TRUE(safari_from_user_agent(safari));
  EXPECT_FALSE(safari_from_user_agent(chrome));
  EXPECT_FALSE(safari_from_user_agent("Chromium Safari"));
  EXPECT_FALSE(safari_from_user_agent(std::nullopt));
  EXPECT_FALSE(safari_from_user_agent("Safari\x01"));
  EXPECT_EQ(utf8_lossy("v=0\xff\xc3\xa9\xed\xa0\x80"), "v=0\xEF\xBF\xBD\xc3\xa9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

class ScriptedOfferIngress final : public WebRtcOfferIngress {
 public:
  rt::Task<OfferResult> offer(OfferPayload payload, auth::LanOwner owner,
                              std::optional<tavric_tray_ipc::Route>) override {
    offers.push_back(payload);
    owners.push_back(owner.user);
    co_return result;
  }
  OfferResult result = std::string("v=0\r\n");
  std::vector<OfferPayload> offers;
  std::vector<std::string> owners;
};

class WebRtcOfferTest : public ::testing::Test {
 public:
  WebRtcOfferTest() {
    auth::Options o;
    o.directory = std::make_shared<platform::mac::opendirectory::testing::ScriptedDirectory>("ana", "", "right");
    o.clock = std::make_shared<auth::testing::FakeClock>();
    o.random = std::make_shared<auth::testing::FakeRandom>();
    auth_ = std::make_unique<auth::Auth>(std::move(o));
    session_ = *auth_->try_login(platform::http::SocketAddress::parse("192.168.1.7:9").value(), "right");
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  ~WebRtcOfferTest() override { platform::log::testing::reset_global(); }

  Response post(platform::http::Handler& h, std::string body, bool signed_in = true,
                std::string_view target = "/webrtc/offer") {
    Request req;
    req.set_method("POST");
    req.set_target(target);
    req.set_peer_addr(platform::http::SocketAddress::parse("192.168.1.7:9"));
    if (signed_in) req.add_header("cookie", "tavric_session=" + session_);
    req.set_body(std::make_unique<platform::http::StringBodySource>(std::move(body)));
    Response res;
    rt::Runtime r = rt::Runtime::multi_thread(1);
    r.block_on(h.handle(req, res));
    return res;
  }
  AuthSource auth() {
    return [this]() -> auth::Auth& { return *auth_; };
  }

  std::unique_ptr<auth::Auth> auth_;
  std::string session_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(WebRtcOfferTest, ActorResponses) {
  auto ingress = std::make_shared<ScriptedOfferIngress>();
  ActorWebRtcOfferHandler h(auth(), ingress);

  auto ok = post(h, "offer", true, "/webrtc/offer?native=1");
  EXPECT_EQ(ok.status(), 200U);
  EXPECT_EQ(ok.header("content-type"), "application/sdp");
  EXPECT_EQ(ok.header("cache-control"), "no-store");
  EXPECT_EQ(ok.body(), "v=0\r\n");
  ASSERT_EQ(ingress->offers.size(), 1U);
  EXPECT_TRUE(ingress->offers[0].native);
  EXPECT_EQ(ingress->owners[0], "ana");

  auto no_cookie = post(h, "not sdp", false);
  EXPECT_EQ(no_cookie.status(), 401U);
  EXPECT_EQ(no_cookie.body(), "auth required");
  EXPECT_EQ(no_cookie.header("cache-control"), "no-store");
  EXPECT_EQ(ingress->offers.size(), 1U) << "the cookie is checked before the body";

  auto at_limit = post(h, std::string(kOfferBodyLimit, 'a'));
  EXPECT_EQ(at_limit.status(), 200U);
  EXPECT_EQ(ingress->offers.back().sdp.size(), kOfferBodyLimit);
  auto over = post(h, std::string(kOfferBodyLimit + 1, 'a'));
  EXPECT_EQ(over.status(), 413U);
  EXPECT_EQ(over.body(), "body too large");
  EXPECT_EQ(over.header("cache-control"), "no-store");
  EXPECT_EQ(ingress->offers.size(), 2U);

  ingress->result = std::unexpected(OfferFailure{"parse offer SDP: no v= line"});
  auto bad = post(h, "garbage");
  EXPECT_EQ(bad.status(), 500U);
  EXPECT_EQ(bad.body(), "parse offer SDP: no v= line");
  EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log_->count("Actor webrtc offer failed error=\"parse offer SDP: no v= line\""), 1U);
  ingress->result = std::unexpected(OfferFailure{"native codec already reserved", true});
  EXPECT_EQ(post(h, "x").status(), 422U);
}

TEST_F(WebRtcOfferTest, ReferenceResponses) {
  std::vector<OfferPayload> seen;
  OfferResult result = std::string("answer");
  WebRtcOfferHandler h(auth(), [&](OfferPayload p, std::optional<tavric_tray_ipc::Route>) -> rt::Task<OfferResult> {
    seen.push_back(p);
    co_return result;
  });
  EXPECT_EQ(post(h, "x", false).status(), 401U);
  auto ok = post(h, "v=0\xff");
  EXPECT_EQ(ok.status(), 200U);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].sdp, "v=0\xEF\xBF\xBD");
  EXPECT_FALSE(seen[0].native);
  result = std::unexpected(OfferFailure{"server is stopped"});
  auto stopped = post(h, "x");
  EXPECT_EQ(stopped.status(), 500U);
  EXPECT_EQ(stopped.body(), "server is stopped");
  EXPECT_EQ(log_->count("webrtc offer failed: server is stopped"), 1U);
}

TEST_F(WebRtcOfferTest, ReferenceRefusesOffersWhileTheHostDoesNotServe) {
  bool serving = false;
  std::size_t negotiated = 0;
  WebRtcOfferHandler h(
      auth(),
      [&](OfferPayload, std::optional<tavric_tray_ipc::Route>) -> rt::Task<OfferResult> {
        ++negotiated;
        co_return std::string("answer");
      },
      [&] { return serving; });
  EXPECT_EQ(post(h, "x", false).status(), 401U) << "the cookie is still checked first";
  auto stopped = post(h, "v=0");
  EXPECT_EQ(stopped.status(), 500U);
  EXPECT_EQ(stopped.body(), "server is stopped");
  EXPECT_EQ(stopped.header("cache-control"), "no-store");
  EXPECT_EQ(negotiated, 0U) << "nothing is negotiated while the host does not serve";
  EXPECT_EQ(log_->count("webrtc offer failed: server is stopped"), 1U);
  serving = true;
  EXPECT_EQ(post(h, "v=0").status(), 200U);
  EXPECT_EQ(negotiated, 1U);
}

}  // namespace
}  // namespace tavric_host::web_app
