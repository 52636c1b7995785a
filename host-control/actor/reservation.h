// The effect registrations reserved for one reducer call.
//
// The runtime reserves as many registrations as the classification counted
// before the item is materialised; the domain commit takes them one by one
// as it issues effects; whatever it did not use is reclaimed right after.
// Reserving only plans until it knows every pool can supply, so a shortage
// changes nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <variant>
#include <vector>

#include "host-control/ids/ids.h"
#include "host-control/values/model/resources/resources.h"

namespace tavric_host_control::actor {

using model::resources::EffectBudget;
using model::resources::EffectClass;
using model::resources::EffectRegistration;

namespace shortage {
// Not fatal: the item waits for a later turn.
struct Optional {
  friend bool operator==(const Optional&, const Optional&) = default;
};
// The lifecycle reserve is exhausted: the actor halts.
struct Lifecycle {
  friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
};
// Slots were available but cells were not: custody is broken.
struct ResultCellsInconsistent {
  std::size_t optional_fresh = 0;
  std::size_t lifecycle_fresh = 0;
  std::size_t cells_free = 0;
  friend bool operator==(const ResultCellsInconsistent&, const ResultCellsInconsistent&) = default;
};
}  // namespace shortage
using ReserveShortage = std::variant<shortage::Optional, shortage::Lifecycle, shortage::ResultCellsInconsistent>;

namespace reclaim_defect {
struct MissingOwner {
  friend bool operator==(const MissingOwner&, const MissingOwner&) = default;
};
struct DuplicateSlot {
  EffectClass effect_class;
  std::size_t slot;
  friend bool operator==(const DuplicateSlot&, const DuplicateSlot&) = default;
};
struct DuplicateCell {
  std::size_t cell;
  friend bool operator==(const DuplicateCell&, const DuplicateCell&) = default;
};
struct SlotNotHeld {
  EffectClass effect_class;
  std::size_t slot;
  friend bool operator==(const SlotNotHeld&, const SlotNotHeld&) = default;
};
struct CellNotHeld {
  std::size_t cell;
  friend bool operator==(const CellNotHeld&, const CellNotHeld&) = default;
};
}  // namespace reclaim_defect
using ReclaimDefect =
    std::variant<reclaim_defect::MissingOwner, reclaim_defect::DuplicateSlot, reclaim_defect::DuplicateCell,
                 reclaim_defect::SlotNotHeld, reclaim_defect::CellNotHeld>;

class ReservedRegistrations {
 public:
  // An absent reservation (nothing held).
  ReservedRegistrations() = default;

  static std::expected<ReservedRegistrations, ReserveShortage> reserve(EffectBudget& budget, std::size_t optional_count,
                                                                       std::size_t lifecycle_count);

  // Pop the last registration of a list. Running dry means the classification
  // undercounted what the commit needs: a fatal assertion.
  EffectRegistration take_optional();
  EffectRegistration take_lifecycle();
  // A commit that took an optional registration and then issued nothing.
  void return_optional(EffectRegistration registration);

  // Hands every registration still held back to the pools, or reports the
  // first defect and frees nothing.
  std::expected<void, ReclaimDefect> reclaim(EffectBudget& budget);

  // Lane epochs the runtime minted for the egress growth this call may
  // need, one per (session, stream).
  void grant_lane_epoch(ids::SessionId session, ids::StreamId sid, ids::EgressLaneEpoch epoch) {
    lane_epochs_[{session, sid}] = epoch;
  }
  std::optional<ids::EgressLaneEpoch> lane_epoch(ids::SessionId session, ids::StreamId sid) const {
    auto it = lane_epochs_.find({session, sid});
    if (it == lane_epochs_.end()) return std::nullopt;
    return it->second;
  }

  bool present() const noexcept { return lists_.has_value(); }
  bool has_optional() const noexcept { return lists_ && !lists_->optional_list.empty(); }
  const std::vector<EffectRegistration>& optional_list() const;
  const std::vector<EffectRegistration>& lifecycle_list() const;

  // Only for building defective reservations in tests and fault drills.
  static ReservedRegistrations from_lists(std::vector<EffectRegistration> optional_list,
                                          std::vector<EffectRegistration> lifecycle_list);

 private:
  struct Lists {
    std::vector<EffectRegistration> optional_list;
    std::vector<EffectRegistration> lifecycle_list;
  };
  std::optional<Lists> lists_;
  std::map<std::pair<ids::SessionId, ids::StreamId>, ids::EgressLaneEpoch> lane_epochs_;
};

}  // namespace tavric_host_control::actor
