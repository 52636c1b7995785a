// DELETE of one entity: read first (under lock inside the group's
// transaction where its backend has transactions), held to the request's
// conditions, then its rows in many-to-many link tables and the entity itself.
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/write/cascade.h"
#include "velid-webdata/odata/write/hierarchy.h"
#include "velid-webdata/odata/write/keyed.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::refusal::WriteKind;

// Turns a plan that already holds the selector's and guard's expressions into one group member and
// returns that member's index. The selector and guard refer to expressions in `plan`, so they must
// be built in the same plan that is passed here.
std::expected<std::uint32_t, ODataError> push_delete(const Engine& engine, Planning& planning, const EntitySet& set,
                                                     ir::plan::Plan plan, ir::plan::Selector selector,
                                                     std::optional<ir::plan::Precondition> guard,
                                                     const std::string& prefix) {
  auto root = plan.add(node::Delete{set.source_ref(), std::move(selector), std::move(guard)});
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  auto op = plan_write_member(engine, planning, std::move(plan), *root);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  return planning.group.push(std::move(member), prefix, set.source_ref());
}

}  // namespace

// Adds everything one entity's delete needs to the group, in order: link rows, hook checks, the
// entity, then the checks that follow it. The index returned is that of the entity's own delete,
// not of a link-table delete. An error midway leaves earlier members in the group.
std::expected<std::uint32_t, ODataError> delete_entity(const Engine& engine, Planning& planning, const EntitySet& set,
                                                       const Stored& stored, bool etag_matched,
                                                       const std::string& prefix) {
  if (auto refusal = set.check_write(WriteKind::Delete)) return std::unexpected(error::from_refusal(*refusal));
  // The entity's rows in link tables go first.
  for (const auto& nav : set.navigations) {
    // A navigation without a link table has no rows to remove here; rows the entity owns are
    // handled by the cascade in `plan_delete_bound`.
    if (!nav.link) continue;
    const EntitySet& table = engine.catalog().link_table(*nav.link);
    ValueList linked;
    // Maps the entity's own columns to those of the link table. If Id pairs with NoteId and the
    // entity's Id is 5, the link rows are selected by NoteId 5. A column without a stored value is
    // passed on as null.
    for (const auto& [own, column] : nav.link->pairs_in) {
      const Value* v = stored.value(own);
      linked.emplace_back(SharedStr(column), v != nullptr ? *v : Value::null());
    }
    ir::plan::Plan plan;
    auto rows = cas::same_values(plan, table, linked, true);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Link rows go without a precondition; the request's conditions are attached only to the
    // entity's delete below.
    auto index =
        push_delete(engine, planning, table, std::move(plan), ir::plan::Selector::of_expr(*rows), std::nullopt, prefix);
    if (!index) return std::unexpected(std::move(index.error()));
  }
  const WriteModel write{set.source_ref(), policy::Operation::Remove, {stored.key(set.key)}, false};
  // Called before the entity's delete is pushed. It returns the checks that belong after the
  // write, which are held in `after` until `push_after`.
  auto after = push_hook_checks(engine, planning, set, write, prefix);
  if (!after) return std::unexpected(std::move(after.error()));
  ir::plan::Plan plan;
  // The key values and the guard are built in the same plan, which then moves into `push_delete`
  // together with them.
  auto keys = cas::key_values(plan, set, stored.key(set.key));
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto guard = cas::precondition(plan, set, stored, etag_matched);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto index = push_delete(engine, planning, set, std::move(plan), ir::plan::Selector::of_keys(std::move(*keys)),
                           std::move(*guard), prefix);
  if (!index) return index;
  // These checks have to follow the entity's delete in the group, as do the children checks below.
  if (auto ok = push_after(planning, std::move(*after), prefix); !ok) return std::unexpected(ok.error());
  if (auto ok = hierarchy::push_children_checks(engine, planning, set, stored, prefix); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return index;
}

namespace {

// DELETE of the entity an earlier request of the atomicity group creates.
// What a cascade or a bound counts is read while planning, before that
// entity exists, so both are refused rather than count nothing.
std::expected<void, ODataError> plan_chained_delete(const Engine& engine, Planning& planning, const EntitySet& set,
                                                    const velid_webdata_catalog::binding::OperationBinding* binding) {
  if (binding != nullptr && binding->filter) {
    return std::unexpected(ODataError::not_implemented(
        "`" + set.name.str() +
        "` has an operation binding with criteria, which an entity created in the same atomicity group cannot be "
        "tested against before the group runs"));
  }
  auto bound = cascade::max_affected(planning.request.prefer);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // `*bound` tests whether a bound was given, not how large it is, so a bound of any size is
  // refused here.
  if (*bound || cascade::cascades(set)) {
    return std::unexpected(ODataError::not_implemented(
        "a delete that cascades, or is bounded by `velid.max-affected`, cannot address an entity created in the same "
        "atomicity group: what it would remove is read before the group runs"));
  }
  // Takes the place of the read: the entity is described from the group's own record of the
  // earlier request, since there is no stored row yet.
  auto stored = fresh_stored(engine, planning.group, set, *planning.chained);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto ok = check_without_read(engine, set, planning, "delete"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_conditions_fresh(set, planning.request); !ok) return std::unexpected(ok.error());
  set_written_key(planning.group, *stored, stored->key(set.key), planning.planned);
  // No stored ETag was compared, so `etag_matched` is false.
  auto index = delete_entity(engine, planning, set, *stored, false, "");
  if (!index) return std::unexpected(std::move(index.error()));
  // Marked only once the delete has been planned, so a failure above leaves the chain as it was.
  planning.group.chain.deleted(*planning.chained);
  planning.planned.checked.push_back(*index);
  return {};
}

}  // namespace

// Looks up the set's remove binding and hands over; a caller that already has the binding can call
// `plan_delete_bound` directly.
std::expected<void, ODataError> plan_delete(const Engine& engine, Planning& planning, const EntitySet& set,
                                            std::string_view key_text) {
  auto binding = write_binding(engine, set, velid_webdata_catalog::binding::BindingKind::Kind::Remove);
  if (!binding) return std::unexpected(std::move(binding.error()));
  return plan_delete_bound(engine, planning, set, key_text, *binding);
}

// Picks one of three routes: the chained delete for an entity created in the same group, a keyed
// delete that needs no read, or a read followed by checks and the delete. A null `binding` means
// there are no criteria to apply.
std::expected<void, ODataError> plan_delete_bound(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  std::string_view key_text,
                                                  const velid_webdata_catalog::binding::OperationBinding* binding) {
  if (binding != nullptr) {
    if (auto ok = refuse_unapplied_binding(set, *binding); !ok) return ok;
  }
  // Decided before the key is parsed, so a set that refuses deletes answers with that refusal even
  // when the key is malformed.
  if (auto reason = set.refuses(WriteKind::Delete)) {
    return std::unexpected(error::from_refusal(set.refused(*reason, true)));
  }
  // Must come before the key is parsed: the chained route takes the key from the group and doesn't
  // use `key_text`.
  if (planning.chained) return plan_chained_delete(engine, planning, set, binding);
  auto key = key_values(set, key_text);
  if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())));
  // Parsed before a route is chosen, so a malformed preference is refused on both remaining
  // routes.
  auto bounded = cascade::max_affected(planning.request.prefer);
  if (!bounded) return std::unexpected(std::move(bounded.error()));
  // The keyed delete does not carry the binding's criteria: read first.
  const bool criteria = binding != nullptr && binding->filter;
  // The keyed route is tried only without criteria and without a bound, since counting affected
  // rows needs the read.
  if (const auto condition =
          criteria ? std::nullopt : keyed::keyed_condition(engine, planning, set, policy::Operation::Remove);
      condition && !*bounded) {
    // The marks are taken before the attempt because a keyed plan that fails may already have
    // changed the planning state. `undo` puts that state back and the read-first route starts
    // afresh.
    keyed::Marks marks = keyed::mark(planning);
    if (keyed::plan_keyed_delete(engine, planning, set, *key, *condition)) return {};
    keyed::undo(planning, std::move(marks));
  }
  // A cascading or bounded delete runs serializable: what it reached while
  // planning must still be all there is when it runs.
  const LockedWrite locked{policy::Operation::Remove, nullptr, false, nullptr};
  auto lock = read_first_lock(engine, planning.group, set, locked, *bounded || cascade::cascades(set));
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto stored = read_fixed(engine, planning, set, *key, binding, policy::Operation::Remove, {}, *lock);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The outer result carries a failed read and the inner one a missing row; only the latter is a
  // 404.
  if (!*stored) {
    return std::unexpected(ODataError::not_found("no entity of `" + set.name.str() + "` has the requested key"));
  }
  if (auto ok = check_without_read(engine, set, planning, "delete"); !ok) return std::unexpected(ok.error());
  // `matched` is passed to `delete_entity`, where it shapes the precondition on the delete itself.
  auto matched = check_conditions(set, **stored, planning.request);
  if (!matched) return std::unexpected(std::move(matched.error()));
  // Has to be set before the cascade, which starts from this key through
  // `planning.planned.values`.
  planning.planned.values = (*stored)->key(set.key);
  auto bound = cascade::max_affected(planning.request.prefer);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // A bound alone is enough to enter here, so it is also enforced on a set that doesn't cascade.
  // The cascade is pushed before the entity's own delete.
  if (*bound || cascade::cascades(set)) {
    auto layers = cascade::cascade_layers(engine, planning, set, *planning.planned.values);
    if (!layers) return std::unexpected(std::move(layers.error()));
    if (auto ok = cascade::push_cascade(engine, planning, set, *layers, *bound); !ok) return ok;
  }
  if (*bound) {
    std::string item = "velid.max-affected=" + std::to_string(**bound);
    auto& applied = planning.planned.preference_applied;
    // Appends to what was already applied: "return=minimal" with a bound of 10 becomes
    // "return=minimal, velid.max-affected=10".
    applied = applied ? *applied + ", " + item : item;
  }
  planning.group.deleting_by_key = true;
  auto index = delete_entity(engine, planning, set, **stored, *matched, "");
  // Cleared before the result is looked at, so the flag doesn't stay set when `delete_entity`
  // fails.
  planning.group.deleting_by_key = false;
  if (!index) return std::unexpected(std::move(index.error()));
  planning.planned.checked.push_back(*index);
  return {};
}

}  // namespace velid_webdata_odata::write
