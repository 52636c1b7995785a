// The ports through which the host engine carries out the actor's effects.
//
// Every operation takes its request by value and returns the runtime's half
// of a task at once; the work runs elsewhere and answers through the port's
// half. No operation returns an error: failure is an outcome or a lost task.
// Every implementation must be shareable between threads; the actor calls
// them from its own task only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host-control/ports/dispatch/outcomes.h"
#include "host-control/ports/dispatch/supervised.h"
#include "host-control/ports/dispatch/task.h"

namespace tavric_host_control::handles {
// The shared fences, sinks and commit checks the runtime hands to workers.
class ChainNotificationSink;
class EgressLaneNotificationSink;
class EgressAdmissionFence;
class SessionIngressFence;
class InputAdmissionFence;
class InputRecoveryCommitCheck;
class SessionLifecycleHandle;
class TransportNotificationSink;
}  // namespace tavric_host_control::handles

namespace tavric_host_control::ports::dispatch {

struct ChainStartRequest {
  effect::binding::ChainStart ids;
  std::optional<SourceSel> source;  // none: the host's automatic choice
  std::string label;
  std::optional<effect::request::NativeStartupRequest> native;
};

struct ChainRetargetRequest {
  effect::binding::ChainRetarget ids;
  SourceSel source;
  std::string label;
};

struct EgressLaneBinding {
  ids::StreamId sid;
  ids::Generation generation;
  ids::EgressLaneEpoch lane_epoch;
  std::shared_ptr<handles::EgressLaneNotificationSink> sink;
};

struct ReconcileEgressRequest {
  ids::SessionId session;
  ids::SessionTaskLease task;
  ids::SubscriptionGeneration generation;
  std::vector<EgressLaneBinding> lanes;
  std::shared_ptr<handles::EgressAdmissionFence> admission;
  std::shared_ptr<handles::SessionIngressFence> ingress;
  // The streams the session's subscription wants, in the subscription's
  // order; the lanes above are only the ones this decision newly bound.
  std::vector<ids::StreamId> desired{};
};

struct InputRoute {
  ids::StreamId sid;
  ids::Generation generation;
};

struct ReconcileInputRoutesRequest {
  std::optional<ids::SessionId> controller;
  ids::InputRouteRevision revision;
  ids::AuthorityEpoch authority_epoch;
  std::optional<ids::OperationToken> transfer;
  std::vector<InputRoute> routes;
  std::shared_ptr<handles::InputAdmissionFence> admission;
  std::shared_ptr<handles::SessionIngressFence> ingress;
};

struct RetireRouteRequest {
  InputRoute route;
  ids::AuthorityEpoch authority_epoch;
};

struct NeutralizeRequest {
  ids::SessionId session;
  ids::OperationToken transfer;
  ids::AuthorityEpoch authority_epoch;
};

struct RecoverRequest {
  ids::AuthorityEpoch authority_epoch;
  std::shared_ptr<handles::InputRecoveryCommitCheck> commit;
};

struct QualityReconcileRequest {
  ids::SessionId session;
  ids::QualityRevision revision;
  ids::AuthorityEpoch authority_epoch;
  std::optional<ids::StreamId> focus;  // the policy to apply
  std::shared_ptr<handles::SessionIngressFence> ingress;
};

struct SecureEpochRequest {
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  ids::SecureEpoch secure_epoch;
};

// What a session root needs to start.
struct SessionRootRegistration {
  ids::SessionId session;
  ids::SessionTaskLease task;
  std::optional<command::SessionStartup> startup;
  // Where the root reports its session's end (the session's fence and
  // terminal cell) and that its transport ended (the transport's mailbox);
  // without them the root's end reaches the actor only through its task.
  std::shared_ptr<handles::SessionLifecycleHandle> lifecycle = nullptr;
  std::shared_ptr<handles::TransportNotificationSink> transport = nullptr;
};

class CatalogPort {
 public:
  virtual ~CatalogPort() = default;
  virtual TaskHandle<CatalogOutcome> enumerate() = 0;
};

class ChainPort {
 public:
  virtual ~ChainPort() = default;
  virtual ChainTaskRuntime start(ChainStartRequest request, std::shared_ptr<handles::ChainNotificationSink> sink) = 0;
  virtual TaskHandle<RetargetOutcome> retarget(ChainRetargetRequest request,
                                               std::shared_ptr<handles::ChainNotificationSink> sink) = 0;
  virtual TaskHandle<ChainStopOutcome> stop(ids::ChainLease lease, ids::StreamId sid) = 0;
};

class EgressPort {
 public:
  virtual ~EgressPort() = default;
  virtual TaskHandle<EgressReconcileOutcome> reconcile(ReconcileEgressRequest request) = 0;
};

class InputRoutePort {
 public:
  virtual ~InputRoutePort() = default;
  virtual TaskHandle<InputRoutesOutcome> reconcile(ReconcileInputRoutesRequest request) = 0;
};

class InputLifecyclePort {
 public:
  virtual ~InputLifecyclePort() = default;
  virtual TaskHandle<InputRouteRetirementOutcome> retire_route(RetireRouteRequest request) = 0;
  virtual TaskHandle<InputNeutralizationOutcome> neutralize(NeutralizeRequest request) = 0;
  virtual TaskHandle<InputRecoveryOutcome> recover(RecoverRequest request) = 0;
};

class QualityPolicyPort {
 public:
  virtual ~QualityPolicyPort() = default;
  virtual TaskHandle<QualityReconcileOutcome> reconcile(QualityReconcileRequest request) = 0;
};

class RecoveryPort {
 public:
  virtual ~RecoveryPort() = default;
  virtual TaskHandle<SecureEpochOutcome> advance_secure_epoch(SecureEpochRequest request) = 0;
  virtual TaskHandle<KeyframeOutcome> request_keyframe(KeyframeRequest request) = 0;
};

class DeadlinePort {
 public:
  virtual ~DeadlinePort() = default;
  virtual DeadlineTaskRuntime schedule(ids::DeadlineId deadline, ids::Timestamp due) = 0;
};

class SessionRootPort {
 public:
  virtual ~SessionRootPort() = default;
  // ("register" is reserved in C++.)
  virtual SessionTaskRuntime register_root(SessionRootRegistration registration) = 0;
};

// The nine shared ports the runtime holds, in their fixed order.
struct HostPorts {
  std::shared_ptr<CatalogPort> catalog;
  std::shared_ptr<ChainPort> chains;
  std::shared_ptr<EgressPort> egress;
  std::shared_ptr<InputRoutePort> input_routes;
  std::shared_ptr<InputLifecyclePort> input_lifecycle;
  std::shared_ptr<QualityPolicyPort> quality;
  std::shared_ptr<RecoveryPort> recovery;
  std::shared_ptr<DeadlinePort> deadlines;
  std::shared_ptr<SessionRootPort> session_roots;
};

}  // namespace tavric_host_control::ports::dispatch

namespace tavric_host_control::ports {

// The actor's clock: microseconds since the clock's start instant. The shared
// clock samples with the first reading (checking for regression) and stamps
// captures with the second.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual ids::Timestamp sample() = 0;
  virtual ids::Timestamp observe() = 0;
};

}  // namespace tavric_host_control::ports
