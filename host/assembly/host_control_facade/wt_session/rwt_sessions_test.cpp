// A remote viewer's "rwt" session in quarantine, on virtual time, with a
// real authorisation state (tokens from a loopback issuer, a P-256 viewer
// key) and a real host-control actor: the viewer's proof-of-possession frame
// on the session's first bidirectional stream admits its principal, the
// actor admits the session under custody of that principal and registers
// its root, and the root takes the transport. A claim that fails (no frame
// by 8 s after the stream, or by the request's deadline when that is
// earlier; a forged signature; a session that ends first) gives the
// capability back as it is refused. A principal gone before the
// actor's admission is refused and registers no root. Driven by its work,
// an admitted session plays until the roots stop and then lets its
// principal go; a refused claim is logged and the session torn down. No
// secret reaches the log.
#include "host/assembly/host_control_facade/wt_session/rwt_sessions.h"
#include "host/capture/capture_mac/chain.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/testing/actor_rig.h"
#include "host/carriers/carrier_web_wt/testing/fake_quic_connection.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/chains/chain_adapter/coordinator.h"
#include "host/web/authz_state/testing/remote_viewer.h"
#include "host/web/local_control/routes.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session {
namespace {

namespace rt = platform::runtime;
namespace sra = session_root_adapter;
namespace cw = carrier_web_wt;
using authz_state::testing::RemoteWorld;
using namespace std::chrono_literals;

// The viewer's side of the first stream: `bytes` once, then nothing more
// until the test ends (the stream stays open).
class ViewerStream final : public cw::WtRecvStream {
 public:
  explicit ViewerStream(std::string bytes) : bytes_(std::move(bytes)) {}
  rt::Task<std::expected<std::optional<std::string>, std::string>> read() override {
    if (!bytes_.empty()) co_return std::optional<std::string>(std::exchange(bytes_, {}));
    co_await rt::sleep_forever();
    co_return std::optional<std::string>{};
  }

