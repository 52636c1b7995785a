// One chain's ladder as the table keeps it; shared by the table's files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/encode/chain_ladder/plan_terms.h"
#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/targets.h"
#include "host/policy/source_plan/source_plan.h"
#include "media-core/ladder/controller.h"

namespace tavric_host::chain_ladder {

namespace internal {
inline constexpr std::uint8_t kHevcUndecided = 2;
}  // namespace internal

struct ChainLadderTable::Ladder {
  explicit Ladder(media_core::ladder::LadderController c) : controller(std::move(c)) {}

  media_core::ladder::LadderController controller;
  // Commits the plan of the terms; its revision rises by one when it
  // differs from the plan before. True when it did.
  bool commit();

  // The ladder's working terms, and the plan last committed from them.
  LadderPlan terms{};
  source_plan::SourcePlan plan{};
  std::optional<FirstKeyBudget> first_key{};
  WtStartupBootstrap bootstrap{};
  std::vector<std::uint64_t> last_serving{};
  std::uint32_t eco_cap = 0;
  std::uint64_t eco_gen = 0;
  ladder_alloc::ClaimRef eco_claim{};
  bool eco_unconditional = false;
  ChainTargets decided{};
  std::uint64_t wake_revision = 0;
  std::weak_ptr<std::function<void()>> wake{};
  std::uint32_t top = 0;
  std::uint32_t chroma_top = 0;
  std::uint32_t codec_gen = 0;
  bool entitled = false;
  bool served = false;
  bool idled = false;
  std::uint8_t codec_policy = 0;
  std::uint8_t hevc_ok = internal::kHevcUndecided;
};

}  // namespace tavric_host::chain_ladder
