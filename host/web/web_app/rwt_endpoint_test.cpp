#include "host/web/web_app/rwt_endpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/web/authz_state/testing/remote_viewer.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/time.h"

namespace tavric_host::web_app {
namespace {

namespace rt = platform::runtime;
namespace quic = platform::quic;
using authz_state::testing::RemoteWorld;
using platform::http::Request;
using platform::http::Response;

// What the roots' ingress task saw of one quarantined session.
struct RwtHanded {
  std::string capability;
  rt::Duration left{};  // of the request's deadline when handed over
  bool connection = false;
  std::optional<std::expected<authz::SessionHandle, authz_state::AuthzError>> claim;
};

class RwtScriptedAccepted;

class RwtScriptedIngress final : public RwtActorIngress {
 public:
  std::expected<std::unique_ptr<RwtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route>) override;
  bool sealed = false;
  rt::CancellationToken stop;
  // The claim the ingress task makes with the reservation; none: no claim.
  std::function<std::optional<authz_connect::PopClaim>(const authz_state::QuarantineReservation&)> claim;
  // Runs while the task holds the reservation.
  std::function<rt::Task<void>()> during;
  std::optional<std::string> died;
  std::vector<RwtHanded> handed;
};

class RwtScriptedAccepted final : public RwtAcceptedIngress {
 public:
  explicit RwtScriptedAccepted(RwtScriptedIngress& ingress) : ingress_(ingress) {}
  rt::CancellationToken stop_signal() override { return ingress_.stop; }
  rt::Task<std::expected<void, std::string>> own_quarantine(RwtQuarantine q) override {
    RwtHanded seen{.capability = q.reservation.capability_id(),
                   .left = q.deadline - rt::now(),
                   .connection = q.connection.has_value(),
                   .claim = std::nullopt};
    if (ingress_.claim) {
      std::optional<authz_connect::PopClaim> claim = ingress_.claim(q.reservation);
      auto claiming = q.authz->claim_and_admit(q.reservation, std::move(claim));
      seen.claim = co_await std::move(claiming);
    }
    if (ingress_.during) co_await ingress_.during();
    ingress_.handed.push_back(std::move(seen));
    if (ingress_.died) co_return std::unexpected(*ingress_.died);
    co_return std::expected<void, std::string>{};
  }

 private:
  RwtScriptedIngress& ingress_;
};

std::expected<std::unique_ptr<RwtAcceptedIngress>, std::string> RwtScriptedIngress::accepted(
    std::optional<tavric_tray_ipc::Route>) {
  if (sealed) return std::unexpected(std::string("acceptance sealed"));
  return std::make_unique<RwtScriptedAccepted>(*this);
}

enum class RwtUpgrade { succeed, fail, hang, roots_stop, host_stop };

class RwtEndpointTest : public ::testing::Test {
 public:  // the coroutine bodies below reach the fixture through a reference
  RwtEndpointTest() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    installed_->set(world_.state);
  }
  ~RwtEndpointTest() override { platform::log::testing::reset_global(); }

  WtEndpointDeps deps() {
    WtEndpointDeps d;
    d.upgrade = [this](Request&) -> rt::Task<std::expected<quic::Session, quic::Error>> {
      ++upgrades_;
      switch (upgrade_) {
        case RwtUpgrade::succeed: co_return quic::Session{};
        case RwtUpgrade::fail: co_return std::unexpected(quic::Error{"not an extended CONNECT"});
        case RwtUpgrade::roots_stop: ingress_->stop.cancel(); break;
        case RwtUpgrade::host_stop: (void)co_await world_.state->stop(); break;
        case RwtUpgrade::hang: break;
      }
      co_await rt::CancellationToken().cancelled();
      co_return std::unexpected(quic::Error{"unreachable"});
    };
    return d;
  }

  rt::Task<unsigned> request(std::string target) {
    ActorRwtHandler h(deps(), installed_, ingress_);
    Request req;
    req.set_method("CONNECT");
    req.set_target(target);
    req.set_version(platform::http::Version::http3);
    req.set_peer_addr(platform::http::SocketAddress::parse("203.0.113.7:9"));
    Response res;
    co_await h.handle(req, res);
    co_return res.status();
  }
  unsigned run(const std::string& target) { return world_.run(request(target)); }

