/*
 * Names a placement's kind for printing and tests whether a plan's non-leaf work all stayed off
 * the backends.
 */
#include "velid-webdata/planner/summary.h"

#include <algorithm>

namespace velid_webdata_planner::summary {

std::string_view Placement::word() const {
  switch (kind) {
    case Kind::Push: return "push";
    case Kind::Residual: return "residual";
    case Kind::Split: return "split";
  }
  return "push";
}

// An empty list gives true; one Split node, or a pushed Filter, gives false.
bool PushdownSummary::is_fully_residual() const {
  return std::all_of(placements.begin(), placements.end(), [](const NodePlacement& p) {
    switch (p.placement.kind) {
      case Placement::Kind::Residual: return true;
      case Placement::Kind::Push: return p.kind == "Scan" || p.kind == "Native";
      case Placement::Kind::Split: return false;
    }
    return false;
  });
}

}  // namespace velid_webdata_planner::summary
