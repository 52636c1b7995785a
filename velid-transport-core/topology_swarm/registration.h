// A node's place for its topology swarm: empty at first, then attached (the
// swarm and its background task, which is aborted when dropped), and at
// shutdown closed, which drops both. Nothing reattaches a closed one. The
// node keeps it behind its own reader-writer lock.
//
//   std::unique_lock lock(mu);
//   registration.close();   // the swarm's task is aborted here
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/task.h"
#include "velid-transport-core/topology_swarm/swarm.h"

namespace velid_transport_core {

class TopologyRegistration {
 public:
  // False, and nothing kept, when the registration is closed.
  bool attach(std::shared_ptr<topology::shared::CoreTopoSwarm> swarm, platform::runtime::AbortOnDrop<void> task) {
    if (closed_) return false;
    attached_.emplace(std::move(swarm), std::move(task));
    return true;
  }
  std::shared_ptr<topology::shared::CoreTopoSwarm> swarm() const { return attached_ ? attached_->first : nullptr; }
  void close() {
    closed_ = true;
    attached_.reset();
  }
  bool closed() const { return closed_; }

 private:
  std::optional<std::pair<std::shared_ptr<topology::shared::CoreTopoSwarm>, platform::runtime::AbortOnDrop<void>>>
      attached_;
  bool closed_ = false;
};

}  // namespace velid_transport_core
