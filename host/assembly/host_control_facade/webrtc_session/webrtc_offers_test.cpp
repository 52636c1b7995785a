#include "host/assembly/host_control_facade/webrtc_session/webrtc_offers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/web/auth/testing/fake_clock_random.h"
#include "platform/env/env.h"
#include "platform/http/body.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/webrtc/certificate.h"

namespace tavric_host::host_control_facade::webrtc_session {
namespace {

namespace ids = tavric_host_control::ids;
namespace ss = stream_supervisor;
namespace web = platform::webrtc;

constexpr ids::SessionId kSession{7};
constexpr ids::SessionTaskLease kLease{3};

std::string data_offer() {
  static const auto cert = *web::DtlsCertificate::generate();
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2122260223 127.0.0.1 50999 typ host\r\n"
         "a=ice-ufrag:Zq3v\r\na=ice-pwd:0123456789abcdefghijklmn\r\na=fingerprint:" +
         cert->fingerprint().to_sdp() + "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";
}

// The data-channel carrier as a root's transport.
struct DcTransport : sra::AttachedTransport {
  std::shared_ptr<carrier_web_dc::WebRtcCarrier> carrier;
};

struct Fixture {
  platform::env::ScopedVar no_stun{"TAVRIC_ICE_STUN", ""};
  std::shared_ptr<web::IceLoop> loop = web::IceLoop::start();
  sra::RootsHandle owner = sra::RootsHandle::create();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  // One worker: see the negotiation tests (a released connection and its
  // ICE task on two workers race).
  rt::Runtime runtime = rt::Runtime::multi_thread(1);
  Fixture() { platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value()); }
  ~Fixture() { platform::log::testing::reset_global(); }
  std::shared_ptr<web_app::WebRtcOfferIngress> offers(DcSessionStart start) {
    return webrtc_offer_ingress([this] { return owner.accept(); }, std::move(start),
                                {.loop = loop, .local_addresses = {"127.0.0.1"}});
  }
};

TEST(ActorWebRtcOffers, TheCarrierAttachesToTheSessionRoot) {
  Fixture f;
  f.runtime.block_on([](Fixture& f) -> rt::Task<void> {
    auto attached = std::make_shared<std::optional<std::shared_ptr<carrier_web_dc::WebRtcCarrier>>>();
    (void)f.owner.book_root(kLease, kSession,
                            [attached](rt::oneshot::Receiver<sra::RootAttachment> transport,
                                       std::shared_ptr<ss::StopSignal> stop) -> rt::Task<void> {
                              auto came = co_await std::move(transport);
                              if (!came) co_return;
                              *attached = std::static_pointer_cast<DcTransport>(came->transport)->carrier;
                              co_await stop->wait();
                              co_await came->close();
                            });
    auto ingress = f.offers([](sra::RootsHandle accepted, std::shared_ptr<carrier_web_dc::WebRtcCarrier> carrier,
                               auth::LanOwner owner,
                               signaling::SessionStarter) -> rt::Task<std::expected<sra::RootDriver, std::string>> {
      EXPECT_EQ(owner.user, "ana");
      auto transport = std::make_shared<DcTransport>();
      transport->carrier = carrier;
      sra::RootAttachment attachment{.close = [carrier]() -> rt::Task<void> { co_await carrier->close_joined(); },
                                     .transport = transport};
      auto attaching = accepted.attach(kSession, std::move(attachment));
      co_return co_await std::move(attaching);
    });
    auto offering = ingress->offer({.sdp = data_offer()}, {.user = "ana"}, std::nullopt);
    auto answer = co_await std::move(offering);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    if (answer) EXPECT_NE(answer->find("m=application"), std::string::npos);
    for (int i = 0; i < 64 && !*attached; ++i) co_await rt::yield_now();
    EXPECT_TRUE(attached->has_value()) << "the session root holds the carrier";
    EXPECT_EQ(f.loop->live_agents(), 1U);
    auto down = co_await f.owner.shutdown();
    EXPECT_TRUE(down);
    attached->reset();
  }(f));
}

TEST(ActorWebRtcOffers, RefusalsCloseWhatTheyNegotiated) {
  Fixture f;
  f.runtime.block_on([](Fixture& f) -> rt::Task<void> {
    auto ingress = f.offers(refuse_dc_sessions());
    auto refusing = ingress->offer({.sdp = data_offer()}, {.user = "ana"}, std::nullopt);
    auto refused = co_await std::move(refusing);
    EXPECT_EQ(refused ? std::string() : refused.error().message, "data-channel session start is not composed");

    auto bad = ingress->offer({.sdp = "garbage"}, {.user = "ana"}, std::nullopt);
    auto failed = co_await std::move(bad);
    EXPECT_TRUE(!failed && failed.error().message.starts_with("parse offer SDP: "));
    EXPECT_EQ(f.log->count("webrtc: closing partially-negotiated PC (negotiation aborted)"), 1U);

    auto down = co_await f.owner.shutdown();
    EXPECT_TRUE(down);
    EXPECT_EQ(f.loop->live_agents(), 0U) << "the refused carrier and the guard's close are done";
    auto sealed = ingress->offer({.sdp = data_offer()}, {.user = "ana"}, std::nullopt);
    auto after = co_await std::move(sealed);
    EXPECT_EQ(after ? std::string() : after.error().message, "Actor listener acceptance is sealed");
  }(f));
}

}  // namespace
}  // namespace tavric_host::host_control_facade::webrtc_session

