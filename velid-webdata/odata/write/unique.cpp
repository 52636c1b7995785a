// Uniqueness probes: for each declared rule whose column an add or update
// sets to a value, a read of the rows that would then share that value
// (within the rule's scope, the written entity itself left out) under a
// check that fails the group on the first row it finds. The probes run in
// the write's group before the write, so a colliding row added between the
// planning and the commit still fails the group (it runs serializable).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/odata/context.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/write/stored.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace expr = ir::expr;
using ir::collation::CaseMode;
using ir::collation::Collation;
using velid_webdata_catalog::facts::UniqueRule;

// How strings are compared. A rule's own column and its scope columns share Sensitive or
// Insensitive, as the rule declares. Identity is for the key of the written entity, which is
// compared under the service's configured collation.
enum class Mode : std::uint8_t { Sensitive, Insensitive, Identity };

// A written value known now, or a column of a row an earlier member inserts.
struct Written {
  SharedStr name;
  // Either a Value, which can be compared and tested for null now, or a Created, which points at a
  // column of an earlier member's row.
  Link value;
};

// Builds the plan of one probe. The ids that `add` returns belong to this plan, so terms cannot be
// carried over to another probe. The engine, set and group are held by reference and must outlive
// the probe. push_probe moves `plan` and `bindings` out at the end, so nothing may be added after
// that.
struct Probe {
  const Engine& engine;
  const EntitySet& set;
  ir::plan::Plan plan;
  std::vector<ir::group::MemberBinding> bindings;
  WriteGroup& group;

  std::expected<ir::id::ExprId, ODataError> add(expr::Expr e) {
    auto id = plan.expr(std::move(e));
    if (!id) return std::unexpected(error::from_build_error(id.error()));
    return *id;
  }

  // None for a column that is not a string. A case-insensitive rule tries three sources in order:
  // the collation declared for the column with case ignored, the service's own if it is not
  // case-sensitive, then code points with case ignored. So with nothing declared and a
  // case-sensitive service, `ab1` still equals `AB1`.
  std::optional<Collation> collation(std::string_view column, Mode mode) const {
    const auto* prop = set.prop(column);
    if (prop == nullptr || prop->ty.kind != EdmType::Kind::String) return std::nullopt;
    const Collation& fallback = engine.config().collation;
    switch (mode) {
      case Mode::Sensitive: return Collation::codepoint();
      case Mode::Identity: return fallback;
      case Mode::Insensitive: break;
    }
    if (const auto* declared = set.collations.of(column)) return lower::collated::ignoring_case(*declared);
    if (fallback.case_mode != CaseMode::Sensitive) return fallback;
    return Collation::codepoint(CaseMode::Insensitive);
  }

  // "{column} eq {value}" under the mode's collation, or an is-null test.
  std::expected<ir::id::ExprId, ODataError> term(const SharedStr& column, const Link& value, Mode mode) {
    const auto* prop = set.prop(column.view());
    if (prop == nullptr) {
      return std::unexpected(ODataError::bug("`" + column.str() + "` is not a property of `" + set.name.str() + "`"));
    }
    auto field = add(expr::Field{std::nullopt, {column}});
    if (!field) return field;
    // A placeholder error, since the variable needs some state before the branch is chosen; each
    // path that reaches the check below has replaced it.
    std::expected<ir::id::ExprId, ODataError> rhs = std::unexpected(ODataError::bug("no value"));
    if (const Value* known = std::get_if<Value>(&value)) {
      // Null needs a test of its own, because in SQL an equality with null holds for no row. A
      // scope column written as null is thus held against the rows whose scope is null.
      if (known->is_null()) return add(expr::IsNull{*field});
      rhs = add(expr::Literal{*known});
    } else {
      const auto& created = std::get<Created>(value);
      // A created column whose value is already known is compared as that value and takes no slot.
      if (created.known) return term(column, *created.known, mode);
      // The counter lives in the group, not in the probe, so that two probes of one group do not
      // take the same slot. With `next_slot` at 2 this takes kSlotBase + 2 and leaves 3. The
      // binding then fills the slot from the named column of the earlier member.
      const std::uint32_t slot = kSlotBase + group.next_slot++;
      bindings.push_back({created.column, slot, created.member});
      rhs = add(expr::Param{prop->ty.column_type(), ir::id::ParamId{slot}});
    }
    if (!rhs) return rhs;
    return add(expr::Compare{expr::CompareOp::Eq, collation(column.view(), mode), *field, *rhs});
  }

  // Needs at least one term. A single term is returned as it is, without an And around it.
  std::expected<ir::id::ExprId, ODataError> all(std::vector<ir::id::ExprId> terms) {
    if (terms.size() == 1) return terms.front();
    return add(expr::And{std::move(terms)});
  }
};

// The first entry of that name wins. Null means the write does not name the column, which differs
// from a column written as null. The pointer is into `written`, so the vector must not change
// while it is in use.
const Link* first_of(const std::vector<Written>& written, std::string_view name) {
  for (const auto& w : written) {
    if (w.name.view() == name) return &w.value;
  }
  return nullptr;
}

