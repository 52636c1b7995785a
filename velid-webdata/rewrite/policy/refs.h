// The security rewrite: makes one plan safe to run for one caller. It walks
// the plan from its root, deciding for every set read or written what the
// caller's policy allows and checking the read gates of every set read, and
// refuses a plan that uses a hidden field anywhere but in a plain
// pass-through (a filter, sort, grouping, join condition, computed property
// ... on a hidden field would let the caller learn its value). Only after the
// whole walk succeeded does it change the plan: every scan of a policed set is
// replaced, under its own id, by a projection that masks hidden fields with a
// typed null, shows conditionally viewable fields only where their condition
// holds and keeps only the rows the caller may see; every policed update and
// delete is restricted to the rows the caller may change. The requested
// "$hidden.<field>" flags go to the reads whose rows reach the caller (see
// refs_shape.h), never to the rows a write, an aggregate or a sub-query
// takes in.
//
//   auto secured = secure_with(plan, root, schema, catalog, context, /*with_hidden_flags=*/false);
//   if (!secured) return secured.error().text();  // "the field `Cost` of `Orders` may not be read ..."
//   // plan now validates and plans like any other; secured->restricted counts the sites changed
//
// Every scan reachable from the root counts, those inside sub-queries and
// expansion children included. A plan whose securing failed must not run:
// the rewrite stops at the first failure of step two with some sites done.
#pragma once

#include <cstdint>
#include <map>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/rewrite/policy.h"
#include "velid-webdata/rewrite/policy/refs_shape.h"

namespace velid_webdata_rewrite::policy::refs {

struct Secured {
  // Per source the decision of its lowest decided operation: fetch for a set read.
  std::map<SourceRef, Decision> decisions;
  std::uint32_t restricted = 0;  // read sites restricted or rewritten
};

Result<Secured> secure_with(ir::plan::Plan& plan, ir::id::PlanId root, const ir::source::SchemaCatalog& schema,
                            const PolicyCatalog& catalog, const Context& context, bool with_hidden_flags);

// The read-site rewrite of one scan under a decision (masking, viewable
// conditions, restrictions) and its shape (flags, columns made nullable for
// a union); the view reads are secured with it too. Returns whether the site
// was changed.
Result<bool> secure_read_site(ir::plan::Plan& plan, ir::id::PlanId scan, const SourceRef& set, const Decision& decision,
                              const ir::source::SchemaCatalog& schema, const PolicyCatalog& catalog,
                              const Context& context, const ReadShape& shape);

}  // namespace velid_webdata_rewrite::policy::refs