namespace tavric_host::host_control_facade::webrtc_session {
namespace {

// `offer` with its first `from` replaced by `to` (nothing when `from` is not in it).
std::string with(std::string offer, std::string_view from, std::string_view to) {
  const auto at = offer.find(from);
  if (at != std::string::npos) offer.replace(at, from.size(), to);
  return offer;
}

struct RouteCase {
  const char* name;
  std::string body;
  std::string_view target = "/webrtc/offer";
  bool signed_in = true;
  unsigned status;
  std::string reason;  // a piece of the body
};

// "webrtc/offer" as the actor host serves it, from the request to its reply:
// what the viewer sent wrong is 4xx with the reason the route gives it, the
// host's own failure (here its session start) stays 500.
TEST(ActorWebRtcOfferRoute, EachRefusalHasItsStatusAndReason) {
  Fixture f;
  auth::Options o;
  o.directory = std::make_shared<platform::mac::opendirectory::testing::ScriptedDirectory>("ana", "", "right");
  o.clock = std::make_shared<auth::testing::FakeClock>();
  o.random = std::make_shared<auth::testing::FakeRandom>();
  auth::Auth authenticator(std::move(o));
  const auto peer = platform::http::SocketAddress::parse("192.168.1.7:9").value();
  const std::string session = *authenticator.try_login(peer, "right");
  web_app::ActorWebRtcOfferHandler handler([&]() -> auth::Auth& { return authenticator; },
                                           f.offers(refuse_dc_sessions()));
  const std::string offer = data_offer();
  const std::vector<RouteCase> cases{
      {.name = "signed out", .body = offer, .signed_in = false, .status = 401, .reason = "auth required"},
      {.name = "body over the limit",
       .body = std::string(web_app::kOfferBodyLimit + 1, 'v'),
       .status = 413,
       .reason = "body too large"},
      {.name = "not SDP", .body = "garbage", .status = 400, .reason = "parse offer SDP: "},
      {.name = "no media sections",
       .body = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n",
       .status = 400,
       .reason = "The offer has no media sections."},
      {.name = "max-message-size below 16384",
       .body = offer + "a=max-message-size:16383\r\n",
       .status = 400,
       .reason = "at most 16383 bytes (a=max-message-size)"},
      {.name = "max-message-size not a number",
       .body = offer + "a=max-message-size:lots\r\n",
       .status = 400,
       .reason = "not \"lots\""},
      {.name = "no ICE credentials",
       .body = with(offer, "a=ice-ufrag:Zq3v\r\n", ""),
       .status = 400,
       .reason = "has no ICE credentials"},
      {.name = "no fingerprint",
       .body = with(offer, "a=fingerprint:", "a=x-fingerprint:"),
       .status = 400,
       .reason = "has no a=fingerprint"},
      {.name = "no mid", .body = with(offer, "a=mid:0\r\n", ""), .status = 400, .reason = "has no a=mid"},
      {.name = "unknown protocol",
       .body = with(offer, "UDP/DTLS/SCTP", "TCP/FOO"),
       .status = 400,
       .reason = "unknown protocol 'TCP/FOO'"},
      {.name = "asks the host to be the DTLS server",
       .body = with(offer, "a=setup:actpass", "a=setup:active"),
       .status = 400,
       .reason = "a=setup:active"},
      {.name = "native without a video section",
       .body = offer,
       .target = "/webrtc/offer?native",
       .status = 400,
       .reason = "native RTP video path not negotiated"},
      {.name = "the host's session start refuses",
       .body = offer,
       .status = 500,
       .reason = "data-channel session start is not composed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::Request req;
    req.set_method("POST");
    req.set_target(c.target);
    req.set_peer_addr(peer);
    if (c.signed_in) req.add_header("cookie", "tavric_session=" + session);
    req.set_body(std::make_unique<platform::http::StringBodySource>(c.body));
    platform::http::Response res;
    f.runtime.block_on(handler.handle(req, res));
    EXPECT_EQ(res.status(), c.status) << res.body();
    EXPECT_NE(res.body().find(c.reason), std::string::npos) << res.body();
    EXPECT_EQ(res.header("cache-control"), "no-store");
  }
  f.runtime.block_on([](Fixture& f) -> rt::Task<void> {
    auto down = co_await f.owner.shutdown();
    EXPECT_TRUE(down);
    EXPECT_EQ(f.loop->live_agents(), 0U) << "every refused offer's connection is closed";
  }(f));
}

}  // namespace
}  // namespace tavric_host::host_control_facade::webrtc_session