 private:
  std::string bytes_;
};

// The length-prefixed frame a page sends: its JWK and raw r||s.
std::string pop_frame(const authz_connect::PopClaim& claim) {
  const std::string body = nlohmann::json{{"jwk", {{"x", claim.jwk.x}, {"y", claim.jwk.y}}},
                                          {"sig", platform::crypto::base64url_encode(platform::crypto::ByteView(
                                                      claim.signature.data(), claim.signature.size()))}}
                               .dump();
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame + body;
}

// The viewer opens its first stream and sends `bytes` on it; what the host
// writes back arrives on the returned send half.
std::shared_ptr<cw::testing::FakeSendStream> viewer_opens(cw::testing::FakeWtSession& wt, std::string bytes) {
  auto host_side = std::make_shared<cw::testing::FakeSendStream>(0);
  wt.viewer_opens_bi(cw::BiStreams{host_side, std::make_shared<ViewerStream>(std::move(bytes))});
  return host_side;
}

rt::Task<std::expected<authz_state::QuarantineReservation, authz_state::AuthzError>> reserve(RemoteWorld& world,
                                                                                             std::string capability) {
  authz::EdgeId direct;  // named: g++ 12 mishandles a braced temporary across co_await
  direct.id = "__direct-wt__";
  co_return co_await world.state->reserve_quarantine(std::move(capability), std::move(direct));
}

class RwtSessionsTest : public ::testing::Test {
 public:
  void SetUp() override { platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value()); }
  void TearDown() override {
    for (const auto& line : log_->lines()) {
      for (const auto& secret : world_.secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  // A quarantined session over `wt` for the reservation, admitted through `rig`'s actor.
  std::shared_ptr<sra::RwtSession> quarantined(const testing::ActorRig& rig,
                                               std::shared_ptr<cw::testing::FakeWtSession> wt,
                                               authz_state::QuarantineReservation reservation, rt::Instant deadline) {
    return rwt_session(rig.ingress(), {}, cw::WebWtCarrier::create(std::move(wt), nullptr), std::move(reservation),
                       world_.state, deadline, registry_remote_admit(rig.actor.admissions(), rig.roles, world_.state));
  }

  RemoteWorld world_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
};

TEST_F(RwtSessionsTest, TheViewersProofOnItsFirstStreamAdmitsItThroughTheActorUnderCustodyOfItsPrincipal) {
  world_.run([](RwtSessionsTest& t) -> rt::Task<void> {
    auto cap = co_await t.world_.signed_in("velid");
    WT_ASSERT(cap.has_value());
    auto reservation = co_await reserve(t.world_, cap->capability_id);
    WT_ASSERT(reservation.has_value());
    const std::uint64_t connection = reservation->connection_id();
    auto rig = std::make_unique<testing::ActorRig>();
    auto wt = std::make_shared<cw::testing::FakeWtSession>();
    auto session = t.quarantined(*rig, wt, std::move(*reservation), rt::now() + 30s);
    viewer_opens(*wt, pop_frame(t.world_.viewer.claim(*cap)));
    t.world_.secrets.push_back(pop_frame(t.world_.viewer.claim(*cap)).substr(4));

    auto claimed = co_await session->claim();
    WT_ASSERT(claimed.has_value());
    auto principal = t.world_.state->registry().get(connection);
    WT_ASSERT(principal.has_value());
    EXPECT_EQ(principal->provider, "velid");
    EXPECT_EQ(principal->subject, "user-1");

    auto admitted = co_await session->admit();
    WT_ASSERT(admitted.has_value());
    EXPECT_EQ(rig->owner.registered_count(), 1U) << "the actor registered the admitted session's root";
    // The first admission of a fresh registry is its generation 1.
    auto again =
        t.world_.state->registry().claim_for_bridge(authz::SessionHandle{.connection_id = connection, .generation = 1});
    EXPECT_FALSE(again.has_value()) << "the admission holds the principal: a second bridge is refused";
    if (!again) EXPECT_EQ(again.error(), authz::BridgeRefusal::AlreadyBridged);

    const auto id = admitted->session;
    auto attaching = rig->owner.attach(id, session->attachment(std::move(*admitted)));
    auto driver = co_await std::move(attaching);
    EXPECT_TRUE(driver.has_value()) << "the registered root takes the transport";
    EXPECT_EQ(rig->owner.registered_count(), 0U);
    co_await rig->stop();
  }(*this));
}

struct ClaimCase {
  const char* name;
  // Whether the viewer opens its first stream, and what it sends on it.
  bool opens = true;
  bool forged = false;
  bool frame = true;
  // The request's deadline, from now.
  std::chrono::seconds deadline{30};
  std::string error;
  // How long the claim took, on the runtime's clock.
  std::chrono::seconds took{0};
};

TEST_F(RwtSessionsTest, AFailedClaimIsTheSessionsErrorAndGivesTheCapabilityBack) {
  const std::vector<ClaimCase> cases{
      {.name = "no frame", .frame = false, .error = "PoP claim deadline elapsed", .took = 8s},
      {.name = "no frame, the request's deadline first",
       .frame = false,
       .deadline = 5s,
       .error = "PoP claim deadline elapsed",
       .took = 5s},
      {.name = "forged signature", .forged = true, .error = "PoP claim rejected: Connect(PopVerifyFailed)"},
      {.name = "the session ends before its first stream",
       .opens = false,
       .error = "WebTransport session closed before opening a control stream"},
  };
  for (const auto& c : cases) {
    world_.run([](RwtSessionsTest& t, const ClaimCase& c) -> rt::Task<void> {
      auto cap = co_await t.world_.signed_in("velid");
      WT_ASSERT(cap.has_value());
      auto reservation = co_await reserve(t.world_, cap->capability_id);
      WT_ASSERT(reservation.has_value());
      auto rig = std::make_unique<testing::ActorRig>();
      auto wt = std::make_shared<cw::testing::FakeWtSession>();
      auto session = t.quarantined(*rig, wt, std::move(*reservation), rt::now() + c.deadline);
      auto claim = t.world_.viewer.claim(*cap);
      if (c.forged) claim.signature[5] ^= 0x40;
      if (c.opens) {
        viewer_opens(*wt, c.frame ? pop_frame(claim) : std::string());
      } else {
        wt->end();
      }
      const rt::Instant started = rt::now();
      auto claimed = co_await session->claim();
      EXPECT_FALSE(claimed.has_value()) << c.name;
      if (!claimed) EXPECT_EQ(claimed.error(), c.error) << c.name;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(rt::now() - started), c.took) << c.name;
      EXPECT_EQ(rig->owner.registered_count(), 0U) << c.name;

      {
        // Given back as the claim is refused, while the session still says why and closes.
        auto again = co_await reserve(t.world_, cap->capability_id);
        EXPECT_TRUE(again.has_value()) << c.name << ": reservable again as soon as the claim is refused";
      }
      session.reset();
      auto after = co_await reserve(t.world_, cap->capability_id);
      EXPECT_TRUE(after.has_value()) << c.name << ": and once the session is gone";
      co_await rig->stop();
    }(*this, c));
  }
}

TEST_F(RwtSessionsTest, APrincipalGoneBeforeTheActorsAdmissionIsRefusedAndRegistersNoRoot) {
  world_.run([](RwtSessionsTest& t) -> rt::Task<void> {
    auto cap = co_await t.world_.signed_in("velid");
    WT_ASSERT(cap.has_value());
    auto reservation = co_await reserve(t.world_, cap->capability_id);
    WT_ASSERT(reservation.has_value());
    const std::uint64_t connection = reservation->connection_id();
    auto rig = std::make_unique<testing::ActorRig>();
    auto wt = std::make_shared<cw::testing::FakeWtSession>();
    auto session = t.quarantined(*rig, wt, std::move(*reservation), rt::now() + 30s);
    viewer_opens(*wt, pop_frame(t.world_.viewer.claim(*cap)));
    auto claimed = co_await session->claim();
    WT_ASSERT(claimed.has_value());
    auto principal = t.world_.state->registry().get(connection);
    WT_ASSERT(principal.has_value());
    // The owner revokes the session between the claim and the actor's admission.
    (void)t.world_.state->registry().remove(authz::SessionHandle{.connection_id = connection, .generation = 1});

    auto admitted = co_await session->admit();
    EXPECT_FALSE(admitted.has_value());
    if (!admitted) EXPECT_EQ(admitted.error(), "Bridge(NotLive)");
    EXPECT_EQ(rig->owner.registered_count(), 0U);
    co_await rig->stop();
  }(*this));
}

TEST_F(RwtSessionsTest, DrivenByItsWorkAnAdmittedSessionPlaysUntilTheRootsStopAndThenLetsItsPrincipalGo) {
  // The owner's answer decides the grant's audio right, and with it whether
  // the session's audio lane opens (no chain has records, so no other lane does).
  for (const bool audio : {true, false}) {
    world_.owner->answer.audio = audio;
    world_.run([](RwtSessionsTest& t, bool audio) -> rt::Task<void> {
      auto cap = co_await t.world_.signed_in("velid", audio ? "hears" : "mute");
      WT_ASSERT(cap.has_value());
      auto reservation = co_await reserve(t.world_, cap->capability_id);
      WT_ASSERT(reservation.has_value());
      const std::uint64_t connection = reservation->connection_id();
      auto rig = std::make_unique<testing::ActorRig>();
      // The work holds the roots' acceptance custody until it ends: the roots'
      // shutdown waits for it.
      auto roots = rig->owner.accept();
      WT_ASSERT(roots.has_value());
      // Local controls whose routes are unmanaged: the session is not tracked.
      local_control::LocalControl controls(local_control::LocalControlOptions{});
      auto wt = std::make_shared<cw::testing::FakeWtSession>();
      wt->set_open_credit(8);
      auto control = viewer_opens(*wt, pop_frame(t.world_.viewer.claim(*cap)));
      const rt::CancellationToken run = reservation->run_token().cancellation();
      const rt::Instant deadline = rt::now() + 30s;
      auto work = rt::spawn(sra::rwt_session_work(
          std::move(*roots), run, deadline, t.quarantined(*rig, wt, std::move(*reservation), deadline), controls));
      // Every task that can go on runs before the (virtual) clock moves.
      co_await rt::sleep(1s);
      EXPECT_TRUE(t.world_.state->registry().get(connection).has_value()) << "admitted";
      EXPECT_EQ(rig->owner.registered_count(), 0U) << "registered by the actor and attached";
      EXPECT_FALSE(wt->closed_with().has_value()) << "the admitted session plays on";
      EXPECT_FALSE(control->data().empty()) << "the claimed stream became the session's control channel";
      EXPECT_EQ(wt->opened().size(), audio ? 1U : 0U) << "the audio lane opens only with the audio right";

      auto stopped = co_await rig->owner.shutdown();
      EXPECT_TRUE(stopped.has_value());
      auto ended = co_await work;
      EXPECT_TRUE(ended.has_value() && ended->has_value()) << "the work always ends in success";
      EXPECT_FALSE(t.world_.state->registry().get(connection).has_value()) << "the principal left with its session";
      EXPECT_EQ(t.log_->count("/rwt quarantine: claim failed"), 0U);
      const auto started = std::ranges::count_if(t.log_->lines(), [connection](const std::string& line) {
        return line.starts_with("/rwt quarantine: admitted — session started") &&
               line.find("conn=" + std::to_string(connection) + " ") != std::string::npos;
      });
      EXPECT_EQ(started, 1) << "the session's start is logged once, with its connection";
      co_await rig->stop_actor();
    }(*this, audio));
  }
}

TEST_F(RwtSessionsTest, DrivenByItsWorkARefusedProofIsLoggedAndClosesTheConnection) {
  world_.run([](RwtSessionsTest& t) -> rt::Task<void> {
    auto cap = co_await t.world_.signed_in("velid");
    WT_ASSERT(cap.has_value());
    auto reservation = co_await reserve(t.world_, cap->capability_id);
    WT_ASSERT(reservation.has_value());
    auto rig = std::make_unique<testing::ActorRig>();
    // The work holds the roots' acceptance custody until it ends: the roots'
    // shutdown waits for it.
    auto roots = rig->owner.accept();
    WT_ASSERT(roots.has_value());
    local_control::LocalControl controls(local_control::LocalControlOptions{});
    auto wt = std::make_shared<cw::testing::FakeWtSession>();
    auto quic = std::make_shared<cw::testing::FakeQuicConnection>();
    auto claim = t.world_.viewer.claim(*cap);
    claim.signature[0] ^= 0x01;
    viewer_opens(*wt, pop_frame(claim));
    const rt::CancellationToken run = reservation->run_token().cancellation();
    const rt::Instant deadline = rt::now() + 30s;
    auto session =
        rwt_session(rig->ingress(), {}, cw::WebWtCarrier::create(wt, quic), std::move(*reservation), t.world_.state,
                    deadline, registry_remote_admit(rig->actor.admissions(), rig->roles, t.world_.state));
    auto ended = co_await sra::rwt_session_work(std::move(*roots), run, deadline, std::move(session), controls);
    EXPECT_TRUE(ended.has_value()) << "the work always ends in success";
    EXPECT_EQ(t.log_->count("/rwt quarantine: claim failed — tearing down"), 1U);
    EXPECT_EQ(quic->close_reason_debug(),
              "Some(ApplicationClose { by_peer: false, code: 0, reason: \"tavric session ended\" })");
    EXPECT_EQ(rig->owner.registered_count(), 0U);
    auto again = co_await reserve(t.world_, cap->capability_id);
    EXPECT_TRUE(again.has_value()) << "the capability is free again";
    co_await rig->stop();
  }(*this));
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session
