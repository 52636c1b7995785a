#include "host-control/synthetic_world/synthetic.h"

#include <array>
#include <sstream>
#include <utility>

namespace tavric_host_control::synthetic_world {

namespace {

using hc::effect::InputNeutralizationDisposition;

template <typename T>
std::string debug_of(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

template <typename T>
std::string debug_list(const std::vector<T>& values) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < values.size(); ++i) out << (i == 0 ? "" : ", ") << values[i];
  out << ']';
  return out.str();
}

// Every port of the actor, recording into one world.
class WorldPorts final : public pd::CatalogPort,
                         public pd::ChainPort,
                         public pd::EgressPort,
                         public pd::InputRoutePort,
                         public pd::InputLifecyclePort,
                         public pd::QualityPolicyPort,
                         public pd::RecoveryPort,
                         public pd::DeadlinePort,
                         public pd::SessionRootPort {
 public:
  explicit WorldPorts(std::shared_ptr<SyntheticWorld> world) : world_(std::move(world)) {}

  pd::TaskHandle<pd::CatalogOutcome> enumerate() override {
    return held<pd::CatalogOutcome>(SyntheticCall::Catalog, "no source catalog in the synthetic world");
  }
  pd::ChainTaskRuntime start(pd::ChainStartRequest request,
                             std::shared_ptr<hc::handles::ChainNotificationSink> sink) override {
    return world_->start_chain(std::move(request), std::move(sink));
  }
  pd::TaskHandle<pd::RetargetOutcome> retarget(pd::ChainRetargetRequest request,
                                               std::shared_ptr<hc::handles::ChainNotificationSink>) override {
    return world_->retarget_chain(request);
  }
  pd::TaskHandle<pd::ChainStopOutcome> stop(hc::ids::ChainLease lease, hc::ids::StreamId sid) override {
    return world_->stop_chain(lease, sid);
  }
  pd::TaskHandle<pd::EgressReconcileOutcome> reconcile(pd::ReconcileEgressRequest request) override {
    return held<pd::EgressReconcileOutcome>(SyntheticCall::Egress,
                                            "egress for " + debug_of(request.session) + ": no transport exists");
  }
  pd::TaskHandle<pd::InputRoutesOutcome> reconcile(pd::ReconcileInputRoutesRequest request) override {
    auto task = pd::EffectTask<pd::InputRoutesOutcome>::make();
    world_->apply_routes(std::move(request), std::move(task.completer));
    return std::move(task.handle);
  }
  pd::TaskHandle<pd::InputRouteRetirementOutcome> retire_route(pd::RetireRouteRequest request) override {
    auto task = pd::EffectTask<pd::InputRouteRetirementOutcome>::make();
    world_->retire_route(request, std::move(task.completer));
    return std::move(task.handle);
  }
  // Nothing physical holds input here, so a neutralisation always releases.
  pd::TaskHandle<pd::InputNeutralizationOutcome> neutralize(pd::NeutralizeRequest request) override {
    auto task = pd::EffectTask<pd::InputNeutralizationOutcome>::make();
    world_->neutralized(request, InputNeutralizationDisposition::Neutralized, std::move(task.completer));
    return std::move(task.handle);
  }
  pd::TaskHandle<pd::InputRecoveryOutcome> recover(pd::RecoverRequest request) override {
    auto task = pd::EffectTask<pd::InputRecoveryOutcome>::make();
    world_->recovered(request.authority_epoch, std::move(request.commit), std::move(task.completer));
    return std::move(task.handle);
  }
  pd::TaskHandle<pd::QualityReconcileOutcome> reconcile(pd::QualityReconcileRequest request) override {
    return held<pd::QualityReconcileOutcome>(SyntheticCall::Quality,
                                             "quality for " + debug_of(request.session) + ": no encoder exists");
  }
  pd::TaskHandle<pd::SecureEpochOutcome> advance_secure_epoch(pd::SecureEpochRequest request) override {
    return held<pd::SecureEpochOutcome>(SyntheticCall::Keyframe,
                                        "secure epoch of " + debug_of(request.lease) + ": no chain runs");
  }
  pd::TaskHandle<pd::KeyframeOutcome> request_keyframe(pd::KeyframeRequest request) override {
    return held<pd::KeyframeOutcome>(SyntheticCall::Keyframe,
                                     "key frame of " + debug_of(request.lease) + ": no chain runs");
  }
  pd::DeadlineTaskRuntime schedule(hc::ids::DeadlineId deadline, hc::ids::Timestamp due) override {
    return world_->schedule(deadline, due);
  }
  pd::SessionTaskRuntime register_root(pd::SessionRootRegistration registration) override {
    return world_->register_root(std::move(registration));
  }

 private:
  template <typename T>
  pd::TaskHandle<T> held(SyntheticCall call, const std::string& reason) {
    auto task = pd::EffectTask<T>::make();
    world_->unservable(call, reason, std::move(task.completer));
    return std::move(task.handle);
  }

  std::shared_ptr<SyntheticWorld> world_;
};

}  // namespace

