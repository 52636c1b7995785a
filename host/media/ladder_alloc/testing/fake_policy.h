// Scriptable quality-policy doubles: fences whose currency a test flips, and
// claims with a focus, lanes and admissions set by hand.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "host/media/ladder_alloc/quality_policy.h"

namespace tavric_host::ladder_alloc::testing {

// A video or audio fence, current until the test says otherwise.
template <class Fence>
class ScriptedFence final : public Fence {
 public:
  explicit ScriptedFence(std::uint64_t root = 1) : root_(root) {}
  bool current() const override { return current_.load(); }
  std::uint64_t policy_root() const override { return root_; }
  void set_current(bool v) { current_.store(v); }

 private:
  std::uint64_t root_{};
  std::atomic<bool> current_{true};
};

using FakeFence = ScriptedFence<AllocationFence>;
using FakeAudioFence = ScriptedFence<AudioAllocationFence>;

class FakeClaim final : public AllocationClaim {
 public:
  bool current() const override { return current_flag; }
  bool admits(std::uint32_t sid) const override {
    return current_flag && lanes.contains(sid) && !refused.contains(sid);
  }
  bool owns_cap(std::uint32_t sid) const override { return owns_cap_flag && admits(sid); }
  std::optional<std::uint32_t> focus() const override { return focus_sid; }
  std::optional<PolicyLane> lane(std::uint32_t sid) const override {
    const auto it = lanes.find(sid);
    if (it == lanes.end()) return std::nullopt;
    return PolicyLane{it->second};
  }
  FenceRef fence() const override { return fence_ref; }
  AudioFenceRef audio_fence() const override { return audio_fence_ref; }

  bool current_flag = true;
  bool owns_cap_flag = true;
  std::optional<std::uint32_t> focus_sid{};
  std::map<std::uint32_t, std::uint32_t> lanes{};  // sid -> epoch
  std::set<std::uint32_t> refused{};               // lanes the egress does not admit
  FenceRef fence_ref = std::make_shared<FakeFence>();
  AudioFenceRef audio_fence_ref = std::make_shared<FakeAudioFence>();
};

class FakePolicyState final : public PolicyState {
 public:
  ClaimRef claim() const override { return claim_ref; }
  ClaimRef claim_ref{};
};

}  // namespace tavric_host::ladder_alloc::testing
