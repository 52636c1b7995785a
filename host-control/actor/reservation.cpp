/*
 * Moves effect registrations from the budget into a reservation and back. A reservation is filled
 * first from recycled registrations and then with fresh ones, each pairing a slot of its class
 * with a cell from a pool both classes share. The commit pops entries from the lists, and reclaim
 * hands back whatever is left. Both reserve and reclaim check everything before they change the
 * budget, so a failed call leaves it as it was.
 */
#include "host-control/actor/reservation.h"

#include <algorithm>
#include <set>
#include <utility>

#include "host-control/fault/fault.h"

namespace tavric_host_control::actor {

namespace {

// Moves the last `count` recycled registrations out, most recently recycled first.
void take_recycled(std::vector<EffectRegistration>& recycled, std::size_t count, std::vector<EffectRegistration>& out) {
  // The count must not exceed the size of the list, as back() on an empty vector is undefined;
  // reserve ensures this with std::min.
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(recycled.back());
    recycled.pop_back();
  }
}

const std::vector<EffectRegistration>& empty_list() {
  // A static object, so the reference stays valid after the call when an absent reservation is
  // asked for its lists.
  static const std::vector<EffectRegistration> kEmpty;
  return kEmpty;
}

}  // namespace

std::expected<ReservedRegistrations, ReserveShortage> ReservedRegistrations::reserve(EffectBudget& budget,
                                                                                     std::size_t optional_count,
                                                                                     std::size_t lifecycle_count) {
  auto& optional_recycled = budget.recycled(EffectClass::Optional);
  auto& lifecycle_recycled = budget.recycled(EffectClass::Lifecycle);
  const std::size_t ra = std::min(optional_count, optional_recycled.size());
  const std::size_t rb = std::min(lifecycle_count, lifecycle_recycled.size());
  // Only the part that recycling cannot cover needs free slots and cells. With 5 optional wanted
  // and 3 recycled, 2 are fresh; with 1 lifecycle wanted and none recycled, 1 is fresh, and 3
  // cells are needed in all.
  const std::size_t fa = optional_count - ra;
  const std::size_t fb = lifecycle_count - rb;

  // Check everything first: a shortage must leave the budget untouched. A
  // pool's free count is what a plan of that many could name, so the counts
  // decide without listing the indices.
  if (budget.pool(EffectClass::Optional).free_count() < fa) return std::unexpected(shortage::Optional{});
  // Checked after the optional class, so when both are short the caller is told of the shortage
  // that can wait, not the one that halts the actor.
  if (budget.pool(EffectClass::Lifecycle).free_count() < fb) return std::unexpected(shortage::Lifecycle{});
  if (budget.cells().free_count() < fa + fb) {
    return std::unexpected(shortage::ResultCellsInconsistent{fa, fb, budget.cells().free_count()});
  }

  // Lowest free slots and cells first, the optional class before the
  // lifecycle one; each search goes on above the index it took last.
  Lists lists;
  lists.optional_list.reserve(optional_count);
  lists.lifecycle_list.reserve(lifecycle_count);
  std::size_t cell = 0;
  take_recycled(optional_recycled, ra, lists.optional_list);
  // The slot search starts at 0 for each class, while cell runs on through both loops because the
  // cells are shared. With slots 1 and 4 free, the search from 0 takes 1 and the next, from 2,
  // takes 4.
  for (std::size_t i = 0, slot = 0; i < fa; ++i, ++slot, ++cell) {
    slot = budget.pool(EffectClass::Optional).take_lowest(slot);
    cell = budget.cells().take_lowest(cell);
    lists.optional_list.push_back({EffectClass::Optional, slot, cell});
  }
  take_recycled(lifecycle_recycled, rb, lists.lifecycle_list);
  for (std::size_t i = 0, slot = 0; i < fb; ++i, ++slot, ++cell) {
    slot = budget.pool(EffectClass::Lifecycle).take_lowest(slot);
    cell = budget.cells().take_lowest(cell);
    lists.lifecycle_list.push_back({EffectClass::Lifecycle, slot, cell});
  }
  ReservedRegistrations out;
  out.lists_ = std::move(lists);
  return out;
}

EffectRegistration ReservedRegistrations::take_optional() {
  if (!lists_ || lists_->optional_list.empty()) fault::fatal("prepare counted an optional slot commit did not get");
  // Fresh registrations were appended after the recycled ones, so they are handed out first, the
  // highest slot leading.
  EffectRegistration out = lists_->optional_list.back();
  lists_->optional_list.pop_back();
  return out;
}

EffectRegistration ReservedRegistrations::take_lifecycle() {
  if (!lists_ || lists_->lifecycle_list.empty()) fault::fatal("prepare counted a lifecycle slot commit did not get");
  EffectRegistration out = lists_->lifecycle_list.back();
  lists_->lifecycle_list.pop_back();
  return out;
}

void ReservedRegistrations::return_optional(EffectRegistration registration) {
  // Also works on an absent reservation, which becomes a present one holding just this entry.
  if (!lists_) lists_.emplace();
  lists_->optional_list.push_back(registration);
}

std::expected<void, ReclaimDefect> ReservedRegistrations::reclaim(EffectBudget& budget) {
  if (!lists_) return std::unexpected(reclaim_defect::MissingOwner{});

  // Cells must be unique across both lists, so this set outlives the loop. Slots are numbered per
  // class, so optional slot 3 and lifecycle slot 3 do not clash and each list gets its own set.
  std::set<std::size_t> seen_cells;
  for (const auto* list : {&lists_->optional_list, &lists_->lifecycle_list}) {
    std::set<std::size_t> seen_slots;
    for (const EffectRegistration& r : *list) {
      if (!budget.pool(r.effect_class).is_taken(r.slot)) {
        return std::unexpected(reclaim_defect::SlotNotHeld{r.effect_class, r.slot});
      }
      if (!seen_slots.insert(r.slot).second)
        return std::unexpected(reclaim_defect::DuplicateSlot{r.effect_class, r.slot});
      if (!budget.cells().is_taken(r.cell)) return std::unexpected(reclaim_defect::CellNotHeld{r.cell});
      if (!seen_cells.insert(r.cell).second) return std::unexpected(reclaim_defect::DuplicateCell{r.cell});
    }
  }
  // Releasing waits for a second pass, since a defect found halfway through the first would leave
  // some entries already freed.
  for (const auto* list : {&lists_->optional_list, &lists_->lifecycle_list}) {
    for (const EffectRegistration& r : *list) budget.release(r);
  }
  // Makes the reservation absent, so a second reclaim reports MissingOwner and does not release
  // the same slots again.
  lists_.reset();
  return {};
}

const std::vector<EffectRegistration>& ReservedRegistrations::optional_list() const {
  // The reference follows the live list: a later take, return or reclaim changes or ends what it
  // refers to.
  return lists_ ? lists_->optional_list : empty_list();
}

const std::vector<EffectRegistration>& ReservedRegistrations::lifecycle_list() const {
  return lists_ ? lists_->lifecycle_list : empty_list();
}

ReservedRegistrations ReservedRegistrations::from_lists(std::vector<EffectRegistration> optional_list,
                                                        std::vector<EffectRegistration> lifecycle_list) {
  // Nothing is checked or taken from a budget here, so the lists may name slots or cells that
  // reclaim will report as defects.
  ReservedRegistrations out;
  out.lists_ = Lists{std::move(optional_list), std::move(lifecycle_list)};
  return out;
}

}  // namespace tavric_host_control::actor
