// The registration supervisor: from the moment access from anywhere is on
// until its stop, one task runs the registration loop, the roster's
// staleness watchdog and the edge's host-policy refresher side by side.
// Stopped, it empties the admitted set and clears the edge-ready and
// edge-policy-ready flags, so nothing admitted survives the stop. A node id
// that is not 64 hex digits starts nothing ("registration: invalid local node
// id") and touches neither the set nor the flags.
//
//   co_await run_owned({.own_id = node.id(), .ports = ports, .set = set, .settings = settings,
//                       .policy_refresh = [policy](std::string name) { return policy->run(name, url); },
//                       .edge_ready = ..., .edge_policy_ready = ...}, stop_token);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/web/registration/cycle.h"
#include "host/web/registration/roster.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace tavric_host::registration {

struct Supervisor {
  std::string own_id;
  std::shared_ptr<EdgePorts> ports;
  AdmittedSet set;
  CycleSettings settings;
  // The host-policy refresher for the local host name; never returns.
  std::function<platform::runtime::Task<void>(std::string local_name)> policy_refresh;
  EdgeReady edge_ready;
  std::function<void(bool)> edge_policy_ready;
  WallSeconds wall = system_wall();
};

platform::runtime::Task<void> run_owned(Supervisor parts, platform::runtime::CancellationToken stop);

}  // namespace tavric_host::registration
