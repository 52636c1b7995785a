/*
 * Tests Discovery end to end, with a real peer connection in the browser's role over loopback and
 * a fake authority in place of the token verifier. The browse helper plays one page visit: it
 * reserves a slot, sends an offer, connects, answers the challenge and records the texts the host
 * sends. The tests that use it compare those texts, and whether the channel closed, with the token
 * and the expiry they chose. FakeAuthority's clock stands at 1000 throughout, so expiries such as
 * 1001 and 4000 are read against that.
 */
#include "host/web/source_discovery/peer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/peer_connection/peer_connection.h"
#include "platform/webrtc/sdp/session_description.h"

namespace tavric_host::source_discovery {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace pcn = platform::webrtc::peer_connection;
using namespace std::chrono_literals;

// The ASSERT macros of GoogleTest use a plain return, which a coroutine may not contain. This one
// leaves only the coroutine it stands in, so a failure inside browse still lets the calling test
// go on.
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (false)

// The identity provider, faked: a token is "<subject>|<nonce>|<expiry>".
class FakeAuthority : public DiscoveryAuthority {
 public:
  bool available = true;
  // Does not advance by itself: identity_then_listing takes the remaining time from it once and
  // then waits in real time.
  std::uint64_t now = 1000;
  rt::CancellationToken run;
  std::optional<DiscoveryContext> discovery_context() override {
    if (!available) return std::nullopt;
    return DiscoveryContext{.node_id = "node-a", .run = run};
  }
  std::uint64_t unix_now() override { return now; }
  rt::Task<Result<VerifiedClaims>> verify(std::string provider, std::string token, std::uint64_t) override {
    if (provider != "velid") co_return fail("unknown provider");
    // First and last bar: in "alice|n|4000" they are at 5 and 7, giving subject "alice", nonce "n"
    // and expiry 4000. A single bar makes both positions equal and is refused.
    const auto a = token.find('|');
    const auto b = token.rfind('|');
    if (a == std::string::npos || a == b) co_return fail("bad token");
    co_return VerifiedClaims{.subject = token.substr(0, a),
                             .nonce = token.substr(a + 1, b - a - 1),
                             .expiry = std::stoull(token.substr(b + 1))};
  }
};

// The credentials and fingerprint are the live connection's own, as the host compares this
// fingerprint with the certificate it sees in the handshake.
std::string offer_of(const pcn::PeerConnection& browser) {
  const auto creds = browser.local_credentials();
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
         "a=ice-ufrag:" +
         creds.ufrag + "\r\na=ice-pwd:" + creds.pwd + "\r\na=fingerprint:" + browser.local_fingerprint().to_sdp() +
         "\r\na=setup:actpass\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

// What the page's channel received, in order.
struct Inbox {
  std::mutex mu;
  std::vector<std::string> texts;
  rt::Notify changed;
  // Copies without emptying, so counts run from the start and index 0 stays the challenge.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return texts;
  }
};

rt::Task<bool> wait_for(Inbox& inbox, std::size_t count) {
  const auto deadline = rt::now() + 30s;
  while (rt::now() < deadline) {
    // Registered before the count is read, so a text arriving between the check and the wait still
    // wakes it.
    auto n = inbox.changed.notified();
    n.enable();
    if (inbox.take().size() >= count) co_return true;
    co_await rt::select_biased(n, rt::sleep(50ms));
  }
  co_return false;
}

// A browser over loopback: offers, connects, and answers the challenge with
// the token `make_token` writes from it.
// With `until_closed`, it then waits (30 s at most) for the host to close
// the channel and says whether it did; no token at all when `make_token` is empty.
// The access list admits "alice" until `decision_expiry`.
rt::Task<void> browse(std::shared_ptr<web::IceLoop> loop, Discovery& discovery,
                      std::function<std::string(const std::string&)> make_token, std::vector<std::string>& seen,
                      std::size_t expect, bool* until_closed = nullptr, std::uint64_t decision_expiry = 5000) {
  auto browser = *pcn::PeerConnection::create(
      loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = true, .dtls_role = web::DtlsRole::server});
  std::vector<std::string> candidates;
  rt::Notify gathered;
  browser->on_ice_candidate([&](std::optional<web::Candidate> c) {
    if (c) {
      candidates.push_back(c->sdp);
    } else {
      gathered.notify_one();
    }
  });
  CO_ASSERT(browser->gather().has_value());
  co_await gathered.notified();
  auto slot = discovery.pool()->reserve();
  CO_ASSERT(slot.has_value());
  SubjectPolicy policy = [decision_expiry](std::string_view subject) {
    return PolicyDecision{subject == "alice", decision_expiry};
  };
  auto offering = discovery.offer_with_policy("alice", offer_of(*browser), {}, std::move(*slot), std::move(policy));
  auto answer = co_await std::move(offering);
  CO_ASSERT(answer.has_value());
  auto desc = web::sdp::SessionDescription::parse(*answer);
  CO_ASSERT(desc.has_value() && desc->media.size() == 1);
  const auto& m = desc->media[0];
  auto fp = web::Fingerprint::parse_sdp(std::string(*m.attribute("fingerprint")));
  CO_ASSERT(fp.has_value());
  auto set = browser->set_remote(
      {.ice = {std::string(*m.attribute("ice-ufrag")), std::string(*m.attribute("ice-pwd"))}, .fingerprint = *fp});
  CO_ASSERT(set.has_value());
  // The attribute's value lacks its own name, so the prefix is put back.
  for (auto v : m.attributes_named("candidate")) (void)browser->add_remote_candidate("candidate:" + std::string(v));

