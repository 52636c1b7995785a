// The read's row-level security: the caller's policy context, the refusal of
// a $select that names a field hidden from the caller, and the security
// rewrite of the lowered plan. A read that skipped the rewrite would see
// every row and every value, so `Engine::serve` runs both before validation.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/exec.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/residual/regex_tr.h"
#include "velid-webdata/rewrite/policy/refs.h"
#include "velid-webdata/rewrite/view.h"
#include "velid-webdata/validate/validate.h"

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

namespace {

namespace ir = velid_webdata_ir;

// The records as an inline table of the set's columns: each column takes
// the record's value of that name, or null.
std::expected<ir::plan::node::Values, ODataError> inline_rows(ir::plan::Plan& plan,
                                                              std::vector<ir::source::ColumnDecl> columns,
                                                              const std::vector<ops::Fields>& rows) {
  ir::plan::node::Values values;
  for (const ops::Fields& record : rows) {
    std::vector<ir::id::ExprId> cells;
    for (const ir::source::ColumnDecl& c : columns) {
      ir::value::Value v;
      for (const auto& [name, value] : record) {
        if (name.view() == c.name.view()) v = value;
      }
      auto e = plan.expr(ir::expr::Literal{std::move(v)});
      if (!e) return std::unexpected(error::from_build_error(e.error()));
      cells.push_back(*e);
    }
    values.rows.push_back(std::move(cells));
  }
  values.columns = std::move(columns);
  return values;
}

std::string rows_text(std::size_t n) { return n == 1 ? "a row" : std::to_string(n) + " rows"; }

}  // namespace

std::expected<std::pair<lower::Shape, std::vector<json::Row>>, ODataError> Engine::secure_result(
    const cat::entity_set::EntitySet& set, std::string_view operation, const std::vector<ops::Fields>& rows,
    const Request& request) const {
  const std::string op = "`" + std::string(operation) + "`";
  const std::string set_name = "`" + set.name.str() + "`";
  // The whole result in one read: no server page cuts it.
  ServiceConfig whole = config_;
  whole.page_size = std::nullopt;
  const path::Target target{path::Collection{set.name.str()}};
  const query::Query q;
  const std::unordered_map<std::string, std::string> aliases;
  auto read = lower::lower_with(whole, catalog_, lower::Request{target, q, aliases, true, false});
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->collection() == nullptr)
    return std::unexpected(ODataError::bug("an operation result is not read as a collection"));
  if (auto ok = secure(read->plan, read->root, context_of(request)); !ok) return std::unexpected(std::move(ok.error()));
  const auto leaf = velid_webdata_rewrite::view::leaf_scan(read->plan, read->root);
  const auto* scan = leaf ? read->plan.node(*leaf).get<ir::plan::node::Scan>() : nullptr;
  if (scan == nullptr || !(scan->source == set.source_ref())) {
    return std::unexpected(ODataError::not_implemented("the result of an operation of " + set_name +
                                                       " cannot be secured: the set is not read from one table"));
  }
  auto values = inline_rows(read->plan, catalog_.columns(set), rows);
  if (!values) return std::unexpected(std::move(values.error()));
  if (auto ok = read->plan.replace(*leaf, std::move(*values)); !ok) {
    return std::unexpected(error::from_plan_build_error(ok.error()));
  }
  auto validated = velid_webdata_validate::validate::validate(read->plan, read->root, catalog_, config_.limits);
  if (!validated) {
    std::string detail;
    for (const auto& e : validated.error()) {
      detail += (detail.empty() ? "" : "; ") + velid_webdata_validate::validate::to_string(e);
    }
    return std::unexpected(ODataError::internal("the result of " + op + " does not fit " + set_name + ": " + detail));
  }
  // The result's rows are already in hand, so no residual read can be unbounded: the check stays off.
  const velid_webdata_planner::Planner planner{*this,
                                               catalog_,
                                               {},
                                               std::max<std::uint32_t>(config_.emit_limit, 1),
                                               0,
                                               false,
                                               velid_webdata_residual::regex_compiles};
  auto planned = planner.plan(read->plan, read->root, *validated);
  if (!planned) {
    return std::unexpected(ODataError::internal("securing the result of " + op + ": " + planned.error().to_string()));
  }
  ir::exec::ExecContext ctx;
  if (request.principal) ctx.principal = *request.principal;
  ctx.limits = config_.limits;
  auto stream = exec::start(planned->graph, backends_, ctx, nullptr);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto out = exec::finish(**stream, nullptr);
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->rows.size() != rows.size()) {
    const std::size_t missing = rows.size() > out->rows.size() ? rows.size() - out->rows.size() : 0;
    return std::unexpected(ODataError::internal(op + " returned " + rows_text(missing) + " of " + set_name +
                                                " outside the caller's row restriction; its result is refused"));
  }
  return std::pair{std::move(std::get<lower::Collection>(read->kind).shape), std::move(out->rows)};
}

}  // namespace velid_webdata_odata::engine
