// A session's role as the session sees it, and the controller hand-off steps
// the role adapter runs around it.
//
// Each session gets a watch channel of (role, epoch). The hand-off executor
// runs one hand-off plan (nothing, adopt the new controller's generation, or
// neutralise the outgoing controller's pads), then writes the listed roles
// into their channels. Hosts without a gamepad manager use `PadlessHandoff`,
// whose plan steps have nothing to do.
//
//   co_await executor.execute(HandoffPlan::none(), {{channel, Role::rider}}, 7);
//   // every receiver of `channel` now reads {rider, 7}
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

#include "host-control/ids/ids.h"

namespace tavric_host::role_adapter {

enum class Role : std::uint8_t { controller = 0, rider = 1 };

struct RoleState {
  Role role = Role::rider;
  std::uint64_t epoch = 0;
  friend bool operator==(const RoleState&, const RoleState&) = default;
};

using RolePublisher = platform::runtime::watch::Sender<RoleState>;
using RoleReceiver = platform::runtime::watch::Receiver<RoleState>;

struct HandoffPlan {
  enum class Kind : std::uint8_t { None, AdoptGeneration, NeutralizePads };
  Kind kind = Kind::None;
  std::uint64_t outgoing = 0;  // NeutralizePads: the outgoing controller's identity

  static HandoffPlan none() { return {}; }
  static HandoffPlan adopt_generation() { return {Kind::AdoptGeneration, 0}; }
  static HandoffPlan neutralize_pads(std::uint64_t identity) { return {Kind::NeutralizePads, identity}; }
  friend bool operator==(const HandoffPlan&, const HandoffPlan&) = default;
};

struct RolePublication {
  std::shared_ptr<RolePublisher> channel;
  Role role = Role::rider;
};

// Writes each role, at `generation`, into its channel while it still has receivers.
void publish_roles(const std::vector<RolePublication>& publications, std::uint64_t generation);

class HandoffExecutor {
 public:
  virtual ~HandoffExecutor() = default;
  // Runs the plan's step, then publishes. Never fails towards the caller.
  virtual platform::runtime::Task<void> execute(HandoffPlan plan, std::vector<RolePublication> publications,
                                                std::uint64_t generation) = 0;
  // As `execute`, then awaits `release`; publishes only when it succeeded.
  virtual platform::runtime::Task<bool> execute_with_release(HandoffPlan plan,
                                                             std::vector<RolePublication> publications,
                                                             std::uint64_t generation,
                                                             platform::runtime::Task<bool> release) = 0;
  // Both return at once.
  virtual void quarantine_pads(tavric_host_control::ids::AuthorityEpoch epoch) = 0;
  virtual void quarantine_input_authority(tavric_host_control::ids::AuthorityEpoch epoch) = 0;
};

// The executor of a host with no gamepad manager: the pad steps and the pad
// quarantine have nothing to act on; roles are still published.
class PadlessHandoff final : public HandoffExecutor {
 public:
  platform::runtime::Task<void> execute(HandoffPlan plan, std::vector<RolePublication> publications,
                                        std::uint64_t generation) override;
  platform::runtime::Task<bool> execute_with_release(HandoffPlan plan, std::vector<RolePublication> publications,
                                                     std::uint64_t generation,
                                                     platform::runtime::Task<bool> release) override;
  void quarantine_pads(tavric_host_control::ids::AuthorityEpoch) override {}
  void quarantine_input_authority(tavric_host_control::ids::AuthorityEpoch) override {}
};

}  // namespace tavric_host::role_adapter