std::string_view name_of(SyntheticCall call) noexcept {
  static constexpr std::array<std::string_view, 13> kNames = {
      "Catalog",    "ChainStart", "ChainRetarget", "ChainStop", "Egress",   "InputRoutes", "RetireRoute",
      "Neutralize", "Recover",    "Quality",       "Keyframe",  "Deadline", "SessionRoot"};
  return kNames[static_cast<std::size_t>(call)];
}

std::ostream& operator<<(std::ostream& out, SyntheticCall call) { return out << name_of(call); }

std::ostream& operator<<(std::ostream& out, const SyntheticSummary& s) {
  return out << "SyntheticSummary { calls: " << s.calls << ", chain_starts: " << s.chain_starts
             << ", unservable: " << s.unservable << ", held_timers: " << s.held_timers
             << ", held_roots: " << s.held_roots << ", held_chains: " << s.held_chains << " }";
}

pd::HostPorts SyntheticWorld::host_ports(const std::shared_ptr<SyntheticWorld>& world) {
  auto ports = std::make_shared<WorldPorts>(world);
  return pd::HostPorts{ports, ports, ports, ports, ports, ports, ports, ports, ports};
}

// ---- input apply half ----------------------------------------------------------------

platform::runtime::Task<bool> SyntheticWorld::release_for_handoff(hc::ids::AuthorityEpoch) { co_return false; }

void SyntheticWorld::apply_routes(pd::ReconcileInputRoutesRequest request,
                                  pd::TaskCompleter<pd::InputRoutesOutcome> completer) {
  auto held = lock();
  State& state = *held.guard;
  if (!request.routes.empty() && !state.injector_present) {
    std::vector<hc::ids::StreamId> rows;
    rows.reserve(request.routes.size());
    for (const auto& route : request.routes) rows.push_back(route.sid);
    std::string reason = "route revision " + debug_of(request.revision) + " names aimable rows " + debug_list(rows) +
                         ": no injector exists";
    state.calls.push_back(SyntheticCall::InputRoutes);
    state.unservable.push_back(Unservable{SyntheticCall::InputRoutes, std::move(reason), std::move(completer)});
    return;
  }
  if (state.hold_input_routes) {
    state.held_routes.push_back(HeldInputRoutes{std::move(request), std::move(completer)});
    return;
  }
  state.calls.push_back(SyntheticCall::InputRoutes);
  state.applied_revisions.push_back(request.revision);
  std::move(completer).send(pd::InputRoutesOutcome{request.revision, request.authority_epoch});
}

void SyntheticWorld::retire_route(pd::RetireRouteRequest route,
                                  pd::TaskCompleter<pd::InputRouteRetirementOutcome> completer) {
  {
    auto held = lock();
    State& state = *held.guard;
    if (!state.injector_present) {
      std::string reason = "retire route for sid " + debug_of(route.route.sid) + " generation " +
                           debug_of(route.route.generation) + ": no route was ever installed";
      state.calls.push_back(SyntheticCall::RetireRoute);
      state.unservable.push_back(Unservable{SyntheticCall::RetireRoute, std::move(reason), std::move(completer)});
      return;
    }
    state.calls.push_back(SyntheticCall::RetireRoute);
  }
  std::move(completer).send(pd::InputRouteRetirementOutcome{route.route.sid, route.route.generation,
                                                            hc::effect::RetirementDisposition::Released});
}

