/*
 * Checks how a visitor's request for access becomes the owner's decision, first at the prompt gate
 * alone and then through the provider with its stored approvals. A scripted owner answers the
 * dialogs on a virtual clock, so waits of minutes can be checked exactly. A request runs from the
 * gate to the scripted dialog and back, and the provider turns the outcome into a decision that
 * may be stored in a list file. The record of opened dialogs and the log lines show what was asked
 * and what was not.
 */
#include "host/web/authz_consent/owner_consent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::authz_consent {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using authz::AccessMode;
using consent::Allow;
using consent::ConsentMode;
using consent::ConsentOutcome;
using consent::Deny;

constexpr std::uint64_t kWallStart = 1'800'000'000;

// The owner, on the runtime's clock: each dialog is answered after its
// scripted delay with its scripted outcome.
struct FakeOwner {
  struct Answer {
    std::chrono::seconds after;
    ConsentOutcome outcome;
  };
  // Entries are taken from the front, one for each dialog opened; a request that joins an open
  // dialog takes none.
  std::deque<Answer> answers;
  // Filled when a dialog opens, not when it is answered, so a dialog still waiting is counted too.
  std::vector<consent::ConsentReq> dialogs;
};

// Members are built in the order they are declared: runtime_ gives origin_ its time, and handlers_
// and owner_ must exist before gate_, whose initializer calls runner().
class ConsentTest : public ::testing::Test {
 protected:
  ConsentTest() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    // The gate denies without asking when the slot has no handler, so one is registered here; the
    // answers the tests see come from runner(), not from this Deny.
    handlers_.set_consent_handler([](const consent::ConsentReq&) -> ConsentOutcome { return Deny{}; });
  }
  // The receiver is installed globally, so it is taken out here; otherwise the next test's code
  // could log into this one's.
  ~ConsentTest() override { platform::log::testing::reset_global(); }

  consent::PromptGate::Runner runner() {
    return [owner = owner_](consent::ConsentReq req) -> rt::Task<ConsentOutcome> {
      owner->dialogs.push_back(req);
      // An unscripted dialog stays open for 10000 s, far beyond the 90 s the gate waits, and so
      // acts as an owner who does not answer.
      FakeOwner::Answer answer{10000s, Deny{}};
      if (!owner->answers.empty()) {
        answer = owner->answers.front();
        owner->answers.pop_front();
      }
      co_await rt::sleep(answer.after);
      co_return answer.outcome;
    };
  }
  // The subject goes into both the mail address and the subject field, so two visitors differ in
  // both.
  consent::ConsentReq req(const std::string& subject, bool offer_link = false) const {
    return consent::ConsentReq{subject + "@example.com", "velid", subject, "", "", ConsentMode::Control, offer_link};
  }
  // Whole seconds elapsed on the virtual clock, added to the fixed start: 5 min 2 s into a test
  // gives 1'800'000'302. Stored approvals therefore age when a test sleeps.
  std::uint64_t wall_now() const {
    return kWallStart +
           static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::seconds>(runtime_.handle().now() - origin_).count());
  }
  // Describes the same visitor as req(), but the mail address comes third here and first there,
  // and both are filled by position.
  authz_connect::ConsentContext context(const std::string& subject, AccessMode mode = AccessMode::Control,
                                        bool offer_link = false) const {
    return {"velid", subject, subject + "@example.com", mode, offer_link};
  }

  rt::Runtime runtime_ = rt::Runtime::virtual_time();
  rt::Instant origin_ = runtime_.handle().now();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  consent::HandlerSlot handlers_;
  std::shared_ptr<FakeOwner> owner_ = std::make_shared<FakeOwner>();
  consent::PromptGate gate_{handlers_, runner()};
  test_support::ScratchDir dir_{"tavric-consent"};
};

const ConsentOutcome kAllowControl = Allow{.always = false, .mode = ConsentMode::Control};

TEST_F(ConsentTest, OneAccountSharesOneDialogAnotherIsBusy) {
  owner_->answers = {{30s, kAllowControl}};
  consent::RunToken run;
  runtime_.block_on([&]() -> rt::Task<void> {
    auto first = rt::spawn(gate_.request_consent(req("ada"), run));
    auto second = rt::spawn(gate_.request_consent(req("ada"), run));
    // Lets both tasks for ada run first, so that hers is the open dialog when bob asks.
    co_await rt::sleep(1s);
    EXPECT_EQ(co_await gate_.request_consent(req("bob"), run), ConsentOutcome(Deny{}));  // busy at once
    EXPECT_EQ(*co_await first, kAllowControl);
    EXPECT_EQ(*co_await second, kAllowControl);
    // The dialog was answered at 30 s; the extra second keeps the check from depending on whether
    // the gate frees its slot before or after it wakes the waiters.
    co_await rt::sleep(1s);
    EXPECT_FALSE(gate_.busy());
  }());
  EXPECT_EQ(owner_->dialogs.size(), 1U);
  EXPECT_EQ(log_->count("consent: joining the in-flight prompt for this visitor"), 1U);
  EXPECT_EQ(log_->count("consent: a prompt for another visitor (or a dead run) is open — denying (busy)"), 1U);
}

