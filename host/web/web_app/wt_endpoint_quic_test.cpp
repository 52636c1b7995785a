// The "wt" endpoint over real QUIC: the viewer route table on an HTTP/3
// listener, raw clients that sign nothing but present tickets, and a session
// root that holds each session until its connection closes.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/web/auth/testing/fake_clock_random.h"
#include "host/web/web_app/router.h"
#include "host/web/web_app/wt_endpoint.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "platform/quic/h3_frame.h"
#include "platform/quic/qpack.h"
#include "platform/quic/router/http_router.h"
#include "platform/quic/testing/served_fixture.h"
#include "platform/quic/testing/test_client.h"

namespace tavric_host::web_app {
namespace {

namespace rt = platform::runtime;
namespace quic = platform::quic;
using quic::testing::TestClient;

// Session roots that keep every admitted session until its connection closes.
class ConnectionRoots final : public WtActorIngress {
 public:
  struct Held {
    quic::Session session;
    quic::Connection connection;
    bool ended = false;
  };

  std::expected<std::unique_ptr<WtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route>) override {
    return std::make_unique<Accepted>(this);
  }

  std::size_t admitted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  std::optional<Held> held(std::size_t i) {
    std::lock_guard lock(mu_);
    if (i >= held_.size()) return std::nullopt;
    return held_[i];
  }

 private:
  class Root final : public WtRoot {
   public:
    Root(ConnectionRoots* roots, std::size_t index) : roots_(roots), index_(index) {}
    rt::Task<std::expected<void, std::string>> finished() override {
      quic::Connection c = roots_->held(index_)->connection;
      co_await c.closed();
      std::lock_guard lock(roots_->mu_);
      roots_->held_[index_].ended = true;
      co_return std::expected<void, std::string>{};
    }
    void close_carrier() override {}

   private:
    ConnectionRoots* roots_;
    std::size_t index_;
  };
  class Accepted final : public WtAcceptedIngress {
   public:
    explicit Accepted(ConnectionRoots* roots) : roots_(roots) {}
    rt::CancellationToken stop_signal() override { return roots_->stop_; }
    rt::Task<std::expected<std::unique_ptr<WtRoot>, std::string>> start_direct(quic::Session session,
                                                                               quic::Connection connection,
                                                                               auth::LanOwner) override {
      std::lock_guard lock(roots_->mu_);
      roots_->held_.push_back({std::move(session), std::move(connection)});
      co_return std::make_unique<Root>(roots_, roots_->held_.size() - 1);
    }

   private:
    ConnectionRoots* roots_;
  };

  std::mutex mu_;
  std::vector<Held> held_;
  rt::CancellationToken stop_;
};

platform::http::HandlerPtr unused_slot() {
  return platform::http::handler_fn([](platform::http::Request&, platform::http::Response& res) -> rt::Task<void> {
    res.set_status(501);
    co_return;
  });
}

// The :status of the answer on a client's request stream.
std::optional<std::string> answered_status(TestClient& client, std::int64_t stream) {
  const std::string& data = client.stream(stream).data;
  auto fh = quic::h3::read_frame_header(quic::h3::bytes_of(data));
  if (!fh || data.size() < fh->header_size + fh->length) return std::nullopt;
  auto fields = quic::qpack::decode(quic::h3::bytes_of(data).subspan(fh->header_size, fh->length), 1 << 16);
  if (!fields) return std::nullopt;
  for (auto& [k, v] : *fields)
    if (k == ":status") return v;
  return std::nullopt;
}

class WtEndpointQuicTest : public quic::testing::ServedFixture {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    auth::Options o;
    o.directory = std::make_shared<platform::mac::opendirectory::testing::ScriptedDirectory>("ana", "", "right");
    o.clock = std::make_shared<auth::testing::FakeClock>();  // tickets stay fresh however slow the machine
    o.random = std::make_shared<auth::testing::FakeRandom>();
    auth_ = std::make_shared<auth::Auth>(std::move(o));

