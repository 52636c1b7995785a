// The host's side of the actor's quality-policy port: per session root, the
// quality decision the actor made and the claims every bitrate allocator
// takes before acting on it.
//
// Stale decisions are made harmless, not reported: a decision is installed
// only while the actor's published quality snapshot still carries it and the
// session's ingress fence is open; a claim answers from live state every time
// it is asked, and a false answer means "do not act".
//
//   auto [owner, handle] = OwnedQuality::make(base_bps, chroma_bps);
//   auto registration = handle.reserve(root, lease);        // session-root port
//   auto state = handle.attach(root, ingress, rx..., slot, wake);  // root, transport up
//   if (auto claim = (*state)->claim(); claim && claim->admits(sid)) publish(...);
//
// Locks: the book before a state's generation lock; the generation lock
// before its installed or lanes lock; installed and lanes never together.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host-control/handles/fences.h"
#include "host-control/ids/ids.h"
#include "host-control/outcome/decision.h"
#include "host-control/ports/dispatch/ports.h"
#include "host/media/ladder_alloc/quality_policy.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/watch.h"

namespace tavric_host::ladder_alloc {
class SessionAllocator;
class AllocRegistry;
}  // namespace tavric_host::ladder_alloc

namespace tavric_host::actor_quality {

namespace ids = tavric_host_control::ids;
namespace handles = tavric_host_control::handles;
namespace dispatch = tavric_host_control::ports::dispatch;
namespace publication = tavric_host_control::outcome::publication;
namespace watch = platform::runtime::watch;

using EligibilityRx = watch::Receiver<std::optional<publication::FeedbackEligibility>>;
using PolicyRx = watch::Receiver<std::optional<publication::QualityPolicy>>;
using SubscriptionsRx = watch::Receiver<std::optional<publication::Subscription>>;
using RoleRx = watch::Receiver<std::optional<publication::RoleSnapshot>>;

// The four actor projections a session's claims watch.
struct Projections {
  EligibilityRx eligibility;
  PolicyRx policy;
  SubscriptionsRx subscriptions;
  RoleRx role;
};

// The session allocator's set-once policy slot and its registry key.
class AllocatorSlot {
 public:
  virtual ~AllocatorSlot() = default;
  // The allocator's registry key, or the slot's error text.
  virtual std::expected<std::uint64_t, std::string> bind(std::shared_ptr<const ladder_alloc::PolicyState> policy) = 0;
  // Removes the allocator's key from the allocation registry.
  virtual void forget(std::uint64_t key) = 0;
};

// The slot of one SessionAllocator; the allocator and the registry must
// outlive the slot.
class SessionAllocatorSlot final : public AllocatorSlot {
 public:
  SessionAllocatorSlot(ladder_alloc::SessionAllocator& allocator, ladder_alloc::AllocRegistry& registry)
      : allocator_(allocator), registry_(registry) {}
  std::expected<std::uint64_t, std::string> bind(std::shared_ptr<const ladder_alloc::PolicyState> policy) override;
  void forget(std::uint64_t key) override;

 private:
  ladder_alloc::SessionAllocator& allocator_;
  ladder_alloc::AllocRegistry& registry_;
};

// One applied decision. The actor's policy value is its focus stream.
struct Installed {
  std::optional<ids::StreamId> focus;
  ids::QualityRevision revision;
  ids::AuthorityEpoch controller_gen;
  std::shared_ptr<handles::SessionIngressFence> fence;
};

// One live lane of the session, as the egress coordinator installs it.
struct PolicyLane {
  std::shared_ptr<handles::EgressAdmissionFence> admission;
  ids::Generation generation;
  std::uint32_t forwarder_epoch = 0;
  ids::EgressLaneEpoch epoch;
};
using LaneTable = std::map<ids::StreamId, PolicyLane>;

// The shared open flag and the generation token; written with seq_cst,
// read with acquire, so fences see a seal or a rotation without a lock.
using Flag = std::shared_ptr<std::atomic<bool>>;

class PolicyState;

class AllocationFence final : public ladder_alloc::AllocationFence {
 public:
  AllocationFence(Flag generation, Flag open, const Projections& now, ids::SessionId root);
  // The token is still true, the owner is open, and no projection moved or closed.
  bool current() const override;
  std::uint64_t policy_root() const override { return root_.value(); }
  // Both hold the same token and both are current.
  bool same_current_generation(const AllocationFence& other) const;

