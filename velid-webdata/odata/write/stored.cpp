// The read of an entity before a write: one member run at once, secured for
// the coming write, and the owned children a deep update replaces.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/exec/batch.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/context.h"
#include "velid-webdata/odata/exec.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"
#include "velid-webdata/rewrite/secure.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace policy = velid_webdata_rewrite::policy;

// One read member run on its own, outside any group: its rows by column.
std::expected<std::vector<Stored>, ODataError> run_read(const Engine& engine, const Planning& planning,
                                                        const EntitySet& set, ir::plan::Plan plan, ir::id::PlanId root,
                                                        const ReadFirst& lock = {}) {
  // The plan's scans are held to the caller's rights where it was built.
  auto op = plan_member_with(engine, std::move(plan), root, nullptr, false);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  member.op.marker = lock.marker();
  // Copied before the member moves into the group: rows come back as bare cells by position, and
  // these names are what turn an index into a column.
  const std::vector<SharedStr> names = member.op.names;
  ir::group::GroupPlan group;
  group.members.push_back(std::move(member));
  group.backend = set.backend;
  // A read that met a concurrent commit reads again. Inside the group's
  // transaction (planned there by `run_in_tx`) the read joins it.
  group.options.backoff = {0, 10'000'000};
  group.options.attempts = 4;
  ir::exec::ExecContext ctx;
  ctx.principal = planning.context.principal;
  ctx.limits = engine.limits_until(planning.request.deadline);
  auto result = velid_webdata_exec::batch::execute_group(group, engine.backends(), ctx);
  // The first failure ends the read before any row is looked at, so a caller gets the error or the
  // complete result, not a part of one.
  if (const auto* e = result.first_error()) return std::unexpected(exec::backend_error(*e));
  std::vector<Stored> out;
  // Without this check, `front()` below would be called on an empty vector.
  if (result.outcomes.empty()) return out;
  for (const auto& row : result.outcomes.front().output.rows) {
    Stored s;
    // Bounded by both lengths. With names {Id, Note, Rev} and a row of two cells, Rev gets no
    // entry at all: `value("Rev")` then gives nullptr, and `key` fills in null for it.
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i) s.values.insert_or_assign(names[i], row[i]);
    out.push_back(std::move(s));
  }
  return out;
}

