// The "rwt" endpoint over real QUIC: the viewer route table on an HTTP/3
// listener, raw clients presenting capabilities a signed-in remote viewer
// was minted, and session roots that hold each quarantined session until its
// connection closes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/web/authz_state/testing/remote_viewer.h"
#include "host/web/web_app/router.h"
#include "host/web/web_app/rwt_endpoint.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/quic/router/http_router.h"
#include "platform/quic/testing/served_fixture.h"
#include "platform/quic/testing/test_client.h"

namespace tavric_host::web_app {
namespace rwt_endpoint_quic_test {
namespace {

namespace rt = platform::runtime;
namespace quic = platform::quic;
using authz_state::testing::RemoteWorld;
using quic::testing::TestClient;

// Session roots that keep every quarantined session until its connection closes.
class QuarantineRoots final : public RwtActorIngress {
 public:
  struct Held {
    std::string capability;
    std::optional<quic::Connection> connection;
    bool ended = false;
  };

  std::expected<std::unique_ptr<RwtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route>) override {
    return std::make_unique<Accepted>(this);
  }
  std::optional<Held> held(std::size_t i) {
    std::lock_guard lock(mu_);
    if (i >= held_.size()) return std::nullopt;
    return held_[i];
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Whether session `i`'s quarantine task ended within `limit`: the server
  // sees its own close in its own time, after the viewer has seen it.
  bool wait_ended(std::size_t i, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return ended_cv_.wait_for(lock, limit, [&] { return i < held_.size() && held_[i].ended; });
  }

 private:
  class Accepted final : public RwtAcceptedIngress {
   public:
    explicit Accepted(QuarantineRoots* roots) : roots_(roots) {}
    rt::CancellationToken stop_signal() override { return roots_->stop_; }
    rt::Task<std::expected<void, std::string>> own_quarantine(RwtQuarantine q) override {
      std::size_t index = 0;
      {
        std::lock_guard lock(roots_->mu_);
        roots_->held_.push_back({q.reservation.capability_id(), q.connection, false});
        index = roots_->held_.size() - 1;
      }
      if (q.connection) co_await q.connection->closed();
      {
        std::lock_guard lock(roots_->mu_);
        roots_->held_[index].ended = true;
      }
      roots_->ended_cv_.notify_all();
      co_return std::expected<void, std::string>{};
    }

   private:
    QuarantineRoots* roots_;
  };

  std::mutex mu_;
  std::condition_variable ended_cv_;
  std::vector<Held> held_;
  rt::CancellationToken stop_;
};

platform::http::HandlerPtr unused_slot() {
  return platform::http::handler_fn([](platform::http::Request&, platform::http::Response& res) -> rt::Task<void> {
    res.set_status(501);
    co_return;
  });
}

class RwtEndpointQuicTest : public quic::testing::ServedFixture {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    installed_->set(world_.state);
    WtEndpointDeps deps;
    deps.arm_path_telemetry = [this](const quic::Connection&, std::chrono::seconds period) {
      std::lock_guard lock(mu_);
      telemetry_periods_.push_back(period);
    };
    auto page = viewer_pages::fixed_page("<!doctype html>");
    auto router = build_router_with_handlers(
        {page, page, page},
        {unused_slot(), unused_slot(), std::make_shared<ActorRwtHandler>(deps, installed_, roots_)});
    serve(local_config(), quic::route_to(router));
  }
  void TearDown() override {
    ServedFixture::TearDown();
    platform::log::testing::reset_global();
  }

  std::uint16_t port() const { return server_->local_port(); }
  bool reservable(const std::string& capability) {
    return world_.run([](std::shared_ptr<authz_state::AuthzState> state, std::string cap) -> rt::Task<bool> {
      authz::EdgeId edge;
      edge.id = "probe";
      auto r = co_await state->reserve_quarantine(std::move(cap), std::move(edge));
      co_return r.has_value();
    }(world_.state, capability));
  }

  // Whether the capability can be reserved again within 10 s: the server
  // gives it back as its request task ends, after the client has seen the close.
  bool reservable_soon(const std::string& capability) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reservable(capability)) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  RemoteWorld world_;
  std::shared_ptr<authz_state::InstalledAuthz> installed_ = std::make_shared<authz_state::InstalledAuthz>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::shared_ptr<QuarantineRoots> roots_ = std::make_shared<QuarantineRoots>();
  std::mutex mu_;
  std::vector<std::chrono::seconds> telemetry_periods_;
};

TEST_F(RwtEndpointQuicTest, AFailedUpgradeClosesItsConnectionAndAnUpgradedSessionIsHandedWithIt) {
  auto cap = world_.run(world_.signed_in("velid"));
  ASSERT_TRUE(cap.has_value());
  const std::string target = "/rwt?cap=" + cap->capability_id;

  // Not a WebTransport CONNECT: the upgrade fails and the request's own
  // connection is closed with code 0; the capability is free again.
  TestClient failing(port());
  ASSERT_TRUE(failing.connect());
  EXPECT_NE(failing.get(target), "200");
  ASSERT_TRUE(failing.run_until([&] { return failing.closed(); }));
  EXPECT_EQ(failing.close_code(), 0U);
  EXPECT_EQ(log_->count("/rwt WebTransport upgrade failed"), 1U);
  EXPECT_EQ(roots_->count(), 0U);
  EXPECT_TRUE(reservable_soon(cap->capability_id));

  // Upgraded: the roots get the session with its connection and reservation.
  TestClient viewer(port());
  ASSERT_TRUE(viewer.connect());
  ASSERT_TRUE(viewer.open_webtransport(target).has_value());
  ASSERT_TRUE(viewer.run_until([&] { return roots_->count() == 1; }));
  auto held = roots_->held(0);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->capability, cap->capability_id);
  ASSERT_TRUE(held->connection.has_value());
  EXPECT_FALSE(held->connection->close_reason().has_value());
  EXPECT_FALSE(reservable(cap->capability_id));  // held by the quarantined session
  EXPECT_EQ(log_->count("/rwt WebTransport session accepted — quarantined, awaiting PoP claim"), 1U);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(telemetry_periods_, std::vector<std::chrono::seconds>{std::chrono::seconds(1)});
  }

  // The roots end the session by closing its connection: the request ends
  // and the unclaimed capability is given back.
  held->connection->close(0, "test over");
  ASSERT_TRUE(viewer.run_until([&] { return viewer.closed(); }));
  ASSERT_TRUE(roots_->wait_ended(0, std::chrono::seconds(10)));
  EXPECT_TRUE(reservable_soon(cap->capability_id));
  for (const auto& line : log_->lines()) EXPECT_EQ(line.find(cap->capability_id), std::string::npos) << line;
}

}  // namespace
}  // namespace rwt_endpoint_quic_test
}  // namespace tavric_host::web_app
