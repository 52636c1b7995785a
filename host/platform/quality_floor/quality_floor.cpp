#include "host/platform/quality_floor/quality_floor.h"

#include <algorithm>

#include "host/platform/software_cadence/software_cadence.h"
#include "platform/env/env.h"

namespace tavric_host::quality_floor {
namespace {

std::optional<std::uint32_t> top_min_qp(const platform::env::Value& v) {
  const auto text = v.text();
  if (!text) return std::nullopt;
  const auto qp = software_cadence::parse_u32(*text, false);
  if (!qp) return std::nullopt;
  return std::min(*qp, kMaxQp);
}

bool override_given(const platform::env::Value& v) { return top_min_qp(v).has_value(); }

constinit platform::env::Switch<bool> kTopRungOverride("TAVRIC_SVT_TOP_MIN_QP", override_given);

}  // namespace

std::optional<std::uint32_t> svt_top_min_qp_override() {
  return top_min_qp(platform::env::read("TAVRIC_SVT_TOP_MIN_QP"));
}

bool top_rung_override_set() { return kTopRungOverride.get(); }

const platform::env::Switch<bool>& top_rung_override_switch() { return kTopRungOverride; }

}  // namespace tavric_host::quality_floor