  Inbox inbox;
  auto page = *browser->create_data_channel("sources", {.negotiated_id = std::uint16_t{0}});
  page->on_message([&inbox](web::datachannel::DataChannelMessage msg) {
    {
      std::lock_guard lk(inbox.mu);
      inbox.texts.emplace_back(msg.bytes.begin(), msg.bytes.end());
    }
    inbox.changed.notify_waiters();
  });
  const bool challenged = co_await wait_for(inbox, 1);
  CO_ASSERT(challenged);
  // An empty function leaves the challenge unanswered, which is how the setup limit is tested.
  if (make_token) {
    auto token = make_token(inbox.take().at(0));
    auto sent = co_await page->send_text(std::move(token));
    CO_ASSERT(sent.has_value());
  }
  (void)co_await wait_for(inbox, expect);
  if (until_closed) {
    auto closing = page->closed();
    auto closed = co_await rt::timeout(30s, std::move(closing));
    *until_closed = closed.has_value();
  }
  // Taken after any wait for the close, so texts that arrived until then are included.
  seen = inbox.take();
  co_await browser->close();
}

struct Catalog {
  std::size_t sources = 33;
  // Captures the count by value, so the reader can outlive the temporary Catalog the tests build
  // it from.
  std::function<rt::Task<Result<CatalogAnswer>>(std::string)> reader() const {
    return [n = sources](std::string path) -> rt::Task<Result<CatalogAnswer>> {
      // Six is the length of "$skip="; stoul reads the digits after it and stops at the first
      // other character.
      const std::size_t skip = std::stoul(path.substr(path.find("$skip=") + 6));
      std::string body = R"({"value":[)";
      // With 33 sources a skip of 32 yields just id 32, and a skip of 33 or more an empty list.
      for (std::size_t i = skip; i < n && i < skip + kPageSize; ++i)
        body += (i == skip ? "" : ",") + std::string(R"({"id":)") + std::to_string(i) + R"(,"kind":"display"})";
      co_return CatalogAnswer{.body = body + "]}"};
    };
  }
};

// All five cases fail before a connection is created, so no peer task is there to free the slot:
// offer_with_policy must do it itself.
TEST(DiscoveryPeerTest, ARefusedOfferFreesItsPlace) {
  rt::Runtime runtime = rt::Runtime::multi_thread(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto authority = std::make_shared<FakeAuthority>();
    Discovery discovery({.loop = web::IceLoop::start(), .authority = authority, .read_catalog = Catalog{}.reader()});
    // 64 hex digits are the 32 bytes of a SHA-256; the 63 of the last case fall one short.
    const std::string good_fp = "a=fingerprint:sha-256 " + std::string(64, 'a') + "\r\n";
    const std::string app = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    struct Case {
      std::string offer;
      bool available;
      std::string want;
    };
    const std::vector<Case> cases = {
        {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + good_fp, true, "expected one data channel"},
        {app + good_fp, false, "host unavailable"},
        {app, true, "missing browser fingerprint"},
        {app + good_fp + "a=fingerprint:sha-256 " + std::string(64, 'b') + "\r\n", true, "ambiguous fingerprint"},
        {app + "a=fingerprint:sha-256 " + std::string(63, 'a') + "\r\n", true, "invalid fingerprint"},
    };
    for (const auto& c : cases) {
      authority->available = c.available;
      auto slot = discovery.pool()->reserve();
      CO_ASSERT(slot.has_value());
      SubjectPolicy policy = [](std::string_view) { return PolicyDecision{true, 5000}; };
      auto offering = discovery.offer_with_policy("alice", c.offer, {}, std::move(*slot), std::move(policy));
      auto r = co_await std::move(offering);
      EXPECT_FALSE(r.has_value());
      if (!r) EXPECT_EQ(r.error().message, c.want);
      // The finished task is still in scope here, so this holds only because the slot was moved
      // into a local of its body.
      EXPECT_TRUE(discovery.pool()->idle_flags().empty()) << c.want;
    }
  }());
}