  authz::PendingCapability capability() {
    auto cap = world_.run(world_.signed_in("velid"));
    EXPECT_TRUE(cap.has_value());
    return *cap;
  }
  // Whether the capability can be reserved now (the probe's slot is given back).
  bool reservable(const std::string& capability) {
    return world_.run([](std::shared_ptr<authz_state::AuthzState> state, std::string cap) -> rt::Task<bool> {
      authz::EdgeId edge;
      edge.id = "probe";
      auto r = co_await state->reserve_quarantine(std::move(cap), std::move(edge));
      co_return r.has_value();
    }(world_.state, capability));
  }

  RemoteWorld world_;
  std::shared_ptr<authz_state::InstalledAuthz> installed_ = std::make_shared<authz_state::InstalledAuthz>();
  std::shared_ptr<RwtScriptedIngress> ingress_ = std::make_shared<RwtScriptedIngress>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  RwtUpgrade upgrade_ = RwtUpgrade::succeed;
  int upgrades_ = 0;
};

TEST_F(RwtEndpointTest, RefusalsBeforeTheReservationMakeNone) {
  const authz::PendingCapability cap = capability();
  const std::string& id = cap.capability_id;
  struct Case {
    std::string target;
    unsigned status;
    std::string warning;  // "" for none
  };
  const std::vector<Case> bad_caps = {
      {"/rwt", 403, "/rwt rejected — missing/duplicate/invalid ?cap"},
      {"/rwt?cap=", 403, "/rwt rejected — missing/duplicate/invalid ?cap"},
      {"/rwt?cap=" + id + "&cap=" + id, 403, "/rwt rejected — missing/duplicate/invalid ?cap"},
      {"/rwt?cap=%" + id.substr(1), 403, "/rwt rejected — missing/duplicate/invalid ?cap"},
  };
  for (const auto& c : bad_caps) {
    const std::size_t before = log_->count(c.warning);
    EXPECT_EQ(run(c.target), c.status) << c.target;
    EXPECT_EQ(log_->count(c.warning), before + 1) << c.target;
  }
  ingress_->sealed = true;  // the roots are shutting down: 503 and nothing logged
  const std::size_t lines = log_->lines().size();
  EXPECT_EQ(run("/rwt?cap=" + id), 503U);
  EXPECT_EQ(log_->lines().size(), lines);
  ingress_->sealed = false;

  installed_ = std::make_shared<authz_state::InstalledAuthz>();  // remote access never started
  EXPECT_EQ(run("/rwt?cap=" + id), 503U);
  EXPECT_EQ(log_->count("/rwt rejected — no AuthzState installed (remote access disabled)"), 1U);
  EXPECT_EQ(upgrades_, 0);
  EXPECT_TRUE(reservable(id));
}

TEST_F(RwtEndpointTest, AReservationThatMissesTheDeadlineIsRefusedBeforeTheUpgradeAndHoldsNothing) {
  const authz::PendingCapability cap = capability();
  // An owner's revocation of another account holds the state's lock for 40 s (its store is slow to list).
  world_.store->list_delay = std::chrono::seconds(40);
  struct Outcome {
    unsigned status;
    rt::Duration waited;
  };
  const Outcome outcome = world_.run(
      [](RwtEndpointTest& t, std::shared_ptr<authz_state::AuthzState> state, std::string target) -> rt::Task<Outcome> {
        auto revoking = rt::spawn(state->revoke_owner_access("google", "someone-else"));
        auto settling = rt::sleep(std::chrono::milliseconds(10));
        co_await std::move(settling);
        const rt::Instant start = rt::now();
        const unsigned status = co_await t.request(std::move(target));
        const rt::Duration waited = rt::now() - start;
        (void)co_await revoking;
        co_return Outcome{status, waited};
      }(*this, world_.state, "/rwt?cap=" + cap.capability_id));
  EXPECT_EQ(outcome.status, 503U);
  EXPECT_EQ(outcome.waited, std::chrono::seconds(30)) << "refused at the request's deadline";
  EXPECT_EQ(log_->count("/rwt reservation did not complete within the deadline"), 1U);
  EXPECT_EQ(upgrades_, 0);
  EXPECT_TRUE(ingress_->handed.empty());
  world_.store->list_delay = {};
  EXPECT_TRUE(reservable(cap.capability_id)) << "the late reservation holds nothing";
}

