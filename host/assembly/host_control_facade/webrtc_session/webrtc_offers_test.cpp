#include "host/assembly/host_control_facade/webrtc_session/webrtc_offers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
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