void SyntheticWorld::neutralized(pd::NeutralizeRequest request, InputNeutralizationDisposition disposition,
                                 pd::TaskCompleter<pd::InputNeutralizationOutcome> completer) {
  lock().guard->calls.push_back(SyntheticCall::Neutralize);
  std::move(completer).send(
      pd::InputNeutralizationOutcome{request.session, request.transfer, request.authority_epoch, disposition});
}

void SyntheticWorld::recovered(hc::ids::AuthorityEpoch epoch,
                               std::shared_ptr<hc::handles::InputRecoveryCommitCheck> commit,
                               pd::TaskCompleter<pd::InputRecoveryOutcome> completer) {
  lock().guard->calls.push_back(SyntheticCall::Recover);
  std::move(completer).send(pd::InputRecoveryOutcome{epoch, false});
  commit.reset();  // the recovery flag is let go once answered
}

// ---- recording ports -------------------------------------------------------------------

void SyntheticWorld::unservable(SyntheticCall call, std::string reason, HeldCompleter completer) {
  auto held = lock();
  held.guard->calls.push_back(call);
  held.guard->unservable.push_back(Unservable{call, std::move(reason), std::move(completer)});
}

pd::DeadlineTaskRuntime SyntheticWorld::schedule(hc::ids::DeadlineId deadline, hc::ids::Timestamp due) {
  auto task = pd::SupervisedDeadlineTask::make();
  auto held = lock();
  held.guard->calls.push_back(SyntheticCall::Deadline);
  held.guard->timers.push_back(
      HeldTimer{true, std::move(task.port.outcome), std::move(task.port.cancel), deadline, due});
  return std::move(task.runtime);
}

pd::ChainTaskRuntime SyntheticWorld::start_chain(pd::ChainStartRequest request,
                                                 std::shared_ptr<hc::handles::ChainNotificationSink> sink) {
  auto task = pd::SupervisedChainTask::make();
  hc::ids::ChainLease lease;
  if (sink) {
    if (auto bound = sink->mailbox()->binding()) {
      if (const auto* chain = std::get_if<hc::notification::ChainBinding>(&*bound)) lease = chain->lease;
    }
  }
  auto held = lock();
  State& state = *held.guard;
  state.calls.push_back(SyntheticCall::ChainStart);
  const auto source = request.source;
  const auto sid = request.ids.sid;
  state.chain_starts.push_back(std::move(request));
  state.chains.push_back(HeldChain{true, source, lease, sid, std::move(sink), std::move(task.port), {}, false});
  return std::move(task.runtime);
}

pd::TaskHandle<pd::RetargetOutcome> SyntheticWorld::retarget_chain(const pd::ChainRetargetRequest& request) {
  auto task = pd::EffectTask<pd::RetargetOutcome>::make();
  auto held = lock();
  held.guard->calls.push_back(SyntheticCall::ChainRetarget);
  held.guard->retargets.push_back({request.ids.lease, request.ids.sid, std::move(task.completer)});
  return std::move(task.handle);
}

pd::TaskHandle<pd::ChainStopOutcome> SyntheticWorld::stop_chain(hc::ids::ChainLease lease, hc::ids::StreamId sid) {
  auto task = pd::EffectTask<pd::ChainStopOutcome>::make();
  auto held = lock();
  held.guard->calls.push_back(SyntheticCall::ChainStop);
  held.guard->stops.push_back({lease, sid, std::move(task.completer)});
  return std::move(task.handle);
}

pd::SessionTaskRuntime SyntheticWorld::register_root(pd::SessionRootRegistration registration) {
  auto task = pd::SupervisedSessionTask::make();
  auto held = lock();
  held.guard->calls.push_back(SyntheticCall::SessionRoot);
  const hc::ids::SessionTaskLease lease = registration.task;
  held.guard->roots.push_back(HeldRoot{true, lease, std::move(task.port.root), std::move(task.port.monitor),
                                       std::move(task.port.stop), std::move(task.port.activation),
                                       std::move(registration)});
  return std::move(task.runtime);
}

// ---- settling and reporting ----------------------------------------------------------------

