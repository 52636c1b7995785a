// What the capture path asks of the chains' bitrate ladders: arm one per
// chain, bind it to the source being built, and read its caps, source plan
// and platform targets. The link tick installs the real service; without one
// nothing is capped or planned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/chain_ladder/targets.h"
#include "host/ladder_alloc/registry.h"

namespace tavric_host::chain_ladder {

// A chain's source plan: the source generation it is bound to, the targets
// published for it, the sessions serving it with their network headroom, and
// the budget the source may spend. Every change raises the revision.
struct SourcePlan {
  // Set while a finite native recovery grant is live.
  bool native_revalidation = false;
  std::optional<std::uint64_t> bound_source{};
  std::uint64_t revision = 0;
  ChainTargets targets{};
  ladder_alloc::ServiceIdentities services{};
  ladder_alloc::Headroom headroom{};
  std::uint32_t budget_bps = 0;
  std::uint8_t budget_mode = 0;  // 0 none, 1 headroom-bound, 2 targets-bound
  std::uint64_t content_count = 0;
  std::uint64_t admitted_count = 0;
  bool content_pending = false;

  // Field by field; the service lists by content.
  bool operator==(const SourcePlan& o) const;
};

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
  virtual void bind_source(std::uint32_t sid, std::uint64_t generation) = 0;
  // 0 when uncapped.
  virtual std::uint32_t fps_cap(std::uint32_t sid) = 0;
  virtual std::optional<SourcePlan> source_plan(std::uint32_t sid) = 0;
  virtual PlatformTargets targets(std::uint32_t sid) = 0;
};

void install(std::shared_ptr<Ladders> ladders);

void ensure(std::uint32_t sid, std::uint32_t base_bps, std::uint32_t chroma_bps);
void bind_source(std::uint32_t sid, std::uint64_t generation);
std::uint32_t fps_cap(std::uint32_t sid);
std::optional<SourcePlan> source_plan(std::uint32_t sid);
PlatformTargets targets(std::uint32_t sid);

// The AV1 tier's frame rate for published targets without a measurement pin:
// the key-saver rate when set, else by bit-rate band (≤ 400 kbit/s 3 fps,
// ≤ 750 kbit/s 5, ≤ 1.5 Mbit/s 8, above 60).
std::uint32_t av1_tier_fps(std::uint32_t target_bps, std::uint32_t key_saver_fps) noexcept;

}  // namespace tavric_host::chain_ladder
