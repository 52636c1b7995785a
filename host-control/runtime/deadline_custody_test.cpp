// The deadline books through the runtime: the timers it had scheduled, kept
// from its decisions and completions, are what the custody sweep holds the
// host state's stored deadlines against. A transfer whose timer fires stays
// clean; a timer the books leak, lose or keep under a stale owner halts the
// runtime with the deadline checks.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host-control/runtime/host_runtime.h"
#include "host-control/supervisor/testing/recording_ports.h"

namespace tavric_host_control::runtime {
namespace {

namespace oneshot = platform::runtime::oneshot;
namespace pd = ports::dispatch;

// Both readings advance one shared counter, so time moves 10 forward at each call and no test
// waits on a real clock. The first reading is 50'010, because the step is added before the value
// is returned.
class TimerClock final : public ports::Clock {
 public:
  ids::Timestamp sample() override { return ids::Timestamp{now_ += 10}; }
  ids::Timestamp observe() override { return ids::Timestamp{now_ += 10}; }

 private:
  std::uint64_t now_ = 50'000;
};

// Input route reconciles that stay in flight: the first viewer's grant has
// not applied, so the transfer and its timer stay open.
class HeldInputRoutes final : public pd::InputRoutePort {
 public:
  // The completer is stored rather than dropped or sent, so nothing in this port settles the
  // handle the runtime gets back.
  pd::TaskHandle<pd::InputRoutesOutcome> reconcile(pd::ReconcileInputRoutesRequest) override {
    auto task = pd::EffectTask<pd::InputRoutesOutcome>::make();
    pending.push_back(std::move(task.completer));
    return std::move(task.handle);
  }
  std::vector<pd::TaskCompleter<pd::InputRoutesOutcome>> pending;
};

struct TimedHost {
  // The fixture keeps its own pointer to the ports because the bundle is moved into the runtime;
  // the tests read the recorded calls through it.
  std::shared_ptr<supervisor::testing::RecordingPorts> ports = std::make_shared<supervisor::testing::RecordingPorts>();
  std::shared_ptr<HeldInputRoutes> input = std::make_shared<HeldInputRoutes>();
  std::unique_ptr<HostRuntime> runtime;
  // Declared after `runtime`, so the routes are destroyed before it. Until then they hold what the
  // viewer's admission handed out.
  std::optional<std::tuple<handles::SessionRevocationHandle, handles::WireReplyRoute, handles::ActivationRoute>> routes;

  // One viewer admitted and served; its grant is on its way.
  TimedHost() {
    auto bundle = ports->bundle();
    // Replaces the input routes alone; the rest of the bundle still comes from the recording
    // ports.
    bundle.input_routes = input;
    runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                      std::make_shared<TimerClock>(), std::move(bundle));
    auto [reply, answer] = oneshot::channel<handles::ProvisionalAdmission>();
    EXPECT_TRUE(runtime->ingress()
                    .admissions
                    .try_send(handles::AdmissionRequest{command::VerifiedAdmission{command::ConnectionId{71},
                                                                                   ids::AuthorizationIncarnation{71},
                                                                                   ids::AuthorizationRevision{1},
                                                                                   command::PrincipalKey("timed"),
                                                                                   {},
                                                                                   {}},
                                                        std::nullopt,
                                                        {},
                                                        std::move(reply)})
                    .has_value());
    (void)runtime->drain_ingress();
    // `try_recv` does not wait, so the ingress has to be drained first: that is where the
    // admission gets its answer.
    auto provisional = answer.try_recv();
    // A fatal gtest assertion returns from its function and cannot be used in a constructor, so
    // this one is non-fatal and the `if` below guards the dereference.
    EXPECT_TRUE(provisional.has_value());
    if (provisional) routes.emplace(std::move(*provisional).release());
    (void)runtime->run_round();
  }

  // Commits on until the sampled custody sweep has run, or the runtime halts.
  void run_to_sweep() {
    auto ends = runtime->ingress();
    // The loop compares with `<=`, so it runs one commit past this target. Starting from 3
    // disposed commits, the target is 68 and the loop ends at 69 or later, or sooner on a halt.
    const auto target = runtime->settler().disposed_commits() + 65;
    while (runtime->settler().disposed_commits() <= target && !runtime->halt()) {
      // Gives the coming round something to commit. A refused send returns from this helper
      // instead of looping on without work, but the calling test carries on after it.
      ASSERT_TRUE(ends.policy.try_send(PolicyIntent{command::PrimaryMaintenance{}, std::nullopt}).has_value());
      (void)runtime->run_round();
    }
  }

