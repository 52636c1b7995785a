// What the capture path asks of the chains' bitrate ladders: arm one per
// chain, bind it to the source being built, and read its caps, source plan
// and platform targets. Their owner hands the service down as `ChainLadders`
// to the capture chains and the feedback hub; an empty one caps and plans
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/encode/chain_ladder/plan_terms.h"
#include "host/encode/chain_ladder/targets.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/policy/producer_capability/producer_capability.h"
#include "host/policy/source_plan/source_plan.h"

namespace tavric_host::chain_ladder {

// The committed source plan of a chain, as its readers get it.
using SourcePlan = source_plan::SourcePlan;

struct PlatformTargets {
  std::uint32_t bps = 0;
  // The top rung is in force.
  bool top_rung = false;
};

class Ladders {
 public:
  virtual ~Ladders() = default;
  // Creates the chain's ladder when none exists; an existing one stays.
  virtual void ensure(std::uint32_t sid, std::uint32_t base_bps, std::uint32_t chroma_bps) = 0;
  // What the stream's producer declared it can do (ladders without ports ignore it).
  virtual void declare_producer(std::uint32_t /*sid*/,
                                std::optional<producer_capability::ProducerCapability> /*capability*/) {}
  virtual void bind_source(std::uint32_t sid, std::uint64_t generation) = 0;
  // The allocation registry the ladders read their ceilings in, which the
  // sessions they serve publish into; none: the ladders read none.
  virtual std::shared_ptr<ladder_alloc::AllocRegistry> allocations() const { return nullptr; }
  // 0 when uncapped.
  virtual std::uint32_t fps_cap(std::uint32_t sid) = 0;
  virtual std::optional<SourcePlan> source_plan(std::uint32_t sid) = 0;
  virtual PlatformTargets targets(std::uint32_t sid) = 0;
  // The stream's start-up geometry hold: its desktop stays at the logical
  // band until feedback has flowed for a ladder tick. Ladders without a
  // start-up hold none.
  virtual bool startup_geometry_hold(std::uint32_t /*sid*/) const { return false; }
  // The viewer's eco frame-rate cap for the chain, owned by the current
  // controller generation; false when the ladders do not keep eco caps.
  virtual bool set_eco_fps_cap(std::uint32_t /*sid*/, std::uint32_t /*fps*/) { return false; }
  // The same owned by an actor's quality claim; false when the claim does
  // not admit the chain or the chain has no ladder yet.
  virtual bool apply_claimed_eco(std::uint32_t /*sid*/, std::uint32_t /*fps*/,
                                 const ladder_alloc::ClaimRef& /*claim*/) {
    return false;
  }

  // ---- what native source admission asks of a plan (neutral defaults:
  // no grant is installed or retired, nothing is noted, a wake is called at
  // once) ----
  // The plan's revision alone (none without a plan); a ladder answers it
  // without cloning the plan.
  virtual std::optional<std::uint64_t> source_plan_revision(std::uint32_t sid) {
    const auto plan = source_plan(sid);
    return plan ? std::optional(plan->revision) : std::nullopt;
  }
  // Calls `wake` (held weakly) once the plan has moved past `revision`.
  virtual void wake_on_source_plan_change(std::uint32_t /*sid*/, std::uint64_t /*revision*/,
                                          const std::shared_ptr<std::function<void()>>& wake) {
    if (wake && *wake) (*wake)();
  }
  virtual bool note_source_content(std::uint32_t /*sid*/, std::uint64_t /*generation*/, Instant /*now*/,
                                   bool /*native_owner*/) {
    return false;
  }
  virtual void note_source_admitted(std::uint32_t /*sid*/, std::uint64_t /*generation*/) {}
  // NOLINTBEGIN(performance-unnecessary-value-param): the ladder table's override keeps what it is handed
  virtual bool authorize_native_revalidation(std::uint32_t /*sid*/, std::uint64_t /*generation*/,
                                             std::uint64_t /*expected_revision*/, Token /*token*/,
                                             ReceiptRef /*receipt*/, std::vector<RecoveryLimit> /*limits*/,
                                             const RevalidationRequest& /*request*/, Instant /*now*/) {
    return false;
  }
  // NOLINTEND(performance-unnecessary-value-param)
  virtual void retire_native_grant_of_spent_claim(std::uint32_t /*sid*/, std::uint64_t /*generation*/) {}
  virtual bool retire_unused_expired_native_grant(std::uint32_t /*sid*/, std::uint64_t /*generation*/,
                                                  Instant /*now*/) {
    return false;
  }
};

// The ladders as their readers hold them: while empty nothing is capped,
// planned or targeted, and eco caps are refused.
class ChainLadders {
 public:
  ChainLadders() = default;
  // Over the ladders and the registry they read.
  explicit ChainLadders(std::shared_ptr<Ladders> ladders)
      : ladders_(std::move(ladders)), allocations_(ladders_ ? ladders_->allocations() : nullptr) {}
  // Over the ladders (none: nothing is capped or targeted) with the registry
  // the sessions handed these ladders publish into.
  ChainLadders(std::shared_ptr<Ladders> ladders, std::shared_ptr<ladder_alloc::AllocRegistry> allocations)
      : ladders_(std::move(ladders)), allocations_(std::move(allocations)) {}

  void ensure(std::uint32_t sid, std::uint32_t base_bps, std::uint32_t chroma_bps) const;
  void declare_producer(std::uint32_t sid, std::optional<producer_capability::ProducerCapability> capability) const {
    if (ladders_) ladders_->declare_producer(sid, capability);
  }
  void bind_source(std::uint32_t sid, std::uint64_t generation) const;
  std::uint32_t fps_cap(std::uint32_t sid) const;
  std::optional<SourcePlan> source_plan(std::uint32_t sid) const;
  PlatformTargets targets(std::uint32_t sid) const;
  // False while empty.
  bool startup_geometry_hold(std::uint32_t sid) const { return ladders_ && ladders_->startup_geometry_hold(sid); }
  bool set_eco_fps_cap(std::uint32_t sid, std::uint32_t fps) const;
  bool apply_claimed_eco(std::uint32_t sid, std::uint32_t fps, const ladder_alloc::ClaimRef& claim) const;
  // The ladders themselves, for native source admission's plan operations
  // (`Ladders`' own); none while empty.
  std::shared_ptr<Ladders> ladders() const noexcept { return ladders_; }
  // The allocation registry a session served by these ladders publishes
  // into; none: the session allocates into a registry of its own.
  const std::shared_ptr<ladder_alloc::AllocRegistry>& allocations() const noexcept { return allocations_; }

 private:
  std::shared_ptr<Ladders> ladders_;
  std::shared_ptr<ladder_alloc::AllocRegistry> allocations_;
};

// The AV1 tier's frame rate for published targets without a measurement pin:
// the key-saver rate when set, else by bit-rate band (≤ 400 kbit/s 3 fps,
// ≤ 750 kbit/s 5, ≤ 1.5 Mbit/s 8, above 60).
std::uint32_t av1_tier_fps(std::uint32_t target_bps, std::uint32_t key_saver_fps) noexcept;

}  // namespace tavric_host::chain_ladder