    WtEndpointDeps deps;
    deps.auth = [a = auth_]() -> auth::Auth& { return *a; };
    deps.resume_table = &table_;
    deps.arm_path_telemetry = [this](const quic::Connection&, std::chrono::seconds period) {
      std::lock_guard lock(mu_);
      telemetry_periods_.push_back(period);
    };
    SignIn sign_in;
    sign_in.auth = deps.auth;
    auto page = viewer_pages::fixed_page("<!doctype html>");
    auto router = build_router_with_handlers(
        {page, page, page}, {unused_slot(), std::make_shared<ActorWtHandler>(deps, roots_), unused_slot()}, sign_in);
    serve(local_config(), quic::route_to(router));
  }
  void TearDown() override {
    ServedFixture::TearDown();
    platform::log::testing::reset_global();
  }

  std::uint16_t port() const { return server_->local_port(); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::shared_ptr<auth::Auth> auth_;
  wt_resume::Table table_;
  std::shared_ptr<ConnectionRoots> roots_ = std::make_shared<ConnectionRoots>();
  std::mutex mu_;
  std::vector<std::chrono::seconds> telemetry_periods_;
};

TEST_F(WtEndpointQuicTest, ResumeClosesTheFirstOnlyAfterItsOwnUpgradeAndTheFourthUseIs403) {
  const std::string session = *auth_->try_login(platform::http::SocketAddress::parse("10.0.0.9:1").value(), "right");
  const auto issued = auth_->issue_wt_ticket_with_resume(session, "resume-live-0001");
  ASSERT_EQ(issued.kind, auth::TicketIssue::Kind::issued);
  const std::string target = "/wt?ticket=" + issued.ticket;

  // Use 1: the first session, held by its root.
  TestClient first(port());
  ASSERT_TRUE(first.connect());
  ASSERT_TRUE(first.open_webtransport(target).has_value());
  ASSERT_TRUE(first.run_until([&] { return roots_->admitted() == 1; }));
  const auto first_gen = table_.holder("resume-live-0001");
  ASSERT_TRUE(first_gen.has_value());

  // Use 2: same token, but not a WebTransport CONNECT: the upgrade fails, the actor handler closes that request's
  // own connection, and the first session is untouched.
  TestClient failing(port());
  ASSERT_TRUE(failing.connect());
  EXPECT_NE(failing.get(target), "200");
  ASSERT_TRUE(failing.run_until([&] { return failing.closed(); }));
  EXPECT_EQ(failing.close_code(), 0U);
  EXPECT_EQ(table_.holder("resume-live-0001"), first_gen);
  EXPECT_EQ(log_->count("WT session resumed by a newer connection"), 0U);
  EXPECT_EQ(log_->count("Actor WT upgrade failed"), 1U);
  EXPECT_FALSE(roots_->held(0)->connection.close_reason().has_value());

  // Use 3: same token, upgraded: the first connection is closed with code 0 and the resume reason.
  TestClient second(port());
  ASSERT_TRUE(second.connect());
  ASSERT_TRUE(second.open_webtransport(target).has_value());
  ASSERT_TRUE(first.run_until([&] { return first.closed(); }));
  EXPECT_EQ(first.close_code(), 0U);
  ASSERT_TRUE(second.run_until([&] { return roots_->held(0)->ended; }));
  const auto reason = roots_->held(0)->connection.close_reason();
  ASSERT_TRUE(reason.has_value());
  EXPECT_TRUE(reason->application);
  EXPECT_EQ(reason->code, 0U);
  EXPECT_EQ(reason->reason, kResumedReason);
  EXPECT_EQ(log_->count("WT session resumed by a newer connection"), 1U);
  EXPECT_FALSE(second.closed());
  ASSERT_TRUE(second.run_until([&] { return roots_->admitted() == 2; }));
  EXPECT_NE(table_.holder("resume-live-0001"), first_gen);

  // Use 4: refused with 403 before any upgrade.
  TestClient late(port());
  ASSERT_TRUE(late.connect());
  EXPECT_FALSE(late.open_webtransport(target).has_value());
  EXPECT_EQ(answered_status(late, 0), "403");
  EXPECT_EQ(roots_->admitted(), 2U);

  std::lock_guard lock(mu_);
  EXPECT_EQ(telemetry_periods_, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
}

}  // namespace
}  // namespace tavric_host::web_app