  DeadlineBooks& timers() { return runtime->books().deadlines; }
};

TEST(DeadlineCustodyTest, ATransferWhoseTimerFiresKeepsTheCustodySweepClean) {
  TimedHost host;
  // A reference into the live state, so the checks after the sweep read the new stage and deadline
  // through it.
  const auto& control = host.runtime->state().control;
  ASSERT_TRUE(control.grant_outstanding());
  ASSERT_EQ(host.ports->calls->deadlines.size(), 1U);
  // Copied by value: `control.deadline` is replaced once the timer fires, and the old id is needed
  // for the comparison at the end.
  const auto fired = control.deadline;
  ASSERT_TRUE(host.timers().timers.contains(fired));

  // The grant never applies: the transfer's timer fires.
  std::move(host.ports->calls->deadlines.front().outcome).send(pd::DeadlineOutcome::Elapsed);
  // Sending the outcome only settles the deadline's task; the rounds run here are what carry the
  // completion into the state and the books.
  host.run_to_sweep();
  // Reported before the halt is asserted, so a failing run names the checks that were violated.
  for (const auto& v : host.runtime->settler().recorded_violations()) {
    ADD_FAILURE() << "custody violation " << v.check << ": " << v.detail;
  }
  ASSERT_FALSE(host.runtime->halt().has_value());
  // The timed-out grant is being revoked, under a timer of its own.
  EXPECT_TRUE(std::holds_alternative<model::host::RevocationStage>(control.stage));
  EXPECT_NE(control.deadline, fired);
  EXPECT_FALSE(host.timers().timers.contains(fired));
  EXPECT_TRUE(host.timers().timers.contains(control.deadline));
  // The fired timer's call stays in the recorded list, so the count is that one plus the
  // revocation's.
  EXPECT_EQ(host.ports->calls->deadlines.size(), 2U);
}

TEST(DeadlineCustodyTest, ATimerTheBooksLeakLoseOrMisownHaltsTheRuntime) {
  struct Case {
    const char* name;
    // A plain function pointer, so the cases are lambdas without captures. The control state comes
    // in const: a case can disturb the books but not the state they are compared with.
    void (*leak)(DeadlineBooks& books, const model::host::ControlAuthority& control);
    std::string check;
    std::string detail;
  };
  const Case cases[] = {
      {"a timer running for a deadline nobody stores",
       [](DeadlineBooks& books, const model::host::ControlAuthority&) {
         // The id exists in the books alone; no stored deadline in the host state names it.
         books.scheduled(ids::DeadlineId{9'999},
                         effect::owner::Subscription{ids::SessionId{1}, ids::SubscriptionGeneration{1}},
                         ids::EffectId{9'999});
       },
       "check_14_deadline_ownership", "an orphan supervised timer"},
      {"the transfer's timer lost from the books",
       [](DeadlineBooks& books, const model::host::ControlAuthority& control) { books.timers.erase(control.deadline); },
       "check_12_transfer_agreement", "a destination or grant stage without its live renewed timer"},
      {"the transfer's timer kept under the epoch before",
       [](DeadlineBooks& books, const model::host::ControlAuthority& control) {
         // The transfer token is kept and the epoch lowered by one, so the owner differs in its
         // epoch alone. `at` throws if the transfer's timer is not in the books.
         books.timers.at(control.deadline).owner =
             effect::owner::ControlTransfer{control.transfer.value_or(ids::OperationToken{}),
                                            ids::AuthorityEpoch{control.authority_epoch.value() - 1}};
       },
       "check_14_deadline_ownership", "a supervised timer with the wrong owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, since the one before ends halted with altered books.
    TimedHost host;
    ASSERT_TRUE(host.runtime->state().control.grant_outstanding());
    c.leak(host.timers(), host.runtime->state().control);
    host.run_to_sweep();
    ASSERT_TRUE(host.runtime->halt().has_value());
    EXPECT_TRUE(host.runtime->books().gates->is_closed());
    const auto& found = host.runtime->settler().recorded_violations();
    ASSERT_FALSE(found.empty());
    // Compares the first recorded violation, so later ones that follow from the same damage do not
    // matter.
    EXPECT_EQ(found.front().check, c.check);
    EXPECT_EQ(found.front().detail, c.detail);
  }
}

}  // namespace
}  // namespace tavric_host_control::runtime
