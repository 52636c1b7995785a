// Set-based writes (`PATCH /Orders/$filter(Qty gt 5)/$each`, `DELETE
// /Orders/$each`): one Update or Delete over the rows the filter selects,
// held to the caller's rights for that write, run as one statement; the
// answer reports how many rows it touched. Nothing is read first.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/context.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/write/cascade.h"
#include "velid-webdata/odata/write/hierarchy.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace expr = ir::expr;
namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::refusal::Method;

// Whether the predicate reaches past the set's own columns: a navigation
// path, a lambda or a sub-plan.
bool reaches_out(const ir::plan::Plan& plan, ir::id::ExprId root) {
  std::vector<ir::id::ExprId> stack{root};
  while (!stack.empty()) {
    const expr::Expr& e = plan.arena().get(stack.back());
    stack.pop_back();
    if (const auto* f = e.get<expr::Field>(); f != nullptr && f->path.size() > 1) return true;
    if (e.get<expr::Exists>() != nullptr || e.get<expr::Subquery>() != nullptr || e.get<expr::Lambda>() != nullptr) {
      return true;
    }
    if (const auto* in = e.get<expr::In>(); in != nullptr && in->set.kind == expr::InSet::Kind::SubPlan) return true;
    for (const ir::id::ExprId k : e.children()) stack.push_back(k);
  }
  return false;
}

std::expected<void, ODataError> check_if_match(const EntitySet& set, const Request& request) {
  if (!set.requires_if_match()) return {};
  if (!request.if_match) {
    return std::unexpected(ODataError::make(428, "PreconditionRequired",
                                            "`" + set.name.str() +
                                                "` has an ETag: a set-based write sends If-Match: * (it changes "
                                                "many entities)")
                               .with_target("If-Match"));
  }
  std::string_view v = *request.if_match;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v != "*") {
    return std::unexpected(
        ODataError::precondition_failed("a set-based write has no one ETag: send If-Match: *", std::nullopt));
  }
  return {};
}

std::expected<void, ODataError> own_columns_only(const ir::plan::Plan& plan, ir::id::ExprId predicate) {
  if (!reaches_out(plan, predicate)) return {};
  return std::unexpected(
      ODataError::not_implemented("a set-based write selects rows by their own properties; a navigation or "
                                  "sub-query in its $filter is not supported")
          .with_target("$filter"));
}

// The binding's criteria, bound to the caller's context, as a predicate
// over the set's rows; a fault of the configuration when they do not lower.
std::expected<ir::id::ExprId, ODataError> criteria_of(const Planning& planning, const EntitySet& set,
                                                      lower::Lowerer& lowerer, const std::string& criteria) {
  const auto& principal = planning.request.principal;
  const std::optional<std::string_view> subject =
      principal && principal->subject ? std::optional<std::string_view>(principal->subject->view()) : std::nullopt;
  auto c = lowerer.predicate(set, context::bind_text(criteria, planning.request.facts, subject),
                             "operation binding criteria");
  if (!c) {
    return std::unexpected(ODataError::bug("the operation binding criteria of `" + set.name.str() +
                                           "` do not apply: " + c.error().message()));
  }
  return *c;
}

// The rows the filter and the binding's criteria select, lowered into the
// lowerer's plan before anything about the body is checked. A set without
// row rules is selected by one predicate; under row rules the rows are a
// node that `restricted` narrows to what the caller's decision lets through.
struct Selection {
  std::optional<ir::id::ExprId> predicate;
  ir::id::PlanId rows;
};

