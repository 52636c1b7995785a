#include "host/platform/quality_floor/quality_floor.h"

#include <algorithm>

#include "host/platform/software_cadence/software_cadence.h"
#include "platform/env/env.h"

namespace tavric_host::quality_floor {

std::optional<std::uint32_t> svt_top_min_qp_override() {
  const platform::env::Value v = platform::env::read("TAVRIC_SVT_TOP_MIN_QP");
  const auto text = v.text();
  if (!text) return std::nullopt;
  const auto qp = software_cadence::parse_u32(*text, false);
  if (!qp) return std::nullopt;
  return std::min(*qp, kMaxQp);
}

}  // namespace tavric_host::quality_floor
