#include "host/sessions/signaling/negotiation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/sessions/signaling/claim_handoff.h"
#include "host/sessions/signaling/close_guard.h"
#include "host/sessions/signaling/quarantine.h"
#include "host/sessions/signaling/testing/data_channel_offer.h"
#include "host/sessions/signaling/testing/stun_responder.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/certificate.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace pcn = platform::webrtc::peer_connection;
namespace sra = session_root_adapter;
using namespace std::chrono_literals;
using testing::data_channel_offer;

// The same with an audio section first, as a page that wants to hear sends
// it: receive only, Opus at 111 and PCMU.
std::string audio_offer() {
  static const auto cert = *web::DtlsCertificate::generate();
  const std::string transport =
      "a=ice-ufrag:Zq3v\r\na=ice-pwd:0123456789abcdefghijklmn\r\na=ice-options:trickle\r\n"
      "a=fingerprint:" +
      cert->fingerprint().to_sdp() + "\r\na=setup:actpass\r\n";
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "a=msid-semantic: WMS\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2122260223 127.0.0.1 50999 typ host\r\n" +
         transport +
         "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" +
         transport + "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

// The answer's section for `mid` (from its m= line to the next).
std::string answer_section(const std::string& answer, const std::string& media) {
  const auto at = answer.find("m=" + media + " ");
  if (at == std::string::npos) return {};
  const auto next = answer.find("\r\nm=", at);
  return answer.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

class Negotiation : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  NegotiationOptions options(std::optional<sra::RootsHandle> roots = std::nullopt) {
    return {.track_owner = std::move(roots), .loop = loop_, .local_addresses = {"127.0.0.1"}};
  }
  platform::env::ScopedVar no_stun_{"TAVRIC_ICE_STUN", ""};
  platform::env::ScopedVar no_googcc_{"TAVRIC_NATIVE_GOOGCC", std::nullopt};
  std::shared_ptr<web::IceLoop> loop_ = web::IceLoop::start();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  // Two workers: a connection is released on one while its tasks run on the other.
  rt::Runtime runtime_ = rt::Runtime::multi_thread(2);
};

TEST_F(Negotiation, AnswersAfterGatheringWithTheApplicationSection) {
  runtime_.block_on([&]() -> rt::Task<void> {
    auto done = co_await negotiate_with_track_owner(data_channel_offer(), options());
    EXPECT_TRUE(done);
    if (!done) co_return;
    EXPECT_NE(done->answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
    EXPECT_NE(done->answer.find("a=candidate:"), std::string::npos);
    EXPECT_NE(done->answer.find("a=end-of-candidates"), std::string::npos);
    EXPECT_NE(done->answer.find("a=setup:active"), std::string::npos);
    EXPECT_EQ(log_->count("webrtc: answer released after ICE wait outcome=\"complete\""), 1U)
        << ::testing::PrintToString(log_->lines());
    EXPECT_EQ(log_->count("webrtc: closing partially-negotiated PC"), 0U) << "a finished negotiation disarms";
    EXPECT_EQ(loop_->live_agents(), 1U);
    co_await done->carrier->close_joined();
    done->carrier.reset();
    co_await done->pc->close();
    EXPECT_EQ(loop_->live_agents(), 0U);
  }());
}

// A refused offer candidate is left out and the offer still answered: one
// behind an mDNS name, as every Chromium offers its host addresses, is told
// at info, any other at warning, with the same text.
TEST_F(Negotiation, RefusedOfferCandidatesAreLoggedByTheirForm) {
  struct Case {
    const char* name;
    const char* candidate;
    platform::log::Level level;
  };
  const Case cases[] = {
      {"an mDNS host candidate",
       "a=candidate:2 1 udp 2113937151 bb7b9bf2-8ce3-42c3-ae05-7d6b49a91784.local 46195 typ host",
       platform::log::Level::info},
      {"a candidate that does not parse", "a=candidate:2 1 udp 2113937151 bad.example 46195 typ host",
       platform::log::Level::warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string offer = data_channel_offer();
    const std::string host = "a=candidate:1 1 udp 2122260223 127.0.0.1 50999 typ host\r\n";
    offer.insert(offer.find(host) + host.size(), std::string(c.candidate) + "\r\n");
    const std::size_t logged = log_->events().size();
    runtime_.block_on([&]() -> rt::Task<void> {
      auto done = co_await negotiate_with_track_owner(offer, options());
      EXPECT_TRUE(done);
      if (!done) co_return;
      co_await done->carrier->close_joined();
      done->carrier.reset();
      co_await done->pc->close();
    }());
    std::vector<platform::log::Level> refused;
    const auto events = log_->events();
    for (std::size_t i = logged; i < events.size(); ++i) {
      if (events[i].payload.starts_with("webrtc: an offer candidate was refused")) refused.push_back(events[i].level);
    }
    EXPECT_EQ(refused, std::vector<platform::log::Level>{c.level}) << ::testing::PrintToString(log_->lines());
  }
}

// An offer that wants to hear gets the Opus track sending on its audio
// section, and the session start gets the track and the receiving end of
// the channel the carrier sends into; a data-only offer gets neither.
TEST_F(Negotiation, AnOfferThatWantsToHearGetsTheOpusTrack) {
  runtime_.block_on([&]() -> rt::Task<void> {
    auto done = co_await negotiate_with_track_owner(audio_offer(), options());
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    if (!done) co_return;
    const std::string audio = answer_section(done->answer, "audio");
    EXPECT_EQ(audio.rfind("m=audio 9 UDP/TLS/RTP/SAVPF 111", 0), 0U) << done->answer;
    EXPECT_NE(audio.find("a=sendonly"), std::string::npos) << audio;
    EXPECT_NE(audio.find("a=rtpmap:111 opus/48000/2"), std::string::npos) << audio;
    EXPECT_NE(audio.find("tavric-audio"), std::string::npos) << audio;
    EXPECT_NE(answer_section(done->answer, "application").find("a=sctp-port:5000"), std::string::npos);
    EXPECT_TRUE(done->starter.audio_track != nullptr);
    EXPECT_TRUE(done->starter.audio_packets.has_value());
    EXPECT_TRUE(done->carrier->audio_track().has_value());
    co_await done->carrier->close_joined();
    done->carrier.reset();
    co_await done->pc->close();

    auto data = co_await negotiate_with_track_owner(data_channel_offer(), options());
    EXPECT_TRUE(data);
    if (!data) co_return;
    EXPECT_TRUE(data->starter.audio_track == nullptr);
    EXPECT_FALSE(data->starter.audio_packets.has_value());
    EXPECT_FALSE(data->carrier->audio_track().has_value()) << "no track: the sound is not served";
    co_await data->carrier->close_joined();
    data->carrier.reset();
    co_await data->pc->close();
    EXPECT_EQ(loop_->live_agents(), 0U);
  }());
}

std::string test_data(const char* name) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Chromium's default receive-only video offer, and the viewer page's
// native offer (its codecs chosen, its sound and data channels beside it).
std::string chromium_video_offer() { return test_data("chromium_video_offer.sdp"); }
std::string viewer_native_offer() { return test_data("viewer_native_offer.sdp"); }

// A viewer that asks for the native path gets the host's H.264 on a video
// section of its own, with RTX and the transport-wide sequence; with GoogCC
// switched on the session's parts hold the activation the root reports on.
TEST_F(Negotiation, ANativeOfferGetsTheVideoTrackBehindTheNativeStages) {
  runtime_.block_on([&]() -> rt::Task<void> {
    auto owner = sra::RootsHandle::create();
    for (const auto& [offer, googcc] : std::vector<std::pair<std::string, bool>>{
             {chromium_video_offer(), false}, {chromium_video_offer(), true}, {viewer_native_offer(), true}}) {
      platform::env::ScopedVar switched("TAVRIC_NATIVE_GOOGCC",
                                        googcc ? std::optional<std::string>("1") : std::nullopt);
      NegotiationOptions native = options(*owner.accept());
      native.native = true;
      auto negotiating = negotiate_with_track_owner(offer, std::move(native));
      auto done = co_await std::move(negotiating);
      EXPECT_TRUE(done) << (done ? "" : done.error().message);
      if (!done) co_return;
      const std::string video = answer_section(done->answer, "video");
      EXPECT_NE(video.find("a=sendonly"), std::string::npos) << video;
      EXPECT_NE(video.find(" H264/90000"), std::string::npos) << video;
      EXPECT_NE(video.find("packetization-mode=1"), std::string::npos) << video;
      EXPECT_NE(video.find(" rtx/90000"), std::string::npos) << video;
      EXPECT_NE(video.find("a=rtcp-fb:102 transport-cc"), std::string::npos) << video;
      EXPECT_NE(video.find("a=fmtp:103 apt=102"), std::string::npos) << video;
      EXPECT_NE(video.find("draft-holmer-rmcat-transport-wide-cc-extensions-01"), std::string::npos) << video;
      EXPECT_NE(video.find("tavric-video"), std::string::npos) << video;
      EXPECT_TRUE(done->starter.native.has_value());
      if (!done->starter.native) co_return;
      const NativeStarter& started = *done->starter.native;
      EXPECT_TRUE(started.track_bound);
      EXPECT_TRUE(check_native_parts(done->starter));
      // The native task: the GoogCC root with GoogCC, else the RTCP controller alone.
      EXPECT_TRUE(bool(started.root));
      EXPECT_EQ(started.parts->stats()->activation() != nullptr, googcc);
      const auto parameters = started.parts->sender()->get_parameters();
      EXPECT_EQ(parameters.encodings.size(), 1U);
      co_await done->carrier->close_joined();
      done->carrier.reset();
      co_await done->pc->close();
    }
    auto down = co_await owner.shutdown();
    EXPECT_TRUE(down);
    EXPECT_EQ(loop_->live_agents(), 0U);
  }());
}

// `offer` grown by one attribute line to exactly `size` bytes.
std::string padded(std::string offer, std::size_t size) {
  const std::string head = "a=x-pad:";
  offer += head + std::string(size - offer.size() - head.size() - 2, 'p') + "\r\n";
  return offer;
}

// Every offer the endpoint's body limit (262,144 bytes) lets in is read and
// answered; a larger one never gets past that limit, and here is refused
// with the reader's text rather than half-read.
TEST_F(Negotiation, OffersUpToTheBodyLimitAreAnswered) {
  runtime_.block_on([&]() -> rt::Task<void> {
    for (std::size_t size : {std::size_t{65'537}, std::size_t{262'144}}) {
      auto done = co_await negotiate_with_track_owner(padded(data_channel_offer(), size), options());
      EXPECT_TRUE(done) << size << ": " << (done ? std::string() : done.error().message);
      if (!done) continue;
      EXPECT_NE(done->answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
      co_await done->carrier->close_joined();
      done->carrier.reset();
      co_await done->pc->close();
    }
    EXPECT_EQ(loop_->live_agents(), 0U);
    auto over = co_await negotiate_with_track_owner(padded(data_channel_offer(), 262'145), options());
    EXPECT_FALSE(over);
    if (!over) EXPECT_TRUE(over.error().message.starts_with("parse offer SDP: An SDP description of 262145 bytes"));
  }());
}

TEST_F(Negotiation, RefusalsBeforeAndAfterTheConnection) {
  runtime_.block_on([&]() -> rt::Task<void> {
    auto owner = sra::RootsHandle::create();
    auto bad = co_await negotiate_with_track_owner("not sdp", options(*owner.accept()));
    EXPECT_FALSE(bad);
    if (bad) co_return;
    EXPECT_TRUE(bad.error().message.starts_with("parse offer SDP: ")) << bad.error().message;
    EXPECT_EQ(log_->count("webrtc: closing partially-negotiated PC (negotiation aborted)"), 1U);
    // Refused by its switches: no connection, nothing to close.
    {
      platform::env::ScopedVar googcc("TAVRIC_NATIVE_GOOGCC", "1");
      NegotiationOptions native_only{.native = true, .loop = loop_};
      auto refusing = negotiate_with_track_owner(data_channel_offer(), std::move(native_only));
      auto refused = co_await std::move(refusing);
      EXPECT_EQ(refused ? std::string() : refused.error().message, "native GoogCC requires an Actor Desktop session");
    }
    NegotiationOptions native_only{.native = true, .loop = loop_};
    auto negotiating = negotiate_with_track_owner(data_channel_offer(), std::move(native_only));
    auto native = co_await std::move(negotiating);
    // An offer without a video section for the native track: the connection
    // made for it is closed too.
    EXPECT_EQ(native ? std::string() : native.error().message, "native RTP video path not negotiated");
    EXPECT_EQ(log_->count("webrtc: closing partially-negotiated PC"), 2U);
    // The roots' shutdown waits for the guard's close, owned as a cleanup task.
    auto down = co_await owner.shutdown();
    EXPECT_TRUE(down);
    EXPECT_EQ(loop_->live_agents(), 0U);
  }());
}

// The ICE wait against a STUN server of the test's own on loopback, set
// through the same switch a deployment uses. A server reporting another
// address (a NAT's public side) gives a server-reflexive candidate, which
// releases the answer at once; one reporting the host's own address gives
// nothing new, so the answer waits for gathering to complete; one that is
// reached but never answers keeps gathering going (libnice gives up on it
// after about 2 s), so a wait shorter than that answers with the host
// candidates and the timeout's warning instead (the same branch the 10 s
// default takes on a network whose gathering never completes).
TEST_F(Negotiation, TheIceWaitAgainstALocalStunServer) {
  struct Case {
    testing::StunResponder::Mode mode;
    const char* outcome;  // nullptr: the timeout
  };
  const Case cases[] = {{testing::StunResponder::Mode::mapped, "first-remote"},
                        {testing::StunResponder::Mode::reflect, "complete"},
                        {testing::StunResponder::Mode::silent, nullptr}};
  for (const auto& c : cases) {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    testing::StunResponder stun(c.mode);
    ASSERT_TRUE(stun.ok());
    platform::env::ScopedVar seam("TAVRIC_ICE_STUN", stun.url());
    const std::string name = c.outcome != nullptr ? c.outcome : "timeout";
    runtime_.block_on([&]() -> rt::Task<void> {
      const auto started = rt::now();
      NegotiationOptions opts = options();
      if (c.outcome == nullptr) opts.ice_wait = 200ms;
      auto done = co_await negotiate_with_track_owner(data_channel_offer(), std::move(opts));
      const auto took = rt::now() - started;
      EXPECT_TRUE(done) << name;
      if (!done) co_return;
      EXPECT_GE(stun.requests(), 1) << name << ": the agent asked the server";
      const bool srflx = done->answer.find(" typ srflx raddr 127.0.0.1") != std::string::npos;
      const bool end = done->answer.find("a=end-of-candidates") != std::string::npos;
      EXPECT_NE(done->answer.find(" typ host"), std::string::npos) << name;
      if (c.outcome != nullptr) {
        EXPECT_EQ(log_->count(std::string("webrtc: answer released after ICE wait outcome=\"") + c.outcome + "\""), 1U)
            << name << ::testing::PrintToString(log_->lines());
        EXPECT_EQ(log_->count("ICE gathering did not complete"), 0U) << name;
        EXPECT_LT(took, std::chrono::seconds(10)) << name;
        EXPECT_EQ(srflx, c.mode == testing::StunResponder::Mode::mapped) << name << done->answer;
        EXPECT_EQ(end, c.mode == testing::StunResponder::Mode::reflect) << name << done->answer;
      } else {
        EXPECT_EQ(log_->count("webrtc: ICE gathering did not complete in 10s — answering with partial candidates"), 1U)
            << ::testing::PrintToString(log_->lines());
        EXPECT_EQ(log_->count("webrtc: answer released after ICE wait"), 0U) << "no DEBUG event on the timeout";
        EXPECT_GE(took, 200ms);
        EXPECT_FALSE(srflx);
        EXPECT_FALSE(end) << "gathering had not completed";
      }
      co_await done->carrier->close_joined();
      done->carrier.reset();
      co_await done->pc->close();
      EXPECT_EQ(loop_->live_agents(), 0U) << name;
    }());
  }
}

TEST_F(Negotiation, HostileOffersAndDroppedNegotiationsLeaveNoConnection) {
  // A STUN server that never answers keeps gathering going, so a negotiation
  // dropped early is dropped mid-gathering.
  platform::env::ScopedVar stun("TAVRIC_ICE_STUN", "stun:127.0.0.1:9");
  runtime_.block_on([&]() -> rt::Task<void> {
    auto owner = sra::RootsHandle::create();
    const std::string offer = data_channel_offer();
    for (int i = 0; i < 100; ++i) {
      std::string garbage = offer;
      garbage[static_cast<std::size_t>(i * 7) % garbage.size()] = static_cast<char>(i % 2 == 0 ? 0 : 'x');
      garbage.insert(static_cast<std::size_t>(i * 13) % garbage.size(), i % 3 == 0 ? "\r\nm=" : "\n");
      auto r = co_await negotiate_with_track_owner(garbage, options(*owner.accept()));
      if (r) {
        co_await r->carrier->close_joined();
        co_await r->pc->close();
      }
    }
    for (int i = 0; i < 100; ++i) {
      auto dropped = co_await rt::timeout(std::chrono::milliseconds(i % 10),
                                          negotiate_with_track_owner(offer, options(*owner.accept())));
      if (dropped && *dropped) {
        co_await (*dropped)->carrier->close_joined();
        co_await (*dropped)->pc->close();
      }
    }
    auto down = co_await owner.shutdown();
    EXPECT_TRUE(down);
    EXPECT_EQ(loop_->live_agents(), 0U) << "every agent is back in its loop";
  }());
}

// A connection that fails after its answer (here its viewer's one candidate
// never answers) is closed by the negotiation's state watch, which the
// carrier's own state callback does not displace: the INFO line comes before
// the carrier hears of the end, and the connection is closed.
TEST_F(Negotiation, AConnectionThatFailsAfterTheAnswerIsClosed) {
  runtime_.block_on([&]() -> rt::Task<void> {
    auto opts = options();
    opts.connect_timeout = 1s;
    auto done = co_await negotiate_with_track_owner(data_channel_offer(), std::move(opts));
    EXPECT_TRUE(done);
    if (!done) co_return;
    EXPECT_EQ(log_->count("webrtc PC terminal"), 0U);
    co_await done->carrier->closed();
    EXPECT_EQ(log_->count("webrtc PC terminal — closing state=\"failed\""), 1U)
        << ::testing::PrintToString(log_->lines());
    co_await done->pc->close();  // waits for the watch's close
    EXPECT_EQ(done->pc->connection_state(), pcn::PeerConnectionState::closed);
    co_await done->carrier->close_joined();
    EXPECT_EQ(loop_->live_agents(), 0U);
  }());
}

TEST_F(Negotiation, GuardWithoutCustodyClosesDetached) {
  // The owner handle holds no accepted custody: its cleanup would be a fatal
  // fault, so the close runs detached; without a handle it does too.
  for (bool owner_handle : {false, true}) {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    runtime_.block_on([&]() -> rt::Task<void> {
      std::optional<sra::RootsHandle> roots;
      if (owner_handle) roots = sra::RootsHandle::create();
      auto pc = *pcn::PeerConnection::create(loop_, {.local_addresses = {"127.0.0.1"}});
      auto [tx, rx] = rt::mpsc::unbounded_channel<pcn::PeerConnectionState>();
      pc->on_connection_state_change([tx = std::move(tx)](pcn::PeerConnectionState s) { (void)tx.send(s); });
      EXPECT_TRUE(pc->gather());
      {
        PcCloseGuard disarmed(roots, pc);
        EXPECT_EQ(disarmed.disarm(), pc);
      }
      EXPECT_EQ(log_->count("webrtc: closing partially-negotiated PC"), 0U);
      { PcCloseGuard armed(roots, std::move(pc)); }
      EXPECT_EQ(log_->count("webrtc: closing partially-negotiated PC (negotiation aborted)"), 1U);
      for (;;) {
        auto s = co_await rx.recv();
        if (!s || *s == pcn::PeerConnectionState::closed) break;
      }
      EXPECT_EQ(loop_->live_agents(), 0U);
    }());
  }
}

TEST_F(Negotiation, QuarantineRaces) {
  EXPECT_EQ(refuse_quarantined_offer("v=0\r\na=tavric-selected-source:1\r\n", true),
            "selected sources require data-channel video");
  EXPECT_EQ(refuse_quarantined_offer("v=0\r\na=tavric-selected-source:1 \r\n", true), std::nullopt);
  EXPECT_EQ(refuse_quarantined_offer("v=0\r\na=tavric-selected-source:1\r\n", false), std::nullopt);
  // A STUN server that never answers keeps the negotiation gathering.
  platform::env::ScopedVar stun("TAVRIC_ICE_STUN", "stun:127.0.0.1:9");
  runtime_.block_on([&]() -> rt::Task<void> {
    auto owner = sra::RootsHandle::create();
    auto run = [&](QuarantineStops stops) -> rt::Task<std::string> {
      auto negotiating = negotiate_in_quarantine(data_channel_offer(), options(*owner.accept()), std::move(stops));
      auto r = co_await std::move(negotiating);
      co_return r ? std::string("answered") : r.error().message;
    };
    {
      QuarantineStops stops{stream_supervisor::StopSignal::create(), rt::CancellationToken(), rt::now() + 300ms};
      auto racing = run(std::move(stops));
      EXPECT_EQ(co_await std::move(racing), "quarantine negotiation deadline elapsed");
    }
    {
      QuarantineStops stops{stream_supervisor::StopSignal::create(), rt::CancellationToken(), rt::now() + 60s};
      stops.roots_stop->trigger();
      stops.run_token.cancel();
      auto racing = run(std::move(stops));
      EXPECT_EQ(co_await std::move(racing), "Actor listener stopped during negotiation");
    }
    {
      QuarantineStops stops{stream_supervisor::StopSignal::create(), rt::CancellationToken(), rt::now() + 60s};
      stops.run_token.cancel();
      auto racing = run(std::move(stops));
      EXPECT_EQ(co_await std::move(racing), "host stopped during quarantine negotiation");
    }
    EXPECT_GE(log_->count("webrtc: closing partially-negotiated PC (negotiation aborted)"), 1U);
    auto down = co_await owner.shutdown();
    EXPECT_TRUE(down);
    EXPECT_EQ(loop_->live_agents(), 0U) << "the dropped negotiations' connections are closed";
  }());
}

}  // namespace
}  // namespace tavric_host::signaling
