/*
 * Forwards ladder calls to the one service installed for the process. Each call takes its own
 * reference to the service and gives a neutral answer when there is none: zero, no plan, default
 * targets or false. The frame rate bands at the end are a pure calculation that needs no service.
 */
#include "host/chain_ladder/chain_ladder.h"

#include <mutex>

namespace tavric_host::chain_ladder {
namespace {

std::mutex ladders_mutex;
std::shared_ptr<Ladders> installed;

// Returns a copy, so the mutex is free again before the service is called, and the service
// outlives the call even if another is installed meanwhile.
std::shared_ptr<Ladders> current() {
  std::lock_guard lock(ladders_mutex);
  return installed;
}

}  // namespace

void install(std::shared_ptr<Ladders> ladders) {
  std::lock_guard lock(ladders_mutex);
  installed = std::move(ladders);
}

void ensure(std::uint32_t sid, std::uint32_t base_bps, std::uint32_t chroma_bps) {
  if (const auto ladders = current()) {
    ladders->ensure(sid, base_bps, chroma_bps);
  }
}

void bind_source(std::uint32_t sid, std::uint64_t generation) {
  if (const auto ladders = current()) {
    ladders->bind_source(sid, generation);
  }
}

std::uint32_t fps_cap(std::uint32_t sid) {
  const auto ladders = current();
  return ladders ? ladders->fps_cap(sid) : 0;
}

std::optional<SourcePlan> source_plan(std::uint32_t sid) {
  const auto ladders = current();
  return ladders ? ladders->source_plan(sid) : std::nullopt;
}

PlatformTargets targets(std::uint32_t sid) {
  const auto ladders = current();
  return ladders ? ladders->targets(sid) : PlatformTargets{};
}

bool set_eco_fps_cap(std::uint32_t sid, std::uint32_t fps) {
  const auto ladders = current();
  return ladders && ladders->set_eco_fps_cap(sid, fps);
}

bool apply_claimed_eco(std::uint32_t sid, std::uint32_t fps, const ladder_alloc::ClaimRef& claim) {
  const auto ladders = current();
  return ladders && ladders->apply_claimed_eco(sid, fps, claim);
}

// Upper bounds are inclusive: 750,000 gives 5 and 750,001 gives 8. A non-zero key-saver rate wins
// at any bit rate.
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