// Timeline: dialog at 0 s, both waiters denied at 90 s, two more requests at 100 s, the owner's
// answer at 150 s, slot checked at 151 s. The timeout ends the waiting but does not free the slot.
TEST_F(ConsentTest, NinetySecondsOfSilenceIsDenyForAllAndTheLateAnswerChangesNothing) {
  owner_->answers = {{150s, kAllowControl}};
  consent::RunToken run;
  runtime_.block_on([&]() -> rt::Task<void> {
    const auto start = rt::now();
    auto first = rt::spawn(gate_.request_consent(req("ada"), run));
    auto second = rt::spawn(gate_.request_consent(req("ada"), run));
    EXPECT_EQ(*co_await first, ConsentOutcome(Deny{}));
    EXPECT_EQ(*co_await second, ConsentOutcome(Deny{}));
    EXPECT_EQ(rt::now() - start, std::chrono::nanoseconds(90s));
    // The dialog is still open: other visitors are busy, a joiner gets the published Deny at once.
    co_await rt::sleep(10s);
    EXPECT_EQ(co_await gate_.request_consent(req("bob"), run), ConsentOutcome(Deny{}));
    EXPECT_EQ(co_await gate_.request_consent(req("ada"), run), ConsentOutcome(Deny{}));
    // Still 100 s, so neither request waited; the same visitor did not get another 90 s.
    EXPECT_EQ(rt::now() - start, std::chrono::nanoseconds(100s));
    EXPECT_TRUE(gate_.busy());
    co_await rt::sleep(51s);  // the owner clicked at 150 s: the slot is free again
    EXPECT_FALSE(gate_.busy());
  }());
  EXPECT_EQ(owner_->dialogs.size(), 1U);
  // One line for two waiters: the time limit belongs to the prompt, not to each request.
  EXPECT_EQ(log_->count("consent: prompt timed out — denying"), 1U);
}

TEST_F(ConsentTest, ACancelledRunDeniesEveryWaiterAtOnce) {
  owner_->answers = {{60s, kAllowControl}};
  consent::RunToken run;
  runtime_.block_on([&]() -> rt::Task<void> {
    const auto start = rt::now();
    auto first = rt::spawn(gate_.request_consent(req("ada"), run));
    auto second = rt::spawn(gate_.request_consent(req("ada"), run));
    co_await rt::sleep(5s);
    // Cancelling ends the waiting at 5 s, but the dialog keeps the slot until its answer at 60 s.
    run.cancel();
    EXPECT_EQ(*co_await first, ConsentOutcome(Deny{}));
    EXPECT_EQ(*co_await second, ConsentOutcome(Deny{}));
    EXPECT_EQ(rt::now() - start, std::chrono::nanoseconds(5s));
    // A new run's request finds the old dialog busy until it is answered.
    consent::RunToken next;
    // Same visitor, other run: joining needs the same run too, so this is denied instead of
    // sharing the old dialog's answer.
    EXPECT_EQ(co_await gate_.request_consent(req("ada"), next), ConsentOutcome(Deny{}));
    // 5 s + 56 s = 61 s, one second past the owner's answer.
    co_await rt::sleep(56s);
    EXPECT_FALSE(gate_.busy());
    EXPECT_EQ(co_await gate_.request_consent(req("ada"), run), ConsentOutcome(Deny{}));  // cancelled: no dialog
  }());
  EXPECT_EQ(owner_->dialogs.size(), 1U);
}

TEST_F(ConsentTest, WithoutAHandlerEveryRequestIsDenied) {
  consent::HandlerSlot empty;
  // A gate of its own over an empty slot, but with the same recording runner, so an empty dialogs
  // list proves that the runner was not started.
  consent::PromptGate gate(empty, runner());
  EXPECT_EQ(runtime_.block_on(gate.request_consent(req("ada"), consent::RunToken())), ConsentOutcome(Deny{}));
  EXPECT_TRUE(owner_->dialogs.empty());
  EXPECT_EQ(log_->count("consent: no UI handler registered — denying (fail-safe)"), 1U);
}

// Adds the provider and its stored approvals on top of the same gate. The base members, the
// scratch directory and the clock among them, exist before acl_ and outlive it, which its captured
// `this` relies on.
class ProviderTest : public ConsentTest {
 protected:
  std::shared_ptr<SystemAclGate> acl_ =
      std::make_shared<SystemAclGate>(dir_.path() / "acl.json", [this] { return wall_now(); });
  OwnerConsentProvider provider_{std::make_shared<PlatformOwnerPrompt>(gate_), acl_};

  // Blocks until the decision is made, so it suits code outside a coroutine; a test that sleeps
  // between decisions awaits provider_ directly.
  ConsentDecision decide(const authz_connect::ConsentContext& ctx) {
    return runtime_.block_on(provider_.decide(ctx, consent::RunToken()));
  }
};