// The challenge names this connection's fingerprint and a fresh nonce; the
// right token lists 33 sources as 32 and 1, then "done". A token for
// another nonce or another subject is answered "denied". No log line, at
// any level, carries a subject, a nonce or a token.
TEST(DiscoveryPeerTest, ABrowserOverLoopbackIsChallengedThenListedOrDenied) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  // Set before the runtime starts, and at trace level, so the search at the end covers what the
  // connections log at any level.
  platform::log::testing::replace_global(log, platform::log::Filter::parse("trace").value());
  std::string nonce;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([](std::string& nonce) -> rt::Task<void> {
    auto authority = std::make_shared<FakeAuthority>();
    auto loop = web::IceLoop::start();  // one for both sides
    Discovery discovery(
        {.loop = loop, .authority = authority, .read_catalog = Catalog{}.reader(), .local_addresses = {"127.0.0.1"}});
    std::vector<std::string> seen;
    co_await browse(
        loop, discovery, [](const std::string& challenge) { return "alice|" + challenge + "|4000"; }, seen, 4);
    CO_ASSERT(seen.size() == 4);
    EXPECT_TRUE(seen[0].starts_with("tavric-sources-v1.node-a."));
    // After the prefix come the fingerprint's 64 hex digits, a dot and the nonce's 64, so 129
    // characters.
    EXPECT_EQ(seen[0].size(), std::string("tavric-sources-v1.node-a.").size() + 64 + 1 + 64);
    EXPECT_NE(seen[1].find("\"reusable\":true"), std::string::npos);
    EXPECT_NE(seen[2].find("{\"id\":32,"), std::string::npos);
    EXPECT_EQ(seen[3], "done");
    nonce = seen[0].substr(seen[0].rfind('.') + 1);

    const std::vector<std::function<std::string(const std::string&)>> wrong = {
        [](std::string c) {  // another nonce: its last digit changed
          // Any last digit other than 0 becomes 0, and 0 becomes 1, so the nonce is sure to
          // differ.
          c.back() = c.back() == '0' ? '1' : '0';
          return "alice|" + c + "|4000";
        },
        [](const std::string& c) { return "bob|" + c + "|4000"; },   // another subject
        [](const std::string&) { return std::string("\xff\xfe"); },  // not UTF-8
    };
    // The first two are refused by comparing the verified claims; the third fails the UTF-8 check
    // before verify is called. The browser sees the same "denied" for each.
    for (const auto& token : wrong) {
      std::vector<std::string> denied;
      co_await browse(loop, discovery, token, denied, 2);
      // The first text is compared with itself, so this checks the count and the second text; the
      // guard avoids front() on an empty list.
      EXPECT_EQ(denied, (std::vector<std::string>{denied.empty() ? "" : denied.front(), "denied"}));
    }
  }(nonce));
  // Needed first: an empty nonce would be found in every line, as find of an empty string gives 0.
  ASSERT_EQ(nonce.size(), 64u);
  for (const auto& line : log->lines()) {
    EXPECT_EQ(line.find("alice"), std::string::npos) << line;
    EXPECT_EQ(line.find("bob|"), std::string::npos) << line;
    EXPECT_EQ(line.find(nonce), std::string::npos) << line;
    EXPECT_EQ(line.find("tavric-sources-v1"), std::string::npos) << line;
  }
}

// Without a token the peer closes at the setup limit having sent only the
// challenge; with a token that expires in a second the listing ends then,
// after "done", without a word; so does one whose access-list decision
// expires before its token.
TEST(DiscoveryPeerTest, TheSetupLimitAndTheIdentityExpiryEndThePeerSilently) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto authority = std::make_shared<FakeAuthority>();
    auto loop = web::IceLoop::start();  // one for both sides
    Discovery discovery({.loop = loop,
                         .authority = authority,
                         .read_catalog = Catalog{}.reader(),
                         .local_addresses = {"127.0.0.1"},
                         .setup_limit = 2s});
    std::vector<std::string> seen;
    bool closed = false;
    // The wait for one text ends with the challenge; the next 30 s are for the close, well past
    // the 2 s limit.
    co_await browse(loop, discovery, nullptr, seen, 1, &closed);
    EXPECT_TRUE(closed) << "closed at the setup limit";
    EXPECT_EQ(seen.size(), 1u) << "only the challenge";

    std::vector<std::string> listed;
    bool ended = false;
    // Expiry 1001 against a clock of 1000 gives run_listing one second. The policy's 5000 is
    // later, so the token decides.
    co_await browse(
        loop, discovery, [](const std::string& challenge) { return "alice|" + challenge + "|1001"; }, listed, 4,
        &ended);
    EXPECT_TRUE(ended) << "closed at the identity's expiry";
    CO_ASSERT(listed.size() == 4);
    EXPECT_EQ(listed.back(), "done");

    // The access list's decision expires first: the listing ends then.
    std::vector<std::string> decided;
    bool decision_ended = false;
    // The reverse case: the token lasts until 5000 and the decision until 1001, so the minimum is
    // again one second away.
    co_await browse(
        loop, discovery, [](const std::string& challenge) { return "alice|" + challenge + "|5000"; }, decided, 4,
        &decision_ended, 1001);
    EXPECT_TRUE(decision_ended) << "closed at the decision's expiry";
    CO_ASSERT(decided.size() == 4);
    EXPECT_EQ(decided.back(), "done");
  }());
}

}  // namespace
}  // namespace tavric_host::source_discovery
