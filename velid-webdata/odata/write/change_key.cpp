// The bound action `changeKey` (`POST /Orders(1)/changeKey` with
// `{"NewKey":{"Id":2}}`): one Update of the entity's own row assigning the
// key values that change, selected by the stored key, then the entity
// re-read under its new key as the caller reads it (the request's $select
// and $expand apply). Rows that refer to the old key are not changed,
// so the change is refused (409 ModelIntegrity) while any row still does.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/reread.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/odata/write/typed.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace policy = velid_webdata_rewrite::policy;
namespace messages = velid_webdata_rewrite::messages;
using strict_json::BufferedValue;
using strict_json::ValueKind;

std::string at(std::string_view name) { return "NewKey/" + std::string(name); }

// The new key typed, a detail for each key property missing or mistyped.
std::expected<ValueList, ODataError> new_key(const EntitySet& set, const BufferedValue& given,
                                             std::vector<ErrorDetail>& details) {
  ValueList key;
  for (const Property* prop : set.key_properties()) {
    const std::string name = prop->name.str();
    std::optional<BufferedValue> v;
    for (const auto m : given.members()) {
      if (m.key == name) v = m.value;
    }
    if (!v || v->is_null()) {
      details.push_back(ErrorDetail::make("Required", field_text(set, name, messages::KeyRequired{}), at(name)));
      continue;
    }
    auto typed = value_of(*prop, *v);
    if (!typed) {
      details.push_back(ErrorDetail::make("Type", "`" + name + "`: " + typed.error(), at(name)));
      continue;
    }
    key.emplace_back(prop->name, std::move(*typed));
  }
  // Of several members that name no key property, the first by name is reported.
  std::vector<std::string_view> names;
  for (const auto m : given.members()) names.push_back(m.key);
  std::sort(names.begin(), names.end());
  for (const std::string_view name : names) {
    if (!set.is_key(name)) {
      return std::unexpected(
          ODataError::invalid_request("`" + std::string(name) + "` is not a key property of `" + set.name.str() + "`")
              .with_target(at(name)));
    }
  }
  return key;
}

// Why a changed key value may not be written, none when it may.
std::optional<std::string> refused(const EntitySet& set, const std::optional<policy::Decision>& decision,
                                   const std::set<SharedStr>& hidden, const SharedStr& name, const Value& v) {
  if (set.writes.is_computed(name.view())) return "its value is computed by the server";
  if (set.writes.is_immutable(name.view())) return "it cannot be changed once set";
  if (decision) {
    if (auto r = decision->refusal(name, v, values_equal)) return r->str();
  }
  if (hidden.contains(name)) return "it is hidden";
  return std::nullopt;
}

// The changed pairs held to the write facts, the caller's update decision
// and the installed hooks; their refusals as details.
std::expected<void, ODataError> check_changed(const Engine& engine, Planning& planning, const EntitySet& set,
                                              const Stored& stored, const ValueList& changed) {
  std::optional<policy::Decision> decision;
  std::set<SharedStr> hidden;
  if (const auto* p = engine.catalog().policy_of(set.name.view())) {
    policy::Context ctx = planning.context;
    for (const auto& [name, v] : changed) ctx.submitted.insert_or_assign(name, v);
    ctx.use_submitted = true;
    ctx.stored = stored.values;
    auto decided = policy::decide(*p, set.source_ref(), policy::Operation::Update, ctx, engine.catalog());
    if (!decided) return std::unexpected(engine::policy_error(decided.error()));
    decision = std::move(*decided);
    auto read = policy::decide_read(engine.catalog(), set.source_ref(), planning.context, engine.catalog());
    if (read && *read) hidden = (*read)->hidden;
  }
  for (const auto& [name, v] : changed) {
    if (auto reason = refused(set, decision, hidden, name, v)) {
      planning.details.push_back(
          ErrorDetail::make("ReadOnly", field_text(set, name.view(), messages::NotWritable{*reason}), at(name.view())));
    }
  }
  if (const WriteHooks* hooks = engine.write_hooks()) {
    policy::Row merged = stored.values;
    for (const auto& [name, v] : changed) merged.insert_or_assign(name, v);
    for (auto& d : hooks->check_values(set, policy::Operation::Update, &stored.values, merged, planning.context)) {
      planning.details.push_back(std::move(d));
    }
    if (hooks->has_rule_checks(set, policy::Operation::Update)) planning.group.serializable = true;
  }
  if (!planning.details.empty()) return std::unexpected(validation(std::move(planning.details)));
  return {};
}

