#include "host/viewer_control/input_authority/input_authority.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::input_authority {
namespace {

// An injector that answers from the test and tells it when it was asked.
class FakeInjector final : public InjectorEnv {
 public:
  explicit FakeInjector(Authority* authority) : authority_(authority) {}
  bool installed() override { return true; }
  RetireAnswer retire_route_bounded(std::uint32_t sid, std::uint32_t, std::uint64_t,
                                    std::chrono::steady_clock::time_point) override {
    std::unique_lock lock(mu);
    ++retire_calls;
    if (sid == signal_sid) retire_seen.set_value();
    if (hold.valid()) {
      const auto wait = hold;  // released by the test, outside the lock
      lock.unlock();
      wait.wait();
      lock.lock();
    }
    return retire_answer;
  }
  Recovery recover_bounded(std::uint64_t epoch, std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mu);
    ++recover_calls;
    if (recover_calls == 1) reason_seen = authority_->reason();
    const Recovery r = recover_publishes ? authority_->publish_recovered(epoch) : Recovery::incomplete();
    if (recover_calls == 1) recover_seen.set_value();
    return r;
  }

  std::mutex mu;
  RetireAnswer retire_answer = RetireAnswer::Retired;
  bool recover_publishes = true;
  int retire_calls = 0;
  int recover_calls = 0;
  std::uint32_t signal_sid = 0xFFFFFFFF;
  std::promise<void> retire_seen;
  std::promise<void> recover_seen;
  std::optional<std::string> reason_seen;
  // When set, a retirement waits for it before answering.
  std::shared_future<void> hold;

 private:
  Authority* authority_;
};

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    AuthorityOptions options;
    options.sleep = [](std::chrono::milliseconds) {};  // retry pauses are not what these tests wait for
    authority_ = std::make_unique<Authority>(options);
    env_ = std::make_shared<FakeInjector>(authority_.get());
    authority_->set_env(env_);
  }
  void TearDown() override {
    authority_.reset();
    platform::log::testing::reset_global();
  }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::unique_ptr<Authority> authority_;
  std::shared_ptr<FakeInjector> env_;
};

TEST_F(AuthorityTest, StartsLiveAtEpochOneAndQuarantinesOnce) {
  EXPECT_TRUE(authority_->live());
  EXPECT_EQ(authority_->epoch(), 1u);
  EXPECT_TRUE(authority_->quarantine(1, "test"));
  EXPECT_FALSE(authority_->live());
  EXPECT_FALSE(authority_->quarantine(1, "again"));  // already quarantined: nothing logged
  EXPECT_FALSE(authority_->quarantine(2, "other epoch"));
  EXPECT_EQ(log_->count("input: QUARANTINED"), 1u);
  EXPECT_EQ(authority_->reason(), "test");
}

TEST_F(AuthorityTest, FourStillHeldAnswersQuarantineAndRecoveryMovesToTheNextEpoch) {
  ASSERT_TRUE(authority_->install_process_coordinator());
  env_->retire_answer = RetireAnswer::StillHeld;
  auto seen = env_->recover_seen.get_future();
  EXPECT_EQ(authority_->submit_retirement(3, 5, 1, "stream retargeted"), 0);
  seen.wait();  // the recovery chain runs once the epoch is quarantined
  EXPECT_EQ(env_->retire_calls, kRetireAttempts);
  EXPECT_EQ(env_->reason_seen, "sid 3 gen 5 (stream retargeted): still holding a pointer button after 4 attempts");
  EXPECT_TRUE(authority_->live());  // the recovery published before answering
  EXPECT_EQ(authority_->epoch(), 2u);
  authority_->drop_coordinator();  // joins the worker, so its log lines are all in
  EXPECT_EQ(log_->count("input: retired route still holds a button; retrying"), 4u);
  EXPECT_EQ(log_->count("input: quarantine lifted by owned recovery policy"), 1u);
}

