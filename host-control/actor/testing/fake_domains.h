// A stand-in for the domain reducers in pipeline tests: every prepare step
// records its name and answers with the arm the test chose; commits record
// the plan and answer with a scripted decision.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host-control/actor/domains.h"

namespace tavric_host_control::actor::testing {

// Each prepare override goes through record, so the whole family behaves alike: the name lands in
// calls and the caller gets a copy of answer. Tests set the public fields before running a turn
// and read them afterwards; nothing here is reset between turns.
class FakeDomains : public DomainReducers {
 public:
  // Names in call order. Besides the prepare steps, commit, mint_input_recovery, finalize_sweep
  // and debug_check are logged. The plain queries such as grant_target and settle_outcome leave no
  // entry, so a test comparing the whole vector must not expect them.
  std::vector<std::string> calls;
  // One setting serves any number of prepare calls, because record returns it by copy. Left alone,
  // it is a Bookkeeping arm with the reason "fake".
  Prepared answer{Arm::of(ArmKind::Bookkeeping, arm_data::Reason{"fake"}), {}, {}};
  effect::EffectSlotRequest size_upper{0, 2};
  bool stop_due = false;
  bool demand = false;
  std::optional<ids::SessionId> grant;
  std::optional<SoleNativeStartup> sole;
  std::vector<invariants::Violation> findings;
  // The hook gets the state and the plan by mutable reference, so a test can imitate what a real
  // reducer would change during the commit. The default changes nothing and returns an empty
  // decision.
  std::function<outcome::Decision(HostState&, DomainPlan&)> on_commit = [](HostState&, DomainPlan&) {
    return outcome::Decision{};
  };
  // Empty until the first commit, then overwritten by each later one, so it shows the latest plan
  // only.
  std::optional<DomainPlan> committed_plan;
  // Grows with each settle_outcome call, in order. Look here rather than in calls to see whether
  // an outcome was settled.
  std::vector<model::stream::SettledOutcome> settled;

  Prepared prepare_session(const HostState&, const command::SessionCommandEnvelope&) override {
    return record("prepare_session");
  }
  Prepared prepare_admit(const HostState&, const LifecycleEnvelope&) override { return record("prepare_admit"); }
  Prepared prepare_authorization_changed(const HostState&, const LifecycleEnvelope&) override {
    return record("prepare_authorization_changed");
  }
  Prepared sized_terminalize(const HostState&, ids::SessionId, const model::session::SessionEndCause&,
                             bool root_originated) override {
    // The flag is folded into the logged name, so a test can tell the two ways of ending a session
    // apart from the call list alone.
    return record(root_originated ? "sized_terminalize(root)" : "sized_terminalize");
  }
  Prepared prepare_stop(const HostState&, const LifecycleEnvelope&) override { return record("prepare_stop"); }
  Prepared prepare_secure(const HostState&, const LifecycleEnvelope&) override { return record("prepare_secure"); }
  Prepared prepare_catalog_ready(const HostState&, const effect::completion::CatalogReady&) override {
    return record("prepare_catalog_ready");
  }
  Prepared prepare_secondary_start(const HostState&, const effect::Completion&) override {
    return record("prepare_secondary_start");
  }
  Prepared prepare_stream_completion(const HostState&, const effect::Completion&) override {
    return record("prepare_stream_completion");
  }
  Prepared prepare_reconcile(const HostState&, const effect::Completion&) override {
    return record("prepare_reconcile");
  }
  Prepared prepare_grant_applied(const HostState&, const effect::completion::InputRoutesApplied&) override {
    return record("prepare_grant_applied");
  }
  Prepared prepare_neutralized(const HostState&, const effect::completion::InputNeutralized&) override {
    return record("prepare_neutralized");
  }
  Prepared prepare_transfer_timeout(const HostState&, const effect::completion::DeadlineElapsed&) override {
    return record("prepare_transfer_timeout");
  }
  Prepared prepare_sub_deadline(const HostState&, const effect::completion::DeadlineElapsed&) override {
    return record("prepare_sub_deadline");
  }
  Prepared prepare_confirm_deadline(const HostState&, const effect::completion::DeadlineElapsed&) override {
    return record("prepare_confirm_deadline");
  }
  Prepared prepare_failure(const HostState&, const effect::completion::EffectFailed&) override {
    return record("prepare_failure");
  }
  Prepared prepare_chain_notification(const HostState&, const notification::BackendNotificationEnvelope&) override {
    return record("prepare_chain_notification");
  }
  Prepared prepare_lane_terminal(const HostState&, const notification::BackendNotificationEnvelope&) override {
    return record("prepare_lane_terminal");
  }
  Prepared prepare_lifecycle_notification(const HostState&, const notification::BackendNotificationEnvelope&) override {
    return record("prepare_lifecycle_notification");
  }

  // The count argument is ignored: the same request comes back however many consequences the
  // pipeline asks about.
  effect::EffectSlotRequest consequences_size_upper(const HostState&, std::size_t) override { return size_upper; }
  bool primary_capture_stop_due(const HostState&) override { return stop_due; }
  bool primary_demand_holds(const HostState&) override { return demand; }
  // Fixed at zero and, unlike the queries around it, not open to scripting by the test.
  std::uint32_t control_rest_slots(const HostState&) override { return 0; }
  std::optional<ids::SessionId> grant_target(const HostState&, const effect::completion::InputRoutesApplied&) override {
    return grant;
  }

  outcome::Decision commit(HostState& state, DomainPlan&& plan, ReservedRegistrations&, ids::Timestamp) override {
    calls.emplace_back("commit");
    // The hook has to run before the move on the next line. It would otherwise receive a
    // moved-from plan, and whatever it changes in the plan would not show up in committed_plan.
    auto decision = on_commit(state, plan);
    committed_plan = std::move(plan);
    return decision;
  }
  void mint_input_recovery(HostState&, ReservedRegistrations&, outcome::Decision&) override {
    calls.emplace_back("mint_input_recovery");
  }
  void finalize_sweep(HostState&, outcome::Decision&) override { calls.emplace_back("finalize_sweep"); }
  std::optional<SoleNativeStartup> sole_native_startup(const HostState&) override { return sole; }
  std::vector<invariants::Violation> debug_check_decision_after_commit(const HostState&,
                                                                       const outcome::Decision&) override {
    // The logged name is shorter than the method's, so expectations on calls must say
    // "debug_check".
    calls.emplace_back("debug_check");
    return findings;
  }
  void settle_outcome(const model::stream::SettledOutcome& outcome, std::optional<outcome::WireReason>,
                      const std::vector<ids::StreamId>&, outcome::Decision&) override {
    // Only the outcome is kept. The wire reason and the stream list are dropped, and the decision
    // is left as it was.
    settled.push_back(outcome);
  }

 private:
  Prepared record(const char* name) {
    calls.emplace_back(name);
    return answer;
  }
};

}  // namespace tavric_host_control::actor::testing
