// A validation that stays with the plan it validated. `validate_and_prove`
// validates exactly as `validate` does and, when the plan is valid, leaves on
// it a proof: the root, every node's row type, every answer the schema gave
// and every limit the rules read. `proven` hands those row types back to a
// later consumer of the same plan (the in-memory evaluator's preparation)
// when validating again would give the same result: the plan is unchanged
// (changing a plan drops its proof; copies keep it, and so does a copy of
// the proven tree into an empty plan, `plan::copy_plan`, with the nodes
// renumbered), the root is the same,
// the schema it is asked against answers every recorded question alike and
// the limits the rules read are equal. Anything else gets none, and the
// caller validates.
//
//   auto v = validate_and_prove(fragment.plan, fragment.root, schema, limits);
//   ...
//   if (const RowTypes* rows = proven(plan, root, store_catalog, limits)) use(*rows);
//   else validate(plan, root, store_catalog, limits);
#pragma once

#include <expected>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/validate/validate.h"
#include "velid-webdata/validate/validate_error.h"
#include "velid-webdata/validate/validator.h"

namespace velid_webdata_validate::validate {

// `validate`, leaving the proof on the plan when it is valid; the plan's
// content is not changed, and an invalid plan keeps no proof.
std::expected<Validated, std::vector<ValidationError>> validate_and_prove(ir::plan::Plan& plan, ir::id::PlanId root,
                                                                          const ir::source::SchemaCatalog& schema,
                                                                          const ir::exec::CostLimits& limits);

// The row types of the plan's proof, when it covers this root, schema and
// these limits; none otherwise. Borrowed from the plan: valid while the plan
// is neither changed nor destroyed.
const RowTypes* proven(const ir::plan::Plan& plan, ir::id::PlanId root, const ir::source::SchemaCatalog& schema,
                       const ir::exec::CostLimits& limits);

}  // namespace velid_webdata_validate::validate