// A decision reads, in order: store it, for how many seconds, approved, device link, mode, audio.
// The mode is the lower of asked and granted: Control with View gives View either way round. An
// always answer gives 630'720'000 s (20 years of 365 days), a one-time one 600 s. The link needs
// three things at once: the offer, the owner's choice of it and an always answer.
TEST_F(ProviderTest, DecisionsFromTheOwnersAnswer) {
  struct Case {
    const char* name;
    ConsentOutcome outcome;
    AccessMode requested;
    bool offer_link;
    ConsentDecision decision;
  };
  const Case cases[] = {
      {"deny", Deny{}, AccessMode::Control, false, ConsentDecision{}},
      {"allow once", kAllowControl, AccessMode::Control, false, {true, 600, true, false, AccessMode::Control, false}},
      {"always, audio",
       Allow{true, ConsentMode::Control, true, false},
       AccessMode::Control,
       false,
       {true, 630'720'000, true, false, AccessMode::Control, true}},
      {"Control granted, View asked",
       kAllowControl,
       AccessMode::View,
       false,
       {true, 600, true, false, AccessMode::View, false}},
      {"always-link without the offer",
       Allow{true, ConsentMode::Control, false, true},
       AccessMode::Control,
       false,
       {true, 630'720'000, true, false, AccessMode::Control, false}},
      {"always-link offered",
       Allow{true, ConsentMode::Control, false, true},
       AccessMode::Control,
       true,
       {true, 630'720'000, true, true, AccessMode::Control, false}},
      {"link on a one-time approval",
       Allow{false, ConsentMode::View, false, true},
       AccessMode::Control,
       true,
       {true, 600, true, false, AccessMode::View, false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    owner_->answers = {{1s, c.outcome}};
    // Each row asks as a new visitor, user0 to user6, so an approval for one row cannot answer
    // another.
    EXPECT_EQ(decide(context("user" + std::to_string(n++), c.requested, c.offer_link)), c.decision) << c.name;
  }
  EXPECT_EQ(owner_->dialogs.size(), std::size(cases));
  // The context has no address or location to pass on, so the dialog gets empty ones.
  EXPECT_TRUE(owner_->dialogs.back().address.empty());
  EXPECT_TRUE(owner_->dialogs.back().location.empty());
}

// A View approval stored for 3600 s meets a request for Control: the result is View, with the
// stored audio. It comes back marked as not to be stored, with 0 seconds.
TEST_F(ProviderTest, AStoredApprovalAnswersWithoutADialogCappedAtItsCeiling) {
  ASSERT_TRUE(acl_->remember("ada@example.com", "velid", "ada", 3600, AccessMode::View, true).has_value());
  EXPECT_EQ(decide(context("ada", AccessMode::Control)),
            (ConsentDecision{false, 0, true, false, AccessMode::View, true}));
  EXPECT_TRUE(owner_->dialogs.empty());
  // A device link on offer always asks.
  owner_->answers = {{1s, kAllowControl}};
  EXPECT_TRUE(decide(context("ada", AccessMode::Control, true)).approved);
  EXPECT_EQ(owner_->dialogs.size(), 1U);
}

// Timeline: approved and stored at 2 s, which holds to 602 s; asked again at 302 s, inside that
// span, and at 662 s, past it.
TEST_F(ProviderTest, AllowOnceHoldsTenMinutes) {
  owner_->answers = {{2s, kAllowControl}, {2s, kAllowControl}};
  runtime_.block_on([&]() -> rt::Task<void> {
    auto ctx = context("ada");
    auto first = co_await provider_.decide(ctx, consent::RunToken());
    EXPECT_TRUE(first.approved && first.remember);
    // Storing is a separate call from deciding and takes the same context together with the
    // decision.
    provider_.remember_committed_access(ctx, first);
    co_await rt::sleep(5min);
    auto again = co_await provider_.decide(ctx, consent::RunToken());
    EXPECT_TRUE(again.approved);
    EXPECT_FALSE(again.remember);
    EXPECT_EQ(owner_->dialogs.size(), 1U);  // five minutes later: no dialog
    co_await rt::sleep(6min);
    auto later = co_await provider_.decide(ctx, consent::RunToken());
    EXPECT_TRUE(later.approved && later.remember);
    EXPECT_EQ(owner_->dialogs.size(), 2U);  // eleven minutes later: a dialog again
  }());
}

TEST_F(ProviderTest, AnApprovalThatCannotBeStoredIsLoggedAndStands) {
  std::filesystem::create_directory(dir_.path() / "acl.json");  // unreadable as a list
  provider_.remember_committed_access(context("ada"), {true, 600, true, false, AccessMode::View, false});
  EXPECT_EQ(log_->count("consent: decision not remembered in the ACL (session still authorized)"), 1U);
  // This decision is marked as not to be stored, so no write is tried and the count stays at 1.
  provider_.remember_committed_access(context("ada"), {false, 0, true, false, AccessMode::View, false});
  EXPECT_EQ(log_->count("consent: decision not remembered in the ACL (session still authorized)"), 1U);
}

}  // namespace
}  // namespace tavric_host::authz_consent
