// Values one member of a write group needs from an earlier member, known only
// once that member has run. The planner writes a placeholder literal (the
// marker) into the later member's plan; `substitute` turns every occurrence
// into a parameter, and `bindings` gives the member the bindings that fill
// those parameters from the earlier member's first output row.
//
//   const auto counts = deferred::substitute(member, {{int64, marker, "Id", ParamId{3}, 0}});
//   for (auto& b : deferred::bindings(entries, counts)) member.bindings.push_back(b);
#pragma once

#include <cstdint>
#include <vector>

#include "velid-webdata/ir/group.h"

namespace velid_webdata_exec::deferred {

namespace ir = velid_webdata_ir;

struct Deferred {
  ir::types::Type ty;
  ir::value::Value marker;
  ir::shared_str::SharedStr column;  // of the earlier member's output
  ir::id::ParamId param;
  std::uint32_t from = 0;  // the earlier member's position in the group
};

// Replaces the markers in every fragment of the member; per entry, how many
// expressions now read its parameter.
std::vector<std::uint64_t> substitute(ir::group::GroupMember& member, const std::vector<Deferred>& deferred);
// One binding per entry used at least once, in entry order.
std::vector<ir::group::MemberBinding> bindings(const std::vector<Deferred>& deferred,
                                               const std::vector<std::uint64_t>& counts);

}  // namespace velid_webdata_exec::deferred