// True just for a null known now. A Created link answers false, so its rule is still probed.
bool is_null(const Link& v) {
  const Value* known = std::get_if<Value>(&v);
  return known != nullptr && known->is_null();
}

// Naming a scope column is enough; the new value is not compared with the stored one.
bool moves_scope(const UniqueRule& rule, const std::vector<Written>& written) {
  for (const auto& scope : rule.scope) {
    if (first_of(written, scope) != nullptr) return true;
  }
  return false;
}

// The prefix is joined to the column as it stands, so it must bring its own separator: `Lines[1]/`
// and `Sku` give `Lines[1]/Sku`.
ODataError cannot_check(const EntitySet& set, const UniqueRule& rule, const std::string& why,
                        const std::string& prefix) {
  return ODataError::not_implemented("`" + rule.column + "` of `" + set.name.str() +
                                     "` must be unique, and that check cannot run here: " + why)
      .with_target(prefix + rule.column);
}

// The written entity's key: the given one, else the written key values when
// every key column has a non-null one; none otherwise.
std::optional<ValueList> identity_of(const EntitySet& set, const UniqueWrite& write,
                                     const std::vector<Written>& written) {
  if (!write.key.empty()) return write.key;
  ValueList key;
  for (const auto& name : set.key) {
    const Link* v = first_of(written, name);
    const Value* known = v != nullptr ? std::get_if<Value>(v) : nullptr;
    // One key column that is absent, null or taken from an earlier member leaves the identity
    // unknown, and the probe then excludes no row.
    if (known == nullptr || known->is_null()) return std::nullopt;
    key.emplace_back(SharedStr(name), *known);
  }
  return key;
}

// A rule scoped by a fetch binding counts only the rows that binding
// selects: its criteria, bound for the caller, narrow the probe. A name no
// fetch binding of the set bears narrows nothing.
std::expected<void, ODataError> scope_by_binding(const Engine& engine, const Planning& planning, const EntitySet& set,
                                                 const UniqueRule& rule, ir::plan::Plan& plan, ir::id::PlanId probe,
                                                 const std::string& prefix) {
  if (!rule.binding) return {};
  using velid_webdata_catalog::binding::BindingKind;
  const auto found = std::find_if(set.bindings.begin(), set.bindings.end(), [&](const auto& b) {
    return b.kind.kind == BindingKind::Kind::Fetch && b.name.view() == *rule.binding;
  });
  if (found == set.bindings.end()) return {};
  const auto& binding = *found;
  const std::string named = "the binding `" + *rule.binding + "` that scopes it ";
  const auto server_only = [&] {
    return cannot_check(set, rule, named + "has configuration only the server's own code applies", prefix);
  };
  if (binding.server_code) return std::unexpected(server_only());
  if (!binding.clauses.empty()) {
    // Clauses are looked at before portability, so that without installed views the answer can
    // list them.
    if (!engine.has_views()) {
      std::string clauses;
      for (const auto& c : binding.clauses) clauses += (clauses.empty() ? "" : ", ") + c;
      return std::unexpected(cannot_check(set, rule,
                                          named + "has SQL clauses (" + clauses +
                                              ") that only the server's definitions can apply, and none are installed",
                                          prefix));
    }
    if (auto ok = engine.binding_clauses(set.name.view(), binding, BindingKind{}, binding.name.view()); !ok) {
      // A 501 is rebuilt so that its target is this rule's column; other errors pass through
      // unchanged.
      if (ok.error().status() != 501) return ok;
      return std::unexpected(ODataError::not_implemented(ok.error().message()).with_target(prefix + rule.column));
    }
  }
  if (!binding.portable) return std::unexpected(server_only());
  if (!binding.filter) return {};
  const auto& principal = planning.request.principal;
  const std::optional<std::string_view> subject =
      principal && principal->subject ? std::optional<std::string_view>(principal->subject->view()) : std::nullopt;
  const std::string bound = context::bind_text(*binding.filter, planning.request.facts, subject);
  // The criteria are attached to the scan inside `plan`, and the caller goes on building on the
  // same scan id.
  auto narrowed = lower::restrict_scan(engine.config(), engine.catalog(), plan, probe, set, bound);
  if (!narrowed) return std::unexpected(std::move(narrowed.error()));
  return {};
}

