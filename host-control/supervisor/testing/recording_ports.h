// Ports for tests: every call is recorded with its request, and the port's
// task halves are kept so a test can answer or drop them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host-control/ports/dispatch/ports.h"

namespace tavric_host_control::supervisor::testing {

namespace pd = ports::dispatch;

struct PortCalls {
  std::vector<std::string> names;
  std::vector<pd::ReconcileEgressRequest> egress;
  std::vector<pd::ReconcileInputRoutesRequest> input_routes;
  // Each input-route reconcile's port half, kept unanswered: a grant stays
  // outstanding, as it does while a real injector installs its routes.
  std::vector<pd::TaskCompleter<pd::InputRoutesOutcome>> input_route_tasks;
  std::vector<pd::ChainStartRequest> chain_starts;
  std::vector<pd::KeyframeRequest> keyframes;
  std::vector<pd::RecoverRequest> recoveries;
  std::vector<pd::ChainTaskPort> chain_workers;
  // Each timer's port half, kept: a timer runs until a test answers or drops
  // it, as a real one waits for its due time.
  std::vector<pd::DeadlineTaskPort> deadlines;
  // Each registered root with its task's port half, kept unanswered: the
  // registration's transport sink, dropped, would end the session.
  std::vector<std::pair<pd::SessionRootRegistration, pd::SessionTaskCompleters>> roots;
};

class RecordingPorts final : public pd::CatalogPort,
                             public pd::ChainPort,
                             public pd::EgressPort,
                             public pd::InputRoutePort,
                             public pd::InputLifecyclePort,
                             public pd::QualityPolicyPort,
                             public pd::RecoveryPort,
                             public pd::DeadlinePort,
                             public pd::SessionRootPort,
                             public std::enable_shared_from_this<RecordingPorts> {
 public:
  std::shared_ptr<PortCalls> calls = std::make_shared<PortCalls>();

  pd::HostPorts bundle() {
    auto self = shared_from_this();
    return pd::HostPorts{self, self, self, self, self, self, self, self, self};
  }

  pd::TaskHandle<pd::CatalogOutcome> enumerate() override { return task<pd::CatalogOutcome>("enumerate"); }
  pd::ChainTaskRuntime start(pd::ChainStartRequest request, std::shared_ptr<handles::ChainNotificationSink>) override {
    calls->names.push_back("start");
    calls->chain_starts.push_back(std::move(request));
    auto task = pd::SupervisedChainTask::make();
    calls->chain_workers.push_back(std::move(task.port));
    return std::move(task.runtime);
  }
  pd::TaskHandle<pd::RetargetOutcome> retarget(pd::ChainRetargetRequest,
                                               std::shared_ptr<handles::ChainNotificationSink>) override {
    return task<pd::RetargetOutcome>("retarget");
  }
  pd::TaskHandle<pd::ChainStopOutcome> stop(ids::ChainLease, ids::StreamId) override {
    return task<pd::ChainStopOutcome>("stop");
  }
  pd::TaskHandle<pd::EgressReconcileOutcome> reconcile(pd::ReconcileEgressRequest request) override {
    calls->egress.push_back(std::move(request));
    return task<pd::EgressReconcileOutcome>("egress");
  }
  pd::TaskHandle<pd::InputRoutesOutcome> reconcile(pd::ReconcileInputRoutesRequest request) override {
    calls->names.push_back("input_routes");
    calls->input_routes.push_back(std::move(request));
    auto made = pd::EffectTask<pd::InputRoutesOutcome>::make();
    calls->input_route_tasks.push_back(std::move(made.completer));
    return std::move(made.handle);
  }
  pd::TaskHandle<pd::InputRouteRetirementOutcome> retire_route(pd::RetireRouteRequest) override {
    return task<pd::InputRouteRetirementOutcome>("retire_route");
  }
  pd::TaskHandle<pd::InputNeutralizationOutcome> neutralize(pd::NeutralizeRequest) override {
    return task<pd::InputNeutralizationOutcome>("neutralize");
  }
  pd::TaskHandle<pd::InputRecoveryOutcome> recover(pd::RecoverRequest request) override {
    calls->recoveries.push_back(std::move(request));
    return task<pd::InputRecoveryOutcome>("recover");
  }
  pd::TaskHandle<pd::QualityReconcileOutcome> reconcile(pd::QualityReconcileRequest) override {
    return task<pd::QualityReconcileOutcome>("quality");
  }
  pd::TaskHandle<pd::SecureEpochOutcome> advance_secure_epoch(pd::SecureEpochRequest) override {
    return task<pd::SecureEpochOutcome>("secure_epoch");
  }
  pd::TaskHandle<pd::KeyframeOutcome> request_keyframe(pd::KeyframeRequest request) override {
    calls->keyframes.push_back(request);
    return task<pd::KeyframeOutcome>("keyframe");
  }
  pd::DeadlineTaskRuntime schedule(ids::DeadlineId, ids::Timestamp) override {
    calls->names.push_back("schedule");
    auto task = pd::SupervisedDeadlineTask::make();
    calls->deadlines.push_back(std::move(task.port));
    return std::move(task.runtime);
  }
  pd::SessionTaskRuntime register_root(pd::SessionRootRegistration registration) override {
    calls->names.push_back("register_root");
    auto task = pd::SupervisedSessionTask::make();
    calls->roots.emplace_back(std::move(registration), std::move(task.port));
    return std::move(task.runtime);
  }

 private:
  template <typename T>
  pd::TaskHandle<T> task(const char* name) {
    calls->names.push_back(name);
    auto made = pd::EffectTask<T>::make();
    return std::move(made.handle);  // the completer is dropped: the task reads as lost when joined
  }
};

}  // namespace tavric_host_control::supervisor::testing
