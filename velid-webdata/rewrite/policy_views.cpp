#include "velid-webdata/rewrite/policy_views.h"

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/rewrite/internal/try.h"
#include "velid-webdata/rewrite/policy/refs.h"

namespace velid_webdata_rewrite::policy {

namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;

}  // namespace

std::set<PlanId> scans(const ir::plan::Plan& plan, PlanId root) {
  std::set<PlanId> out;
  for (PlanId id : ir::plan::reachable(plan, root)) {
    if (plan.node(id).kind_of() == ir::plan::PlanNode::Kind::Scan) out.insert(id);
  }
  return out;
}

Result<std::uint32_t> secure_view_reads(ir::plan::Plan& plan, PlanId root, const std::set<PlanId>& leave_alone,
                                        const ir::source::SchemaCatalog& schema, const PolicyCatalog& catalog,
                                        const Context& context) {
  std::uint32_t count = 0;
  for (PlanId id : ir::plan::reachable(plan, root)) {
    const auto* scan = plan.node(id).get<node::Scan>();
    if (scan == nullptr || leave_alone.contains(id)) continue;
    const SourceRef set = scan->source;
    REWRITE_TRY(denied, read_denied(catalog, schema, set, context));
    if (denied) {
      REWRITE_TRY(fresh, plan.add(node::Scan{set}));
      REWRITE_TRY(no, plan.expr(ir::expr::Literal{Value::boolean(false)}));
      REWRITE_CHECK(plan.replace(id, node::Filter{fresh, no}));
      ++count;
      continue;
    }
    // Hidden fields are masked here as in the plan's own reads: the view's
    // plan was never walked for hidden-field uses, so the masking is what
    // keeps their values out of it.
    REWRITE_TRY(decision, decide_read(catalog, set, context, schema));
    const Decision d = decision.value_or(Decision{});
    REWRITE_TRY(changed, refs::secure_read_site(plan, id, set, d, schema, catalog, context, refs::ReadShape{}));
    if (changed) ++count;
  }
  return count;
}

}  // namespace velid_webdata_rewrite::policy
