// What planning pushed down, counted for the explain report, and the warning
// for reads that ran in memory over every row of an unbounded backend fetch.
//
//   auto m = PushdownMetrics::from_summary(planned.summary);   // m.pushdown_ratio 0.25, ...
//   metrics::record_unbounded("/CaptureSources?$skip=10", planned.unbounded);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velid-webdata/planner/bound.h"
#include "velid-webdata/planner/summary.h"

namespace velid_webdata_observe::metrics {

struct PushdownMetrics {
  std::uint64_t nodes = 0;
  std::uint64_t pushed = 0;
  std::uint64_t residual = 0;
  std::uint64_t split = 0;
  double pushdown_ratio = 1.0;  // pushed / nodes; 1.0 for no nodes
  // How often each planner reason code occurs among residual and split placements.
  std::map<std::string, std::uint64_t> reasons;
  bool fully_residual = false;

  static PushdownMetrics from_summary(const velid_webdata_planner::summary::PushdownSummary& summary);
};

// The read shapes that have warned of an unbounded in-memory read: a shape
// warns on its first read only, so the pages of one read ($skip moved on)
// warn once. At most 10,000 shapes are remembered; a shape past that warns
// on every read. Shared by request threads.
class UnboundedNotes {
 public:
  static constexpr std::size_t kMaxShapes = 10000;
  // Warns for a non-empty `found` unless `shape` has warned before; a read
  // without a shape id always warns.
  void record(std::optional<std::uint64_t> shape, std::string_view request,
              const std::vector<velid_webdata_planner::bound::Unbounded>& found);

 private:
  std::mutex mutex_;
  std::unordered_set<std::uint64_t> warned_;
};

// A warn event (target "velid_webdata::unbounded_residual") naming each
// unbounded fetch and its backends; nothing for an empty list.
void record_unbounded(std::string_view request, const std::vector<velid_webdata_planner::bound::Unbounded>& found);

}  // namespace velid_webdata_observe::metrics