std::expected<Selection, ODataError> selection(const Engine& engine, const Planning& planning, const EntitySet& set,
                                               lower::Lowerer& lowerer, const std::string& filter,
                                               const std::optional<std::string>& criteria) {
  const auto* p = engine.catalog().policy_of(set.name.view());
  if (p != nullptr && set.key.size() != 1) {
    return std::unexpected(ODataError::not_implemented("a set-based write of `" + set.name.str() +
                                                       "` under the caller's row rules needs a one-column key"));
  }
  // Without row rules the filter selects the rows itself, in one pass.
  if (p == nullptr) {
    auto all =
        filter.empty() ? lower::lit(lowerer.plan, Value::boolean(true)) : lowerer.predicate(set, filter, "$filter");
    if (!all) return std::unexpected(std::move(all.error()));
    if (auto ok = own_columns_only(lowerer.plan, *all); !ok) return std::unexpected(std::move(ok.error()));
    if (!criteria) return Selection{*all, {}};
    auto c = criteria_of(planning, set, lowerer, *criteria);
    if (!c) return std::unexpected(std::move(c.error()));
    auto both = lowerer.plan.expr(expr::Expr(expr::And{{*all, *c}}));
    if (!both) return std::unexpected(error::from_build_error(both.error()));
    return Selection{*both, {}};
  }
  auto scan = lowerer.scan(set);
  if (!scan) return std::unexpected(std::move(scan.error()));
  ir::id::PlanId rows = *scan;
  if (!filter.empty()) {
    auto filtered = lowerer.filter_with(set, *scan, filter);
    if (!filtered) return std::unexpected(std::move(filtered.error()));
    rows = *filtered;
    const auto* f = lowerer.plan.node(rows).get<node::Filter>();
    if (f == nullptr) return std::unexpected(ODataError::bug("a filter was lowered as another node"));
    if (auto ok = own_columns_only(lowerer.plan, f->predicate); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (criteria) {
    auto c = criteria_of(planning, set, lowerer, *criteria);
    if (!c) return std::unexpected(std::move(c.error()));
    auto narrowed = lowerer.add(node::Filter{rows, *c});
    if (!narrowed) return std::unexpected(std::move(narrowed.error()));
    rows = *narrowed;
  }
  return Selection{std::nullopt, rows};
}

// The rows to write: the selection; under row rules the rows named by their
// key (one column), whose scan the member's planning narrows to the rows the
// caller's decision for the write lets through (`plan_write_member`).
std::expected<ir::plan::Selector, ODataError> restricted(const Engine& engine, const EntitySet& set,
                                                         lower::Lowerer& lowerer, const Selection& selected) {
  if (selected.predicate) return ir::plan::Selector::of_expr(*selected.predicate);
  if (engine.catalog().policy_of(set.name.view()) == nullptr) {
    return std::unexpected(ODataError::bug("a set-based write's rows were selected under row rules"));
  }
  const ir::id::PlanId rows = selected.rows;
  auto key = lower::field(lowerer.plan, set.key.front());
  auto inner = lower::field(lowerer.plan, set.key.front());
  if (!key || !inner) return std::unexpected(!key ? std::move(key.error()) : std::move(inner.error()));
  auto keys = lowerer.add(node::Project{rows, {{SharedStr("k"), *inner}}});
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto in = lowerer.plan.expr(expr::Expr(expr::In{set.text_collation(set.key.front(), engine.config().collation), *key,
                                                  expr::InSet::of_sub_plan(expr::SubPlan::make(*keys))}));
  if (!in) return std::unexpected(error::from_build_error(in.error()));
  return ir::plan::Selector::of_expr(*in);
}

// What a set-based update cannot write: navigation members, the rows of a
// set that keeps a version counter, and a key value (one key written to many
// rows would make them one entity).
std::expected<void, ODataError> set_update_writable(const EntitySet& set, const body::EntityBody& body) {
  if (!body.navs.empty()) {
    return std::unexpected(ODataError::invalid_request(
        "a set-based update changes the properties of the selected entities; it takes no navigation properties"));
  }
  if (const auto version = set.writes.version_column()) {
    return std::unexpected(ODataError::not_implemented("a set-based update of `" + set.name.str() +
                                                       "` is not supported: it keeps a version counter (`" + *version +
                                                       "`) that each entity's update advances from the value it read"));
  }
  for (const auto& [name, v] : body.values) {
    if (set.is_key(name.view())) {
      return std::unexpected(
          ODataError::invalid_request("a set-based update cannot change the key `" + name.str() + "`")
              .with_target(name.str()));
    }
  }
  return {};
}

}  // namespace

std::expected<void, ODataError> plan_each(const Engine& engine, Planning& planning, const EntitySet& set,
                                          std::string_view filter_text) {
  PlannedWrite& planned = planning.planned;
  planned.affected_rows = true;
  planned.invalidate_cache = true;
  const bool patch = planning.request.method == Method::Patch;
  // The body is read before the set's own rules are looked at, as for a
  // write of one entity. In an atomicity group a bind may name an entity an
  // earlier request creates ("$1"): every selected row takes that entity's key.
  std::optional<body::EntityBody> body;
  if (patch) {
    if (!planning.request.body) {
      return std::unexpected(ODataError::invalid_request("an update needs an entity in its body"));
    }
    auto parsed = parse_request_body(engine, planning, set);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    body = std::move(*parsed);
  }
  const bool allowed = patch ? set.writes.multi_update : set.writes.multi_delete;
  if (!allowed) {
    const std::string verb = patch ? "update" : "delete";
    return std::unexpected(ODataError::make(400, "UpdateWithoutKey",
                                            "`" + set.name.str() + "` does not allow a set-based " + verb + " (its " +
                                                (patch ? "update" : "remove") +
                                                " binding does not set allowMultiUpdate); address one entity by its "
                                                "key"));
  }
  if (auto ok = hierarchy::refuse_set_based(set); !ok) return ok;
  if (auto ok = check_if_match(set, planning.request); !ok) return ok;
  auto binding = write_binding(engine, set,
                               patch ? velid_webdata_catalog::binding::BindingKind::Kind::Update
                                     : velid_webdata_catalog::binding::BindingKind::Kind::Remove);
  if (!binding) return std::unexpected(std::move(binding.error()));
  const std::optional<std::string> criteria = *binding != nullptr ? (*binding)->filter : std::nullopt;
  // One statement deletes only the set's own rows: the rows they own, or
  // their link-table rows, would be left behind.
  const bool links =
      std::any_of(set.navigations.begin(), set.navigations.end(), [](const auto& nav) { return nav.link.has_value(); });
  if (!patch && (cascade::cascades(set) || links)) {
    return std::unexpected(ODataError::not_implemented("a set-based delete of `" + set.name.str() +
                                                       "` would leave behind the rows its entities own or link; "
                                                       "delete each entity by its key"));
  }
  // The rows are selected first: a filter that cannot be lowered is
  // answered before anything about the body.
  auto filter = percent::decode(filter_text);
  if (!filter) {
    return std::unexpected(
        ODataError::invalid_query("the `$filter` segment is not well percent-encoded").with_target("$filter"));
  }
  static const std::unordered_map<std::string, std::string> kNoAliases;
  lower::Lowerer lowerer(engine.config(), engine.catalog(), kNoAliases, false, false);
  auto selected = selection(engine, planning, set, lowerer, *filter, criteria);
  if (!selected) return std::unexpected(std::move(selected.error()));

  const policy::Operation op = patch ? policy::Operation::Update : policy::Operation::Remove;
  ValueList assign;
  std::optional<AfterChecks> after;
  if (patch) {
    if (auto ok = set_update_writable(set, *body); !ok) return ok;
    auto forced = forced_values(set, *binding);
    if (!forced) return std::unexpected(std::move(forced.error()));
    const Stored none;
    auto checked = check_update_values(engine, planning, set, body->values, none, "");
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!planning.details.empty()) return std::unexpected(validation(std::move(planning.details)));
    overlay(*checked, *forced);
    if (auto ok = hash_values(set, *checked, ""); !ok) return ok;
    // Stamps are written only with something else.
    assign = std::move(*checked);
    if (!assign.empty()) stamp_row(set, planning, op, assign);
    // The hooks' checks, then the uniqueness probes, run before the write.
    const WriteModel write{set.source_ref(), op, {assign}, true};
    auto hooked = push_hook_checks(engine, planning, set, write, "");
    if (!hooked) return std::unexpected(std::move(hooked.error()));
    after = std::move(*hooked);
    static const ValueList kNoKey;
    static const Links kNoLinks;
    const UniqueWrite unique{set, kNoKey, assign, kNoLinks, nullptr, "", true};
    if (auto ok = push_unique_checks(engine, planning, unique); !ok) return ok;
    if (assign.empty()) return {};
  }
  auto selector = restricted(engine, set, lowerer, *selected);
  if (!selector) return std::unexpected(std::move(selector.error()));
  ir::plan::Plan plan = std::move(lowerer.plan);
  std::vector<ir::plan::NamedExpr> items;
  for (const auto& [name, v] : assign) {
    auto e = plan.expr(expr::Expr(expr::Literal{v}));
    if (!e) return std::unexpected(error::from_build_error(e.error()));
    items.push_back({name, *e});
  }
  auto root = patch ? plan.add(node::Update{set.source_ref(),
                                            std::move(*selector),
                                            std::move(items),
                                            {},
                                            std::nullopt,
                                            ir::plan::Returning::Nothing})
                    : plan.add(node::Delete{set.source_ref(), std::move(*selector), std::nullopt});
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  if (!patch) {
    const WriteModel write{set.source_ref(), op, {assign}, true};
    auto hooked = push_hook_checks(engine, planning, set, write, "");
    if (!hooked) return std::unexpected(std::move(hooked.error()));
    after = std::move(*hooked);
  }
  auto planned_op = plan_write_member(engine, planning, std::move(plan), *root);
  if (!planned_op) return std::unexpected(std::move(planned_op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*planned_op);
  auto index = planning.group.push(std::move(member), "", set.source_ref());
  if (!index) return std::unexpected(std::move(index.error()));
  planned.affected_member = *index;
  return push_after(planning, std::move(*after), "");
}

}  // namespace velid_webdata_odata::write
