// Residual $skip and $count work that would run over every row a pushed
// fragment returns: reported, or refused, as the planner is told.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/planner/caps.h"
#include "velid-webdata/planner/error.h"

namespace velid_webdata_planner::bound {

namespace ir = velid_webdata_ir;

struct Unbounded {
  std::vector<std::string> sources;             // read below, ordered, no repeats
  std::vector<ir::source::BackendId> backends;  // of those sources, ordered, no repeats
  ir::id::PlanId node;                          // the Page or Count in the residual fragment's plan
  std::string_view what;                        // "$skip" or "$count"
};

// Mode 0 looks at nothing; 2 refuses with the first record; any other mode reports.
std::expected<std::vector<Unbounded>, error::PlanError> check(const ir::fragment::FragmentGraph& graph,
                                                              const caps::CapabilitySource& source, std::uint8_t mode);

}  // namespace velid_webdata_planner::bound
