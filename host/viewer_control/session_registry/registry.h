// The registry's book: the registered sessions, the controller and the
// controller generation, and the pure steps that change them. Every method
// runs with the registry lock held by its owner (`SessionRegistry`) and
// answers what it changed: the hand-offs to run and the roles to publish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/viewer_control/role_adapter/handoff.h"

namespace tavric_host::session_registry {

using role_adapter::Role;
using role_adapter::RolePublisher;
using role_adapter::RoleReceiver;
using role_adapter::RoleState;

inline constexpr std::size_t kCapacity = 64;

struct Handoff {
  std::uint64_t previous_cid = 0;  // 0: no previous controller, or its entry is gone
  std::uint64_t generation = 0;
  friend bool operator==(const Handoff&, const Handoff&) = default;
};

struct RoleChange {
  std::uint64_t id = 0;
  Role role = Role::rider;
  friend bool operator==(const RoleChange&, const RoleChange&) = default;
};

struct Changes {
  std::vector<Handoff> handoffs;
  std::vector<RoleChange> roles;
  void append(Changes more);
};

struct Entry {
  std::uint64_t cid = 0;
  std::shared_ptr<RolePublisher> role_tx;
  bool retired = false;
  bool visible = true;
  // Its control liveness lease ran out and it is held in its grace: it
  // neither holds nor takes control until the lease is renewed.
  bool lapsed = false;
};

struct Registered {
  RoleReceiver rx;
  std::uint64_t id = 0;
  Changes changes;
};

// Session ids keyed with a seed drawn once per registry.
struct SeededHash {
  std::uint64_t seed = 0;
  std::size_t operator()(std::uint64_t id) const noexcept;
};

class Registry {
 public:
  Registry();

  // None when the registry is full (logged).
  std::optional<Registered> reg_register(std::uint64_t cid);
  Changes deregister(std::uint64_t id);
  Changes claim(std::uint64_t id, std::uint64_t at_us);
  Changes set_visible(std::uint64_t id, bool visible);
  // A lapsed controller hands control on as a hidden one does; a renewed
  // session comes back as a rider (promoted only when it is the one
  // candidate left).
  Changes set_lapsed(std::uint64_t id, bool lapsed);
  Changes set_controller(std::uint64_t next);
  Changes promote_if_single();
  // Each listed role at the generation now, for entries still present whose
  // channel has a receiver.
  void publish(const std::vector<RoleChange>& roles) const;
  // The listed sessions' present roles, at the generation now (a late
  // publication after a retirement: never older than what a later change
  // showed).
  void republish(const std::vector<RoleChange>& roles) const;

  Entry* find(std::uint64_t id);
  std::uint64_t controller() const noexcept { return controller_; }
  std::uint64_t gen() const noexcept { return gen_; }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<std::uint64_t, Entry, SeededHash> entries_;
  std::uint64_t controller_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t gen_ = 0;
};

}  // namespace tavric_host::session_registry