TEST_F(AuthorityTest, PublishRecoveredOnlyFromAQuarantineOfThatEpoch) {
  EXPECT_EQ(authority_->publish_recovered(1), Recovery::incomplete());  // no coordinator owns policy
  ASSERT_TRUE(authority_->install_process_coordinator());
  authority_->state().store(kLiveBit | 7);
  EXPECT_EQ(authority_->publish_recovered(7), Recovery::incomplete());  // live: nothing to recover
  EXPECT_EQ(authority_->publish_recovered(6), Recovery::superseded());
  ASSERT_TRUE(authority_->quarantine(7, "lost track"));
  EXPECT_EQ(authority_->publish_recovered(7), Recovery::recovered(8));
  EXPECT_TRUE(authority_->live());
  EXPECT_EQ(authority_->epoch(), 8u);
  EXPECT_EQ(authority_->reason(), std::nullopt);
  EXPECT_EQ(authority_->publish_recovered(7), Recovery::superseded());

  authority_->state().store(kLastEpoch);  // quarantined at the last epoch there is
  EXPECT_EQ(authority_->publish_recovered(kLastEpoch), Recovery::incomplete());
  EXPECT_EQ(log_->count("input: epoch space exhausted — staying quarantined"), 1u);
}

TEST_F(AuthorityTest, DroppingTheCoordinatorFailsClosed) {
  ASSERT_TRUE(authority_->install_process_coordinator());
  EXPECT_EQ(authority_->ownership().kind, Ownership::Kind::Active);
  EXPECT_TRUE(authority_->install_process_coordinator());  // already installed: no second worker
  authority_->drop_coordinator();
  EXPECT_FALSE(authority_->live());
  EXPECT_EQ(authority_->reason(), "the retirement coordinator is stopping; no policy can run");
  EXPECT_EQ(authority_->ownership().kind, Ownership::Kind::Lost);
  EXPECT_EQ(authority_->submit_retirement(1, 1, 1, "late"), 2);
  EXPECT_EQ(authority_->publish_recovered(1), Recovery::incomplete());  // nobody owns policy
}

TEST_F(AuthorityTest, AWorkerThatCannotStartLeavesTheAuthorityQuarantined) {
  AuthorityOptions options;
  options.fail_spawn = true;
  Authority a(options);
  const auto r = a.install_process_coordinator();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StartRefused::Kind::WorkerUnavailable);
  EXPECT_TRUE(r.error().error);
  EXPECT_EQ(a.ownership().kind, Ownership::Kind::Lost);
  EXPECT_FALSE(a.live());
  EXPECT_EQ(a.reason(), "the retirement worker could not be started; no policy can run");
}

TEST_F(AuthorityTest, SubmissionsNeedAnInjectorAndACoordinator) {
  Authority bare;  // no injector in this process
  EXPECT_EQ(bare.submit_retirement(1, 1, 1, "x"), 1);
  EXPECT_EQ(authority_->submit_retirement(1, 1, 1, "x"), 2);  // no coordinator yet
}

TEST_F(AuthorityTest, AStaleRetirementIsSupersededWithoutAskingTheInjector) {
  ASSERT_TRUE(authority_->install_process_coordinator());
  env_->signal_sid = 2;
  auto second = env_->retire_seen.get_future();
  EXPECT_EQ(authority_->submit_retirement(1, 1, /*epoch=*/0, "old"), 0);
  EXPECT_EQ(authority_->submit_retirement(2, 1, 1, "current"), 0);
  second.wait();  // one item at a time: the first was settled before
  EXPECT_EQ(env_->retire_calls, 1);
  EXPECT_EQ(authority_->completion_of({1, 1, 0}), Completion::Superseded);
  // A known key is not sent again.
  EXPECT_EQ(authority_->submit_retirement(1, 1, 0, "old"), 0);
  authority_->drop_coordinator();
  EXPECT_EQ(env_->retire_calls, 1);
}