void SyntheticWorld::settle() {
  auto held = lock();
  State& state = *held.guard;
  using Kind = WindowSight::Kind;
  for (auto& chain : state.chains) {
    if (!chain.held || chain.terminated || !chain.sink || !observer_) continue;
    if (!chain.source || chain.source->kind != hc::model::stream::SourceSel::Kind::Window) continue;
    const WindowSight seen = observer_(chain.source->id);
    switch (seen.kind) {
      case Kind::NotObservable: continue;  // not updated
      case Kind::Gone:
        if (chain.sink->terminated(
                hc::model::stream::FailureReason::of(hc::model::stream::FailureReason::Kind::WindowGone))) {
          chain.terminated = true;
          state.transitions.emplace_back(chain.lease, "terminated: WindowGone");
        }
        break;
      case Kind::OffScreen:
        if (chain.last.kind != Kind::OffScreen && chain.sink->activity(hc::model::stream::ChainActivity::paused(
                                                      hc::model::stream::BackendPauseReason::NotVisible))) {
          state.transitions.emplace_back(chain.lease, "paused");
        }
        break;
      case Kind::OnScreen:
        if (chain.last.kind == Kind::OffScreen && chain.sink->resume_running()) {
          state.transitions.emplace_back(chain.lease, "resumed");
        }
        break;
    }
    chain.last = seen;
  }
  for (auto& timer : state.timers) {
    if (!timer.held || !timer.cancel.is_cancelled()) continue;
    timer.held = false;
    if (timer.completer) std::move(*std::exchange(timer.completer, std::nullopt)).send(pd::DeadlineOutcome::Cancelled);
  }
  for (auto& root : state.roots) {
    const bool stopped = root.cancel.is_set();
    if (state.keep_roots || !stopped) continue;
    if (root.root) std::move(*std::exchange(root.root, std::nullopt)).exited();
    if (root.monitor) std::move(*std::exchange(root.monitor, std::nullopt)).exited();
    root.held = false;
  }
}

SyntheticSummary SyntheticWorld::summary() {
  auto held = lock();
  const State& state = *held.guard;
  SyntheticSummary out;
  out.calls = state.calls.size();
  out.chain_starts = state.chain_starts.size();
  out.unservable = state.unservable.size();
  for (const auto& timer : state.timers) out.held_timers += timer.held ? 1 : 0;
  for (const auto& root : state.roots) out.held_roots += root.held ? 1 : 0;
  for (const auto& chain : state.chains) out.held_chains += chain.held ? 1 : 0;
  out.held_chains += state.retargets.size() + state.stops.size();
  return out;
}

std::vector<std::string> SyntheticWorld::exit_report() {
  auto held = lock();
  const State& state = *held.guard;
  std::vector<std::string> lines;
  lines.reserve(state.unservable.size() + state.timers.size() + state.roots.size() + state.chains.size() +
                state.retargets.size() + state.stops.size());
  for (const auto& record : state.unservable) {
    lines.push_back("unservable " + std::string(name_of(record.call)) + ": " + record.reason);
  }
  for (const auto& timer : state.timers) {
    if (!timer.held) continue;
    lines.push_back("held timer " + debug_of(timer.deadline) + " at " + debug_of(timer.due) +
                    " (cancelled: " + (timer.cancel.is_cancelled() ? "true" : "false") + ")");
  }
  for (const auto& root : state.roots) {
    if (root.held) lines.push_back("held session root " + debug_of(root.lease));
  }
  for (const auto& chain : state.chains) {
    if (!chain.held) continue;
    lines.push_back("held chain " + debug_of(chain.lease) + " on sid " + debug_of(chain.sid) + " at " +
                    (chain.source ? debug_of(*chain.source) : std::string("None")));
  }
  for (const auto& retarget : state.retargets) {
    lines.push_back("held retarget of " + debug_of(retarget.lease) + " on sid " + debug_of(retarget.sid));
  }
  for (const auto& stop : state.stops) {
    lines.push_back("held stop of " + debug_of(stop.lease) + " on sid " + debug_of(stop.sid));
  }
  return lines;
}

std::vector<SyntheticCall> SyntheticWorld::calls() { return lock().guard->calls; }

std::vector<std::pair<hc::ids::ChainLease, std::string_view>> SyntheticWorld::transitions() {
  return lock().guard->transitions;
}

void SyntheticWorld::set_hold_input_routes(bool on) { lock().guard->hold_input_routes = on; }
void SyntheticWorld::set_injector_present(bool on) { lock().guard->injector_present = on; }
void SyntheticWorld::set_keep_roots(bool on) { lock().guard->keep_roots = on; }

}  // namespace tavric_host_control::synthetic_world
