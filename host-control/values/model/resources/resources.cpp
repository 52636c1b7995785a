#include "host-control/values/model/resources/resources.h"

#include <string>

#include "host-control/fault/fault.h"

namespace tavric_host_control::model::resources {

namespace {
[[noreturn]] void custody_violated(std::size_t index) {
  fault::fatal("slot " + std::to_string(index) + " returned while not taken \u2014 affine custody violated");
}
}  // namespace

std::vector<std::size_t> SlotPool::plan_take(std::size_t count) const {
  std::vector<std::size_t> planned;
  planned.reserve(count < free_ ? count : free_);
  for (std::size_t i = 0; i < taken_.size() && planned.size() < count; ++i) {
    if (taken_[i] == 0) planned.push_back(i);
  }
  return planned;
}

void SlotPool::take(std::size_t index) {
  if (index >= taken_.size() || taken_[index] != 0) fault::unreachable("planned slot is free");
  taken_[index] = 1;
  --free_;
}

std::size_t SlotPool::take_lowest(std::size_t from) {
  for (std::size_t i = from; i < taken_.size(); ++i) {
    if (taken_[i] == 0) {
      taken_[i] = 1;
      --free_;
      return i;
    }
  }
  fault::unreachable("the caller checked a free index");
}

void SlotPool::put_back(std::size_t index) {
  if (index >= taken_.size() || taken_[index] == 0) custody_violated(index);
  taken_[index] = 0;
  ++free_;
}

std::ostream& operator<<(std::ostream& out, const EffectRegistration& registration) {
  return out << "EffectRegistration { class: "
             << (registration.effect_class == EffectClass::Optional ? "Optional" : "Lifecycle")
             << ", slot: " << registration.slot << ", cell: " << registration.cell << " }";
}

std::ostream& operator<<(std::ostream& out, const SessionSlotPermit& permit) {
  return out << "SessionSlotPermit { slot: " << permit.slot << " }";
}

EffectBudget::EffectBudget() : optional_(kOptionalSlots), lifecycle_(kLifecycleSlots), cells_(kResultCells) {}

void EffectBudget::release(const EffectRegistration& registration) {
  pool(registration.effect_class).put_back(registration.slot);
  cells_.put_back(registration.cell);
}

void EffectBudget::release_cell(std::size_t cell) { cells_.put_back(cell); }

void EffectBudget::recycle(EffectRegistration registration) {
  // A recycled registration stays taken, so it must be held right now.
  if (!pool(registration.effect_class).is_taken(registration.slot)) custody_violated(registration.slot);
  if (!cells_.is_taken(registration.cell)) custody_violated(registration.cell);
  recycled(registration.effect_class).push_back(registration);
}

std::optional<SessionSlotPermit> SessionSlotPool::take() {
  auto planned = pool_.plan_take(1);
  if (planned.empty()) return std::nullopt;
  pool_.take(planned.front());
  return SessionSlotPermit{planned.front()};
}

}  // namespace tavric_host_control::model::resources
