// "rwt" end to end over real QUIC on the composed actor host: the viewer
// route table on an HTTP/3 listener with the production handler and ingress,
// a real authorisation state holding a capability a signed-in viewer was
// minted, and a raw client that opens "rwt?cap=…" and sends its
// proof-of-possession frame on its first bidirectional stream: the host
// answers on that stream as the session's control channel and the
// capability is spent; a forged frame ends the session with the refusal's
// words on its close, then closes the connection (code 0) with nothing sent,
// and the capability is given back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/wt_session/rwt_sessions.h"
#include "host/sessions/media_exclusivity/media_exclusivity.h"
#include "host/web/authz_state/testing/remote_viewer.h"
#include "host/web/viewer_pages/viewer_pages.h"
#include "host/web/web_app/router.h"
#include "host/web/web_app/rwt_endpoint.h"
#include "platform/quic/router/http_router.h"
#include "platform/quic/testing/served_fixture.h"
#include "platform/quic/testing/test_client.h"

namespace tavric_host::host_control_facade::wt_session {
namespace {

namespace rt = platform::runtime;
namespace quic = platform::quic;
using authz_state::testing::RemoteWorld;
using authz_state::testing::ViewerKey;
using quic::testing::TestClient;

std::string pop_frame_of(const authz_connect::PopClaim& claim) {
  const std::string body = nlohmann::json{{"jwk", {{"x", claim.jwk.x}, {"y", claim.jwk.y}}},
                                          {"sig", platform::crypto::base64url_encode(platform::crypto::ByteView(
                                                      claim.signature.data(), claim.signature.size()))}}
                               .dump();
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

// A QUIC variable-length integer of up to 62 bits.
std::string varint(std::uint64_t v) {
  if (v < 64) return std::string(1, static_cast<char>(v));
  if (v < 16384) return {static_cast<char>(0x40 | (v >> 8)), static_cast<char>(v & 0xff)};
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  out[0] = static_cast<char>(out[0] | 0x80);
  return out;
}

platform::http::HandlerPtr unused_slot() {
  return platform::http::handler_fn([](platform::http::Request&, platform::http::Response& res) -> rt::Task<void> {
    res.set_status(501);
    co_return;
  });
}

class RwtQuicTest : public quic::testing::ServedFixture {
 protected:
  void SetUp() override {
    installed_->set(world_.state);
    composed_ = rt_.block_on([]() -> rt::Task<std::expected<std::unique_ptr<ActorHost>, std::string>> {
      co_return compose_actor_host_with_physical_input(8'000'000, 0, false);
    }());
    ASSERT_TRUE(composed_.has_value()) << composed_.error();
    auto ingress = (*composed_)->context();
    ASSERT_TRUE(ingress.has_value());
    auto page = viewer_pages::fixed_page("<!doctype html>");
    WtSessionOptions options;
    options.media_paths = media_paths_;
    auto rwt = std::make_shared<web_app::ActorRwtHandler>(web_app::WtEndpointDeps{}, installed_,
                                                          actor_rwt_sessions(*ingress, options));
    auto router = web_app::build_router_with_handlers({page, page, page}, {unused_slot(), unused_slot(), rwt});
    serve(local_config(), quic::route_to(router));
  }
  void TearDown() override {
    ServedFixture::TearDown();
    if (composed_ && *composed_) {
      auto report = rt_.block_on(ActorHost::drain(std::move(*composed_), DrainReason::Console));
      EXPECT_TRUE(report.has_value()) << (report ? "" : report.error());
    }
  }

  bool reservable(const std::string& capability) {
    return world_.run([](std::shared_ptr<authz_state::AuthzState> state, std::string cap) -> rt::Task<bool> {
      authz::EdgeId edge;
      edge.id = "probe";
      auto r = co_await state->reserve_quarantine(std::move(cap), std::move(edge));
      co_return r.has_value();
    }(world_.state, capability));
  }

  // A viewer on its own connection that proves the world's current key with
  // a new capability; true once the host answers on its control stream.
  struct Viewer {
    std::unique_ptr<TestClient> client;
    std::int64_t control = 0;
    std::optional<std::int64_t> session;
  };
  // `forged`: one bit of the signature changed, so the frame names the key
  // without proving it.
  Viewer proving(bool forged = false) {
    auto cap = world_.run(world_.signed_in("velid"));
    EXPECT_TRUE(cap.has_value());
    if (!cap) return Viewer{};
    auto claim = world_.viewer.claim(*cap);
    if (forged) claim.signature[7] ^= 0x04;
    return presenting(*cap, claim);
  }
  // A viewer on its own connection that opens "rwt" with `cap` and sends `claim`.
  Viewer presenting(const authz::PendingCapability& cap, const authz_connect::PopClaim& claim) {
    Viewer v;
    v.client = std::make_unique<TestClient>(server_->local_port());
    if (!v.client->connect()) return v;
    v.session = v.client->open_webtransport("/rwt?cap=" + cap.capability_id);
    if (!v.session) return v;
    v.control = v.client->open_bidi();
    v.client->send(v.control, varint(0x41) + varint(static_cast<std::uint64_t>(*v.session)) + pop_frame_of(claim),
                   false);
    return v;
  }
  bool answered(Viewer& v, std::chrono::milliseconds within) {
    return v.session &&
           v.client->run_until([&] { return !v.client->stream(v.control).data.empty() || v.client->closed(); },
                               within) &&
           !v.client->stream(v.control).data.empty();
  }

  std::shared_ptr<media_exclusivity::MediaExclusivity> media_paths_ = media_exclusivity::MediaExclusivity::create();
  RemoteWorld world_;
  std::shared_ptr<authz_state::InstalledAuthz> installed_ = std::make_shared<authz_state::InstalledAuthz>();
  std::expected<std::unique_ptr<ActorHost>, std::string> composed_ = std::unexpected(std::string("not composed"));
};

TEST_F(RwtQuicTest, TheViewersProofOnItsFirstStreamOpensTheSessionsControlChannel) {
  auto cap = world_.run(world_.signed_in("velid"));
  ASSERT_TRUE(cap.has_value());
  TestClient viewer(server_->local_port());
  ASSERT_TRUE(viewer.connect());
  auto session = viewer.open_webtransport("/rwt?cap=" + cap->capability_id);
  ASSERT_TRUE(session.has_value());
  const std::int64_t control = viewer.open_bidi();
  // A WebTransport bidirectional stream: its signal, the session, then the frame.
  viewer.send(control,
              varint(0x41) + varint(static_cast<std::uint64_t>(*session)) + pop_frame_of(world_.viewer.claim(*cap)),
              false);
  ASSERT_TRUE(viewer.run_until([&] { return !viewer.stream(control).data.empty(); }))
      << "the host answers on the claimed stream";
  EXPECT_FALSE(viewer.closed());
  EXPECT_FALSE(reservable(cap->capability_id)) << "the capability is spent";
}

TEST_F(RwtQuicTest, AForgedProofClosesTheConnectionAndGivesTheCapabilityBack) {
  auto cap = world_.run(world_.signed_in("velid"));
  ASSERT_TRUE(cap.has_value());
  TestClient viewer(server_->local_port());
  ASSERT_TRUE(viewer.connect());
  auto session = viewer.open_webtransport("/rwt?cap=" + cap->capability_id);
  ASSERT_TRUE(session.has_value());
  const std::int64_t control = viewer.open_bidi();
  auto claim = world_.viewer.claim(*cap);
  claim.signature[3] ^= 0x10;
  viewer.send(control, varint(0x41) + varint(static_cast<std::uint64_t>(*session)) + pop_frame_of(claim), false);
  ASSERT_TRUE(viewer.run_until([&] { return viewer.closed(); }));
  EXPECT_EQ(viewer.close_code(), 0U);
  EXPECT_TRUE(viewer.stream(control).data.empty()) << "nothing reaches a viewer that did not prove its key";
  // The session's close came first, with the refused code and the host's words, so a page can say why.
  const std::string said = std::string("\0\0\0\x01", 4) + "PoP claim rejected";
  EXPECT_NE(viewer.stream(*session).data.find(said), std::string::npos)
      << "the refusal reached the viewer before its connection closed";
  // The server gives the capability back as its request ends, after the viewer saw the close.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool freed = reservable(cap->capability_id);
  while (!freed && std::chrono::steady_clock::now() < limit) freed = reservable(cap->capability_id);
  EXPECT_TRUE(freed);
}

// The host takes one remote viewer at a time. A viewer whose connection died
// (its client no longer answers: to the host it is only silent) comes back
// with a new capability and the same key: its old session is ended and the
// new one admitted, instead of being refused until the old one lapses. A
// different key is still refused while the first viewer is there.
TEST_F(RwtQuicTest, TheSameViewersNewSessionReplacesItsSilentOldOne) {
  Viewer first = proving();
  ASSERT_TRUE(answered(first, std::chrono::seconds(10))) << "the first session opens";
  // From here the first client is never driven again: it neither reads nor acknowledges.

  // Another browser (its own key) is refused while the first viewer holds the host's place.
  ViewerKey mine = std::move(world_.viewer);
  world_.viewer = ViewerKey{};
  Viewer other = proving();
  EXPECT_FALSE(answered(other, std::chrono::seconds(4))) << "another viewer's session never replaces the first";
  ASSERT_TRUE(other.client->run_until([&] { return other.client->closed(); }, std::chrono::seconds(5)));
  EXPECT_NE(other.client->stream(*other.session).data.find("AtCapacity"), std::string::npos)
      << "the refusal says why on the session's close";

  // The first viewer's browser again: the listen, the old session's end, then this one.
  world_.viewer = std::move(mine);
  Viewer again = proving();
  EXPECT_TRUE(answered(again, std::chrono::seconds(10))) << "the same viewer's new session is admitted";
  EXPECT_FALSE(again.client->closed());
  EXPECT_TRUE(first.client->run_until([&] { return first.client->closed(); }, std::chrono::seconds(5)))
      << "the old session's connection was closed";
}

// A frame naming the silent viewer's key but not signed by it must not end
// that viewer's session: the proof is checked before any room is made.
TEST_F(RwtQuicTest, AForgedProofForTheSameKeyLeavesItsSilentSessionAlone) {
  Viewer first = proving();
  ASSERT_TRUE(answered(first, std::chrono::seconds(10))) << "the first session opens";
  // From here the first client is not driven until the forged claim is over: to the host it is silent.

  Viewer forged = proving(true);
  EXPECT_FALSE(answered(forged, std::chrono::seconds(4))) << "a forged proof is never answered";
  ASSERT_TRUE(forged.client->run_until([&] { return forged.client->closed(); }, std::chrono::seconds(5)));
  EXPECT_NE(forged.client->stream(*forged.session).data.find("PopVerifyFailed"), std::string::npos)
      << "refused for its proof, not for the place";

  EXPECT_FALSE(first.client->run_until([&] { return first.client->closed(); }, std::chrono::milliseconds(1'500)))
      << "the silent session was left as it was";
  // The first viewer still holds the host's one place.
  world_.viewer = ViewerKey{};
  Viewer other = proving();
  EXPECT_FALSE(answered(other, std::chrono::seconds(4)));
  ASSERT_TRUE(other.client->run_until([&] { return other.client->closed(); }, std::chrono::seconds(5)));
  EXPECT_NE(other.client->stream(*other.session).data.find("AtCapacity"), std::string::npos);
}

// Someone who saw the capability's id and proves another key is refused; the
// capability's own viewer, coming as soon as that refusal is said (while the
// refused connection is still open), is admitted with it.
TEST_F(RwtQuicTest, AProofByAnotherKeyLeavesTheCapabilityToItsViewer) {
  auto cap = world_.run(world_.signed_in("velid"));
  ASSERT_TRUE(cap.has_value());
  const ViewerKey stranger;
  Viewer thief = presenting(*cap, stranger.claim(*cap));
  ASSERT_TRUE(thief.session.has_value());
  ASSERT_TRUE(thief.client->run_until(
      [&] { return thief.client->stream(*thief.session).data.find("PopVerifyFailed") != std::string::npos; },
      std::chrono::seconds(5)))
      << "refused for its proof";

  Viewer rightful = presenting(*cap, world_.viewer.claim(*cap));
  ASSERT_TRUE(rightful.session.has_value()) << "the capability's viewer opens its session";
  EXPECT_TRUE(answered(rightful, std::chrono::seconds(10))) << "and its proof admits it";
  EXPECT_FALSE(rightful.client->closed());
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session
