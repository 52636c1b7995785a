/*
 * Hands calls on the `ChainLadders` handle to the ladders it shares, or answers with a neutral
 * value when it holds none, so callers need no null check. A free function beside them turns a
 * target bit rate into an AV1 frame rate.
 */
#include "host/encode/chain_ladder/chain_ladder.h"

namespace tavric_host::chain_ladder {

void ChainLadders::ensure(std::uint32_t sid, std::uint32_t base_bps, std::uint32_t chroma_bps) const {
  if (ladders_) ladders_->ensure(sid, base_bps, chroma_bps);
}

void ChainLadders::bind_source(std::uint32_t sid, std::uint64_t generation) const {
  if (ladders_) ladders_->bind_source(sid, generation);
}

std::uint32_t ChainLadders::fps_cap(std::uint32_t sid) const { return ladders_ ? ladders_->fps_cap(sid) : 0; }

std::optional<SourcePlan> ChainLadders::source_plan(std::uint32_t sid) const {
  return ladders_ ? ladders_->source_plan(sid) : std::nullopt;
}

PlatformTargets ChainLadders::targets(std::uint32_t sid) const {
  return ladders_ ? ladders_->targets(sid) : PlatformTargets{};
}

// False covers both an empty handle and ladders that refused the cap; the caller cannot tell them
// apart.
bool ChainLadders::set_eco_fps_cap(std::uint32_t sid, std::uint32_t fps) const {
  return ladders_ && ladders_->set_eco_fps_cap(sid, fps);
}

bool ChainLadders::apply_claimed_eco(std::uint32_t sid, std::uint32_t fps, const ladder_alloc::ClaimRef& claim) const {
  return ladders_ && ladders_->apply_claimed_eco(sid, fps, claim);
}

// The bounds are inclusive and tested in ascending order: 400'000 gives 3 and 400'001 gives 5.
std::uint32_t av1_tier_fps(std::uint32_t target_bps, std::uint32_t key_saver_fps) noexcept {
  if (key_saver_fps != 0) {
    return key_saver_fps;
  }
  if (target_bps <= 400'000) {
    return 3;
  }
  if (target_bps <= 750'000) {
    return 5;
  }
  if (target_bps <= 1'500'000) {
    return 8;
  }
  return 60;
}

}  // namespace tavric_host::chain_ladder