// Rows of `table` whose `columns` hold the values of the set's `keys`.
struct Referrer {
  const EntitySet* table = nullptr;
  velid_webdata_catalog::entity_set::Pairs columns;  // (referring column, key column)
  bool operator==(const Referrer&) const = default;
};

// Every way the catalog lets a row hold the set's key values: the target
// rows of its collection navigations, the link rows of its links and of
// the links into it, the rows of other sets whose single-valued
// navigation leads to it, and its children in its hierarchies.
std::vector<Referrer> referrers(const Engine& engine, const EntitySet& set) {
  const auto& catalog = engine.catalog();
  std::vector<Referrer> out;
  const auto add = [&](const EntitySet* table, velid_webdata_catalog::entity_set::Pairs columns) {
    Referrer r{table, std::move(columns)};
    if (table != nullptr && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
  };
  const auto flipped = [](const auto& pairs) {
    velid_webdata_catalog::entity_set::Pairs columns;
    for (const auto& [own, other] : pairs) columns.emplace_back(other, own);
    return columns;
  };
  for (const auto& nav : set.navigations) {
    if (nav.link) {
      add(&catalog.link_table(*nav.link), flipped(nav.link->pairs_in));
    } else if (nav.many) {
      add(catalog.set(nav.target), flipped(nav.pairs));
    }
  }
  for (const EntitySet& other : catalog.sets()) {
    for (const auto& nav : other.navigations) {
      if (nav.target != set.name.view()) continue;
      if (nav.link) {
        add(&catalog.link_table(*nav.link), nav.link->pairs_out);
      } else if (!nav.many) {
        add(&other, nav.pairs);
      }
    }
  }
  for (const auto& h : set.hierarchies) add(&set, {{h.parent, h.node}});
  return out;
}

// A check before the Update for each referrer that holds a key value the
// change moves: the group fails while any row refers to the old key.
std::expected<void, ODataError> push_referrer_checks(const Engine& engine, Planning& planning, const EntitySet& set,
                                                     const Stored& stored, const ValueList& changed) {
  const auto moved = [&](std::string_view column) {
    return std::any_of(changed.begin(), changed.end(), [&](const auto& pair) { return pair.first.view() == column; });
  };
  for (const Referrer& r : referrers(engine, set)) {
    if (std::none_of(r.columns.begin(), r.columns.end(), [&](const auto& c) { return moved(c.second); })) continue;
    ValueList held;
    for (const auto& [column, key] : r.columns) {
      const Value* v = stored.value(key);
      if (v != nullptr && !v->is_null()) held.emplace_back(SharedStr(column), *v);
    }
    if (held.size() != r.columns.size()) continue;  // a null refers to nothing
    auto ok = push_unreferenced(engine, planning, *r.table, held,
                                "rows of `" + r.table->name.str() + "` refer to this entity of `" + set.name.str() +
                                    "` by its key; the key cannot change while they do");
    if (!ok) return ok;
  }
  return {};
}

// The Update of the row found by its stored key, assigning the changed key
// values (and the next version), under the compare-and-set precondition.
std::expected<void, ODataError> push_key_update(const Engine& engine, Planning& planning, const EntitySet& set,
                                                const Stored& stored, const ValueList& changed, bool etag_matched) {
  ir::plan::Plan plan;
  auto keys = cas::key_values(plan, set, stored.key(set.key));
  if (!keys) return std::unexpected(std::move(keys.error()));
  ValueList assigned = changed;
  stamp_row(set, planning, velid_webdata_rewrite::policy::Operation::Update, assigned);
  auto bump = cas::version_bump(engine, set, stored);
  if (!bump) return std::unexpected(std::move(bump.error()));
  std::vector<ir::plan::AtomicIncrement> increments;
  const bool set_bump = *bump && (*bump)->next;
  if (set_bump) {
    assigned.emplace_back(SharedStr((*bump)->column), *(*bump)->next);
  } else if (*bump) {
    increments.push_back({SharedStr((*bump)->column), 1});
  }
  std::vector<ir::plan::NamedExpr> items;
  for (const auto& [name, v] : assigned) {
    auto e = plan.expr(ir::expr::Expr(ir::expr::Literal{v}));
    if (!e) return std::unexpected(error::from_build_error(e.error()));
    items.push_back({name, *e});
  }
  auto guard = cas::write_guard(plan, set, stored, etag_matched, *bump);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto root = plan.add(node::Update{set.source_ref(), ir::plan::Selector::of_keys(std::move(*keys)), std::move(items),
                                    std::move(increments), std::move(*guard), ir::plan::Returning::Nothing});
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  auto op = plan_write_member(engine, planning, std::move(plan), *root);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  auto index = planning.group.push(std::move(member), "", set.source_ref());
  if (!index) return std::unexpected(std::move(index.error()));
  planning.planned.checked.push_back(*index);
  return {};
}

}  // namespace