// While a dropped coordinator's worker is still being joined the ownership
// reads Stopping: a new installation is refused with that generation and
// starts nothing, and the generation it drew is spent.
TEST_F(AuthorityTest, InstallingWhileTheOldCoordinatorStopsIsRefused) {
  ASSERT_TRUE(authority_->install_process_coordinator());  // generation 1
  std::promise<void> release;
  env_->hold = release.get_future().share();
  env_->signal_sid = 9;
  auto busy = env_->retire_seen.get_future();
  ASSERT_EQ(authority_->submit_retirement(9, 1, 1, "stream closed"), 0);
  busy.wait();  // the worker is inside the injector and cannot be joined yet
  std::thread dropper([this] { authority_->drop_coordinator(); });
  while (authority_->ownership().kind != Ownership::Kind::Stopping) std::this_thread::yield();

  const auto refused = authority_->install_process_coordinator();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StartRefused::Kind::Stopping);
  EXPECT_EQ(refused.error().generation, 1u);
  EXPECT_EQ(authority_->ownership(), (Ownership{Ownership::Kind::Stopping, 1}));
  EXPECT_EQ(authority_->submit_retirement(10, 1, 1, "stream closed"), 2);  // no coordinator was started

  release.set_value();
  dropper.join();
  EXPECT_EQ(authority_->ownership().kind, Ownership::Kind::Lost);
  ASSERT_TRUE(authority_->install_process_coordinator());
  EXPECT_EQ(authority_->ownership(), (Ownership{Ownership::Kind::Active, 3}));  // 2 went to the refusal
}

// The ring remembers the last 256 settlements: the 257th forgets the oldest,
// whose key is then sent again, while a key still remembered is not.
TEST_F(AuthorityTest, TheCompletionRingForgetsTheOldestSettlement) {
  ASSERT_TRUE(authority_->install_process_coordinator());
  const auto settle = [this](const RetireKey& key) {
    ASSERT_EQ(authority_->submit_retirement(key.sid, key.confirm_gen, key.epoch, "stream closed"), 0);
    if (const auto slot = authority_->slot_of(key)) slot->wait();  // else already settled
  };
  for (std::uint32_t sid = 0; sid <= kCompletionRing; ++sid) settle({sid, 1, 1});
  EXPECT_EQ(env_->retire_calls, static_cast<int>(kCompletionRing) + 1);
  EXPECT_EQ(authority_->completion_of({0, 1, 1}), std::nullopt);
  EXPECT_EQ(authority_->completion_of({1, 1, 1}), Completion::Retired);
  EXPECT_EQ(authority_->completion_of({kCompletionRing, 1, 1}), Completion::Retired);

  EXPECT_EQ(authority_->submit_retirement(1, 1, 1, "stream closed"), 0);  // remembered: not sent
  settle({0, 1, 1});  // forgotten: sent again, after anything queued before it
  EXPECT_EQ(env_->retire_calls, static_cast<int>(kCompletionRing) + 2);
  EXPECT_EQ(authority_->completion_of({0, 1, 1}), Completion::Retired);
  EXPECT_EQ(authority_->completion_of({1, 1, 1}), std::nullopt);  // the re-settled key pushed it out
}

TEST_F(AuthorityTest, ARecoveryInItsBackOffEndsAtOnceWhenTheCoordinatorStops) {
  ASSERT_TRUE(authority_->install_process_coordinator());
  env_->retire_answer = RetireAnswer::NotAcknowledged;
  env_->recover_publishes = false;
  auto seen = env_->recover_seen.get_future();
  EXPECT_EQ(authority_->submit_retirement(4, 2, 1, "stream closed"), 0);
  seen.wait();
  EXPECT_EQ(env_->reason_seen, "sid 4 gen 2 (stream closed): retirement was never acknowledged");
  authority_->drop_coordinator();
  EXPECT_EQ(log_->count("input: recovery cancelled by coordinator shutdown"), 1u);
  EXPECT_FALSE(authority_->live());
}

}  // namespace
}  // namespace tavric_host::input_authority
