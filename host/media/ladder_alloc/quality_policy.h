// What the allocation side needs of a session root's quality policy: the
// claim under which a session publishes, and the fences whose generations say
// whether an allowance made under that claim still holds. The actor's
// quality adapter implements these; tests use testing/fake_policy.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tavric_host::ladder_alloc {

// The generations a video allocation was made under.
class AllocationFence {
 public:
  virtual ~AllocationFence() = default;
  // The recorded generations are all unchanged.
  virtual bool current() const = 0;
  // The policy root the fence was taken from.
  virtual std::uint64_t policy_root() const = 0;
};

// Both fences name the same policy root and both are current.
bool same_current_generation(const AllocationFence& a, const AllocationFence& b);

// The same for the audio allocation.
class AudioAllocationFence {
 public:
  virtual ~AudioAllocationFence() = default;
  virtual bool current() const = 0;
  virtual std::uint64_t policy_root() const = 0;
};

bool same_current_root(const AudioAllocationFence& a, const AudioAllocationFence& b);

// One stream's lane in a claim.
struct PolicyLane {
  std::uint32_t epoch = 0;
  bool operator==(const PolicyLane&) const = default;
};

// The quality decision a session publishes under. Copies share it.
class AllocationClaim {
 public:
  virtual ~AllocationClaim() = default;
  // The policy root is still published and bound to this session, and its
  // ingress is open.
  virtual bool current() const = 0;
  // Current, the stream has a lane, and the egress admits it.
  virtual bool admits(std::uint32_t sid) const = 0;
  // The claim still owns the chain bitrate cap of the stream.
  virtual bool owns_cap(std::uint32_t sid) const = 0;
  virtual std::optional<std::uint32_t> focus() const = 0;
  virtual std::optional<PolicyLane> lane(std::uint32_t sid) const = 0;
  virtual std::shared_ptr<const AllocationFence> fence() const = 0;
  // None when the claim can carry no audio; nothing is stored then.
  virtual std::shared_ptr<const AudioAllocationFence> audio_fence() const = 0;
};

using ClaimRef = std::shared_ptr<const AllocationClaim>;
using FenceRef = std::shared_ptr<const AllocationFence>;
using AudioFenceRef = std::shared_ptr<const AudioAllocationFence>;

// The quality policy of one session root.
class PolicyState {
 public:
  virtual ~PolicyState() = default;
  // None while the root holds no quality decision.
  virtual ClaimRef claim() const = 0;
};

// Both absent, or both present naming the same current generation.
bool same_fence(const FenceRef& a, const FenceRef& b);

}  // namespace tavric_host::ladder_alloc
