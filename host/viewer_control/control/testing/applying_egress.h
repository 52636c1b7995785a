// A host-control port set for tests of the control channel over a real actor:
// the synthetic world's ports, except that every egress reconcile is applied
// at once, lane for lane, as a transport that carries whatever it is asked
// would. Subscriptions then settle without a physical transport.
//
//   auto world = std::make_shared<SyntheticWorld>();
//   auto actor = spawn_host_actor(boot, clock, applying_egress_ports(world));
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "host-control/ports/dispatch/ports.h"
#include "host-control/synthetic_world/synthetic.h"

namespace tavric_host::control::testing {

class ApplyingEgress final : public tavric_host_control::ports::dispatch::EgressPort {
 public:
  tavric_host_control::ports::dispatch::TaskHandle<tavric_host_control::ports::dispatch::EgressReconcileOutcome>
  reconcile(tavric_host_control::ports::dispatch::ReconcileEgressRequest request) override {
    namespace pd = tavric_host_control::ports::dispatch;
    ++reconciles;
    auto task = pd::EffectTask<pd::EgressReconcileOutcome>::make();
    pd::EgressApplied applied;
    for (auto& lane : request.lanes) {
      applied.lanes.push_back({lane.sid, lane.generation, lane.lane_epoch});
      // Carried, as a transport holds its lanes: a binding dropped unreported
      // tells the actor its lane's observer is gone.
      held.push_back(std::move(lane));
    }
    std::move(task.completer).send(pd::EgressReconcileOutcome{std::move(applied)});
    return std::move(task.handle);
  }

  int reconciles = 0;
  std::vector<tavric_host_control::ports::dispatch::EgressLaneBinding> held;
};

inline tavric_host_control::ports::dispatch::HostPorts applying_egress_ports(
    const std::shared_ptr<tavric_host_control::synthetic_world::SyntheticWorld>& world,
    std::shared_ptr<ApplyingEgress> egress = std::make_shared<ApplyingEgress>()) {
  auto ports = tavric_host_control::synthetic_world::SyntheticWorld::host_ports(world);
  ports.egress = std::move(egress);
  return ports;
}

}  // namespace tavric_host::control::testing
