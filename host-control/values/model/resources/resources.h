// Fixed pools that bound the actor's work in flight: effect registration
// slots (optional and lifecycle classes), their result cells, and session
// root slots.
//
// Custody is affine: every slot and cell is either free in its pool or held
// by exactly one owner, and handing back something not held is a fatal
// assertion rather than a silent double free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace tavric_host_control::model::resources {

class SlotPool {
 public:
  explicit SlotPool(std::size_t capacity) : taken_(capacity, 0), free_(capacity) {}

  std::size_t capacity() const noexcept { return taken_.size(); }
  std::size_t free_count() const noexcept { return free_; }
  bool is_taken(std::size_t index) const noexcept { return index < taken_.size() && taken_[index] != 0; }

  // Up to `count` free indices, lowest first. Takes nothing.
  std::vector<std::size_t> plan_take(std::size_t count) const;
  // Marks a planned free index taken.
  void take(std::size_t index);
  // Takes the lowest free index at or above `from` and returns it; from 0,
  // what plan_take(1) names, without a list. The pool must have one there.
  std::size_t take_lowest(std::size_t from = 0);
  // Frees a taken index; an index out of range or already free is a custody fault.
  void put_back(std::size_t index);

 private:
  std::vector<std::uint8_t> taken_;
  std::size_t free_;
};

enum class EffectClass : std::uint8_t { Optional, Lifecycle };

struct EffectRegistration {
  EffectClass effect_class = EffectClass::Optional;
  std::size_t slot = 0;
  std::size_t cell = 0;
  friend bool operator==(const EffectRegistration&, const EffectRegistration&) = default;
};
std::ostream& operator<<(std::ostream& out, const EffectRegistration& registration);

class EffectBudget {
 public:
  static constexpr std::size_t kOptionalSlots = 256;
  static constexpr std::size_t kLifecycleSlots = 256;
  static constexpr std::size_t kResultCells = 512;

  EffectBudget();

  // Frees the registration's slot, then its cell.
  void release(const EffectRegistration& registration);
  // Frees only the cell; the slot stays with its holder (a chain task).
  void release_cell(std::size_t cell);
  // Keeps the registration taken for the next reservation of its class.
  void recycle(EffectRegistration registration);

  SlotPool& pool(EffectClass effect_class) noexcept {
    return effect_class == EffectClass::Optional ? optional_ : lifecycle_;
  }
  const SlotPool& pool(EffectClass effect_class) const noexcept {
    return effect_class == EffectClass::Optional ? optional_ : lifecycle_;
  }
  SlotPool& cells() noexcept { return cells_; }
  const SlotPool& cells() const noexcept { return cells_; }
  std::vector<EffectRegistration>& recycled(EffectClass effect_class) noexcept {
    return effect_class == EffectClass::Optional ? optional_recycled_ : lifecycle_recycled_;
  }
  const std::vector<EffectRegistration>& recycled(EffectClass effect_class) const noexcept {
    return effect_class == EffectClass::Optional ? optional_recycled_ : lifecycle_recycled_;
  }

 private:
  SlotPool optional_;
  SlotPool lifecycle_;
  SlotPool cells_;
  std::vector<EffectRegistration> optional_recycled_;
  std::vector<EffectRegistration> lifecycle_recycled_;
};

// One taken session slot, held by a session root task until it retires.
struct SessionSlotPermit {
  std::size_t slot = 0;
  friend bool operator==(const SessionSlotPermit&, const SessionSlotPermit&) = default;
};
std::ostream& operator<<(std::ostream& out, const SessionSlotPermit& permit);

class SessionSlotPool {
 public:
  static constexpr std::size_t kSlots = 64;

  SessionSlotPool() : pool_(kSlots) {}

  // The lowest free slot, or none when every session slot is held.
  std::optional<SessionSlotPermit> take();
  void put_back(std::size_t slot) { pool_.put_back(slot); }
  std::size_t free_count() const noexcept { return pool_.free_count(); }

 private:
  SlotPool pool_;
};

}  // namespace tavric_host_control::model::resources