TEST_F(RwtEndpointTest, AnAdmittedCapabilityIsHandedWithItsReservationAndTheRestOfTheDeadline) {
  const authz::PendingCapability cap = capability();
  ingress_->claim = [&](const authz_state::QuarantineReservation&) { return world_.viewer.claim(cap); };
  EXPECT_EQ(run("/rwt?x=1&cap=" + cap.capability_id), 200U);
  ASSERT_EQ(ingress_->handed.size(), 1U);
  const RwtHanded& h = ingress_->handed[0];
  EXPECT_EQ(h.capability, cap.capability_id);
  EXPECT_EQ(h.left, std::chrono::seconds(30));
  EXPECT_FALSE(h.connection);
  ASSERT_TRUE(h.claim.has_value());
  ASSERT_TRUE(h.claim->has_value()) << h.claim->error().debug();
  EXPECT_TRUE(world_.state->registry().principal_of(**h.claim).has_value());
  EXPECT_EQ(log_->count("/rwt WebTransport session accepted — quarantined, awaiting PoP claim"), 1U);
  EXPECT_EQ(log_->count("no Actor /rwt quic connection extension — path_stats telemetry off"), 1U);

  // A claimed capability is spent: a second request is refused at its reservation.
  EXPECT_EQ(run("/rwt?cap=" + cap.capability_id), 503U);
  EXPECT_EQ(log_->count("/rwt reservation refused"), 1U);
  EXPECT_EQ(upgrades_, 1);
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.find(cap.capability_id), std::string::npos) << line;
  }
}

TEST_F(RwtEndpointTest, AReservationHeldByOneRequestRefusesTheNextAndIsGivenBackUnclaimed) {
  const authz::PendingCapability cap = capability();
  const std::string target = "/rwt?cap=" + cap.capability_id;
  std::optional<unsigned> second;
  bool asked = false;  // only the first session asks again while it holds its slot
  ingress_->during = [&]() -> rt::Task<void> {
    if (std::exchange(asked, true)) co_return;
    second = co_await request(target);
  };
  EXPECT_EQ(run(target), 200U);
  EXPECT_EQ(second, 503U);
  EXPECT_EQ(log_->count("/rwt reservation refused"), 1U);
  // The ingress task ended without a claim: the capability is free again.
  EXPECT_TRUE(reservable(cap.capability_id));
  ingress_->died = "Actor ingress task died before handoff";
  EXPECT_EQ(run(target), 200U);
  EXPECT_EQ(log_->count("Actor /rwt ingress task died"), 1U);
  EXPECT_EQ(run("/rwt?cap=" + std::string(64, 'a')), 503U);  // no such capability
  EXPECT_EQ(log_->count("/rwt reservation refused"), 2U);
}

TEST_F(RwtEndpointTest, UpgradeOutcomesSetTheirStatusAndGiveTheCapabilityBack) {
  struct Case {
    RwtUpgrade upgrade;
    bool stopped_before;  // the roots' stop is set before the request
    unsigned status;
    std::string warning;
    rt::Duration took;
  };
  const std::vector<Case> cases = {
      {RwtUpgrade::fail, false, 400, "/rwt WebTransport upgrade failed", {}},
      {RwtUpgrade::hang, false, 503, "/rwt WebTransport upgrade did not complete within the deadline",
       std::chrono::seconds(30)},
      {RwtUpgrade::roots_stop, false, 503, "/rwt WebTransport upgrade aborted — host stopped", {}},
      // A stop already set wins over an upgrade that is ready at once.
      {RwtUpgrade::succeed, true, 503, "/rwt WebTransport upgrade aborted — host stopped", {}},
      {RwtUpgrade::host_stop, false, 503, "/rwt WebTransport upgrade aborted — host stopped", {}},
  };
  for (const auto& c : cases) {
    const authz::PendingCapability cap = capability();
    ingress_ = std::make_shared<RwtScriptedIngress>();
    if (c.stopped_before) ingress_->stop.cancel();
    upgrade_ = c.upgrade;
    const std::size_t before = log_->count(c.warning);
    const rt::Instant start = world_.runtime.handle().now();
    EXPECT_EQ(run("/rwt?cap=" + cap.capability_id), c.status) << c.warning;
    EXPECT_EQ(world_.runtime.handle().now() - start, c.took) << c.warning;
    EXPECT_EQ(log_->count(c.warning), before + 1);
    EXPECT_TRUE(ingress_->handed.empty());
    if (c.upgrade != RwtUpgrade::host_stop) EXPECT_TRUE(reservable(cap.capability_id)) << c.warning;
  }
}

}  // namespace
}  // namespace tavric_host::web_app
