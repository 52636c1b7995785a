/*
 * Runs `answer_data_offer` against a second peer connection that plays the browser, all on
 * loopback. One test has an offer refused; the other completes the connection and follows one
 * channel from open to close. The offer is written by hand from the browser connection's own
 * credentials, because both ends must agree on them for ICE and DTLS to succeed.
 */
#include "host/carriers/webdata_rtc/answer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/sdp/session_description.h"

namespace tavric_host::webdata_rtc {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace pcn = platform::webrtc::peer_connection;
using namespace std::chrono_literals;

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

std::shared_ptr<pcn::PeerConnection> host_pc(const std::shared_ptr<web::IceLoop>& loop) {
  return *pcn::PeerConnection::create(loop, {.local_addresses = {"127.0.0.1"}});
}

// A browser's data-only offer written from a second connection's credentials.
std::string offer_of(const pcn::PeerConnection& browser, const std::string& extra = "") {
  // The credentials and fingerprint are the browser connection's real ones, so the host can
  // authenticate it later. `extra` lands after the application section, so an "m=" line in it
  // opens a second section.
  const auto creds = browser.local_credentials();
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
         "a=ice-ufrag:" +
         creds.ufrag + "\r\na=ice-pwd:" + creds.pwd + "\r\na=fingerprint:" + browser.local_fingerprint().to_sdp() +
         "\r\na=setup:actpass\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n" + extra;
}

TEST(AnswerDataOfferTest, RefusesAnOfferThatIsNotDataOnly) {
  rt::Runtime runtime = rt::Runtime::multi_thread(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto loop = web::IceLoop::start();
    auto browser = host_pc(loop);
    auto pc = host_pc(loop);
    // The offer is sound up to its added audio section, so the second "m=" line alone causes the
    // refusal.
    auto r = co_await answer_data_offer(offer_of(*browser, "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n"), pc,
                                        "sources", 16384);
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().message, "expected one application media section");
    co_await pc->close();
    co_await browser->close();
  }());
}

// The whole exchange over loopback: the answer carries the host's
// candidates, the browser's pre-negotiated channel on id 0 meets the host's,
// the opened signal fires, one text reaches the queue and a binary does not,
// and the browser's close cancels the closed signal.
TEST(AnswerDataOfferTest, AnswersOnLoopbackAndCarriesTextOnPreNegotiatedChannelZero) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto loop = web::IceLoop::start();
    // The browser is given the controlling ICE side and the DTLS server role, while the host
    // connection keeps its defaults. The offer says actpass, which leaves the choice to the
    // answer, and `answer_data_offer` refuses if that choice differs from the host's role.
    auto browser = *pcn::PeerConnection::create(
        loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = true, .dtls_role = web::DtlsRole::server});
    // The handler may run on another runtime thread, so the list is guarded by `mu`.
    std::mutex mu;
    std::vector<std::string> browser_candidates;
    rt::Notify gathered;
    browser->on_ice_candidate([&](std::optional<web::Candidate> c) {
      if (!c) {
        gathered.notify_one();
        return;
      }
      std::lock_guard lk(mu);
      browser_candidates.push_back(c->sdp);
    });
    CO_ASSERT(browser->gather());
    // Waits for the end of gathering so that the list is full before it is handed to the host
    // further down.
    co_await gathered.notified();

    auto pc = host_pc(loop);
    auto answered = co_await answer_data_offer(offer_of(*browser), pc, "sources", 16384);
    CO_ASSERT(answered.has_value());
    auto desc = web::sdp::SessionDescription::parse(answered->answer);
    CO_ASSERT(desc.has_value());
    CO_ASSERT(desc->media.size() == 1u);
    const auto& m = desc->media[0];
    EXPECT_EQ(m.media, "application");
    EXPECT_FALSE(m.attributes_named("candidate").empty()) << "no trickle: candidates are in the answer";
    // Gathering on loopback should end well within the five seconds, so the answer is marked
    // complete rather than cut short by a timer.
    EXPECT_TRUE(m.has_attribute("end-of-candidates"));
    EXPECT_EQ(answered->channel->id(), 0);
    EXPECT_TRUE(answered->channel->negotiated());

    // From here the test does the page's part: it takes fingerprint, credentials and candidates
    // out of the answer and gives them to the browser connection.
    auto fp = web::Fingerprint::parse_sdp(std::string(*m.attribute("fingerprint")));
    CO_ASSERT(fp.has_value());
    EXPECT_TRUE(browser->set_remote(
        {.ice = {std::string(*m.attribute("ice-ufrag")), std::string(*m.attribute("ice-pwd"))}, .fingerprint = *fp}));
    for (auto v : m.attributes_named("candidate"))
      EXPECT_TRUE(browser->add_remote_candidate("candidate:" + std::string(v)));
    {
      // `offer_of` writes no candidates into the offer, so the browser's are given to the host
      // connection directly.
      std::lock_guard lk(mu);
      for (const auto& c : browser_candidates) EXPECT_TRUE(pc->add_remote_candidate(c));
    }
    // Neither side announces the channel to the other; the two meet because both chose id 0.
    auto page = *browser->create_data_channel("sources", {.negotiated_id = std::uint16_t{0}});

    // The timeout turns a connection that never comes up into a failure instead of a hang. The
    // outer result tells whether time ran out, the inner one whether the signal was really sent.
    auto opened = co_await rt::timeout(30s, std::move(answered->opened));
    CO_ASSERT(opened.has_value() && opened->has_value());
    auto page_open = co_await rt::timeout(30s, page->opened());
    EXPECT_TRUE(page_open.has_value());
    // The binary goes first: had it been queued, it would come out of `inbound` ahead of the token
    // and fail the comparison below.
    platform::crypto::Bytes binary(3, 7);
    auto sent_binary = co_await page->send(std::move(binary));
    EXPECT_TRUE(sent_binary.has_value());
    auto sent_token = co_await page->send_text("eyJ.token");
    EXPECT_TRUE(sent_token.has_value());
    auto got = co_await rt::timeout(30s, answered->inbound.recv());
    CO_ASSERT(got.has_value() && got->has_value());
    EXPECT_EQ(std::string((**got).begin(), (**got).end()), "eyJ.token") << "the binary message was dropped";
    auto sent_challenge = co_await answered->channel->send_text("tavric-sources-v1.challenge");
    EXPECT_TRUE(sent_challenge.has_value());

    // The page's close reaches the host channel's close handler, which cancels the token held in
    // `closed`.
    EXPECT_TRUE(page->close());
    auto closed = co_await rt::timeout(30s, answered->closed.cancelled());
    EXPECT_TRUE(closed.has_value()) << "the browser's close cancels the closed signal";
    co_await pc->close();
    co_await browser->close();
  }());
}

}  // namespace
}  // namespace tavric_host::webdata_rtc