 private:
  Flag generation_;
  Flag open_;
  Projections seen_;
  ids::SessionId root_;
};

class AudioAllocationFence final : public ladder_alloc::AudioAllocationFence {
 public:
  AudioAllocationFence(std::weak_ptr<const PolicyState> state, Flag open, const EligibilityRx& eligibility,
                       const RoleRx& role, ids::SessionId root);
  bool current() const override;
  std::uint64_t policy_root() const override { return root_.value(); }
  bool same_current_root(const AudioAllocationFence& other) const;

 private:
  std::weak_ptr<const PolicyState> state_;
  Flag open_;
  EligibilityRx eligibility_;
  RoleRx role_;
  ids::SessionId root_;
};

class AllocationClaim final : public ladder_alloc::AllocationClaim {
 public:
  AllocationClaim(std::shared_ptr<const PolicyState> state, std::shared_ptr<const Installed> installed,
                  std::shared_ptr<const AllocationFence> fence, LaneTable lanes)
      : state_(std::move(state)),
        installed_(std::move(installed)),
        fence_(std::move(fence)),
        lanes_(std::move(lanes)) {}

  bool current() const override;
  // Current, and the role names this root as controller for the decision's generation.
  bool controller() const;
  // Current, the lane is admitted by the egress check, and the session subscribes the stream.
  bool admits(std::uint32_t sid) const override;
  bool admits_lane(std::uint32_t sid, std::uint32_t forwarder_epoch) const;
  bool owns_cap(std::uint32_t sid) const override;
  std::optional<std::uint32_t> focus() const override;
  std::optional<ladder_alloc::PolicyLane> lane(std::uint32_t sid) const override;
  std::shared_ptr<const ladder_alloc::AllocationFence> fence() const override { return fence_; }
  std::shared_ptr<const ladder_alloc::AudioAllocationFence> audio_fence() const override;

  const std::shared_ptr<const AllocationFence>& allocation_fence() const noexcept { return fence_; }

 private:
  bool lane_admitted(std::uint32_t sid) const;
  bool subscribed(std::uint32_t sid) const;

  std::shared_ptr<const PolicyState> state_;
  std::shared_ptr<const Installed> installed_;
  std::shared_ptr<const AllocationFence> fence_;
  LaneTable lanes_;
};

// One attached session's quality policy.
class PolicyState final : public ladder_alloc::PolicyState, public std::enable_shared_from_this<PolicyState> {
 public:
  PolicyState(Flag open, std::shared_ptr<handles::SessionIngressFence> consumer, Projections projections,
              std::shared_ptr<platform::runtime::Notify> wake, ids::SessionId root, ids::SessionTaskLease lease);

  // None without an installed decision or when the claim is not current at once.
  ladder_alloc::ClaimRef claim() const override;
  std::shared_ptr<const AllocationClaim> claim_state() const;
  void install_lanes(LaneTable lanes);
  // The lane table the egress coordinator installed last.
  LaneTable lanes() const;

  ids::SessionId root() const noexcept { return root_; }
  ids::SessionTaskLease lease() const noexcept { return lease_; }
  bool live() const noexcept { return live_.load(std::memory_order_acquire); }

 private:
  friend class AllocationClaim;
  friend class AudioAllocationFence;
  friend class QualityHandle;
  friend class PolicyRegistration;

