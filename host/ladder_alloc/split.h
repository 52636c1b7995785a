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
#include <optional>
#include <span>
#include <vector>

#include "host/ladder_alloc/allocation.h"

namespace tavric_host::ladder_alloc {

// 0 when one lane or the budget covers the need, 1 from 3/4 of it, 2 from 1/4,
// else 3.
std::uint8_t pressure_level(std::uint32_t budget, std::size_t lanes, std::uint32_t nominal);

// One allocation per lane, in lane order; vote and tier are left empty.
std::vector<Allocation> split_budget(std::uint32_t budget, std::span<const SubSlot> lanes, std::uint32_t focus,
                                     std::uint32_t nominal, bool av1, bool hevc);

// The current controller generation; the session registry installs its
// source (without one it is 0).
void set_controller_gen_source(std::function<std::uint64_t()> source);
std::uint64_t controller_gen();

// Stores the focus when `generation` is the current controller generation.
bool set_requested_focus_owned(std::optional<std::uint32_t> focus, std::uint64_t generation);
// The stored focus while its controller is still the current one.
std::optional<std::uint32_t> requested_focus();
// The requested stream when it is among the lanes, else the smallest sid;
// none without lanes.
std::optional<std::uint32_t> effective_focus(std::optional<std::uint32_t> requested, std::span<const SubSlot> lanes);
std::optional<std::uint32_t> focus_against(std::span<const SubSlot> lanes);

}  // namespace tavric_host::ladder_alloc
