/*
 * Checks that switches, the install and follow leave the authorisation state, the flag and the log
 * in agreement. A test world supplies the state, and admitting a viewer to it shows whether it is
 * really in service. A pause hook on the flag counts LAN revocations, which tells a switch of the
 * flag apart from merely following it.
 */
#include "host/web/authz_lifecycle/authz_lifecycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/web/authz_state/testing/remote_viewer.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::authz_lifecycle {
namespace {

namespace rt = platform::runtime;

// flag_ comes before life_, which takes a share of it, and lan_revocations_ before the hook that
// counts into it.
class AuthzLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh receiver for each test, so the counts of log lines start at 0.
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  // Signs a viewer in and then admits it; a failure in either step gives false, so it does not
  // tell which of the two was refused.
  bool admitted_viewer() {
    auto cap = w_.run(w_.signed_in("velid"));
    if (!cap) return false;
    return w_.run(w_.admit(*cap)).has_value();
  }
  // Matches the report as the log prints it, with field name and quotes, so the three counts are
  // compared and not just the message.
  std::size_t stops_logged(const std::string& report) const {
    return log_->count("authz lifecycle stopped report=\"" + report + "\"");
  }

  authz_state::testing::RemoteWorld w_;
  std::shared_ptr<lifecycle::RunningFlag> flag_ = std::make_shared<lifecycle::RunningFlag>();
  int lan_revocations_ = 0;
  lifecycle::AccessEntry lan_hook_ = flag_->on_pause([this] { ++lan_revocations_; });
  AuthzLifecycle life_{flag_};
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(AuthzLifecycleTest, OffStopsTheStateOnceAndOnStartsItAgain) {
  // The flag is on from its construction, so the install finds nothing to stop.
  ASSERT_TRUE(w_.run(life_.install_authz(w_.state)).has_value());
  EXPECT_FALSE(w_.state->is_stopping());
  EXPECT_TRUE(w_.run(life_.set_running(true))) << "on while on: nothing to do";
  ASSERT_TRUE(admitted_viewer());

  EXPECT_FALSE(w_.run(life_.set_running(false)));
  EXPECT_TRUE(w_.state->is_stopping());
  // The one admitted viewer accounts for all three counts.
  EXPECT_EQ(stops_logged("StopReport { sessions: 1, capabilities: 1, transactions: 1 }"), 1U);
  EXPECT_FALSE(w_.run(life_.set_running(false)));
  EXPECT_EQ(log_->count("authz lifecycle stopped"), 1U) << "the second off finds the state stopped";
  EXPECT_EQ(lan_revocations_, 2) << "both offs revoke the LAN sign-ins";
  EXPECT_FALSE(flag_->is_running());
  EXPECT_FALSE(admitted_viewer()) << "a stopped state admits nobody";

  EXPECT_TRUE(w_.run(life_.set_running(true)));
  EXPECT_FALSE(w_.state->is_stopping());
  EXPECT_TRUE(flag_->is_running());
  EXPECT_TRUE(admitted_viewer());
}

TEST_F(AuthzLifecycleTest, OffBeforeInstallStopsTheStateAtInstall) {
  // With nothing installed the result is simply the value asked for, and the flag is still
  // published.
  EXPECT_FALSE(w_.run(life_.set_running(false)));
  EXPECT_EQ(lan_revocations_, 1);
  EXPECT_FALSE(w_.state->is_stopping()) << "nothing installed yet";
  ASSERT_TRUE(w_.run(life_.install_authz(w_.state)).has_value());
  EXPECT_TRUE(w_.state->is_stopping());
  EXPECT_EQ(stops_logged("StopReport { sessions: 0, capabilities: 0, transactions: 0 }"), 1U);
}

TEST_F(AuthzLifecycleTest, ASwitchRacingTheInstallIsNotLost) {
  // Off before the RPC side starts; the install (which stops the state) and
  // a switch back on race: the switch must end up in force.
  EXPECT_FALSE(w_.run(life_.set_running(false)));
  // Either order ends with the state on. Install first: it sees the flag off and stops the state,
  // then the switch starts it. Switch first: it only sets the flag, and the install then sees it
  // on and has nothing to stop.
  auto installing = w_.runtime.spawn(life_.install_authz(w_.state));
  auto switching = w_.runtime.spawn(life_.set_running(true));
  // The handles are parameters, not captures: parameters are moved into the coroutine's own frame,
  // while captures would stay in the temporary lambda.
  auto both = w_.run([](rt::JoinHandle<std::expected<void, std::string>> a, rt::JoinHandle<bool> b) -> rt::Task<bool> {
    auto first = co_await a;
    auto second = co_await b;
    co_return first.has_value() && first->has_value() && second.has_value() && *second;
  }(std::move(installing), std::move(switching)));
  EXPECT_TRUE(both);
  EXPECT_FALSE(w_.state->is_stopping()) << "the state follows the last switch";
  EXPECT_TRUE(flag_->is_running());
  EXPECT_TRUE(admitted_viewer());
}

TEST_F(AuthzLifecycleTest, ASecondInstallIsRefused) {
  ASSERT_TRUE(w_.run(life_.install_authz(w_.state)).has_value());
  // A second world with its own state, to show that the later switch reaches the first state
  // alone.
  authz_state::testing::RemoteWorld other;
  auto again = w_.run(life_.install_authz(other.state));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "already installed");
  EXPECT_EQ(log_->count("authz lifecycle already installed — refusing duplicate (unmanaged state)"), 1U);
  EXPECT_FALSE(w_.run(life_.set_running(false)));
  EXPECT_TRUE(w_.state->is_stopping()) << "the first stays in charge";
  EXPECT_FALSE(other.state->is_stopping());
}

// A shell that switches the flag itself: following it stops and starts the
// state without touching the flag again (no second LAN revocation).
TEST_F(AuthzLifecycleTest, FollowingTheFlagStopsAndStartsTheStateOnly) {
  EXPECT_TRUE(w_.run(life_.follow(true))) << "before the install there is nothing to follow";
  ASSERT_TRUE(w_.run(life_.install_authz(w_.state)).has_value());
  ASSERT_TRUE(admitted_viewer());
  // Switching the flag directly runs the pause hook but does not touch the state; the follow below
  // stops it.
  flag_->set_running(false);
  EXPECT_EQ(lan_revocations_, 1);
  EXPECT_FALSE(w_.run(life_.follow(false)));
  EXPECT_TRUE(w_.state->is_stopping());
  EXPECT_EQ(stops_logged("StopReport { sessions: 1, capabilities: 1, transactions: 1 }"), 1U);
  EXPECT_FALSE(w_.run(life_.follow(false)));
  EXPECT_EQ(log_->count("authz lifecycle stopped"), 1U) << "following the same value does nothing";
  EXPECT_EQ(lan_revocations_, 1) << "following never switches the flag";
  EXPECT_FALSE(admitted_viewer());
  flag_->set_running(true);
  EXPECT_TRUE(w_.run(life_.follow(true)));
  EXPECT_FALSE(w_.state->is_stopping());
  EXPECT_TRUE(admitted_viewer());
}

}  // namespace
}  // namespace tavric_host::authz_lifecycle