  // Installs the decision when the request still matches the published one.
  bool apply(const dispatch::QualityReconcileRequest& request, const dispatch::StopObservation& stop);
  void retire();
  // Rotates the generation token around `change` (the generation lock held).
  template <typename F>
  void rotate(F&& change);
  bool open() const noexcept { return open_->load(std::memory_order_acquire); }

  Flag open_;
  std::shared_ptr<handles::SessionIngressFence> consumer_;
  Projections projections_;
  std::shared_ptr<platform::runtime::Notify> wake_;
  ids::SessionId root_;
  ids::SessionTaskLease lease_;
  mutable std::mutex installed_mutex_;
  std::shared_ptr<const Installed> installed_{};
  mutable std::mutex lanes_mutex_;
  LaneTable lanes_{};
  mutable std::mutex generation_mutex_;
  Flag generation_;
  std::atomic<bool> live_{true};
};

namespace internal {
struct Book;
}

// Held by the root task; dropping it unregisters the root.
class PolicyRegistration {
 public:
  PolicyRegistration(std::shared_ptr<internal::Book> book, ids::SessionId root, ids::SessionTaskLease lease)
      : book_(std::move(book)), root_(root), lease_(lease) {}
  PolicyRegistration(PolicyRegistration&&) noexcept = default;
  PolicyRegistration& operator=(PolicyRegistration&&) noexcept;
  PolicyRegistration(const PolicyRegistration&) = delete;
  PolicyRegistration& operator=(const PolicyRegistration&) = delete;
  ~PolicyRegistration();

  ids::SessionId root() const noexcept { return root_; }
  ids::SessionTaskLease lease() const noexcept { return lease_; }

 private:
  void release();

  std::shared_ptr<internal::Book> book_;
  ids::SessionId root_;
  ids::SessionTaskLease lease_;
};

struct Budget {
  std::uint32_t base_bps = 0;
  std::uint32_t chroma_bps = 0;
  friend bool operator==(const Budget&, const Budget&) = default;
};

// Settings rates in Mbps to bits per second, saturating at 2^32 - 1.
std::uint32_t mbps_to_bps(std::uint64_t mbps) noexcept;

// Cloneable; installed as the actor's quality port. Does not seal.
class QualityHandle final : public dispatch::QualityPolicyPort {
 public:
  explicit QualityHandle(std::shared_ptr<internal::Book> book) : book_(std::move(book)) {}

  // Fatal when the owner is sealed or the root already has an entry.
  PolicyRegistration reserve(ids::SessionId root, ids::SessionTaskLease lease) const;
  std::expected<std::shared_ptr<PolicyState>, std::string> attach(
      ids::SessionId root, std::shared_ptr<handles::SessionIngressFence> consumer, Projections projections,
      std::shared_ptr<AllocatorSlot> slot, std::shared_ptr<platform::runtime::Notify> wake) const;
  Budget budget() const;

  // Never waits for the session: applies now, queues until attach, or drops the reply.
  dispatch::TaskHandle<dispatch::QualityReconcileOutcome> reconcile(dispatch::QualityReconcileRequest request) override;

 private:
  std::shared_ptr<internal::Book> book_;
};

// The host's one owner; dropping it seals.
class OwnedQuality {
 public:
  static std::pair<OwnedQuality, QualityHandle> make(std::uint32_t base_bps, std::uint32_t chroma_bps);
  OwnedQuality(OwnedQuality&&) noexcept = default;
  OwnedQuality& operator=(OwnedQuality&&) noexcept;
  OwnedQuality(const OwnedQuality&) = delete;
  OwnedQuality& operator=(const OwnedQuality&) = delete;
  ~OwnedQuality();

  // Every claim and fence of every session stops being current; queued replies are dropped.
  void seal();
  // No root entry is left.
  bool drained() const;

 private:
  explicit OwnedQuality(std::shared_ptr<internal::Book> book) : book_(std::move(book)) {}
  std::shared_ptr<internal::Book> book_;
};

}  // namespace tavric_host::actor_quality
