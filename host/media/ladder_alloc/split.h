// How one session's link budget is shared by the streams it watches, and the
// focus that steers the share.
//
// The focus — the stream the viewer in control looks at — weighs 3 against 1
// for every other stream. When the budget falls short of what the streams
// nominally need, the others are lowered in fixed steps: a 15 fps cap from a
// shortfall of a quarter, then a rung floor of 2 past three quarters, where
// the focus itself gets a floor of 1.
//
//   split_budget(6'000'000, {{0, 1}, {1, 1}, {2, 1}}, 0, 3'000'000, false, false);
//   // focus 3,600,000 uncapped; the others 1,200,000 each, cap 15, floor 2
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "host/media/ladder_alloc/allocation.h"

namespace tavric_host::ladder_alloc {

// 0 when one lane or the budget covers the need, 1 from 3/4 of it, 2 from 1/4,
// else 3.
std::uint8_t pressure_level(std::uint32_t budget, std::size_t lanes, std::uint32_t nominal);

// One allocation per lane, in lane order; vote and tier are left empty.
std::vector<Allocation> split_budget(std::uint32_t budget, std::span<const SubSlot> lanes, std::uint32_t focus,
                                     std::uint32_t nominal, bool av1, bool hevc);

// The current controller generation, as the session registry that owns it
// reads it (0 is never a live controller's; callers only compare it). Each
// reader is handed it by whoever builds the reader; one given no source reads
// 0, so nothing is owned by a generation — this host builds no session
// registry yet.
class ControllerGen {
 public:
  ControllerGen() = default;
  explicit ControllerGen(std::function<std::uint64_t()> source)
      : source_(source ? std::make_shared<const std::function<std::uint64_t()>>(std::move(source)) : nullptr) {}
  std::uint64_t current() const { return source_ ? (*source_)() : 0; }

 private:
  std::shared_ptr<const std::function<std::uint64_t()>> source_;
};

// The focus the viewer in control asked for, with the controller generation
// it was asked under: one for every session that allocates over the same
// registry (`AllocRegistry::focus_request()`).
class FocusRequest {
 public:
  // Stores the focus when `generation` is the current controller generation.
  bool set_requested_focus_owned(std::optional<std::uint32_t> focus, std::uint64_t generation,
                                 const ControllerGen& current);
  // The stored focus while its controller is still the current one.
  std::optional<std::uint32_t> requested_focus(const ControllerGen& current) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> focus_;
  std::uint64_t owner_generation_ = 0;
};

// The requested stream when it is among the lanes, else the smallest sid;
// none without lanes.
std::optional<std::uint32_t> effective_focus(std::optional<std::uint32_t> requested, std::span<const SubSlot> lanes);
std::optional<std::uint32_t> focus_against(const FocusRequest& request, std::span<const SubSlot> lanes,
                                           const ControllerGen& current);

}  // namespace tavric_host::ladder_alloc