// Scan → Filter(values) → the decision's restrictions; with `criteria`, the
// scan reads only the rows they admit.
std::expected<std::pair<ir::plan::Plan, ir::id::PlanId>, ODataError> selected(
    const Engine& engine, const EntitySet& set, const ValueList& values,
    const std::optional<policy::Decision>& decision, const std::optional<std::string>& criteria = std::nullopt) {
  ir::plan::Plan plan;
  auto scan = plan.add(node::Scan{set.source_ref()});
  if (!scan) return std::unexpected(error::from_plan_build_error(scan.error()));
  // The criteria go onto the Scan already in the plan, which keeps its id, so the Filter below
  // still takes `*scan` as its input.
  if (criteria) {
    if (auto ok = lower::restrict_scan(engine.config(), engine.catalog(), plan, *scan, set, *criteria); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // `true` compares text under the column's collation, as a key lookup does. An empty `values`
  // gives literal true, so the Filter then keeps every row and only the criteria and the decision
  // narrow the read.
  auto pred = cas::same_values(plan, set, values, true);
  if (!pred) return std::unexpected(std::move(pred.error()));
  auto filter = plan.add(node::Filter{*scan, *pred});
  if (!filter) return std::unexpected(error::from_plan_build_error(filter.error()));
  ir::id::PlanId root = *filter;
  // The restrictions are placed over the Filter and yield a new root. Whoever runs the plan must
  // start from the returned root; starting from the Filter would leave the decision out. Without a
  // decision the Filter itself is the root.
  if (decision) {
    auto restricted = policy::restrict_read_site(plan, root, *decision);
    if (!restricted) return std::unexpected(engine::policy_error(policy::PolicyError::rewrite(restricted.error())));
    root = *restricted;
  }
  return std::pair{std::move(plan), root};
}

}  // namespace

// The result has one cell for each name, in the order given, so keys built from the same list line
// up cell by cell. A null cell may be a stored null or an absent column; `value` tells the two
// apart.
ValueList Stored::key(const std::vector<std::string>& names) const {
  ValueList out;
  for (const auto& n : names) {
    const Value* v = value(n);
    out.emplace_back(SharedStr(n), v != nullptr ? *v : Value::null());
  }
  return out;
}

// Gives nullptr when the row has no such column and a pointer to a null Value when it holds null.
// The pointer goes into `values`, so it lasts only as long as this Stored and that entry.
const Value* Stored::value(std::string_view column) const {
  const auto at = values.find(SharedStr(column));
  return at == values.end() ? nullptr : &at->second;
}

// Searches linearly and builds each row's key as it goes. The result points into `stored`: it
// dangles once that vector grows or is destroyed, and it is nullptr when no row matches.
const Stored* find_stored(const EntitySet& set, const std::vector<Stored>& stored, const ValueList& key) {
  for (const auto& s : stored) {
    if (same_key(s.key(set.key), key)) return &s;
  }
  return nullptr;
}

std::expected<std::vector<Stored>, ODataError> read_rows(const Engine& engine, const Planning& planning,
                                                         const EntitySet& set, const ValueList& values,
                                                         policy::Operation op) {
  std::optional<policy::Decision> decision;
  // A fetch goes through the general read decision. Any other operation is decided by the set's
  // own policy, and a set without one leaves `decision` empty, so its rows are narrowed by
  // `values` alone.
  if (op == policy::Operation::Fetch) {
    auto decided = policy::decide_read(engine.catalog(), set.source_ref(), planning.context, engine.catalog());
    if (!decided) return std::unexpected(engine::policy_error(decided.error()));
    decision = std::move(*decided);
  } else if (const auto* p = engine.catalog().policy_of(set.name.view())) {
    auto decided = policy::decide(*p, set.source_ref(), op, planning.context, engine.catalog());
    if (!decided) return std::unexpected(engine::policy_error(decided.error()));
    decision = std::move(*decided);
  }
  auto read = selected(engine, set, values, decision);
  if (!read) return std::unexpected(std::move(read.error()));
  return run_read(engine, planning, set, std::move(read->first), read->second);
}

namespace {

// The common path of `read_stored` and `read_fixed`, which differ in `criteria`. It reads the row
// by key, then runs one more read for each navigation with link values taken from that row.
// Expansion goes one level deep: the children's own `expanded` stays empty.
std::expected<std::optional<Stored>, ODataError> read_entity(
    const Engine& engine, const Planning& planning, const EntitySet& set, const ValueList& key, policy::Operation op,
    const std::vector<SharedStr>& navigations, const std::optional<std::string>& criteria, const ReadFirst& lock) {
  std::optional<policy::Decision> decision;
  if (const auto* p = engine.catalog().policy_of(set.name.view())) {
    auto decided = policy::decide(*p, set.source_ref(), op, planning.context, engine.catalog());
    if (!decided) return std::unexpected(engine::policy_error(decided.error()));
    decision = std::move(*decided);
  }
  auto read = selected(engine, set, key, decision, criteria);
  if (!read) return std::unexpected(std::move(read.error()));
  auto rows = run_read(engine, planning, set, std::move(read->first), read->second, lock);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // None covers a row that does not exist as well as one the decision or the criteria filtered
  // out; the two look the same from here.
  if (rows->empty()) return std::nullopt;
  // Refused before a row is picked, since taking the first would tie the write to an arbitrary one
  // of them.
  if (rows->size() > 1) return std::unexpected(ODataError::internal("a key addressed more than one entity"));
  Stored stored = std::move(rows->front());
  stored.locked = lock.locked();
  for (const SharedStr& name : navigations) {
    const auto* nav = set.nav(name.view());
    const EntitySet* target = nav != nullptr ? engine.catalog().set(nav->target) : nullptr;
    // An unknown navigation and a navigation to an unknown set end in the same error, because
    // `target` is null for both.
    if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
    // The child's link columns with the parent's values. For a pair (Id, OrderId) and a parent
    // whose Id is 7 this holds OrderId = 7, and the read below selects the children with that
    // value.
    ValueList links;
    bool unlinked = false;  // a null parent value relates no child
    for (const auto& [parent, child] : nav->pairs) {
      const Value* v = stored.value(parent);
      unlinked = unlinked || v == nullptr || v->is_null();
      links.emplace_back(SharedStr(child), v != nullptr ? *v : Value::null());
    }
    // One null among several pairs is enough. Passed on, a null would become an is-null test and
    // select children linked to no parent, which a deep update would then take for this entity's
    // own. The empty entry still records that the navigation was asked for.
    if (unlinked) {
      stored.expanded.insert_or_assign(name, std::vector<Stored>{});
      continue;
    }
    auto child_decision =
        policy::decide_read(engine.catalog(), target->source_ref(), planning.context, engine.catalog());
    if (!child_decision) return std::unexpected(engine::policy_error(child_decision.error()));
    auto children = selected(engine, *target, links, *child_decision);
    if (!children) return std::unexpected(std::move(children.error()));
    // The children are read in the same transaction as their parent; their
    // own writes keep their compare-and-set guards.
    auto child_rows = run_read(engine, planning, *target, std::move(children->first), children->second, lock);
    if (!child_rows) return std::unexpected(std::move(child_rows.error()));
    stored.expanded.insert_or_assign(name, std::move(*child_rows));
  }
  return stored;
}

}  // namespace

std::expected<std::optional<Stored>, ODataError> read_stored(const Engine& engine, const Planning& planning,
                                                             const EntitySet& set, const ValueList& key,
                                                             policy::Operation op,
                                                             const std::vector<SharedStr>& navigations,
                                                             const ReadFirst& lock) {
  return read_entity(engine, planning, set, key, op, navigations, std::nullopt, lock);
}

std::expected<std::optional<Stored>, ODataError> read_fixed(
    const Engine& engine, const Planning& planning, const EntitySet& set, const ValueList& key,
    const velid_webdata_catalog::binding::OperationBinding* binding, policy::Operation op,
    const std::vector<SharedStr>& navigations, const ReadFirst& lock) {
  // With nothing to narrow the read, one read answers it and the lock is passed on unchanged.
  if (binding == nullptr || !binding->filter) return read_stored(engine, planning, set, key, op, navigations, lock);
  const auto& principal = planning.request.principal;
  // A view into the principal held by `planning`, which outlives its use in `bind_text`. It is
  // none when the caller has no principal or the principal has no subject.
  const std::optional<std::string_view> subject =
      principal && principal->subject ? std::optional<std::string_view>(principal->subject->view()) : std::nullopt;
  const std::string criteria = context::bind_text(*binding->filter, planning.request.facts, subject);
  auto met = read_entity(engine, planning, set, key, op, navigations, criteria, lock);
  // Returns on an error and on a found entity alike. Only a read that succeeded and found no row
  // goes on.
  if (!met || *met) return met;
  // Read again without them only to tell a missing entity from one they leave out.
  auto any = read_stored(engine, planning, set, key, op, {});
  // This read still applies the decision for `op`, so a row the policy hides comes back as none
  // here and does not reach the message about criteria below.
  if (!any || !*any) return any;
  return std::unexpected(ODataError::not_found("no entity of `" + set.name.str() +
                                               "` with the requested key meets the criteria of its " +
                                               std::string(binding->kind.text()) + " binding"));
}

// The column list is set only for LockColumns; the other two kinds leave it as the marker's
// default.
ir::group::OpMarker ReadFirst::marker() const {
  ir::group::OpMarker m;
  switch (kind) {
    case Kind::Unlocked: m.kind = ir::group::OpMarker::Kind::First; break;
    case Kind::LockAll: m.kind = ir::group::OpMarker::Kind::Second; break;
    case Kind::LockColumns:
      m.kind = ir::group::OpMarker::Kind::List;
      m.list = columns;
      break;
  }
  return m;
}

namespace {

// What an update inside the transaction reads and writes of its entity:
// the columns the row lock must cover.
ReadFirst lock_columns(const EntitySet& set, const LockedWrite& write) {
  std::vector<SharedStr> names;
  // A PUT also resets the properties its body leaves out, so the body's names alone would not
  // cover what it writes.
  if (write.put) {
    for (const auto& p : set.properties) names.push_back(p.name);
  } else if (write.body != nullptr) {
    for (const auto& [name, v] : write.body->values) names.push_back(name);
  }
  if (write.forced != nullptr) {
    for (const auto& [name, v] : *write.forced) names.push_back(name);
  }
  // Stamps and the version counter are written by the update even when the body names neither, so
  // the lock has to include them.
  for (const auto& [name, stamp] : set.writes.stamps) names.emplace_back(name);
  if (auto version = set.writes.version_column()) names.emplace_back(*version);
  // The answer's ETag is computed from the row as read.
  if (auto tokens = set.token_columns()) {
    for (const auto& t : *tokens) names.emplace_back(t);
  }
  // Sorted first because `unique` drops only neighbouring repeats. A body with Note, a stamp
  // ChangedAt, the version Rev and an ETag over Rev collect Note, ChangedAt, Rev, Rev and end as
  // ChangedAt, Note, Rev.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return ReadFirst{ReadFirst::Kind::LockColumns, std::make_shared<const std::vector<SharedStr>>(std::move(names))};
}

}  // namespace

// Typically runs twice for one write. The first planning has no transaction yet, so the lock is
// recorded on the group and planning stops; the second finds `tx_backend` set to this set's
// backend and gets the actual lock.
std::expected<ReadFirst, ODataError> read_first_lock(const Engine& engine, WriteGroup& group, const EntitySet& set,
                                                     const LockedWrite& write, bool force_serializable) {
  const ir::source::SourceRef source = set.source_ref();
  const bool deletes = write.op == policy::Operation::Remove;
  const ir::fragment::Backend* backend = engine.backends().backend(source.backend);
  // Null for a backend the engine does not know; both branches below then fall back to an unlocked
  // read.
  const auto capabilities = backend != nullptr ? backend->capabilities() : nullptr;
  if (group.tx_backend && *group.tx_backend == source.backend) {
    // A store that cannot lock rows reads the entity in the transaction
    // without a lock, and the write keeps its compare-and-set guard.
    if (!capabilities || !capabilities->transactions ||
        capabilities->transactions->lock == ir::capabilities::IsolationLevel::None) {
      return ReadFirst{};
    }
    const bool whole = deletes || hooked_rule_checks(engine, set, policy::Operation::Update) ||
                       (write.body != nullptr && !write.body->navs.empty()) || !set.hierarchies.empty() ||
                       !set.writes.unique.empty();
    // Checked before the column list is built: each of these cases may depend on more of the row
    // than the update writes, which a lock on the written columns would not hold still.
    if (whole) return ReadFirst{ReadFirst::Kind::LockAll, nullptr};
    return lock_columns(set, write);
  }
  // Comes before the check for another backend's transaction, so a set whose backend has no
  // transactions is read unlocked even while the group is inside one elsewhere, and does not get
  // the 501.
  if (!capabilities || !capabilities->transactions) return ReadFirst{};
  // A transaction of this set's own backend has returned above, so one found here belongs to a
  // different backend.
  if (group.tx_backend) {
    return std::unexpected(ODataError::not_implemented(
        "`" + set.name.str() +
        "` is stored apart from the other writes of the atomicity group; an atomic group cannot span them"));
  }
  if (!group.may_plan_in_tx) return ReadFirst{};
  // Only ever turned on here: a group that an earlier write made serializable stays so.
  if (force_serializable || hooked_rule_checks(engine, set, write.op)) group.serializable = true;
  // Set before returning because the error carries nothing but its text; the source and the
  // isolation level for the second planning travel on the group.
  group.lock = source;
  group.lock_isolation = capabilities->transactions->isolation;
  return std::unexpected(ODataError::internal(std::string(kPlannedAgainInTx)));
}

// Replaces in place and appends what is new, so existing cells keep their order. {Note: a, Qty: 1}
// overlaid with {Qty: 5, Status: x} becomes {Note: a, Qty: 5, Status: x}.
void overlay(ValueList& into, const ValueList& over) {
  for (const auto& [name, v] : over) {
    const auto at = std::find_if(into.begin(), into.end(), [&](const auto& cell) { return cell.first == name; });
    if (at != into.end()) {
      at->second = v;
    } else {
      into.emplace_back(name, v);
    }
  }
}

// All or nothing: the first value that does not fit its property ends the call. Such a mismatch
// lies in the binding, not in the request, hence `bug` and no refusal of the caller's input.
std::expected<ValueList, ODataError> forced_values(const EntitySet& set,
                                                   const velid_webdata_catalog::binding::OperationBinding* binding) {
  ValueList out;
  if (binding == nullptr) return out;
  for (const auto& [name, value] : binding->fixed_values) {
    const auto* prop = set.prop(name);
    if (prop == nullptr) {
      return std::unexpected(ODataError::bug("the operation binding `" + binding->name.str() + "` sets `" + name +
                                             "`, which `" + set.name.str() + "` does not have"));
    }
    // An encoded property's value may already be the integer its codec stores.
    const bool stored_form =
        prop->ty.kind == EdmType::Kind::Encoded &&
        ((prop->ty.codec.stored == velid_webdata_catalog::codec::Stored::Int64 && value.kind() == Value::Kind::Int64) ||
         (prop->ty.codec.stored == velid_webdata_catalog::codec::Stored::UInt128 &&
          value.kind() == Value::Kind::UInt128));
    // Taken as it stands, without `coerce`. An Int64 42 for a codec that stores Int64 goes out as
    // 42; the same 42 for a codec that stores UInt128 does not match and goes through `coerce`.
    if (stored_form) {
      out.emplace_back(prop->name, value);
      continue;
    }
    auto typed = coerce(prop->ty, value);
    if (!typed) {
      return std::unexpected(ODataError::bug("the operation binding `" + binding->name.str() + "` sets `" + name +
                                             "` to a value of another type"));
    }
    out.emplace_back(prop->name, std::move(*typed));
  }
  return out;
}

}  // namespace velid_webdata_odata::write
