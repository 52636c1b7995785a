// The top SVT-AV1 rung's quantiser floor: TAVRIC_SVT_TOP_MIN_QP, read at
// every call. Unlike the other numeric switches of the software path its
// value is taken exactly as written (" 7 " is no number), and a number above
// 63, the encoder's largest quantiser, is cut to 63.
//
//   if (const auto qp = quality_floor::svt_top_min_qp_override()) config.min_qp = *qp;
#pragma once

#include <cstdint>
#include <optional>

#include "platform/env/env.h"

namespace tavric_host::quality_floor {

inline constexpr std::uint32_t kMaxQp = 63;

// None when unset, not text or not a number.
std::optional<std::uint32_t> svt_top_min_qp_override();

// Whether the switch gives a value, read once per process: only then does
// the top rung count in an AV1 encoder's identity (a top-rung change
// remakes the encoder with or without the floor).
bool top_rung_override_set();
// Tests: `platform::env::Switch<bool>::ScopedOverride on(top_rung_override_switch(), true);`
const platform::env::Switch<bool>& top_rung_override_switch();

}  // namespace tavric_host::quality_floor
