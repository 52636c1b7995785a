/*
 * Drives the source offer route and its policy through a scripted world in which every gate is
 * open by default. Each refusal case changes one thing, serves one request and then checks the
 * response, how many times the body was read and whether a discovery place is still held. The
 * policy is also called directly, with the world changed between calls.
 */
#include "host/sessions/signaling/source_offer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace sd = source_discovery;
using namespace std::chrono_literals;

// World's default request comes from "edge-1", so naming any other edge is enough to fail the
// membership gate.
class Roster : public EdgeRoster {
 public:
  bool is_member(std::string_view edge) const override { return edge == "edge-1"; }
};

class Authority : public sd::DiscoveryAuthority {
 public:
  bool available = true;
  std::optional<sd::DiscoveryContext> discovery_context() override {
    if (!available) return std::nullopt;
    return sd::DiscoveryContext{.node_id = "node-a"};
  }
  // Earlier than the 5000 at which World's approval expires, so by this clock the approval still
  // stands.
  std::uint64_t unix_now() override { return 1000; }
  rt::Task<sd::Result<sd::VerifiedClaims>> verify(std::string, std::string, std::uint64_t) override {
    co_return sd::fail("not in these tests");
  }
};

std::string b64(std::string_view s) {
  return platform::crypto::base64url_encode(
      platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The route's world: everything admits unless a case says otherwise; the
// body reader counts its calls.
struct World {
  bool ingress = true;
  bool authz_set = true;
  std::optional<acl::StoredDecision> decision =
      acl::StoredDecision{.auth_expiry_unix = 5000, .mode_ceiling = authz::AccessMode::Control};
  std::shared_ptr<Authority> authority = std::make_shared<Authority>();
  std::shared_ptr<sd::Discovery> discovery =
      std::make_shared<sd::Discovery>(sd::DiscoveryOptions{.authority = authority});
  int body_reads = 0;

  // The callbacks hold `this` and read the fields when called, so a change made after this call
  // still takes effect. The World must stay in place and outlive the ports and policies made from
  // it.
  SourceOfferPorts ports() {
    return {.edge_ingress_open = [this] { return ingress; },
            .roster = std::make_shared<Roster>(),
            .authz = [this]() -> std::shared_ptr<sd::DiscoveryAuthority> {
              if (!authz_set) return nullptr;
              return authority;
            },
            .check_decision = [this](std::string_view) { return decision; },
            .discovery = discovery,
            .resolve_ice = [](IceServerList) -> rt::Task<std::vector<platform::webrtc::IceServer>> { co_return {}; }};
  }
  SourceOfferRequest request(std::optional<std::string> subject = b64("alice"), const std::string& body = "v=0\r\n",
                             rt::Duration late = {}) {
    // The reader ignores its limit and hands back the whole body, which lets an oversized one
    // reach the route's own size check.
    return {.edge_id = "edge-1",
            .subject_header = std::move(subject),
            .read_body = [this, body, late](std::size_t) -> rt::Task<std::optional<std::string>> {
              // Counted before the sleep, so a read that is cut off by the time limit still counts
              // as one.
              ++body_reads;
              if (late > rt::Duration{}) co_await rt::sleep(late);
              co_return body;
            }};
  }
};

// `ports` is a local here because the coroutine keeps a reference to it until block_on returns.
// Virtual time spares the late case a real 6 s wait.
SourceOfferResponse serve(World& w, SourceOfferRequest request) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto ports = w.ports();
  return runtime.block_on(serve_source_offer(std::move(request), ports));
}

SourceOfferResponse unavailable() { return {.status = 403, .body = "source catalog unavailable"}; }

TEST(SourceOfferTest, EveryRefusalBeforeThePlaceIsTheSame403AndReadsNoBody) {
  struct Case {
    const char* name;
    std::function<void(World&, SourceOfferRequest&)> change;
  };
  // "alice1" is 6 bytes and encodes to exactly 8 characters, so the added "==" is what makes that
  // subject padded.
  const Case cases[] = {
      {"no authenticated peer", [](World&, SourceOfferRequest& r) { r.edge_id.reset(); }},
      {"an edge off the roster", [](World&, SourceOfferRequest& r) { r.edge_id = "edge-2"; }},
      {"ingress closed", [](World& w, SourceOfferRequest&) { w.ingress = false; }},
      {"no authorisation state", [](World& w, SourceOfferRequest&) { w.authz_set = false; }},
      {"no subject header", [](World&, SourceOfferRequest& r) { r.subject_header.reset(); }},
      {"a padded subject", [](World&, SourceOfferRequest& r) { r.subject_header = b64("alice1") + "=="; }},
      {"a 513-byte subject", [](World&, SourceOfferRequest& r) { r.subject_header = b64(std::string(513, 'a')); }},
      {"a subject not UTF-8", [](World&, SourceOfferRequest& r) { r.subject_header = b64("\xff\xfe"); }},
      {"discovery unavailable", [](World& w, SourceOfferRequest&) { w.authority->available = false; }},
      {"no standing approval", [](World& w, SourceOfferRequest&) { w.decision.reset(); }},
      {"a View ceiling", [](World& w, SourceOfferRequest&) { w.decision->mode_ceiling = authz::AccessMode::View; }},
  };
  for (const auto& c : cases) {
    // A fresh World for each case keeps an earlier change from causing a later refusal.
    World w;
    auto request = w.request();
    c.change(w, request);
    EXPECT_EQ(serve(w, std::move(request)), unavailable()) << c.name;
    EXPECT_EQ(w.body_reads, 0) << c.name;
    EXPECT_TRUE(w.discovery->pool()->idle_flags().empty()) << c.name;
  }
}

TEST(SourceOfferTest, AFullPoolIs429BeforeTheBodyIsRead) {
  World w;
  std::vector<sd::PeerSlot> held;
  // `held` keeps every place reserved until the test ends; dropping a slot early would free its
  // place and let the request through.
  for (std::size_t i = 0; i < sd::PeerPool::kPeers; ++i) held.push_back(*w.discovery->pool()->reserve());
  EXPECT_EQ(serve(w, w.request()), (SourceOfferResponse{.status = 429, .body = "source catalog busy"}));
  EXPECT_EQ(w.body_reads, 0);
}

TEST(SourceOfferTest, ABadBodyOrAFailedOfferIs400AndFreesThePlace) {
  struct Case {
    const char* name;
    std::string body;
    rt::Duration late;
    std::string want;
  };
  // The two texts tell the stages apart. The first three bodies fail the route's own checks; the
  // last is prompt, short and valid UTF-8, so it gets as far as discovery, which refuses its audio
  // section.
  const Case cases[] = {
      {"late after 5 s", "v=0\r\n", 6s, "invalid offer"},
      {"not UTF-8", "v=0\xff\r\n", {}, "invalid offer"},
      {"longer than the limit", std::string(kSourceOfferLimit + 1, 'a'), {}, "invalid offer"},
      {"not a data-only offer", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", {}, "source offer unavailable"},
  };
  for (const auto& c : cases) {
    World w;
    EXPECT_EQ(serve(w, w.request(b64("alice"), c.body, c.late)), (SourceOfferResponse{.status = 400, .body = c.want}))
        << c.name;
    EXPECT_EQ(w.body_reads, 1) << c.name;
    EXPECT_TRUE(w.discovery->pool()->idle_flags().empty()) << c.name;
  }
}

TEST(SourceOfferTest, TheStandardPolicyWantsOpenIngressAndAnUnexpiredControlApproval) {
  World w;
  // Built once and kept while the world changes below, which shows that the policy asks on each
  // call instead of remembering its first answer.
  auto policy = standard_source_policy(w.ports());
  EXPECT_EQ(policy("alice").allowed, true);
  EXPECT_EQ(policy("alice").expiry, 5000u);
  w.decision->mode_ceiling = authz::AccessMode::View;
  EXPECT_FALSE(policy("alice").allowed);
  // Control is restored first, so that closed ingress is the only reason left for the last
  // refusal.
  w.decision->mode_ceiling = authz::AccessMode::Control;
  w.ingress = false;
  EXPECT_FALSE(policy("alice").allowed);
}

}  // namespace
}  // namespace tavric_host::signaling