// Stacks a scan, a filter and a check. Changing key 8 to code `AB1` in tenant 1 filters for Code
// eq 'AB1' and Tenant eq 1 and not (Id eq 8).
std::expected<void, ODataError> push_probe(const Engine& engine, Planning& planning, const UniqueWrite& write,
                                           const UniqueRule& rule, const Link& value,
                                           const std::vector<Written>& written) {
  const EntitySet& set = write.set;
  Probe p{engine, set, {}, {}, planning.group};
  const Mode mode = rule.case_sensitive ? Mode::Sensitive : Mode::Insensitive;
  std::vector<ir::id::ExprId> terms;
  auto same = p.term(SharedStr(rule.column), value, mode);
  if (!same) return std::unexpected(std::move(same.error()));
  terms.push_back(*same);
  for (const auto& scope : rule.scope) {
    std::optional<Link> v;
    if (const Link* given = first_of(written, scope)) {
      v = *given;
    } else if (write.stored != nullptr) {
      if (const Value* was = write.stored->value(scope)) v = *was;
    }
    // A scope column neither written nor stored adds no term, which widens the probe to all scopes
    // rather than to the rows with a null one.
    if (!v) continue;
    auto t = p.term(SharedStr(scope), *v, mode);
    if (!t) return std::unexpected(std::move(t.error()));
    terms.push_back(*t);
  }
  // The Not goes around the whole key. For a key of OrderId and No, a row that shares just the
  // OrderId is still another row and can collide.
  if (const auto identity = identity_of(set, write, written)) {
    std::vector<ir::id::ExprId> own;
    for (const auto& [name, v] : *identity) {
      auto t = p.term(name, v, Mode::Identity);
      if (!t) return std::unexpected(std::move(t.error()));
      own.push_back(*t);
    }
    // A set without key columns gives an empty identity, and `all` cannot take an empty list.
    if (!own.empty()) {
      auto itself = p.all(std::move(own));
      if (!itself) return std::unexpected(std::move(itself.error()));
      auto other = p.add(expr::Not{*itself});
      if (!other) return std::unexpected(std::move(other.error()));
      terms.push_back(*other);
    }
  }
  auto predicate = p.all(std::move(terms));
  if (!predicate) return std::unexpected(std::move(predicate.error()));
  auto scan = p.plan.add(node::Scan{set.source_ref()});
  if (!scan) return std::unexpected(error::from_plan_build_error(scan.error()));
  if (auto ok = scope_by_binding(engine, planning, set, rule, p.plan, *scan, write.prefix); !ok) return ok;
  auto colliding = p.plan.add(node::Filter{*scan, *predicate});
  if (!colliding) return std::unexpected(error::from_plan_build_error(colliding.error()));
  // The check's condition is constantly false, so a row fails it merely by reaching it; no rows
  // means it passes.
  auto never = p.add(expr::Literal{Value::boolean(false)});
  if (!never) return std::unexpected(std::move(never.error()));
  ir::plan::CheckRule check;
  check.name = SharedStr("NotUnique");
  check.code = SharedStr("NotUnique");
  check.kind = ir::plan::CheckKind::Invalid;
  check.when = *never;
  check.target = SharedStr(rule.column);
  check.message = SharedStr(rule.message.value_or("Value must be unique"));
  auto root = p.plan.add(node::Check{*colliding, {std::move(check)}, std::nullopt});
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  // The probe sees every row of the set, the caller's or not.
  auto op = plan_member_with(engine, std::move(p.plan), *root, nullptr, false);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  member.bindings = std::move(p.bindings);
  auto index = planning.group.push(std::move(member), write.prefix, std::nullopt);
  if (!index) return std::unexpected(std::move(index.error()));
  return {};
}

}  // namespace

// Call this before the write itself is added to the group, since probes are pushed in the order
// they are planned.
std::expected<void, ODataError> push_unique_checks(const Engine& engine, Planning& planning, const UniqueWrite& write) {
  const EntitySet& set = write.set;
  if (set.writes.unique.empty()) return {};
  std::vector<Written> written;
  for (const auto& [name, v] : write.written) written.push_back({name, v});
  for (const auto& [name, link] : write.linked) written.push_back({name, link});
  bool probed = false;
  for (const UniqueRule& rule : set.writes.unique) {
    const Link* value = first_of(written, rule.column);
    // Moving an entity into another scope can make its stored value collide
    // there: the stored value is probed as if written again.
    std::optional<Link> kept;
    // Example: key 8 stores `AB1` in tenant 2 and is patched with just Tenant 1. Code is not
    // written, yet `AB1` may be taken in tenant 1. `kept` owns the copy that `value` points to
    // until the end of this round.
    if (value == nullptr && write.stored != nullptr && moves_scope(rule, written)) {
      if (const Value* was = write.stored->value(rule.column)) value = &kept.emplace(*was);
    }
    // Tested before the rule's reason, so a write that leaves the column out or null succeeds even
    // where the rule cannot be checked.
    if (value == nullptr || is_null(*value)) continue;
    if (rule.reason) return std::unexpected(cannot_check(set, rule, *rule.reason, write.prefix));
    if (write.set_based) {
      return std::unexpected(ODataError::not_implemented("a set-based update cannot set `" + rule.column + "` of `" +
                                                         set.name.str() + "`, which must be unique")
                                 .with_target(write.prefix + rule.column));
    }
    if (auto ok = push_probe(engine, planning, write, rule, *value, written); !ok) return ok;
    probed = true;
  }
  // Set but not cleared here, so a need recorded earlier in the group stays.
  if (probed) planning.group.serializable = true;
  return {};
}

}  // namespace velid_webdata_odata::write
