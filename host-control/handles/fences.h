// Fences: the actor's latest committed decisions, published to the workers
// that act on them.
//
// The actor replaces a fence's contents wholesale after a commit; workers
// only read, so a reader sees the old decision or the new one, never a mix.
// A worker checks its fence right before it acts (accepts a session command,
// injects an input event, writes a unit into an egress lane) instead of
// asking the actor. Every fence is one mutex around a small record; a
// poisoned lock is a fatal assertion named after the lock, except in the
// `_recovered` operations the runtime's close path uses, which carry on and
// report the poisoning.
//
//   EgressApplyCheck check(fence);
//   if (!check.admits(sid, generation, lane_epoch)) return;  // drop the unit
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "platform/runtime/poison_mutex.h"

#include "host-control/ids/ids.h"

namespace tavric_host_control::handles {

// ---- session ingress ----------------------------------------------------------

// Pending (admitted, not yet activated) → Open → Revoked; Revoked is final.
enum class IngressState : std::uint8_t { Pending = 0, Open = 1, Revoked = 2 };

class SessionIngressFence {
 public:
  using Guard = platform::runtime::PoisonMutex<IngressState>::Guard;

  SessionIngressFence(ids::SessionId session, ids::SessionTaskLease task,
                      ids::AuthorizationIncarnation authorization_incarnation,
                      ids::AuthorizationRevision authorization_revision);

  ids::SessionId session() const noexcept { return session_; }
  ids::SessionTaskLease task() const noexcept { return task_; }
  ids::AuthorizationIncarnation authorization_incarnation() const noexcept { return incarnation_; }
  ids::AuthorizationRevision authorization_revision() const noexcept { return revision_; }

  // Revoked at once when the gates closed, without taking the lock.
  IngressState state();
  // The locked state for the runtime to change; forced to Revoked first
  // when the gates have closed.
  Guard lock();
  // Idempotent.
  void revoke();
  // The runtime's gate close: the fence reads Revoked from now on.
  void set_closed() noexcept { closed_.store(true, std::memory_order_seq_cst); }

 private:
  ids::SessionId session_;
  ids::SessionTaskLease task_;
  ids::AuthorizationIncarnation incarnation_;
  ids::AuthorizationRevision revision_;
  std::atomic<bool> closed_{false};
  platform::runtime::PoisonMutex<IngressState> state_{IngressState::Pending};
};

class SessionApplyCheck {
 public:
  explicit SessionApplyCheck(std::shared_ptr<SessionIngressFence> fence) : fence_(std::move(fence)) {}
  bool is_open() const { return fence_->state() == IngressState::Open; }

 private:
  std::shared_ptr<SessionIngressFence> fence_;
};

// ---- input admission ------------------------------------------------------------

struct InputFenceState {
  ids::InputRouteRevision revision;
  ids::AuthorityEpoch authority_epoch;
  std::optional<ids::SessionId> controller;  // whose input is applied
  std::map<ids::StreamId, ids::Generation> aimable;
  friend bool operator==(const InputFenceState&, const InputFenceState&) = default;
};

class InputAdmissionFence {
 public:
  InputAdmissionFence() = default;
  explicit InputAdmissionFence(InputFenceState initial) : state_(std::move(initial)) {}

  void advance(InputFenceState next);
  InputFenceState observe();
  // Tolerate a poisoned lock; return whether it was.
  bool advance_recovered(InputFenceState next);
  std::pair<InputFenceState, bool> observe_recovered();

 private:
  friend class InputApplyGuard;
  friend class InputRouteApplyCheck;
  platform::runtime::PoisonMutex<InputFenceState>::Guard lock();

  platform::runtime::PoisonMutex<InputFenceState> state_;
};

// What the input owner checks before it installs or applies a route table.
class InputRouteApplyCheck {
 public:
  explicit InputRouteApplyCheck(std::shared_ptr<InputAdmissionFence> fence) : fence_(std::move(fence)) {}
  // Revision, epoch, controller and the whole aimable map all equal.
  bool matches(const InputFenceState& installed) const;

 private:
  std::shared_ptr<InputAdmissionFence> fence_;
};

struct InputStamp {
  ids::SessionId session;
  ids::InputRouteRevision revision;
  ids::AuthorityEpoch authority_epoch;
  ids::StreamId sid;
  ids::Generation generation;
};

// Why an input event is not admitted, in the order the checks run.
enum class InputAdmission : std::uint8_t {
  NotController = 0,
  SessionNotOpen = 1,
  StaleRoute = 2,
  NotAimable = 3,
  Admitted = 255,
};

// The input fence joined with one session's ingress fence.
class InputApplyGuard {
 public:
  InputApplyGuard(std::shared_ptr<InputAdmissionFence> input, std::shared_ptr<SessionIngressFence> session)
      : input_(std::move(input)), session_(std::move(session)) {}

  bool is_controller() const;
  // Reads the input fence first, then (after releasing it) the session fence.
  InputAdmission admits(const InputStamp& stamp) const;
  // Whose guard this is, and which input fence it reads: an input owner
  // stamps a batch with both.
  ids::SessionId session() const noexcept { return session_->session(); }
  const InputAdmissionFence* input_fence() const noexcept { return input_.get(); }

  // One guard when both name the same two fences; otherwise both back.
  static std::variant<InputApplyGuard, std::pair<InputApplyGuard, InputApplyGuard>> joined(InputApplyGuard a,
                                                                                           InputApplyGuard b);

 private:
  std::shared_ptr<InputAdmissionFence> input_;
  std::shared_ptr<SessionIngressFence> session_;
};

// ---- egress admission ---------------------------------------------------------------

struct LaneEntry {
  ids::Generation generation;
  ids::EgressLaneEpoch lane_epoch;
  friend bool operator==(const LaneEntry&, const LaneEntry&) = default;
};
using LaneMap = std::map<ids::StreamId, LaneEntry>;
using WithheldSet = std::set<ids::StreamId>;

class EgressAdmissionFence {
 public:
  static std::shared_ptr<EgressAdmissionFence> empty() { return std::make_shared<EgressAdmissionFence>(); }

  void advance(LaneMap lanes, WithheldSet withheld);
  bool advance_recovered(LaneMap lanes, WithheldSet withheld);
  std::pair<LaneMap, WithheldSet> observe();

 private:
  friend class EgressApplyCheck;
  struct State {
    LaneMap lanes;
    WithheldSet withheld;
  };
  platform::runtime::PoisonMutex<State>::Guard lock();

  platform::runtime::PoisonMutex<State> state_;
};

class EgressApplyCheck {
 public:
  explicit EgressApplyCheck(std::shared_ptr<EgressAdmissionFence> fence) : fence_(std::move(fence)) {}
  // The lane is committed with exactly this binding and not withheld.
  bool admits(ids::StreamId sid, ids::Generation generation, ids::EgressLaneEpoch lane_epoch) const;
  // The lane is committed with exactly this binding, withheld or not.
  bool retains(ids::StreamId sid, ids::Generation generation, ids::EgressLaneEpoch lane_epoch) const;

 private:
  std::shared_ptr<EgressAdmissionFence> fence_;
};

}  // namespace tavric_host_control::handles
