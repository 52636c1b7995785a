#include "velid-webdata/exec/budget.h"

#include <string>

namespace velid_webdata_exec {

ir::fragment::BackendError Budget::too_many(std::uint64_t limit) {
  return ir::fragment::BackendError::text(
      ir::fragment::BackendError::Kind::QueryTooExpensive,
      "the request would hold more than " + std::to_string(limit) +
          " rows in memory to answer it. Filter, sort or page it so the database does the work, narrow the "
          "request, or raise `limits.residual_rows`");
}

bool tick_expired(std::uint32_t& ticks, const Deadline& deadline) {
  ++ticks;  // wraps
  return ticks % 256 == 0 && deadline && platform::runtime::now() > *deadline;
}

}  // namespace velid_webdata_exec
