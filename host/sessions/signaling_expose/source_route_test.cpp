#include "host/sessions/signaling_expose/source_route.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/web/authz_state/testing/remote_viewer.h"
#include "host/web/source_discovery/subject.h"
#include "platform/crypto/base64.h"
#include "platform/env/env.h"
#include "platform/http/body.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::signaling_expose {
namespace {

namespace rt = platform::runtime;
namespace sd = source_discovery;
using platform::http::Request;
using platform::http::Response;

constexpr const char* kSourceEdge = "edge-node-a";

std::string encoded_subject(std::string_view subject) {
  return platform::crypto::base64url_encode(
      platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size()));
}

// The relayed source-offer route over a real authorisation state (its
// "velid" provider current), a roster of one edge, an access list that
// approves "carol" for Control and "dave" for View only, and the discovery
// peers of the route's own pool. The route as the intake routes it.
class SourceRoute : public ::testing::Test {
 protected:
  SourceRoute() {
    w_.run([](registration::AdmittedSet roster) -> rt::Task<void> {
      auto admitted = co_await roster->write();
      admitted->insert(kSourceEdge);
    }(roster_));
  }

  Intake intake() {
    return {
        .cell = cell_,
        .roster = roster_,
        .edge_ingress_open = [] { return true; },
        .sources = source_route({.cell = cell_,
                                 .roster = roster_,
                                 .edge_ingress_open = [] { return true; },
                                 .discovery = discovery_,
                                 .check_decision = [](std::string_view subject) -> std::optional<acl::StoredDecision> {
                                   if (subject == "carol")
                                     return acl::StoredDecision{.auth_expiry_unix = 4'000'000'000,
                                                                .mode_ceiling = authz::AccessMode::Control};
                                   if (subject == "dave") return acl::StoredDecision{.auth_expiry_unix = 4'000'000'000};
                                   return std::nullopt;
                                 }})};
  }

  Request request(std::optional<std::string> edge, std::optional<std::string> subject, std::string body) {
    Request out;
    out.set_method("POST");
    out.set_target("/webrtc/sources");
    if (edge) out.extensions().insert(velid_expose::gate::AuthenticatedPeer{*edge});
    if (subject) out.add_header(std::string(sd::kSubjectHeader), encoded_subject(*subject));
    out.set_body(std::make_unique<platform::http::StringBodySource>(std::move(body)));
    return out;
  }

  Response serve(Request r) { return w_.run(route_with(intake(), std::move(r))); }

  platform::env::ScopedVar no_stun_{"TAVRIC_ICE_STUN", ""};
  authz_state::testing::RemoteWorld w_;
  registration::AdmittedSet roster_ = registration::new_set();
  std::shared_ptr<AuthzStateCell> cell_ = std::make_shared<AuthzStateCell>();
  std::shared_ptr<sd::Discovery> discovery_ = std::make_shared<sd::Discovery>(
      sd::DiscoveryOptions{.loop = platform::webrtc::IceLoop::start(),
                           .authority = cell_discovery_authority(cell_),
                           .read_catalog = [](std::string) -> rt::Task<sd::Result<sd::CatalogAnswer>> {
                             co_return sd::CatalogAnswer{.body = R"({"value":[]})"};
                           }});
};

void expect_source_reply(const Response& response, unsigned status, const std::string& body) {
  EXPECT_EQ(response.status(), status) << response.body();
  EXPECT_EQ(response.body(), body);
  EXPECT_EQ(response.header("content-type"), std::optional<std::string_view>("text/plain"));
  EXPECT_EQ(response.header("cache-control"), std::optional<std::string_view>("no-store"));
}

// Each refusal before a discovery place answers the same 403; the state
// read from the cell decides like the rest.
TEST_F(SourceRoute, RefusalsBeforeAPlaceAreOneAnswer) {
  const std::string unavailable = "source catalog unavailable";
  expect_source_reply(serve(request(kSourceEdge, "carol", "v=0\r\n")), 403, unavailable);  // the cell is still empty
  cell_->set(w_.state);
  struct Case {
    const char* name;
    std::optional<std::string> edge;
    std::optional<std::string> subject;
  };
  const Case cases[] = {
      {"no authenticated edge", std::nullopt, "carol"}, {"an edge off the roster", "edge-node-b", "carol"},
      {"no subject", kSourceEdge, std::nullopt},        {"no standing approval", kSourceEdge, "erin"},
      {"a View ceiling", kSourceEdge, "dave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_source_reply(serve(request(c.edge, c.subject, "v=0\r\n")), 403, unavailable);
  }
}

// An approved subject reaches the discovery pool: with every place taken the
// route is busy; with one free its body goes to the discovery offer, which
// refuses an offer without its one data channel.
TEST_F(SourceRoute, AnApprovedSubjectReachesTheDiscoveryPeers) {
  cell_->set(w_.state);
  std::vector<sd::PeerSlot> held;
  for (int i = 0; i < 4; ++i) {
    auto slot = discovery_->pool()->reserve();
    ASSERT_TRUE(slot.has_value());
    held.push_back(std::move(*slot));
  }
  expect_source_reply(serve(request(kSourceEdge, "carol", "v=0\r\n")), 429, "source catalog busy");
  held.pop_back();
  expect_source_reply(serve(request(kSourceEdge, "carol", "v=0\r\n")), 400, "source offer unavailable");
  expect_source_reply(serve(request(kSourceEdge, "carol", std::string(262'145, 'v'))), 400, "invalid offer");
  EXPECT_EQ(discovery_->pool()->idle_flags().size(), 3U) << "the refused offers' places are free again";
}

}  // namespace
}  // namespace tavric_host::signaling_expose
