// The two limits a graph run keeps while rows flow between fragments: the
// rows it holds in memory (`limits.residual_rows`) and the request deadline,
// read from the runtime's clock only on every 256th counted row.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/runtime/clock.h"
#include "velid-webdata/ir/fragment.h"

namespace velid_webdata_exec {

namespace ir = velid_webdata_ir;

struct Budget {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;

  // The query-too-expensive error naming `limits.residual_rows`.
  static ir::fragment::BackendError too_many(std::uint64_t limit);
  // Counts one more row held; false once more than the limit are held.
  bool hold_one() { return ++used <= limit; }
};

using Deadline = std::optional<platform::runtime::Instant>;

// Counts one row; true when this is a 256th row and the deadline has passed.
bool tick_expired(std::uint32_t& ticks, const Deadline& deadline);

}  // namespace velid_webdata_exec
