// The host's side of the actor's two input ports, and the place where each
// viewer session learns its role.
//
// The actor decides who controls; the role adapter carries those decisions
// out in an order that is safe for input that is physically held down: route
// tables, neutralisations and recoveries go to the input apply half through
// one run loop, strictly in the order they were sent, and a controller's
// demotion is shown to its session only once the neutralisation of its
// input has released that input. A promotion is shown at once.
//
//   auto adapter = RoleAdapter::compose(executor, input, /*physical=*/true);
//   ports.input_routes = std::make_shared<RoleAdapter>(adapter);
//   ports.input_lifecycle = std::make_shared<RoleAdapter>(adapter);
//   RoleReceiver role = adapter.register_session(session, identity, initial, snapshots);
//   adapter.lane(next_snapshot);            // published, or held back until neutralised
//
// `RoleAdapter` is a cheap, thread-safe handle; the run loop ends (and forgets
// every session) when the last handle is dropped. No operation blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/watch.h"

#include "host-control/ids/ids.h"
#include "host-control/outcome/decision.h"
#include "host-control/ports/dispatch/input_apply.h"
#include "host-control/ports/dispatch/ports.h"
#include "host/viewer_control/role_adapter/handoff.h"

namespace tavric_host::role_adapter {

namespace ids = tavric_host_control::ids;
namespace pd = tavric_host_control::ports::dispatch;
using RoleSnapshot = tavric_host_control::outcome::publication::RoleSnapshot;
using SnapshotReceiver = platform::runtime::watch::Receiver<std::optional<RoleSnapshot>>;
using InputApplyHalf = pd::InputApplyHalf;

namespace internal {
struct Core;
}

// What the book knows of one session (for diagnostics and tests).
struct SessionRoleView {
  RoleState published;
  std::uint64_t identity = 0;
  bool has_publisher = false;
  bool neutralized = false;
  bool quarantined = false;
  friend bool operator==(const SessionRoleView&, const SessionRoleView&) = default;
};

class RoleAdapter final : public pd::InputRoutePort, public pd::InputLifecyclePort {
 public:
  // Spawns the run loop on the current runtime. `physical`: the input half is
  // the input owner's (true) or the synthetic world (false).
  static RoleAdapter compose(std::shared_ptr<HandoffExecutor> executor, std::shared_ptr<InputApplyHalf> input,
                             bool physical);

  // Opens the session's role channel at the snapshot's (role, epoch) and
  // returns a receiver of it. An earlier entry for the session is replaced.
  // `projection` is kept until the runtime drops the session's lanes; then
  // the session is forgotten.
  RoleReceiver register_session(ids::SessionId session, std::uint64_t identity, const RoleSnapshot& initial,
                                SnapshotReceiver projection) const;
  // The session's next role projection.
  void lane(const RoleSnapshot& snapshot) const;
  // Closes the session's role channel and drops its held demotion. Repeating it changes nothing.
  void close_publication(ids::SessionId session) const;

  pd::TaskHandle<pd::InputRoutesOutcome> reconcile(pd::ReconcileInputRoutesRequest request) override;
  pd::TaskHandle<pd::InputRouteRetirementOutcome> retire_route(pd::RetireRouteRequest request) override;
  pd::TaskHandle<pd::InputNeutralizationOutcome> neutralize(pd::NeutralizeRequest request) override;
  pd::TaskHandle<pd::InputRecoveryOutcome> recover(pd::RecoverRequest request) override;

  std::optional<SessionRoleView> session(ids::SessionId session) const;
  std::vector<RoleSnapshot> held_demotions() const;

 private:
  explicit RoleAdapter(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<internal::Core> core_;
};

}  // namespace tavric_host::role_adapter
