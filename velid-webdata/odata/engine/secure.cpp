// The read's row-level security: the caller's policy context, the refusal of
// a $select that names a field hidden from the caller, and the security
// rewrite of the lowered plan. A read that skipped the rewrite would see
// every row and every value, so `Engine::serve` runs both before validation.
#include <string>

#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/rewrite/policy/refs.h"

namespace velid_webdata_odata::engine {

namespace cat = velid_webdata_catalog;
namespace policy = velid_webdata_rewrite::policy;
using error::ODataError;

policy::Context context_of(const Request& request) {
  policy::Context ctx = policy::Context::make(request.principal.value_or(velid_webdata_ir::exec::Principal{}));
  ctx.facts = request.facts;
  return ctx;
}

std::expected<void, ODataError> Engine::check_selected(const cat::entity_set::EntitySet& set, const query::Query& q,
                                                       const policy::Context& ctx) const {
  if (q.select) {
    auto decision = policy::decide_read(catalog_, set.source_ref(), ctx, catalog_);
    if (!decision) return std::unexpected(policy_error(decision.error()));
    if (*decision && !(*decision)->hidden.empty()) {
      auto items = query::parse_select(*q.select);
      if (!items) return std::unexpected(std::move(items.error()));
      for (const query::SelectItem& item : *items) {
        if (item.all || !(*decision)->hidden.contains(policy::SharedStr(item.field))) continue;
        return std::unexpected(
            policy_error(policy::PolicyError::not_readable(set.name, policy::SharedStr(item.field), "$select")));
      }
    }
  }
  for (const query::ExpandItem& item : q.expand) {
    const cat::entity_set::Navigation* nav = set.nav(item.path);
    if (nav == nullptr) continue;
    if (auto ok = check_selected(catalog_.target(*nav), item.query, ctx); !ok) return ok;
  }
  return {};
}

std::expected<void, ODataError> Engine::secure(velid_webdata_ir::plan::Plan& plan, velid_webdata_ir::id::PlanId root,
                                               const policy::Context& ctx) const {
  // The lowered shapes of a client's read carry the hidden-field flag columns.
  auto secured = policy::refs::secure_with(plan, root, catalog_, catalog_, ctx, true);
  if (!secured) return std::unexpected(policy_error(secured.error()));
  return {};
}

}  // namespace velid_webdata_odata::engine
