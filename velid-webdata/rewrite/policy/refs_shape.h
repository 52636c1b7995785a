// Which read sites of a secured plan carry hidden-field flags, and the shape
// their rows must take. A flag column is part of what the caller reads, so
// only scans whose rows reach the root through nodes that pass their columns
// on get one: not the rows an insert writes, an aggregate folds, a check or
// an operation consumes, nor the rows of a sub-query. Below a union every arm
// must produce the same columns, so the reads a union's rows come from share
// one flag list (every arm's hideable fields, the first arm's first) and make
// nullable every column another arm masks; a union with an arm that is no
// plain read of a set (a Values list, a projection, a join) has no flags to
// give that arm, and carries none. An arm that is a projection masks what it
// passes on of a masked column, or computes from one, under whatever name;
// a projection arm gives every column some arm masks nullable too. The reads
// under a semi or anti join, which keeps its left input's columns, agree
// with the other arms' like the arms' own reads. The nullability rule holds
// with or without flags, and for every union of the plan wherever its rows
// go: the arms of a union an insert writes or a sub-query reads must agree
// too.
//
//   auto shapes = read_shapes(plan, root, schema, catalog, walk.decisions, /*with_flags=*/true);
//   // shapes.reads[scan].flags: the "$hidden.<field>" columns that read outputs
//   // shapes.widened[project]: the items that projection must give nullable
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_rewrite::policy::refs {

// What one read site outputs beyond its own decision's masking.
struct ReadShape {
  std::vector<SharedStr> flags;  // flag fields, in column order
  std::set<SharedStr> nullable;  // columns that must come out nullable even where shown
  bool rewrite = false;          // project the site even when its own decision changes nothing
};

using Decisions = std::map<std::pair<SourceRef, Operation>, Decision>;

struct Shapes {
  std::map<ir::id::PlanId, ReadShape> reads;
  // Projections in a union's arms, with the items they must give nullable
  // because another arm masks them.
  std::map<ir::id::PlanId, std::set<SharedStr>> widened;
};

// The shape of every scan that outputs flags (only `with_flags`) or must be
// projected for its union; scans not listed output their decision's masking
// alone. And the projections whose items must come out nullable for their
// union. `decisions` are the walk's.
Shapes read_shapes(const ir::plan::Plan& plan, ir::id::PlanId root, const ir::source::SchemaCatalog& schema,
                   const PolicyCatalog& catalog, const Decisions& decisions, bool with_flags);

}  // namespace velid_webdata_rewrite::policy::refs
