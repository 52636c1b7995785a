// A session's role as the session sees it, and the controller hand-off steps
// run around a change of controller: by the role adapter in the actor mode and
// by the session registry in the reference mode, through one executor.
//
// Each session gets a watch channel of (role, epoch). The hand-off executor
// runs one hand-off plan (nothing, adopt the new controller's generation, or
// neutralise the outgoing controller's pads), then writes the listed roles
// into their channels. Hosts without a gamepad manager use `PadlessHandoff`,
// whose plan steps have nothing to do; it reaches the reference input path's
// held keys and buttons through `HeldInput`.
//
//   co_await executor.execute(HandoffPlan::none(), {{channel, Role::rider}}, 7);
//   // every receiver of `channel` now reads {rider, 7}
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

#include "host-control/ids/ids.h"
#include "host/viewer_control/input_authority/input_authority.h"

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

// The reference input path's held input, as a hand-off reaches it.
class HeldInput {
 public:
  virtual ~HeldInput() = default;
  // Queues one release of everything held, stamped with the current input
  // epoch, when an injector runs; nothing otherwise.
  virtual void release_held_input() = 0;
  // Blocks until the injector answers the recovery of `epoch` or `deadline`
  // passes (run it on the blocking pool).
  virtual input_authority::Recovery recover_bounded(std::uint64_t epoch,
                                                    std::chrono::steady_clock::time_point deadline) = 0;
};

// A host with no reference injector: nothing is held, so nothing to release
// and every recovery is moot (superseded).
class NoHeldInput final : public HeldInput {
 public:
  void release_held_input() override {}
  input_authority::Recovery recover_bounded(std::uint64_t, std::chrono::steady_clock::time_point) override {
    return input_authority::Recovery::superseded();
  }
};

inline constexpr std::chrono::seconds kRecoveryDeadline{2};
inline constexpr std::chrono::milliseconds kRecoveryRetry{100};

class HandoffExecutor {
 public:
  virtual ~HandoffExecutor() = default;
  // The pad steps of a hand-off: the pads of the connection that lost control
  // are neutralised, the new generation adopted. Both return at once.
  virtual void neutralize_pads(std::uint64_t previous_cid, std::uint64_t generation) = 0;
  virtual void adopt_generation(std::uint64_t generation) = 0;
  // After a retired controller: recovers its held input, each attempt
  // bounded by 2 s, again every 100 ms until it is recovered or superseded.
  virtual platform::runtime::Task<void> retire_held_input(std::uint64_t epoch) = 0;
  // Queues a release of held input (the reference injector's, when one runs).
  virtual void release_held_input() = 0;
  // Runs the plan's step, releases held input, then publishes. Never fails
  // towards the caller.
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
  explicit PadlessHandoff(std::shared_ptr<HeldInput> held = std::make_shared<NoHeldInput>()) : held_(std::move(held)) {}
  void neutralize_pads(std::uint64_t, std::uint64_t) override {}
  void adopt_generation(std::uint64_t) override {}
  platform::runtime::Task<void> retire_held_input(std::uint64_t epoch) override;
  void release_held_input() override { held_->release_held_input(); }
  platform::runtime::Task<void> execute(HandoffPlan plan, std::vector<RolePublication> publications,
                                        std::uint64_t generation) override;
  platform::runtime::Task<bool> execute_with_release(HandoffPlan plan, std::vector<RolePublication> publications,
                                                     std::uint64_t generation,
                                                     platform::runtime::Task<bool> release) override;
  void quarantine_pads(tavric_host_control::ids::AuthorityEpoch) override {}
  // Releases held input; the pads have nothing to quarantine.
  void quarantine_input_authority(tavric_host_control::ids::AuthorityEpoch) override { held_->release_held_input(); }

 private:
  std::shared_ptr<HeldInput> held_;
};

}  // namespace tavric_host::role_adapter