std::expected<void, ODataError> action_change_key(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  std::string_view key_text, const BufferedValue* given) {
  if (auto reason = set.refuses(velid_webdata_catalog::refusal::WriteKind::Update)) {
    return std::unexpected(error::from_refusal(set.refused(*reason, true)));
  }
  if (given == nullptr || given->kind() != ValueKind::Object) {
    return std::unexpected(
        ODataError::invalid_request("`NewKey` is a record holding every key property of `" + set.name.str() + "`")
            .with_target("NewKey"));
  }
  std::vector<ErrorDetail> gathered;
  auto key = new_key(set, *given, gathered);
  if (!key) return std::unexpected(std::move(key.error()));
  auto old_key = key_values(set, key_text);
  if (!old_key) return std::unexpected(ODataError::invalid_request(std::move(old_key.error())));
  auto stored = read_stored(engine, planning, set, *old_key, policy::Operation::Update, {});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    return std::unexpected(ODataError::not_found("no entity of `" + set.name.str() + "` has the requested key"));
  }
  if (auto ok = check_without_read(engine, set, planning, "update"); !ok) return std::unexpected(ok.error());
  auto matched = check_conditions(set, **stored, planning.request);
  if (!matched) return std::unexpected(std::move(matched.error()));
  if (!gathered.empty()) return std::unexpected(validation(std::move(gathered)));
  ValueList changed;
  for (const auto& [name, v] : *key) {
    const Value* was = (*stored)->value(name.view());
    if (!values_equal(v, was != nullptr ? *was : Value::null())) changed.emplace_back(name, v);
  }
  if (!changed.empty()) {
    if (auto ok = check_changed(engine, planning, set, **stored, changed); !ok) return ok;
    if (auto ok = push_referrer_checks(engine, planning, set, **stored, changed); !ok) return ok;
    if (auto ok = push_key_update(engine, planning, set, **stored, changed, *matched); !ok) return ok;
  }
  // Answered with the entity read back under its new key, as the caller
  // reads it, with the request's $select and $expand.
  PlannedWrite& planned = planning.planned;
  planned.representation = true;
  planned.values = *key;
  auto query = showing(engine, planning.request, set, body::EntityBody{});
  if (!query) return std::unexpected(std::move(query.error()));
  std::vector<lower::KeyValue> args;
  for (const auto& [name, v] : *key) args.push_back({name, v});
  return push_reread(engine, planning, set, *query, args);
}

}  // namespace velid_webdata_odata::write
