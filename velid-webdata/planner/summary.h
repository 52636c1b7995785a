// Where each node of a plan ran, for the explain report and the metrics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/planner/error.h"

namespace velid_webdata_planner::summary {

namespace ir = velid_webdata_ir;

struct Placement {
  enum class Kind : std::uint8_t { Push, Residual, Split };
  Kind kind = Kind::Push;
  ir::source::BackendId backend;  // Push, Split
  error::Reason reason;           // Residual, Split
  ir::fragment::FragmentId fragment;
  std::uint64_t pushed_conjuncts = 0;          // Split
  std::uint64_t residual_conjuncts = 0;        // Split
  ir::fragment::FragmentId residual_fragment;  // Split: the fragment keeping the Filter
  // "push", "residual", "split".
  std::string_view word() const;
};

struct NodePlacement {
  ir::id::PlanId node;
  std::string kind;  // "Scan", "Filter", ...
  Placement placement;
};

struct PushdownSummary {
  std::vector<NodePlacement> placements;  // in emission order
  // True when nothing but leaf reads (Scan, Native) ran on a backend.
  bool is_fully_residual() const;
};

}  // namespace velid_webdata_planner::summary
